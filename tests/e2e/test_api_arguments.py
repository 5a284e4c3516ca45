"""The Python API's arguments: a value a class or function cannot take is refused naming the
argument and what it takes, and a layout option a reader does not know is read as before, with
one warning that says how."""
from pathlib import Path

import pytest

from convert import ExportGraph
from zorvane_kfm import shape_rules
from zorvane_kfm.mmdnn_reader import MMdnnImporter
from zorvane_kfm.model_writer import ZorvaneExporter
from zorvane_kfm.nnef_reader import NNEFImporter
from zorvane_kfm.onnx_reader import ONNXImporter

MODELS = Path(__file__).resolve().parents[1] / "models"
ONNX_MODEL = str(MODELS / "onnx" / "layers" / "activations.onnx")
NNEF_MODEL = str(MODELS / "nnef" / "small_cnn.nnef")
MODEL_TAKES = "input_model must be a file path (str or os.PathLike) or the model's bytes, not "
SHAPE_TAKES = ("; default_shape takes the whole shape, batch first, of the inputs whose sizes the model leaves open: "
               "a list of positive integers such as [1, 3, 224, 224]")
EXPORTER_TAKES = ("; it takes graph, name, then optionally mem_map, opt_map, save_map, save_layers, copy_layers, svm, "
                  "ext_constants, labels, input_names, output_names, user_ops, normalization")
RECORD_TAKES = " must be a node record, a mapping holding output_shape (such as {'output_shape': [1, 8]}), not "


def exported(graph, inputs, outputs):
    return bytes(ZorvaneExporter(ExportGraph(graph, inputs, outputs), name="m").run())


def small_graph():
    return ExportGraph(*ONNXImporter(ONNX_MODEL).run())


@pytest.mark.parametrize("call, error, message", [
    (lambda: ONNXImporter(input_model=7), TypeError, MODEL_TAKES + "int"),
    (lambda: ONNXImporter(input_model=None), TypeError, MODEL_TAKES + "NoneType"),
    (lambda: ONNXImporter(ONNX_MODEL, default_shape=[]), ValueError, "default_shape is empty" + SHAPE_TAKES),
    (lambda: ONNXImporter(ONNX_MODEL, default_shape=[1, 3, 0, 4]), ValueError,
     "default_shape[2] is 0, not a positive size" + SHAPE_TAKES),
    (lambda: ONNXImporter(ONNX_MODEL, default_shape=[1, 3, 4.0, 4]), TypeError,
     "default_shape[2] is float, not an integer" + SHAPE_TAKES),
    (lambda: ONNXImporter(ONNX_MODEL, default_shape="1 3 64 64"), TypeError,
     "default_shape is str, not a list" + SHAPE_TAKES),
    (lambda: ONNXImporter(ONNX_MODEL, input_format=None), TypeError,
     "input_format must be text ('none', 'nchw' or 'nhwc'), not NoneType"),
    (lambda: MMdnnImporter(graph_prefix=7), TypeError, "graph_prefix must be the path of an MMdnn IR model without .pb "
                                                       "(str, bytes or os.PathLike) or an IR GraphDef, not int"),
    (lambda: ZorvaneExporter(small_graph()), TypeError,
     "ZorvaneExporter(): missing a required argument: 'name'" + EXPORTER_TAKES),
    (lambda: ZorvaneExporter(small_graph(), "m", colour=1), TypeError,
     "ZorvaneExporter(): got an unexpected keyword argument 'colour'" + EXPORTER_TAKES),
    (lambda: ZorvaneExporter(small_graph(), "m", name="again"), TypeError,
     "ZorvaneExporter(): multiple values for argument 'name'" + EXPORTER_TAKES),
    (lambda: shape_rules.calc_binary_output([1, 2], [1, 2]), TypeError, "x" + RECORD_TAKES + "[1, 2]"),
    (lambda: shape_rules.fully_connected_shape([1, 8], {"output_shape": [8, 2]}), TypeError,
     "node_input" + RECORD_TAKES + "[1, 8]"),
    (lambda: shape_rules.concat_shape([{"output_shape": [1, 2]}, [1, 2]], 1), TypeError,
     "nodes[1]" + RECORD_TAKES + "[1, 2]"),
], ids=["ONNX model int", "ONNX model None", "empty default shape", "default size 0", "default size float",
        "default shape text", "input format None", "MMdnn prefix int", "exporter without name",
        "exporter unknown keyword", "exporter name twice", "binary shapes", "dense shape", "concat shapes"])
def test_a_value_the_api_cannot_take_is_refused_naming_the_argument(call, error, message):
    with pytest.raises(error) as refused:
        call()
    assert type(refused.value) is error and str(refused.value) == message


def test_a_missing_nnef_model_keeps_its_words_and_names_the_path(tmp_path):
    missing = tmp_path / "gone" / "model.nnef"
    with pytest.raises(FileNotFoundError) as refused:
        NNEFImporter(input_model=str(missing), nnef_format="nchw")
    assert str(refused.value) == "Could not find input model. Nothing exists at %s" % missing


def warnings_of(capsys):
    return [line for line in capsys.readouterr().out.splitlines() if line.startswith("WARNING: ")]


ONNX_READING = ": it is read as 'nchw', the model's 4-D inputs taken as channels-first"


@pytest.mark.parametrize("value, line", [
    ("NCHW", "WARNING: input_format 'NCHW' is not one of 'none', 'nchw', 'nhwc'" + ONNX_READING),
    ("NHWC", "WARNING: input_format 'NHWC' is not one of 'none', 'nchw', 'nhwc'" + ONNX_READING),
    ("", "WARNING: input_format '' is not one of 'none', 'nchw', 'nhwc'" + ONNX_READING),
    ("nchw\0x", "WARNING: input_format 'nchw\\x00x' is not one of 'none', 'nchw', 'nhwc'" + ONNX_READING),
])
def test_an_unknown_onnx_input_format_is_read_as_nchw_saying_so_once(capsys, value, line):
    as_nchw = exported(*ONNXImporter(ONNX_MODEL, input_format="nchw").run())
    assert warnings_of(capsys) == []
    assert exported(*ONNXImporter(ONNX_MODEL, input_format=value).run()) == as_nchw
    assert warnings_of(capsys) == [line]


NNEF_READING = ": it is read as 'nhwc', the model's 4-D inputs taken as declared"


@pytest.mark.parametrize("value, line", [
    ("NCHW", "WARNING: nnef_format 'NCHW' is not one of 'nchw', 'nhwc'" + NNEF_READING),
    ("", "WARNING: nnef_format '' is not one of 'nchw', 'nhwc'" + NNEF_READING),
    (None, "WARNING: nnef_format None is not one of 'nchw', 'nhwc'" + NNEF_READING),
])
def test_an_unknown_nnef_format_is_read_as_nhwc_saying_so_once(capsys, value, line):
    as_nhwc = exported(*NNEFImporter(input_model=NNEF_MODEL, nnef_format="nhwc").run())
    assert warnings_of(capsys) == []
    assert exported(*NNEFImporter(input_model=NNEF_MODEL, nnef_format=value).run()) == as_nhwc
    assert warnings_of(capsys) == [line]
