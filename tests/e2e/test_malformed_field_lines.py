"""Malformed fields of the kinds mutated files hold: each ends in one line that
names the node, tensor, layer or field and says what is wrong with it, instead
of a bare IndexError, UnicodeDecodeError, KeyError or ZeroDivisionError."""
import gc
import re
import sys
import warnings
from pathlib import Path

import numpy as np
import onnx
import pytest
from onnx import helper

import convert
from zorvane_kfm.kfm_reader import KFMImporter
from zorvane_kfm.tflite_reader import TFLiteImporter

TESTS = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(TESTS / name) for name in ("onnx_reader", "tflite_reader", "kfm_reader", "mmdnn_reader")]
from kfm_files import Layer, Param, model_bytes, small_layers  # noqa: E402
from mmdnn_ir_builder import const as ir_const, data, graph, node, save_model  # noqa: E402
from onnx_models import const, model, value_info  # noqa: E402
from op_models import build, op, t  # noqa: E402
from tflite_models import model as tflite_model, operator, tensor  # noqa: E402


def refusal(tmp_path, capsys, path):
    assert convert.run_command([str(path), str(tmp_path / "out.kfm")]) == 1
    lines = capsys.readouterr().err.splitlines()
    assert len(lines) == 1, lines
    return lines[0]


# ONNX

def with_bytes_replaced(onnx_model, old, new):
    serialized = onnx_model.SerializeToString()
    assert serialized.count(old) == 1
    return serialized.replace(old, new)


def relu_then(node_):
    return model([helper.make_node("Relu", ["x"], ["h"]), node_], [value_info("x", [1, 2, 3, 4])],
                 [value_info("y", None)],
                 [const("shape", np.int64([0, 0, 0, 0, 0])), const("sizes", np.int64([1, 2, 6, 8]))])


@pytest.mark.parametrize("content, line", [
    (relu_then(helper.make_node("Reshape", [], ["y"])).SerializeToString(),
     "Reshape node y has 0 inputs; it needs input 0"),
    (relu_then(helper.make_node("Transpose", ["h"], ["y"], perm=[0, 3, 2, 1, 4])).SerializeToString(),
     "Transpose node y: perm [0, 3, 2, 1, 4] has more entries than its input's 4 dimensions"),
    (relu_then(helper.make_node("Transpose", ["h"], ["y"], perm=[0, 7, 2, 1])).SerializeToString(),
     "Transpose node y: perm [0, 7, 2, 1] names axis 7, not one of its input's 4 dimensions"),
    (relu_then(helper.make_node("Reshape", ["h", "shape"], ["y"])).SerializeToString(),
     "Reshape node y: shape entry 4 is 0 (the input's size there), but the input has 4 dimensions"),
    (relu_then(helper.make_node("Flatten", ["h"], ["y"], axis=-6)).SerializeToString(),
     "Flatten node y: axis -6 is outside [-4, 4] for its input of 4 dimensions"),
    (with_bytes_replaced(relu_then(helper.make_node("QLinearMatMul", ["h"], ["y"])), b"QLinearMatMul",
                         b"QLinearMatM\xf9l"),
     "Node 1's op_type is not UTF-8 text (byte 0xf9 at position 11: invalid start byte)"),
    (with_bytes_replaced(relu_then(helper.make_node("Relu", ["h"], ["y"])), b"\x12\x01h", b"\x12\x01\xc3"),
     "Node 0's output 0 is not UTF-8 text (byte 0xc3 at position 0: unexpected end of data)"),
    (with_bytes_replaced(relu_then(helper.make_node("Resize", ["h", "", "", "sizes"], ["y"], mode="nearest")),
                         b"nearest", b"neare\xf3t"),
     "Attribute mode of Resize node y is not UTF-8 text (byte 0xf3 at position 5: invalid continuation byte)"),
    (model([helper.make_node("Relu", ["x"], ["y"])], [value_info("x", [1, 2])], [value_info("y", None)],
           [onnx.TensorProto(name="", dims=[2], data_type=onnx.TensorProto.FLOAT)]).SerializeToString(),
     "A tensor without a name holds 0 values, which do not fill its dims (reading initializer 0)"),
    (model([helper.make_node("Add", ["x", "c"], ["y"])], [value_info("x", [2])], [value_info("y", None)],
           [const("c", np.float32([1, 2])), onnx.TensorProto(name="", dims=[3], data_type=onnx.TensorProto.FLOAT,
                                                           float_data=[1, 2])]).SerializeToString(),
     "A tensor without a name holds 2 values, which do not fill its dims (reading initializer 1)"),
    (model([helper.make_node("Relu", [""], ["y"])], [value_info("x", [1, 2]), value_info("", [1, 2], 0)],
           [value_info("y", None)]).SerializeToString(),
     "input  declares no element type (its code is 0), which a KFM model cannot hold (reading graph input 1)"),
    (model([helper.make_node("Add", ["x", "c"], ["y"])], [value_info("x", [1], onnx.TensorProto.INT16)],
           [value_info("y", None)],
           [onnx.TensorProto(name="c", dims=[1], data_type=onnx.TensorProto.INT16, int32_data=[40000])]
           ).SerializeToString(),
     "Tensor c holds a value in int32_data outside the range of int16: Python integer 40000 out of "
     "bounds for int16"),
], ids=["missing input", "perm too long", "perm entry", "reshape zero", "flatten axis", "op_type", "output name",
        "text attribute", "unnamed initializer", "second initializer unnamed", "unnamed input", "int16 past its range"])
def test_malformed_onnx_node_is_named(tmp_path, capsys, content, line):
    path = tmp_path / "model.onnx"
    path.write_bytes(content)
    assert refusal(tmp_path, capsys, path) == "Cannot convert: " + line


def test_refused_onnx_file_is_closed_when_the_import_ends(tmp_path, capsys):
    # The initializers' bytes are read through the file the import opened; a
    # refusal must not leave it to the garbage collector (a ResourceWarning).
    path = tmp_path / "model.onnx"
    path.write_bytes(model([helper.make_node("Add", ["x", "c"], ["y"])], [value_info("x", [2])],
                           [value_info("y", None)], [onnx.TensorProto(name="c", dims=[2], raw_data=bytes(8))]
                           ).SerializeToString())
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert refusal(tmp_path, capsys, path) == (
            "Cannot convert: tensor c, read by Add node y, declares no element type (its code is 0), which a KFM "
            "model cannot hold")
        gc.collect()


# TFLite

def conv_model(stride):
    tensors = {"x": t([1, 6, 6, 2]), "w": t([3, 3, 3, 2], data=np.ones((3, 3, 3, 2))), "b": t([3], data=np.zeros(3)),
               "y": t([1, 6, 6, 3])}
    return build(tensors, [op("CONV_2D", ["x", "w", "b"], ["y"], "Conv2DOptions", padding="SAME", stride_w=1,
                              stride_h=stride)])


def tensor_named_in_bytes(raw):
    tensors = {"x": t([1, 4]), "tensorname_a": t([1, 4])}
    content = build(tensors, [op("RELU", ["x"], ["tensorname_a"])])
    assert content.count(b"tensorname_a") == 1
    return content.replace(b"tensorname_a", raw)


def read_from_nowhere():
    """ADD reads tensor 1, which is no input, holds no data and no operator produces."""
    return tflite_model(["ADD"], [tensor("x", [1, 4]), tensor("w", [1, 4]), tensor("y", [1, 4])], [0], [2],
                        [operator(0, [0, 1], [2])])


@pytest.mark.parametrize("content, line", [
    (conv_model(0), "CONV_2D node y has a stride of 0 x 1, where the interpreter needs 1 or more"),
    (read_from_nowhere(), "tensor w was not imported: no node of the model produces it; "
                          "node y (ADD) needs it"),
    (tensor_named_in_bytes(b"tensorname_\xff"),
     "The name of tensor 1 is not UTF-8 text (byte 0xff at position 11: invalid start byte)"),
    (build({"x": t([1, 4]), "begin": t([2], "INT32", [0, 1]), "size": t([2], "INT32", [1, 0]), "y": t([1, 0])},
           [op("SLICE", ["x", "begin", "size"], ["y"])]),
     "Node y (slice) has the output shape [1, 0]: a layer without values is not written"),
], ids=["zero stride", "tensor from nowhere", "tensor name", "empty slice"])
def test_malformed_tflite_field_is_named(tmp_path, capsys, content, line):
    path = tmp_path / "model.tflite"
    path.write_bytes(content)
    assert refusal(tmp_path, capsys, path) == "Cannot convert: " + line


# KFM

@pytest.mark.parametrize("layers, error, message", [
    (small_layers()[:2] + [Layer(20, b"ad\xffd", [1, 4], inputs=[0, 1])], UnicodeDecodeError,
     "The name of layer 2 is not UTF-8 text (byte 0xff at position 2: invalid start byte)"),
    (small_layers()[:2] + [Layer(60, "conv", [1, 4], inputs=[0, 1], params=[Param(b"stri\xfedes", shape=[4])])],
     UnicodeDecodeError,
     "The name of parameter 0 of layer 2 is not UTF-8 text (byte 0xfe at position 4: invalid start byte)"),
    (small_layers()[:2] + [Layer(99, "odd", [1, 4], inputs=[0])], KeyError,
     "layer 2 (odd) has the type code 99, which names no layer type the reader knows"),
    (small_layers()[:2] + [Layer(20, "add", [1, 4], inputs=[0, 2])], KeyError,
     "layer 2 (add) reads layer 2, which is not an earlier layer"),
], ids=["layer name", "parameter name", "type code", "later input"])
def test_malformed_kfm_field_is_named(tmp_path, layers, error, message):
    path = tmp_path / "model.kfm"
    path.write_bytes(model_bytes(layers))
    with pytest.raises(error) as raised:
        KFMImporter(str(path)).run()
    assert str(raised.value) == message and getattr(raised.value, "__notes__", []) == []


# MMdnn

def conv(bias, strides=(1, 1, 1, 1)):
    return node("c", "Conv", ["in"], [1, 8, 8, 2], kernel_shape=[1, 1, 1, 2], strides=list(strides),
                dilations=[1, 1, 1, 1], pads=[0] * 8, group=1, use_bias=bias)


@pytest.mark.parametrize("nodes, weights, line", [
    ([conv(True)], {"c": {"weights": np.ones((1, 1, 1, 2), np.float32)}},
     "layer c's entry in the weight file holds no 'bias'"),
    ([conv(False)], {"other": {"weights": np.ones((1, 1, 1, 2), np.float32)}},
     "the weight file holds no entry for layer c"),
    # The bias of a made-up convolution is as wide as the last of four output dimensions.
    ([node("c", "Conv", ["in"], [1, 8], kernel_shape=[1, 1, 1, 2], strides=[1, 1, 1, 1], dilations=[1, 1, 1, 1],
           pads=[0] * 8, group=1, use_bias=True)], None,
     "IR node c (Conv): a shape or list attribute it reads has too few entries"),
    ([node("bn", "BatchNorm", ["in2"], [1, 8], epsilon=0.001)], None,
     "IR node bn (BatchNorm): a shape or list attribute it reads has too few entries"),
    ([ir_const("paddings", np.int32([[0, 0], [1, 1]])), node("p", "Pad", ["in", "paddings"], [1, 10, 8, 1])], None,
     "Pad p: its paddings paddings hold 2 rows; 4 are read"),
    ([node("g", "CudnnRNN", ["in"], [1, 8, 8, 1], rnn_mode=b"\x8dgru")], None,
     "the rnn_mode of IR node g is not ASCII text (byte 0x8d at position 0: ordinal not in range(128))"),
    ([conv(False, strides=[])], None, "Conv c: its attribute strides [] has 0 entries, where a "
                                      "four-dimensional layer takes 4"),
    # The file stores float64 weights as float32: no value may turn infinite on the way, with a warning.
    ([conv(False)], {"c": {"weights": np.full((1, 1, 1, 2), 1e300)}},
     "Constant c_filter holds 1e+300, past the largest float32, in which the file stores it"),
    # A signalling NaN raises the invalid flag in any cast.
    ([data("seq", [5, 1, 4]), ir_const("blob", np.full(336, 0x7F800001, np.uint32).view(np.float32)),
      node("g", "CudnnRNN", ["seq", "missing", "missing", "blob"], rnn_mode=b"gru")], None,
     "GRU weight blob holds nan: only finite float32 values convert (at IR node g (CudnnRNN))"),
    # Casting NaN to an integer is undefined (numpy warns).
    ([ir_const("b", np.float32([0, 0])), ir_const("e", np.float32([1, np.nan])), ir_const("s", np.float32([1, 1])),
      node("ss", "StridedSlice", ["in2", "b", "e", "s"], [1, 8])], None,
     "StridedSlice ss: its bound e holds a value that no 32-bit integer holds"),
], ids=["missing bias", "missing layer", "short attribute", "short batch norm input", "short paddings",
        "rnn mode", "empty stride", "float64 past float32", "GRU blob of signalling NaN", "NaN slice bound"])
def test_malformed_mmdnn_weights_and_attributes_are_named(tmp_path, capsys, nodes, weights, line):
    prefix = save_model(tmp_path, graph(data("in", [1, 8, 8, 1]), data("in2", [1, 8]), *nodes), weights)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert refusal(tmp_path, capsys, prefix) == "Cannot convert: " + line


@pytest.mark.parametrize("scale", [0.0, float("nan")])
def test_folded_integers_under_a_scale_that_encodes_no_numbers_stay_as_they_are(scale):
    # Requantizing would divide by the scale (numpy warns) and make the shape values up.
    tensors = {"a": t([2], "INT32", [1, 2]), "b": t([2], "INT32", [3, 4]),
               "y": t([4], "INT32", quant=([scale], [100000], 0))}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        graph_, _, _ = TFLiteImporter(build(tensors, [op("CONCATENATION", ["a", "b"], ["y"],
                                                         "ConcatenationOptions")])).run()
    assert graph_.nodes["y"]["np_tensor"].tolist() == [1, 2, 3, 4]


# Values folded into a type that cannot hold them: casting a float past an
# integer type's range, or a complex value to a real type, is undefined (numpy warns).
@pytest.mark.parametrize("tensors, operators, line", [
    ({"a": t([1], "INT32", [-1], ([-1.0], [2147483647], 0)), "b": t([1], "INT32", [0]), "y": t([1], "INT32")},
     [op("ADD", ["a", "b"], ["y"], "AddOptions")],
     "Folding node y gives a value past its range, which its element type int32 cannot hold"),
    # A shape held as complex64 values, multiplied into int32.
    ({"x": t([1, 4, 6]), "s": t([3], "COMPLEX64"), "k": t([3], "INT32", [1, 1, 1]), "y": t([3], "INT32")},
     [op("SHAPE", ["x"], ["s"]), op("MUL", ["s", "k"], ["y"], "MulOptions")],
     "Folding node y gives complex values, which its element type int32 cannot hold"),
], ids=["dequantized past int32", "complex into int32"])
def test_folded_value_its_type_cannot_hold_is_refused_by_node(tensors, operators, line):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match="^%s$" % re.escape(line)):
            TFLiteImporter(build(tensors, operators)).run()


def test_float64_weights_within_float32_convert(tmp_path, capsys):
    prefix = save_model(tmp_path, graph(data("in", [1, 8, 8, 1]), conv(False)),
                        {"c": {"weights": np.full((1, 1, 1, 2), -3.4e38)}})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert convert.run_command([prefix, str(tmp_path / "out.kfm")]) == 0, capsys.readouterr().err
    (filter_layer,) = [layer for name, layer in KFMImporter(str(tmp_path / "out.kfm")).run().nodes(data=True)
                       if name == "c_filter"]
    np.testing.assert_array_equal(filter_layer["np_tensor"], np.float32(-3.4e38))
