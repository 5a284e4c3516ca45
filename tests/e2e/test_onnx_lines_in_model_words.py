"""A malformed ONNX model (one onnxruntime refuses) and a form no KFM layer holds end in one line naming
the node or tensor and what does not fit, in the model's words, never in the converter's (a bare
key, a writer's tuple, numpy's message). The forms onnxruntime runs and a layer holds convert to its
numbers: a Clip from 0 without an upper bound, sparse initializers, nodes listed before the nodes that make
their inputs."""
import sys
from pathlib import Path

import numpy as np
import pytest
from onnx import TensorProto, helper

from test_onnx_operator_numbers import assert_converts_to_onnxruntimes_numbers, run_command
from test_onnx_operator_numbers import model as model_of_x

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "onnx_reader"))
from onnx_models import const, model, value_info  # noqa: E402


def relu_and(nodes, initializers=(), inputs=(), outputs=("y",), opset=17):
    """x [1, 4] and the model inputs `inputs` ((name, shape, type)) through `nodes` to `outputs`."""
    return model(nodes, [value_info("x", [1, 4])] + [value_info(*given) for given in inputs],
                 [value_info(name, None) for name in outputs], list(initializers), opset=opset)


def filled(shape, *more_nodes, outputs=("y",)):
    """A ConstantOfShape c of the stored `shape`, added to x into y."""
    fill = helper.make_node("ConstantOfShape", ["s"], ["c"],
                            value=helper.make_tensor("v", TensorProto.FLOAT, [1], [1.0]))
    return relu_and([fill, *more_nodes], [const("s", np.array(shape, np.int64))], outputs=outputs)


def of_x_and_w(op_type, w_shape):
    return relu_and([helper.make_node(op_type, ["x", "w"], ["y"])], [const("w", np.ones(w_shape, np.float32))])


def qlinear(op_type):
    """QLinearAdd or QLinearMul of a [1, 3] input and a [1, 4] constant."""
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["a"]),
             helper.make_node(op_type, ["a", "s", "z", "b", "s", "z", "s", "z"], ["q"], domain="com.microsoft"),
             helper.make_node("DequantizeLinear", ["q", "s", "z"], ["y"])]
    onnx_model = model(nodes, [value_info("x", [1, 3])], [value_info("y", None)],
                       [const("s", np.float32(0.1)), const("z", np.uint8(128)),
                        const("b", np.full([1, 4], 140, np.uint8))])
    onnx_model.opset_import.append(helper.make_opsetid("com.microsoft", 1))
    return onnx_model


def clip(low, high):
    """Clip of x between the constants `low` and `high` (names of a model input stand as they are)."""
    initializers = [const(name, np.float32(bound)) for name, bound in (("low", low), ("high", high))
                    if not isinstance(bound, str)]
    names = [bound if isinstance(bound, str) else name for name, bound in (("low", low), ("high", high))]
    inputs = [(bound, [], TensorProto.FLOAT) for bound in (low, high) if isinstance(bound, str)]
    return relu_and([helper.make_node("Clip", ["x", *names], ["y"])], initializers, inputs)


def sparse_initializer(name, values, indices, dims, data_type=TensorProto.FLOAT):
    return helper.make_sparse_tensor(helper.make_tensor(name, data_type, [len(values)], values),
                                     helper.make_tensor(name + "_indices", TensorProto.INT64,
                                                        list(np.shape(indices)), np.ravel(indices)), dims)


def read_sparse(node, *sparse, shape=(1, 4)):
    """x of `shape` through `node` to y, with the sparse initializers `sparse`."""
    onnx_model = model_of_x([node], list(shape))
    onnx_model.graph.sparse_initializer.extend(sparse)
    return onnx_model


BIG = 2 ** 62
NOT_BROADCASTING = {op: "%s node y reads x of shape [1, 4] and w of shape [1, 3], which do not broadcast" % op
                    for op in ("Add", "Sub", "Mul", "Div", "Pow")}


@pytest.mark.parametrize("onnx_model, line", [
    # onnxruntime refuses a negative size; a -1 is no batch while no input leaves a size open.
    (filled([-1, 4], helper.make_node("Add", ["x", "c"], ["y"])),
     "ConstantOfShape c: its shape [-1, 4] has a negative size"),
    (filled([-3, BIG], helper.make_node("Relu", ["x"], ["y"])),
     "ConstantOfShape c: its shape [-3, %d] has a negative size" % BIG),
    # No values, but a size no layer's shape holds.
    (filled([0, BIG], helper.make_node("Relu", ["x"], ["y"]), outputs=("y", "c")),
     "ConstantOfShape c: its shape [0, %d] has a size past 2147483647, the largest a KFM file holds" % BIG),
    (relu_and([helper.make_node("Expand", ["x", "s"], ["y"])], [const("s", np.array([-1, 4], np.int64))]),
     "Expand y: its shape [-1, 4] has a negative size"),
    # onnxruntime computes it, but no array of its result can be made
    (relu_and([helper.make_node("Expand", ["x", "s"], ["y"])], [const("s", np.ones(65, np.int64))]),
     "Expand y has a shape of 65 entries, more than 64"),
    *[(of_x_and_w(op, [1, 3]), line) for op, line in NOT_BROADCASTING.items()],
    (qlinear("QLinearAdd"), "QLinearAdd node q reads a of shape [1, 3] and b of shape [1, 4], which do not broadcast"),
    (qlinear("QLinearMul"), "QLinearMul node q reads a of shape [1, 3] and b of shape [1, 4], which do not broadcast"),
    # The handler's own refusal, without the key it did not find.
    (relu_and([helper.make_node("Reshape", ["x", "s"], ["y"])], inputs=[("s", [2], TensorProto.INT64)]),
     "Reshape node y reads its shape from s, which is computed at run time; only a known shape converts"),
    (model([helper.make_node("Add", ["x", "w"], ["y"])], [value_info("x", [1, 4], TensorProto.INT64)],
           [value_info("y", None, TensorProto.INT64)], [const("w", np.ones([1, 4], np.int64))]),
     "Node w holds int64 data, which a KFM file cannot store"),
    (clip(1, 5), "Clip node y has the bounds 1..5; only the bounds 0..6 (relu6) and 0..inf (relu) are written"),
    (clip(-0.5, np.inf),
     "Clip node y has the bounds -0.5..inf; only the bounds 0..6 (relu6) and 0..inf (relu) are written"),
    (clip(0, "high"), "Clip node y has the bounds 0..high (computed at run time); only the bounds 0..6 (relu6) and "
                      "0..inf (relu) are written"),
    # A sparse initializer is checked as a sparse Constant is.
    (read_sparse(helper.make_node("Add", ["x", "c"], ["y"]), sparse_initializer("c", [1.5], [7], [1, 4])),
     "Tensor c has index 7 outside its dims [1, 4]"),
    (read_sparse(helper.make_node("Add", ["x", "c"], ["y"]), sparse_initializer("c", [1.5], [0], [1, BIG])),
     "Tensor c has dims [1, %d], too large a value to compute" % BIG),
], ids=["ConstantOfShape -1", "ConstantOfShape negative beside a large size", "ConstantOfShape 0 beside a large size",
        "Expand -1", "Expand to 65 dimensions", *["%s not broadcasting" % op for op in NOT_BROADCASTING], "QLinearAdd not broadcasting",
        "QLinearMul not broadcasting", "run-time Reshape", "int64 constant", "Clip 1..5", "Clip -0.5..inf",
        "Clip to a run-time bound", "sparse initializer index outside", "sparse initializer too large"])
def test_the_line_names_the_node_and_what_does_not_fit(onnx_model, line, tmp_path, capsys):
    status, printed, _, out = run_command(onnx_model, tmp_path, capsys, input_format="none")
    assert status == 1 and not out.exists()
    assert printed.err == "Cannot convert: %s\n" % line


def clip_from_zero(*inputs, opset=13, **attributes):
    """Clip of x [1, 3, 4, 4] from 0, with no upper bound."""
    return model_of_x([helper.make_node("Clip", ["x", *inputs], ["y"], **attributes)], [1, 3, 4, 4],
                      [("zero", np.float32(0))], opset=opset)


def listed_backwards():
    """A Conv, a Relu and an Add listed last to first: each node before the one that makes its input."""
    weights = np.random.default_rng(7).standard_normal([4, 3, 1, 1]).astype(np.float32)
    nodes = [helper.make_node("Add", ["r", "c"], ["y"]), helper.make_node("Relu", ["c"], ["r"]),
             helper.make_node("Conv", ["x", "w"], ["c"])]
    return model_of_x(nodes, [1, 3, 4, 4], [("w", weights)])


@pytest.mark.parametrize("onnx_model", [
    clip_from_zero("zero"),
    clip_from_zero("zero", ""),
    clip_from_zero(min=0.0, opset=6),
    # An upper bound of infinity, as given.
    model_of_x([helper.make_node("Clip", ["x", "zero", "top"], ["y"])], [1, 3, 4, 4],
               [("zero", np.float32(0)), ("top", np.float32(np.inf))]),
    read_sparse(helper.make_node("Add", ["x", "c"], ["y"]), sparse_initializer("c", [1.5, -2.0], [1, 3], [4])),
    read_sparse(helper.make_node("Mul", ["x", "c"], ["y"]),
                sparse_initializer("c", [1.5, -2.0, 3.0], [[0, 1, 0], [0, 2, 3], [0, 0, 2]], [1, 3, 4]),
                shape=(1, 2, 3, 4)),
    # Read as a known value: a Reshape's target.
    read_sparse(helper.make_node("Reshape", ["x", "c"], ["y"]),
                sparse_initializer("c", [2, 2], [0, 1], [2], TensorProto.INT64)),
    # onnxruntime sorts the nodes it runs.
    model_of_x([helper.make_node("Relu", ["n"], ["y"]), helper.make_node("Sigmoid", ["x"], ["n"])], [1, 4]),
    listed_backwards(),
], ids=["Clip from 0 without max", "Clip from 0 with max omitted", "Clip min attribute 0", "Clip 0..inf",
        "sparse initializer of offsets", "sparse initializer of coordinates", "sparse initializer as a shape",
        "node before its input's", "nodes listed backwards"])
def test_forms_onnxruntime_runs_convert_to_its_numbers(onnx_model, tmp_path, capsys):
    assert_converts_to_onnxruntimes_numbers(onnx_model, tmp_path, capsys, input_format="none")
