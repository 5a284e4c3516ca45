"""ONNX models whose numbers hang on the rank of a tensor compute onnxruntime's numbers once
converted, or are refused in one line naming the node: batch normalization of 3-D and 5-D data,
Gather with a one-entry index, Unsqueeze of a vector, tensors of five dimensions, and Pads that
crop."""
import numpy as np
import onnx
import onnxruntime
import pytest
from onnx import helper

import convert
from kfm_eval import evaluate
from test_onnx_operator_numbers import TO_NHWC, assert_converts_to_onnxruntimes_numbers, assert_refused, model

RNG = np.random.default_rng(11)


def values(*shape):
    return RNG.standard_normal(shape).astype(np.float32)


def ints(*entries):
    return np.array(entries, np.int64)


def statistics(channels):
    return [("scale", values(channels)), ("offset", values(channels)), ("mean", values(channels)),
            ("variance", np.abs(values(channels)) + 0.5)]


def batch_norm(data="l"):
    return helper.make_node("BatchNormalization", [data, "scale", "offset", "mean", "variance"], ["y"])


# A Linear before BatchNorm1d: the statistics run along axis 1, whatever the last extent.
RANK_MODELS = {
    "batch norm of [1, 5, 12]": model([helper.make_node("MatMul", ["x", "w"], ["l"]), batch_norm()], [1, 5, 12],
                                      statistics(5) + [("w", values(12, 6))]),
    "batch norm of [1, 5, 5]": model([helper.make_node("MatMul", ["x", "w"], ["l"]), batch_norm()], [1, 5, 5],
                                     statistics(5) + [("w", values(5, 5))]),
    "batch norm of [2, 5]": model([batch_norm("x")], [2, 5], statistics(5)),
    "gather of a [1] index, then add [2, 1]": model(
        [helper.make_node("Gather", ["x", "i"], ["g"], axis=1), helper.make_node("Add", ["g", "c"], ["y"])], [2, 3],
        [("i", ints(2)), ("c", values(2, 1))]),
    "gather of a [1] index before a matmul": model(
        [helper.make_node("Gather", ["x", "i"], ["g"], axis=1), helper.make_node("MatMul", ["g", "w"], ["y"])], [2, 3],
        [("i", ints(-1)), ("w", values(1, 4))]),
    "gather of a scalar index": model(
        [helper.make_node("Gather", ["x", "i"], ["g"], axis=1), helper.make_node("Add", ["g", "c"], ["y"])], [2, 3],
        [("i", np.array(1, np.int64)), ("c", values(2))]),
    "unsqueeze a vector at 0, then transpose": model(
        [helper.make_node("Unsqueeze", ["x", "a"], ["u"]), helper.make_node("Transpose", ["u"], ["y"], perm=[1, 0])],
        [6], [("a", ints(0))]),
    "unsqueeze a vector at 0, then reduce axis 1": model(
        [helper.make_node("Unsqueeze", ["x", "a"], ["u"]),
         helper.make_node("ReduceMean", ["u"], ["y"], axes=[1], keepdims=1)], [6], [("a", ints(0))]),
}


@pytest.mark.parametrize("name", RANK_MODELS)
def test_model_converts_to_onnxruntimes_numbers(name, tmp_path, capsys):
    assert_converts_to_onnxruntimes_numbers(RANK_MODELS[name], tmp_path, capsys, atol=1e-4)


REFUSED = {
    "batch norm of [1, 3, 2, 4, 4]": (model([batch_norm("x")], [1, 3, 2, 4, 4], statistics(3)),
                                      "BatchNormalization of 5-D data does not convert"),
}


@pytest.mark.parametrize("name", REFUSED)
def test_model_is_refused_by_name(name, tmp_path, capsys):
    onnx_model, reason = REFUSED[name]
    assert_refused(onnx_model, tmp_path, capsys, reason)


def conv_then_pad(shape, pads):
    onnx_model = model([helper.make_node("Conv", ["x", "w"], ["c"]), helper.make_node("Pad", ["c", "p"], ["y"])], shape,
                       [("w", values(3, 3, 1, 1)), ("p", ints(*pads))])
    return onnx_model


@pytest.mark.parametrize("batch", [1, 2])
def test_negative_pad_of_height_and_width_converts_with_an_open_batch(batch, tmp_path, capsys):
    onnx_model = conv_then_pad(["n", 3, 6, 6], [0, 0, -1, -2, 0, 0, -1, 1])
    path, out = tmp_path / "model.onnx", tmp_path / "model.kfm"
    onnx.save(onnx_model, str(path))
    assert convert.run_command([str(path), str(out), "--batch", str(batch)]) == 0, capsys.readouterr().err
    x = values(batch, 3, 6, 6)
    (expected,) = onnxruntime.InferenceSession(str(path)).run(None, {"x": x})
    actual = evaluate(out.read_bytes(), {"x": x.transpose(TO_NHWC)})["y"]
    np.testing.assert_allclose(actual, expected.transpose(TO_NHWC), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("shape, pads, reason", [
    ([1, 3, 4, 4], [0, 0, -4, 0, 0, 0, 4, 0],
     "its Pad crops all 4 of dimension 2, so its output [1, 3, 4, 4] holds only the pad value and reads nothing of "
     "its input; such a pad does not convert"),
    ([1, 3, 4, 4], [0, 0, -1, 0, 0, 0, -3, 1],
     "its Pad crops all 4 of dimension 2, so its output [1, 3, 0, 5] is empty; such a pad does not convert"),
])
def test_pad_that_crops_a_whole_dimension_says_what_it_does(shape, pads, reason, tmp_path, capsys):
    assert_refused(conv_then_pad(shape, pads), tmp_path, capsys, reason)
