"""ONNX lines name a node as the model does, so that a search of the model finds it: by its
name, with the output the line is about where that differs; a node without a name by its
output alone. Torch's exports name a node "/Resize" and its output "/Resize_output_0"."""
import sys
from pathlib import Path

import numpy as np
import pytest
from onnx import TensorProto, helper

import convert

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "onnx_reader"))
from onnx_models import const, model, value_info  # noqa: E402

MODELS = Path(__file__).resolve().parents[1] / "models"
TRANS_A = "a transposed A (transA) is not supported"


def gemm(name):
    """A Gemm with transA, which no layer reads; `name` is the node's own name."""
    node = helper.make_node("Gemm", ["x", "w"], ["y"], transA=1, name=name)
    return model([node], [value_info("x", [4, 3])], [value_info("y", None)], [const("w", np.zeros((4, 2), np.float32))])


def gemm_named_in_other_bytes():
    """A name that is not UTF-8 (onnxruntime does not check): its bytes are shown as escapes."""
    return gemm("gZZZ").SerializeToString().replace(b"gZZZ", b"g\xff\xfeZ")


def pad_of_run_time_fill():
    node = helper.make_node("Pad", ["x", "p", "v"], ["y"], name="pad_y")
    return model([node], [value_info("x", [1, 3, 4, 4]), value_info("v", [1])], [value_info("y", None)],
                 [const("p", np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64))])


def second_output_without_handler():
    """TopK has no handler: the Cast reading its second output stops the import."""
    nodes = [helper.make_node("TopK", ["x", "k"], ["values", "indices"], name="top"),
             helper.make_node("Cast", ["indices"], ["f"], to=TensorProto.FLOAT, name="as_float"),
             helper.make_node("Relu", ["f"], ["y"], name="r")]
    return model(nodes, [value_info("x", [1, 4])], [value_info("y", None)], [const("k", np.array([2], np.int64))])


def slice_of_run_time_end():
    node = helper.make_node("Slice", ["x", "starts", "e"], ["y"], name="cut")
    return model([node], [value_info("x", [1, 4]), value_info("e", [1], TensorProto.INT64)], [value_info("y", None)],
                 [const("starts", np.array([0], np.int64))])


def concat_past_its_axes():
    """The handler's error does not name the node: the dispatch's note does."""
    node = helper.make_node("Concat", ["x", "x"], ["y"], axis=9, name="join")
    return model([node], [value_info("x", [1, 4])], [value_info("y", None)])


def five_dims_of_batch_two():
    node = helper.make_node("Relu", ["x"], ["y"], name="relu5")
    return model([node], [value_info("x", [2, 1, 1, 1, 3])], [value_info("y", None)])


def dequantize_past_float32():
    """The clean-up passes meet the reading: the DequantizeLinear reads integers that the
    QuantizeLinear quantized with 1e-30 with 1e30, a ratio past float32."""
    nodes = [helper.make_node("QuantizeLinear", ["x", "s0", "z"], ["q"], name="quant"),
             helper.make_node("DequantizeLinear", ["q", "s1", "z"], ["y"], name="dequant")]
    return model(nodes, [value_info("x", [1, 4])], [value_info("y", None)],
                 [const("s0", np.array(1e-30, np.float32)), const("s1", np.array(1e30, np.float32)),
                  const("z", np.array(0, np.uint8))])


def written(make_model):
    """The arguments of a model `make_model` builds, saved in the test's folder."""
    def arguments(folder):
        path = folder / "model.onnx"
        made = make_model()
        path.write_bytes(made if isinstance(made, bytes) else made.SerializeToString())
        return [path]
    return arguments


def committed(relative, *options):
    return lambda folder: [MODELS / relative, *options]


# Each case: the command's arguments (model first), then the line on standard error, or the
# warning line on standard output when the case's stream is "out".
CASES = {
    "named node, handler error": (written(lambda: gemm("qgemm_y")), "err",
                                  "Cannot convert: Node qgemm_y (output y): " + TRANS_A),
    "unnamed node: its output": (written(lambda: gemm("")), "err", "Cannot convert: Node y: " + TRANS_A),
    "named as its output": (written(lambda: gemm("y")), "err", "Cannot convert: Node y: " + TRANS_A),
    "name with a line break, escaped": (written(lambda: gemm("g\nemm")), "err",
                                        "Cannot convert: Node g\\nemm (output y): " + TRANS_A),
    "name that is not UTF-8": (written(gemm_named_in_other_bytes), "err",
                               "Cannot convert: Node g\\xff\\xfeZ (output y): " + TRANS_A),
    "known value read at run time": (
        written(pad_of_run_time_fill), "err",
        "Cannot convert: Pad node pad_y (output y) reads its fill value from v, which is computed at run time; "
        "only a known fill value converts"),
    "second output of a node without a handler": (
        written(second_output_without_handler), "err",
        "Cannot convert: tensor indices was not imported: TopK node top (output indices) has no handler; "
        "node as_float (Cast, output f) needs it"),
    "warning": (written(slice_of_run_time_end), "out",
                "WARNING: Cannot determine end tensor for slice node cut (output y). Cannot generate slice node."),
    "the dispatch's place note": (written(concat_past_its_axes), "err",
                                  "Cannot convert: axis 9 is out of range for rank 2 (at Concat node join (output y))"),
    "5-D rule": (written(five_dims_of_batch_two), "err",
                 "Cannot convert: Unable to handle, 5-dim layer relu5 (output y), please trim the model before this "
                 "node."),
    "clean-up pass": (
        written(dequantize_past_float32), "err",
        "Cannot convert: Node dequant (output y): DequantizeLinear reads with scale 1e+30 and zero point 0 integers "
        "quantized with scale 1e-30 and zero point 0; the ratio of those scales or the shift of those zero points "
        "lies past float32"),
    "torch export, operator without a handler": (
        committed("onnx/e2e/hard_activations.onnx"), "err",
        "Cannot convert: tensor /HardSwish_output_0 was not imported: HardSwish node /HardSwish (output "
        "/HardSwish_output_0) has no handler; node /Mul (Mul, output output) needs it"),
    "torch export, warning": (
        committed("docs/legacy_chunk.onnx"), "out",
        "WARNING: Cannot determine end tensor for slice node /Slice (output /Slice_output_0). Cannot generate "
        "slice node."),
    "torch export, handler error": (
        committed("onnx/layout/resize_first.onnx", "--input-format", "nhwc"), "err",
        "Cannot convert: Node /Resize (output output): only height and width can be resized (axes 1 and 2 of "
        "channels-last data)"),
}


@pytest.mark.parametrize("arguments, stream, line", CASES.values(), ids=CASES)
def test_a_line_names_the_node_as_the_model_does(tmp_path, capsys, arguments, stream, line):
    model_and_options = arguments(tmp_path)
    status = convert.run_command([str(model_and_options[0]), str(tmp_path / "out.kfm"),
                                  *map(str, model_and_options[1:])])
    printed = capsys.readouterr()
    assert status == 1
    assert len(printed.err.splitlines()) == 1, printed.err
    assert line in getattr(printed, stream).splitlines(), getattr(printed, stream)
