"""A failure inside a handler, a tensor read or a data-file read ends in one line
that names where it arose (the node and its op, the operator, the tensor, the
data file), whatever the message itself says; the message keeps its text and
type. Each fixture is the smallest file that makes one such failure."""
import struct
import sys
from pathlib import Path

import networkx as nx
import numpy as np
import onnx
import pytest
from onnx import helper

import convert
from zorvane_kfm import mmdnn_ir as ir
from zorvane_kfm.kfm_reader import KFMImporter
from zorvane_kfm.mmdnn_reader import MMdnnImporter
from zorvane_kfm.model_writer import ZorvaneExporter
from zorvane_kfm.nnef_reader import NNEFImporter

TESTS = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(TESTS / name) for name in ("onnx_reader", "tflite_reader", "mmdnn_reader", "nnef_reader",
                                               "kfm_reader")]
from kfm_files import model_bytes, small_layers  # noqa: E402
from mmdnn_ir_builder import data, graph, node, save_model  # noqa: E402
from nnef_graphs import write_graph  # noqa: E402
from onnx_models import const, model, value_info  # noqa: E402
from op_models import build, op, t  # noqa: E402


def refusal(tmp_path, capsys, path):
    assert convert.run_command([str(path), str(tmp_path / "out.kfm")]) == 1
    lines = capsys.readouterr().err.splitlines()
    assert len(lines) == 1, lines
    return lines[0]


# ONNX

def clip_with_missing_bound():
    return model([helper.make_node("Clip", ["x", "", "missing"], ["y"])], [value_info("x", [1, 4])],
                 [value_info("y", None)])


def external_location(location):
    initializer = onnx.TensorProto(name="w", dims=[1, 4], data_type=onnx.TensorProto.FLOAT,
                                   data_location=onnx.TensorProto.EXTERNAL)
    initializer.external_data.add(key="location", value=location)
    return model([helper.make_node("Add", ["x", "w"], ["y"])], [value_info("x", [1, 4])], [value_info("y", None)],
                 [initializer])


def pad_mode(mode, output="y"):
    return model([helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Pad", ["r", "pads"], [output], mode=mode)],
                 [value_info("x", [1, 2, 3, 3])], [value_info(output, None)],
                 [const("pads", np.int64([0, 0, 1, 1, 0, 0, 1, 1]))])


def unnamed_output():
    return model([helper.make_node("Relu", ["x"], ["y"])], [value_info("x", [1, 4])],
                 [value_info("y", None), value_info("", None)])


def quantize_with_scale(scale):
    return model([helper.make_node("QuantizeLinear", ["x", "s", "z"], ["y"])], [value_info("x", [1, 4])],
                 [value_info("y", None)], [const("s", np.float32(scale)), const("z", np.uint8(0))])


@pytest.mark.parametrize("onnx_model, line", [
    # The handler linked an input that no node makes; the passes met a node without a record.
    (clip_with_missing_bound(),
     "tensor missing was not imported: no node of the model produces it; node y (Clip) needs it"),
    (external_location("w\0.bin"),
     'Tensor w names the data file "w\\x00.bin", which holds a NUL byte: no file name does'),
    (pad_mode("wrap"), "Unable to support pad type wrap. (at Pad node y)"),
    (pad_mode("wrap", output=""),
     "Unable to support pad type wrap. (at Pad node 1 of the graph, whose first output has no name)"),
    (unnamed_output(), "Model output  was not imported: no node of the model produces it; the command converts "
                       "every output the model lists: give it a model cut to outputs it can import (output 1 of the "
                       "graph has no name)"),
    # A scale no file holds, named by the node that gives it.
    (quantize_with_scale(np.nan), "Node y: the scale s of its output holds 0, a negative value, one that is not "
                                  "finite or one below float32's normal numbers, which a file does not hold"),
], ids=["phantom input", "null byte location", "handler message", "node without a name", "unnamed output",
        "scale check"])
def test_onnx_refusal_names_its_place(tmp_path, capsys, onnx_model, line):
    path = tmp_path / "model.onnx"
    path.write_bytes(onnx_model.SerializeToString())
    assert refusal(tmp_path, capsys, path) == "Cannot convert: " + line


# TFLite

def constant_short_of_its_shape():
    tensors = {"x": t([2, 3]), "w": t([2, 3], data=np.ones(4)), "y": t([2, 3])}
    return build(tensors, [op("ADD", ["x", "w"], ["y"], "AddOptions")])


def reshape_to_float_shape():
    tensors = {"x": t([2, 3]), "shape": t([2], data=np.float32([3, 2])), "y": t([3, 2])}
    return build(tensors, [op("RESHAPE", ["x", "shape"], ["y"])])


@pytest.mark.parametrize("content, line", [
    (constant_short_of_its_shape(),
     "Tensor w stores 4 values, which do not make its shape [2, 3]"),
    (reshape_to_float_shape(), "An operand that gives sizes or axes holds float32 values, not integers "
                               "(at operator 0 (RESHAPE), output tensor y)"),
    # A message that names the operator already gets no second name.
    (build({"x": t([2, 3]), "y": t([2, 3])}, [op("ADD", ["x"], ["y"], "AddOptions")]),
     "Operator 0 (ADD) has no input at position 1"),
    # No layer changes the element type of a value computed at run time.
    (build({"x": t([1, 4]), "r": t([1, 4]), "c": t([1, 4], "INT32")}, [op("RELU", ["x"], ["r"]), op("CAST", ["r"], ["c"])]),
     "Cast node c converts float32 to int32 at run time, which no layer of a KFM file does"),
], ids=["tensor data", "handler message", "named by the message", "run-time cast"])
def test_tflite_refusal_names_its_place(tmp_path, capsys, content, line):
    path = tmp_path / "model.tflite"
    path.write_bytes(content)
    assert refusal(tmp_path, capsys, path) == "Cannot convert: " + line


# MMdnn

def fill(name="f"):
    return node(name, "Fill", ["dims", "value"], [1, 2])


FILL_OF_AN_INPUT = ("Fill f reads its fill value from value, which is computed at run time; converting it needs a "
                    "known value")


@pytest.mark.parametrize("nodes, line", [
    ([fill()], FILL_OF_AN_INPUT),
    # The Relu imports its producer on demand: the place is the producer's.
    ([node("r", "Relu", ["f"], [1, 2]), fill()], FILL_OF_AN_INPUT),
    # A second IR node of an input's name that reads itself: two nodes of one name, refused before either is
    # imported (it made a cycle in the import graph).
    ([node("dims", "Relu", ["dims"], [2])], "The IR graph has two nodes named dims (DataInput, then Relu): "
                                            "each IR node needs a name of its own, by which its readers name it"),
], ids=["handler", "producer on demand", "cycle"])
def test_mmdnn_refusal_names_its_place(tmp_path, capsys, nodes, line):
    prefix = save_model(tmp_path, graph(data("dims", [2]), data("value", [1]), *nodes))
    assert refusal(tmp_path, capsys, prefix) == "Cannot convert: " + line


def test_mmdnn_detection_scores_without_a_node_are_named(tmp_path, capsys):
    """The detection head's scores are a model output: here no IR node makes them."""
    ir_graph = ir.GraphDef()
    ir_graph.ParseFromString((TESTS / "models" / "mmdnn" / "ssd_head.pb").read_bytes())
    (scores,) = [position for position, ir_node in enumerate(ir_graph.node) if ir_node.name == "class_scores"]
    del ir_graph.node[scores]
    prefix = save_model(tmp_path, ir_graph)
    assert refusal(tmp_path, capsys, prefix) == (
        "Cannot convert: model output class_scores has no node in the import graph")


# NNEF

def data_file(shape, data_length, values=b""):
    dims = list(shape) + [0] * (8 - len(shape))
    return (b"\x4e\xef\x01\x00" + struct.pack("<II8III", data_length, len(shape), *dims, 32, 0) + bytes(76) +
            values)


@pytest.mark.parametrize("content, message", [
    (b"\x4e\xef\x01", "its header is cut short: the file holds 3 of the 128 bytes a data file's header takes"),
    (data_file([1, 2], 8, bytes(4)), "invalid tensor file; size does not match header info"),
    (data_file([1, 3], 12, bytes(12)),
     "shape [1, 3] in variable file does not match shape [1, 2] defined in network structure"),
], ids=["short header", "size", "shape"])
def test_nnef_data_file_is_named(tmp_path, capsys, content, message):
    write_graph(tmp_path, "x = external<scalar>(shape = [1, 2]);\nw = variable<scalar>(shape = [1, 2], label = 'w');\n"
                          "y = add(x, w);")
    (tmp_path / "w.dat").write_bytes(content)
    assert refusal(tmp_path, capsys, tmp_path) == ("Cannot convert: failed to open %s: %s (reading data "
                                                   "file w.dat of variable w)" % (tmp_path, message))


# An empty MemoryError from a plug-in's handler gets the place too.

class Exhausted:
    def __init__(self, owner):
        pass

    def fail(self, *args):
        raise MemoryError()


def plugin(class_name, handler):
    return type("Plugin", (), {class_name: type(class_name, (Exhausted,), {handler: Exhausted.fail})})()


def nnef_failure(tmp_path):
    path = write_graph(tmp_path, "x = external<scalar>(shape = [1, 2]);\ny = relu(x);")
    NNEFImporter(input_model=str(path), nnef_format="nchw", user_ops=[plugin("NNEFImporter", "import_relu")]).run()


def mmdnn_failure(tmp_path):
    MMdnnImporter(graph(data("x", [1, 2]), node("y", "Relu", ["x"], [1, 2])),
                  user_ops=[plugin("MMdnnImporter", "import_Relu")]).run()


def writer_failure(tmp_path):
    imported = nx.DiGraph()
    imported.add_node("x", op="external", datatype=np.dtype("float32"), format="none", output_shape=[1, 2])
    imported.add_node("y", op="relu", x="x", datatype=np.dtype("float32"), format="none", output_shape=[1, 2])
    imported.add_edge("x", "y")
    ZorvaneExporter(convert.ExportGraph(imported, ["x"], ["y"]), name="m", mem_map=False,
                    user_ops=[plugin("ZorvaneExporter", "export_relu")]).run()


def kfm_failure(tmp_path):
    class ExhaustedKFMImporter(KFMImporter):
        import_add = Exhausted.fail

    path = tmp_path / "model.kfm"
    path.write_bytes(model_bytes(small_layers()))
    ExhaustedKFMImporter(str(path)).run()


@pytest.mark.parametrize("failing, note", [
    (kfm_failure, "at layer 2 (add)"),
    (nnef_failure, "at relu operation, output y"),
    (mmdnn_failure, "at IR node y (Relu)"),
    (writer_failure, 'at node y (op "relu")'),
], ids=["kfm", "nnef", "mmdnn", "writer"])
def test_an_empty_memory_error_names_its_place(tmp_path, failing, note):
    with pytest.raises(MemoryError) as raised:
        failing(tmp_path)
    assert str(raised.value) == "" and raised.value.__notes__ == [note]
