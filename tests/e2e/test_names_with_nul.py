"""A name from a model file may hold a NUL. The reader's message keeps all of it, the reason after
the name included, and the refusal line writes the NUL as an escape."""
import sys
from pathlib import Path

import numpy as np
import pytest
from onnx import helper

import convert

TESTS = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(TESTS / name) for name in ("onnx_reader", "tflite_reader", "mmdnn_reader")]
from mmdnn_ir_builder import data, graph, node, save_model  # noqa: E402
from onnx_models import const, model, value_info  # noqa: E402
from op_models import build, op, t  # noqa: E402


def onnx_conv_of_groups_it_cannot_divide(folder):
    path = folder / "model.onnx"
    conv = helper.make_node("Conv", ["x", "w"], ["a\0b"], group=3)
    path.write_bytes(model([conv], [value_info("x", [1, 6, 6, 6])], [value_info("a\0b", None)],
                           [const("w", np.zeros([4, 2, 3, 3], np.float32))]).SerializeToString())
    return path


def tflite_slice_outside_its_input(folder):
    path = folder / "model.tflite"
    tensors = {"x": t([2, 3]), "begin": t([2], "INT32", data=[0, 2]), "size": t([2], "INT32", data=[2, 2]),
               "y\0z": t([2, 2])}
    path.write_bytes(build(tensors, [op("SLICE", ["x", "begin", "size"], ["y\0z"])]))
    return path


def mmdnn_node_reading_itself(folder):
    return save_model(folder, graph(data("x", [2]), node("a\0b", "Relu", ["a\0b"], [2])))


@pytest.mark.parametrize("make, line", [
    (onnx_conv_of_groups_it_cannot_divide,
     "Node a\\x00b: the filter's 4 output channels do not divide into group 3"),
    (tflite_slice_outside_its_input, "Slice y\\x00z reaches outside its input [2, 3]."),
    (mmdnn_node_reading_itself, "The IR graph has a cycle through node a\\x00b"),
], ids=["onnx", "tflite", "mmdnn"])
def test_the_message_goes_on_past_a_nul_in_a_name(tmp_path, capsys, make, line):
    assert convert.run_command([str(make(tmp_path)), str(tmp_path / "out.kfm")]) == 1
    assert capsys.readouterr().err == "Cannot convert: " + line + "\n"
