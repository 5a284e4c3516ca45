"""The Python API's arguments: a value a class or function cannot take is refused naming the
argument and what it takes, where it is first taken; a size given as a whole number of any numeric
type, and text given as UTF-8 bytes, convert as the int and the str do; a layout option a reader
does not know is read as before, with one warning that says how."""
import io
from decimal import Decimal
from fractions import Fraction
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest
from matplotlib.backend_bases import FigureCanvasBase

from convert import ExportGraph
from kfm_eval import evaluate
from onnx_reference import reference_session
from test_onnx_layout_numbers import as_written
from zorvane_kfm import shape_rules
from zorvane_kfm.kfm_reader import KFMImporter
from zorvane_kfm.mmdnn_reader import MMdnnImporter
from zorvane_kfm.model_writer import ZorvaneExporter
from zorvane_kfm.nnef_reader import NNEFImporter
from zorvane_kfm.onnx_reader import ONNXImporter
from zorvane_kfm.tflite_reader import TFLiteImporter

MODELS = Path(__file__).resolve().parents[1] / "models"
ONNX_MODEL = str(MODELS / "onnx" / "layers" / "activations.onnx")
OPEN_BATCH = MODELS / "onnx" / "open_batch" / "pooled_head_torchscript.onnx"
OPEN_IMAGE = MODELS / "docs" / "open_image.onnx"
NNEF_MODEL = str(MODELS / "nnef" / "small_cnn.nnef")
TFLITE_MODEL = str(MODELS / "tflite" / "arithmetic_float32.tflite")
MODEL_TAKES = "input_model must be a file path (str or os.PathLike) or the model's bytes, not "
SHAPE_TAKES = ("; default_shape takes the whole shape, batch first, of the inputs whose sizes the model leaves open: "
               "a list of positive whole numbers such as [1, 3, 224, 224]")
BATCH_TAKES = ("; batch takes the size that fills the model's open batch dimension: a whole number from 1 to "
               "2147483647 such as 2")
PAST_LARGEST = "past 2147483647, the largest size a model file holds"
EXPORTER_TAKES = ("; it takes graph, name, then optionally mem_map, opt_map, save_map, save_layers, copy_layers, svm, "
                  "ext_constants, labels, input_names, output_names, user_ops, normalization")
NAME_TAKES = "; name takes the model name stored in the file: a str such as 'mobilenet'"
NORMALIZATION_TAKES = ("; normalization takes the text stored in the file's image_normalization resource: a str such "
                       "as 'none'")
LABELS_TAKES = "; labels takes the class labels stored in the file: a list of str such as ['cat', 'dog']"
INPUT_NAMES_TAKES = ("; input_names takes the names the file gives the model inputs, in the graph's order: a list of "
                     "str such as ['image']")
OUTPUT_NAMES_TAKES = ("; output_names takes the names the file gives the model outputs, in the graph's order: a list "
                      "of str such as ['scores']")
GRAPH_TAKES = ("; graph takes the graph to write: an object with optimize, dz_nx_graph, orig_inputs and orig_outputs, "
               "such as convert.py's ExportGraph")
INPUT_TYPE_TAKES = ("; model_input_type takes the element type of the inputs a cut makes: numpy.float32, numpy.int8 or "
                    "numpy.uint8")
MEM_MAP_TAKES = "; mem_map takes whether to plan the activation memory: True or False"
OPT_MAP_TAKES = "; opt_map takes whether to reuse activation memory between layers and print the plan's summary: True or False"
SAVE_MAP_TAKES = ("; save_map takes where to draw the memory plan: None, a file path (str, bytes or os.PathLike) or a "
                  "file object open for writing")
SAVE_LAYERS_TAKES = "; save_layers takes the nodes whose values stay to the end: a list of str such as ['state']"
COPY_LAYERS_TAKES = "; copy_layers takes (source, target) node name pairs: a list such as [('state_out', 'state')]"
SVM_TAKES = "; svm takes the folder of an SVM classifier head: a path (str, bytes or os.PathLike)"
EXT_TAKES = "; ext_constants takes constant layers to add: a dict of name (str) to numpy array such as {'mean': numpy.zeros(3)}"
USER_OPS_TAKES = ("; user_ops takes plug-in objects, each with a class named like the reader or exporter it serves: a "
                  "list such as [my_ops]")
KFM_TAKES = "filename must be the path of a KFM model file (str, bytes or os.PathLike), not "
RECORD_TAKES = " must be a node record, a mapping holding output_shape (such as {'output_shape': [1, 8]}), not "


def exported(graph, inputs, outputs, **options):
    return bytes(ZorvaneExporter(ExportGraph(graph, inputs, outputs), **{"name": "m", **options}).run())


def small_graph():
    return ExportGraph(*ONNXImporter(ONNX_MODEL).run())


def assert_refused(call, error, message):
    with pytest.raises(error) as refused:
        call()
    assert type(refused.value) is error and str(refused.value) == message


@pytest.mark.parametrize("arguments, error, message", [
    (dict(input_model=7), TypeError, MODEL_TAKES + "int"),
    (dict(input_model=None), TypeError, MODEL_TAKES + "NoneType"),
    (dict(batch="2"), TypeError, "batch is str, not a whole number" + BATCH_TAKES),
    (dict(batch=None), TypeError, "batch is NoneType, not a whole number" + BATCH_TAKES),
    (dict(batch=True), TypeError, "batch is bool, not a whole number" + BATCH_TAKES),
    (dict(batch=np.array([2.0])), TypeError, "batch is ndarray, not a whole number" + BATCH_TAKES),
    (dict(batch=0), ValueError, "batch is 0, not a positive size" + BATCH_TAKES),
    (dict(batch=-3), ValueError, "batch is -3, not a positive size" + BATCH_TAKES),
    (dict(batch=-3.0), ValueError, "batch is -3.0, not a positive size" + BATCH_TAKES),
    (dict(batch=2.5), ValueError, "batch is 2.5, not a whole number" + BATCH_TAKES),
    (dict(batch=np.float32(2.5)), ValueError, "batch is 2.5, not a whole number" + BATCH_TAKES),
    (dict(batch=float("nan")), ValueError, "batch is nan, not a whole number" + BATCH_TAKES),
    (dict(batch=float("inf")), ValueError, "batch is inf, not a whole number" + BATCH_TAKES),
    (dict(batch=2**40), ValueError, "batch is 1099511627776, " + PAST_LARGEST + BATCH_TAKES),
    (dict(batch=2.0**31), ValueError, "batch is 2147483648.0, " + PAST_LARGEST + BATCH_TAKES),
    (dict(default_shape=[]), ValueError, "default_shape is empty" + SHAPE_TAKES),
    (dict(default_shape="1 3 64 64"), TypeError, "default_shape is str, not a list" + SHAPE_TAKES),
    (dict(default_shape=[1, 3, 0, 4]), ValueError, "default_shape[2] is 0, not a positive size" + SHAPE_TAKES),
    (dict(default_shape=[1, 3, 2.5, 4]), ValueError, "default_shape[2] is 2.5, not a whole number" + SHAPE_TAKES),
    (dict(default_shape=[1, 3, "4", 4]), TypeError, "default_shape[2] is str, not a whole number" + SHAPE_TAKES),
    (dict(default_shape=[True, 3, 4, 4]), TypeError, "default_shape[0] is bool, not a whole number" + SHAPE_TAKES),
    (dict(default_shape=[1, 3, float("nan"), 4]), ValueError,
     "default_shape[2] is nan, not a whole number" + SHAPE_TAKES),
    (dict(default_shape=[1, 3, 2**31, 4]), ValueError, "default_shape[2] is 2147483648, " + PAST_LARGEST + SHAPE_TAKES),
    (dict(input_format=None), TypeError, "input_format must be text ('none', 'nchw' or 'nhwc'), not NoneType"),
    (dict(batch=Decimal("2.5")), ValueError, "batch is 2.5, not a whole number" + BATCH_TAKES),
    (dict(batch=Decimal("sNaN")), ValueError, "batch is sNaN, not a whole number" + BATCH_TAKES),
    (dict(batch=2, default_shape=[1, 3, 8, 8]), ValueError,
     "batch 2 and default_shape [1, 3, 8, 8] disagree: an input that takes the default shape takes its first size as "
     "its batch; give default_shape [2, 3, 8, 8], or leave batch out"),
    (dict(batch=4.0, default_shape=(2, 3, 8, 8)), ValueError,
     "batch 4 and default_shape [2, 3, 8, 8] disagree: an input that takes the default shape takes its first size as "
     "its batch; give default_shape [4, 3, 8, 8], or leave batch out"),
    (dict(bacth=2), TypeError, "ONNXImporter(): got an unexpected keyword argument 'bacth'; it takes input_model, "
                               "then optionally input_format, batch, default_shape, subgraph_names, model_input_type"),
    (dict(model_input_type="float32"), TypeError, "model_input_type is str, not a numpy element type" + INPUT_TYPE_TAKES),
    (dict(model_input_type=8), TypeError, "model_input_type is int, not a numpy element type" + INPUT_TYPE_TAKES),
], ids=["model int", "model None", "batch text", "batch None", "batch bool", "batch array", "batch 0", "batch negative",
        "batch negative float", "batch 2.5", "batch numpy 2.5", "batch nan", "batch inf", "batch 2^40",
        "batch float 2^31", "empty default shape", "default shape text", "default size 0", "default size 2.5",
        "default size text", "default size bool", "default size nan", "default size 2^31", "input format None",
        "batch decimal 2.5", "batch decimal signalling nan", "batch beside a default shape of batch 1",
        "batch beside a default shape of batch 2", "misspelt keyword", "input type text", "input type int"])
def test_an_onnx_importer_argument_it_cannot_take_is_refused_naming_it(arguments, error, message):
    assert_refused(lambda: ONNXImporter(**{"input_model": str(OPEN_BATCH), **arguments}), error, message)


def computes_onnxruntimes_numbers(path, shape, **options):
    """The file converted with `options` computes onnxruntime's outputs on an input of `shape`."""
    graph, inputs, outputs = ONNXImporter(str(path), **options).run()
    kfm_bytes = exported(graph, inputs, outputs)
    session = reference_session(str(path))
    (given,) = session.get_inputs()
    x = np.random.default_rng(5).standard_normal(shape).astype(np.float32)
    expected = dict(zip(outputs, session.run(outputs, {given.name: x})))
    actual = evaluate(kfm_bytes, {given.name: as_written(graph, given.name, x)})
    assert sorted(actual) == sorted(expected)
    for name, value in expected.items():
        np.testing.assert_allclose(actual[name], as_written(graph, name, value), rtol=1e-4, atol=1e-5, err_msg=name)
    return kfm_bytes


@pytest.mark.parametrize("batch", [2.0, np.float64(2.0), np.float32(2.0), np.int64(2), np.int32(2), Fraction(4, 2),
                                   Decimal(2), Decimal("2.000")],
                         ids=["float", "numpy float64", "numpy float32", "numpy int64", "numpy int32", "fraction",
                              "decimal", "decimal 2.000"])
def test_a_whole_batch_of_any_numeric_type_converts_as_the_int_does(batch):
    as_int = computes_onnxruntimes_numbers(OPEN_BATCH, [2, 3, 6, 6], batch=2)
    assert computes_onnxruntimes_numbers(OPEN_BATCH, [2, 3, 6, 6], batch=batch) == as_int
    importer = ONNXImporter(str(OPEN_BATCH), batch=batch)
    assert type(importer.batch) is int and importer.batch == 2


@pytest.mark.parametrize("shape", [[1.0, 3.0, 32.0, 32.0], [1, 3, np.float32(32.0), 32], list(np.array([1, 3, 32, 32])),
                                   (1, 3, 32, 32)],
                         ids=["floats", "a numpy float", "numpy integers", "tuple"])
def test_a_default_shape_of_whole_numbers_converts_as_the_ints_do(shape):
    as_ints = computes_onnxruntimes_numbers(OPEN_IMAGE, [1, 3, 32, 32], default_shape=[1, 3, 32, 32])
    assert computes_onnxruntimes_numbers(OPEN_IMAGE, [1, 3, 32, 32], default_shape=shape) == as_ints


@pytest.mark.parametrize("batch", [1, 2, 2.0], ids=["the default batch", "its first size", "its first size as float"])
def test_a_batch_beside_a_default_shape_converts_as_the_default_shape_alone(batch):
    alone = computes_onnxruntimes_numbers(OPEN_IMAGE, [2, 3, 32, 32], default_shape=[2, 3, 32, 32])
    assert computes_onnxruntimes_numbers(OPEN_IMAGE, [2, 3, 32, 32], batch=batch, default_shape=[2, 3, 32, 32]) == alone


def test_a_default_shape_of_ints_is_kept_as_given_and_another_as_a_list_of_ints():
    given = [1, 3, 32, 32]
    assert ONNXImporter(str(OPEN_IMAGE), default_shape=given).default_shape is given
    taken = ONNXImporter(str(OPEN_IMAGE), default_shape=[1.0, 3, np.int64(32), np.float32(32)]).default_shape
    assert taken == [1, 3, 32, 32] and all(type(size) is int for size in taken)


def export_with(**options):
    return lambda: ZorvaneExporter(small_graph(), **{"name": "m", **options}).run()


@pytest.mark.parametrize("call, message", [
    (lambda: ZorvaneExporter(small_graph()), "ZorvaneExporter(): missing a required argument: 'name'" + EXPORTER_TAKES),
    (lambda: ZorvaneExporter(small_graph(), "m", colour=1),
     "ZorvaneExporter(): got an unexpected keyword argument 'colour'" + EXPORTER_TAKES),
    (lambda: ZorvaneExporter(small_graph(), "m", name="again"),
     "ZorvaneExporter(): multiple values for argument 'name'" + EXPORTER_TAKES),
    (export_with(name=5), "name is int, not text" + NAME_TAKES),
    (export_with(name=None), "name is NoneType, not text" + NAME_TAKES),
    (export_with(normalization=3), "normalization is int, not text" + NORMALIZATION_TAKES),
    (export_with(labels=5), "labels is int, not a list" + LABELS_TAKES),
    (export_with(labels="cat"), "labels is str, not a list" + LABELS_TAKES),
    (export_with(labels=["cat", 1]), "labels[1] is int, not text" + LABELS_TAKES),
    (export_with(labels=(label for label in ["cat", None])), "labels[1] is NoneType, not text" + LABELS_TAKES),
    (export_with(input_names=5), "input_names is int, not a list" + INPUT_NAMES_TAKES),
    (export_with(input_names=[5]), "input_names[0] is int, not text" + INPUT_NAMES_TAKES),
    (export_with(output_names=["a", 5, "c"]), "output_names[1] is int, not a str" + OUTPUT_NAMES_TAKES),
    (export_with(output_names=[b"a", b"b", b"c"]), "output_names[0] is bytes, not a str" + OUTPUT_NAMES_TAKES),
    (export_with(output_names=[None]), "output_names[0] is NoneType, not a str" + OUTPUT_NAMES_TAKES),
    (export_with(output_names="abc"), "output_names is str, not a list" + OUTPUT_NAMES_TAKES),
    (lambda: ZorvaneExporter(None, "m").run(), "graph is NoneType, not an export graph" + GRAPH_TAKES),
    (lambda: ZorvaneExporter(small_graph().dz_nx_graph, "m").run(),
     "graph is DiGraph, not an export graph" + GRAPH_TAKES),
], ids=["without name", "unknown keyword", "name twice", "name int", "name None", "normalization int", "labels int",
        "labels text", "label int", "label None from an iterator", "input names int", "input name int",
        "output name int", "output names bytes", "output name None, one too few", "output names text", "graph None",
        "graph of the import alone"])
def test_an_exporter_argument_it_cannot_take_is_refused_naming_it(call, message):
    assert_refused(call, TypeError, message)


def made_with(**options):
    return lambda: ZorvaneExporter(small_graph(), **{"name": "m", **options})


# Refused when the exporter is made, before anything is planned, drawn or written.
@pytest.mark.parametrize("call, error, message", [
    (made_with(mem_map="no"), TypeError, "mem_map is str, not a bool" + MEM_MAP_TAKES),
    (made_with(mem_map=1), TypeError, "mem_map is int, not a bool" + MEM_MAP_TAKES),
    (made_with(opt_map=None), TypeError, "opt_map is NoneType, not a bool" + OPT_MAP_TAKES),
    (made_with(save_map=5), TypeError, "save_map is int, not a path or a file" + SAVE_MAP_TAKES),
    (made_with(save_layers="state"), TypeError, "save_layers is str, not a list" + SAVE_LAYERS_TAKES),
    (made_with(save_layers=("state",)), TypeError, "save_layers is tuple, not a list" + SAVE_LAYERS_TAKES),
    (made_with(save_layers=["state", 3]), TypeError, "save_layers[1] is int, not a str" + SAVE_LAYERS_TAKES),
    (made_with(copy_layers=5), TypeError, "copy_layers is int, not a list" + COPY_LAYERS_TAKES),
    (made_with(copy_layers=["ab"]), TypeError, "copy_layers[0] is str, not a pair" + COPY_LAYERS_TAKES),
    (made_with(copy_layers=[("a", "b"), ("c", None)]), TypeError,
     "copy_layers[1][1] is NoneType, not a str" + COPY_LAYERS_TAKES),
    (made_with(svm=5), TypeError, "svm is int, not a path" + SVM_TAKES),
    (made_with(ext_constants=[np.zeros(3)]), TypeError, "ext_constants is list, not a dict" + EXT_TAKES),
    (made_with(ext_constants={3: np.zeros(3)}), TypeError, "ext_constants key 3 is int, not a str" + EXT_TAKES),
    (made_with(ext_constants={"mean": [1.0, 2.0]}), TypeError,
     "ext_constants['mean'] is list, not a numpy array" + EXT_TAKES),
    (made_with(ext_constants={"mean": np.array(["a"])}), TypeError,
     "ext_constants['mean'] holds str32, not numbers" + EXT_TAKES),
    (made_with(user_ops=5), TypeError, "user_ops is int, not a list" + USER_OPS_TAKES),
    (made_with(user_ops=[SimpleNamespace(ZorvaneExporter="ops")]), TypeError,
     "user_ops[0].ZorvaneExporter is str, not a class" + USER_OPS_TAKES),
    (made_with(copy_layers=[("y",)]), ValueError,
     "copy_layers[0] holds 1 name, not a source and a target" + COPY_LAYERS_TAKES),
    (made_with(copy_layers=[("a", "b"), ()]), ValueError,
     "copy_layers[1] holds 0 names, not a source and a target" + COPY_LAYERS_TAKES),
    (made_with(save_map=""), ValueError, "save_map is '', empty" + SAVE_MAP_TAKES),
    (made_with(save_map="nofolder/"), ValueError, "save_map is 'nofolder/': 'nofolder' does not exist" +
     SAVE_MAP_TAKES),
    (made_with(save_map=Path("nofolder", "plan.png")), ValueError,
     "save_map is 'nofolder/plan.png': 'nofolder' does not exist" + SAVE_MAP_TAKES),
    (made_with(save_map=Path(ONNX_MODEL, "plan.png")), ValueError,
     "save_map is %r: %r is not a folder" % (str(Path(ONNX_MODEL, "plan.png")), ONNX_MODEL) + SAVE_MAP_TAKES),
    (made_with(save_map=b"map.KFM"), ValueError, "save_map is 'map.KFM': matplotlib draws no '.KFM' images (it draws "
     ".%s)" % ", .".join(sorted(FigureCanvasBase.get_supported_filetypes())) + SAVE_MAP_TAKES),
    (made_with(svm="nofolder"), ValueError, "svm is 'nofolder', which holds no kld.json" + SVM_TAKES),
    (made_with(svm=MODELS), ValueError, "svm is %r, which holds no kld.json" % str(MODELS) + SVM_TAKES),
    (made_with(svm=""), ValueError, "svm is '', which holds no kld.json" + SVM_TAKES),
], ids=["mem_map text", "mem_map int", "opt_map None", "save_map int", "save_layers text", "save_layers tuple",
        "save_layer int", "copy_layers int", "copy pair text", "copy target None", "svm int", "ext_constants list",
        "ext_constant name int", "ext_constant list", "ext_constant text", "user_ops int", "user_ops class text", "copy pair of one", "empty copy pair", "save_map empty", "save_map missing folder", "save_map in a missing folder",
        "save_map under a file",
        "save_map format", "svm missing folder", "svm folder without kld.json", "svm empty"])
def test_an_exporter_argument_of_the_wrong_kind_is_refused_when_it_is_made(call, error, message):
    assert_refused(call, error, message)


@pytest.mark.parametrize("options", [dict(mem_map=np.False_, opt_map=np.True_), dict(save_map=None, svm=None),
                                     dict(save_layers=[], copy_layers=(), user_ops=())],
                         ids=["numpy bools", "None", "empty lists and tuples"])
def test_exporter_arguments_of_each_accepted_kind_write_a_file(options):
    assert exported(*ONNXImporter(ONNX_MODEL).run(), **options)[4:8] == b"KFMx"


# matplotlib adds .png to a path without an extension; a folder gets mem_map.png; a file object takes PNG.
@pytest.mark.parametrize("given, drawn, signature", [
    (lambda folder: folder / "plan.svg", "plan.svg", b"<?xml"),
    (lambda folder: str(folder / "plan"), "plan.png", b"\x89PNG"),
    (lambda folder: bytes(folder), "mem_map.png", b"\x89PNG"),
    (lambda folder: str(folder) + "/", "mem_map.png", b"\x89PNG"),
    (lambda folder: io.BytesIO(), None, b"\x89PNG"),
], ids=["path", "path without extension", "folder as bytes", "folder with slash", "file object"])
def test_the_plan_is_drawn_where_save_map_says(tmp_path, capsys, given, drawn, signature):
    place = given(tmp_path)
    exported(*ONNXImporter(ONNX_MODEL).run(), save_map=place)
    image = place.getvalue() if drawn is None else (tmp_path / drawn).read_bytes()
    assert image.startswith(signature)
    assert sorted(path.name for path in tmp_path.iterdir()) == ([drawn] if drawn else [])
    assert capsys.readouterr().out.splitlines()[-2:] == ["Saving Map...", "Saved"]


def model_outputs():
    return small_graph().orig_outputs


UTF8 = ": the file's strings are UTF-8"


# Each would write the file that the command refuses to write: names of another count than the model's inputs
# or outputs, strings that are not UTF-8.
@pytest.mark.parametrize("call, message", [
    (export_with(input_names=["a", "b"]),
     "input_names gives 2 names, but the graph has 1 model input" + INPUT_NAMES_TAKES),
    (export_with(output_names=["a"]),
     "output_names gives 1 name, but the graph has %d model outputs" % len(model_outputs()) + OUTPUT_NAMES_TAKES),
    (export_with(name=b"m\xff"),
     "name is b'm\\xff', bytes that are not UTF-8 (byte 0xff at offset 1)" + UTF8 + NAME_TAKES),
    (export_with(name="m\udc80"), "name is 'm\\udc80', which holds a lone surrogate" + UTF8 + NAME_TAKES),
    (export_with(normalization=bytearray(b"\xc3")),
     "normalization is bytearray(b'\\xc3'), bytes that are not UTF-8 (byte 0xc3 at offset 0)" + UTF8 +
     NORMALIZATION_TAKES),
    (export_with(labels=["cat", b"d\xe9g"]),
     "labels[1] is b'd\\xe9g', bytes that are not UTF-8 (byte 0xe9 at offset 1)" + UTF8 + LABELS_TAKES),
    (export_with(labels=iter(["cat", "\udcff"])), "labels[1] is '\\udcff', which holds a lone surrogate" + UTF8 +
     LABELS_TAKES),
    (export_with(input_names=[b"\x80"]),
     "input_names[0] is b'\\x80', bytes that are not UTF-8 (byte 0x80 at offset 0)" + UTF8 + INPUT_NAMES_TAKES),
    (export_with(output_names=["\ud800"] * len(model_outputs())),
     "output_names[0] is '\\ud800', which holds a lone surrogate" + UTF8 + OUTPUT_NAMES_TAKES),
], ids=["input names one too many", "output names too few", "name bytes", "name surrogate", "normalization bytearray",
        "label bytes", "label surrogate from an iterator", "input name bytes", "output name surrogate"])
def test_an_exporter_argument_the_file_cannot_hold_is_refused_naming_it(call, message, capsys):
    assert_refused(call, ValueError, message)


@pytest.mark.parametrize("options, same_as", [
    (dict(name=b"m"), dict(name="m")),
    (dict(normalization=b"0_1"), dict(normalization="0_1")),
    (dict(labels=("cat", b"dog")), dict(labels=["cat", "dog"])),
    (dict(labels=(label for label in ["cat", "dog"])), dict(labels=["cat", "dog"])),
    (dict(input_names=(b"image",)), dict(input_names=["image"])),
    (dict(output_names=("s", "m", "n")), dict(output_names=["s", "m", "n"])),
], ids=["name bytes", "normalization bytes", "labels tuple with bytes", "labels iterator", "input names tuple of bytes",
        "output names tuple"])
def test_text_the_exporter_takes_in_each_form_writes_the_same_file(options, same_as):
    graph = ONNXImporter(ONNX_MODEL).run()
    assert exported(*graph, **options) == exported(*ONNXImporter(ONNX_MODEL).run(), **same_as)


@pytest.mark.parametrize("call, message", [
    (lambda: KFMImporter(123), KFM_TAKES + "int"),
    (lambda: KFMImporter(None), KFM_TAKES + "NoneType"),
    (lambda: MMdnnImporter(graph_prefix=7), "graph_prefix must be the path of an MMdnn IR model without .pb "
                                           "(str, bytes or os.PathLike) or an IR GraphDef, not int"),
    (lambda: shape_rules.calc_binary_output([1, 2], [1, 2]), "x" + RECORD_TAKES + "[1, 2]"),
    (lambda: shape_rules.fully_connected_shape([1, 8], {"output_shape": [8, 2]}),
     "node_input" + RECORD_TAKES + "[1, 8]"),
    (lambda: shape_rules.concat_shape([{"output_shape": [1, 2]}, [1, 2]], 1), "nodes[1]" + RECORD_TAKES + "[1, 2]"),
    (lambda: NNEFImporter(123), "input_model must be the path of an NNEF graph file or of its folder (str, bytes or "
                                "os.PathLike), not int"),
    (lambda: NNEFImporter(NNEF_MODEL, nnef_format=None), "nnef_format must be text ('nchw' or 'nhwc'), not NoneType"),
    (lambda: NNEFImporter(NNEF_MODEL, nnef_format=b"nchw"), "nnef_format must be text ('nchw' or 'nhwc'), not bytes"),
    (lambda: TFLiteImporter(TFLITE_MODEL, bacth=2),
     "TFLiteImporter(): got an unexpected keyword argument 'bacth'; it takes input_model, then optionally "
     "input_format, batch, subgraph_names"),
    (lambda: KFMImporter("model.kfm", "again"),
     "KFMImporter(): too many positional arguments; it takes filename"),
    (lambda: MMdnnImporter(graph_prefix="model", colour=1),
     "MMdnnImporter(): got an unexpected keyword argument 'colour'; it takes graph_prefix, then optionally "
     "default_shape, user_ops"),
    (lambda: MMdnnImporter(graph_prefix="model", user_ops=5), "user_ops is int, not a list" + USER_OPS_TAKES),
    (lambda: NNEFImporter(NNEF_MODEL, nnef_fromat="nchw"),
     "NNEFImporter(): got an unexpected keyword argument 'nnef_fromat'; it takes input_model, then optionally "
     "nnef_format, user_ops"),
    (lambda: NNEFImporter(NNEF_MODEL, user_ops="ops"), "user_ops is str, not a list" + USER_OPS_TAKES),
    (lambda: NNEFImporter(NNEF_MODEL, user_ops=[object(), SimpleNamespace(NNEFImporter=None)]),
     "user_ops[1].NNEFImporter is NoneType, not a class" + USER_OPS_TAKES),
], ids=["KFM path int", "KFM path None", "MMdnn prefix int", "binary shapes", "dense shape", "concat shapes",
        "NNEF model int", "NNEF format None", "NNEF format bytes", "TFLite misspelt keyword", "KFM two paths",
        "MMdnn unknown keyword", "MMdnn user_ops int", "NNEF misspelt keyword", "NNEF user_ops text",
        "NNEF user_ops item"])
def test_another_reader_or_shape_function_argument_it_cannot_take_is_refused_naming_it(call, message):
    assert_refused(call, TypeError, message)


def test_a_missing_nnef_model_keeps_its_words_and_names_the_path(tmp_path):
    missing = tmp_path / "gone" / "model.nnef"
    with pytest.raises(FileNotFoundError) as refused:
        NNEFImporter(input_model=str(missing), nnef_format="nchw")
    assert str(refused.value) == "Could not find input model. Nothing exists at %s" % missing


def warnings_of(capsys):
    return [line for line in capsys.readouterr().out.splitlines() if line.startswith("WARNING: ")]


CUT_TYPE_READING = " is not one of numpy.float32, numpy.int8, numpy.uint8: the inputs a cut makes are float32"


# Another element type would make the cut's input float32 without a word.
@pytest.mark.parametrize("given, shown", [
    (np.int16, "numpy.int16"), (np.float64, "numpy.float64"), (np.bool_, "numpy.bool"), (int, "int"), (str, "str"),
    (np.dtype("int16"), "dtype('int16')"),
], ids=["int16", "float64", "bool", "Python int", "Python str", "int16 dtype"])
def test_a_model_input_type_a_cut_does_not_take_reads_as_float32_saying_so_once(capsys, given, shown):
    cut = dict(subgraph_names=[["leaky_relu"], []])
    as_float32 = exported(*ONNXImporter(ONNX_MODEL, model_input_type=np.float32, **cut).run())
    assert warnings_of(capsys) == []
    assert exported(*ONNXImporter(ONNX_MODEL, model_input_type=given, **cut).run()) == as_float32
    assert warnings_of(capsys) == ["WARNING: model_input_type " + shown + CUT_TYPE_READING]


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
])
def test_an_unknown_nnef_format_is_read_as_nhwc_saying_so_once(capsys, value, line):
    as_nhwc = exported(*NNEFImporter(input_model=NNEF_MODEL, nnef_format="nhwc").run())
    assert warnings_of(capsys) == []
    assert exported(*NNEFImporter(input_model=NNEF_MODEL, nnef_format=value).run()) == as_nhwc
    assert warnings_of(capsys) == [line]
