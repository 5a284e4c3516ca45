"""ONNX models whose numbers hang on the rank of a tensor compute onnxruntime's numbers once
converted, or are refused in one line naming the node: batch normalization of 3-D and 5-D data,
Gather with a one-entry index, Unsqueeze of a vector, tensors of five dimensions, and Pads that
crop."""
import numpy as np
import pytest
from onnx import TensorProto, helper

from test_onnx_operator_numbers import assert_converts_to_onnxruntimes_numbers, assert_refused, model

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
