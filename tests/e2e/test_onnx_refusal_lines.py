"""A model the converter cannot carry ends in one line that says what stopped it: the operator that
had no handler and the node that needed its output, the element type, the parameter computed at run
time, the conversion no layer does. The models are the onnx wheel's node test cases, as they come
(parameters as model inputs) or with their parameters as initializers, and a torch export."""
import re
from pathlib import Path

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

import convert
from onnx_node_suite import node_cases, prepared

MODELS = Path(__file__).resolve().parents[1] / "models" / "onnx"


def case_model(name, constant_parameters):
    (case,) = [case for case in node_cases() if case.name == name]
    return prepared(case)[0] if constant_parameters else case.model


def refusal_line(path, tmp_path, capsys):
    status = convert.run_command([str(path), str(tmp_path / "out.kfm")])
    line = capsys.readouterr().err
    assert status == 1 and not (tmp_path / "out.kfm").exists()
    return line


@pytest.mark.parametrize("case,constant_parameters,line", [
    # An operator without a handler.
    ("test_hardswish", True, r"Model output y was not imported: HardSwish node y has no handler; "),
    ("test_softmax_axis_0_expanded", True,
     r"tensor (\w+) was not imported: ReduceMax node \1 has no handler; node \w+ \(Sub\) needs it$"),
    # A handler that cannot read its parameters.
    ("test_slice", False, r"Model output y was not imported: Slice node y could not convert it "),
    ("test_reshape_reordered_all_dims", False,
     r"Reshape node reshaped reads its shape from shape, which is computed at run time; only a known "
     r"shape converts$"),
    ("test_unsqueeze_axis_0", False, r"Unsqueeze node y reads its axes from axes, "),
    ("test_expand_dim_changed", False, r"Expand node expanded reads its shape from new_shape"),
    ("test_mod_mixed_sign_float32", True, r"Mod node z reads its dividend from x, "),
    # Element types without an entry.
    ("test_cast_BFLOAT16_to_FLOAT", True, r"input input has element type BFLOAT16, which a KFM model cannot hold$"),
    ("test_cast_FLOAT_to_FLOAT8E4M3FN", True, r"Cast output has element type FLOAT8E4M3FN, "),
    ("test_cast_INT4_to_FLOAT", True, r"input input has element type INT4, "),
    ("test_cast_FLOAT_to_FLOAT4E2M1", True, r"Cast output has element type FLOAT4E2M1, "),
    ("test_identity_sequence", True, r"input x is a sequence, not a tensor; only tensors convert$"),
    ("test_optional_get_element_optional_tensor", True, r"input optional_input is an optional, not a tensor"),
    ("test_cast_FLOAT16_to_FLOAT", True, r"Node input has element type float16, which a KFM file has no type for$"),
    # A model input read for its type alone leaves the file; the Cast it types is what stops it.
    ("test_castlike_FLOAT_to_DOUBLE_expanded", True,
     r"Cast node output converts float32 to float64 at run time, which no layer of a KFM file does$"),
])
def test_the_line_says_what_stopped_the_conversion(case, constant_parameters, line, tmp_path, capsys):
    path = tmp_path / "model.onnx"
    path.write_bytes(case_model(case, constant_parameters).SerializeToString())
    printed = refusal_line(path, tmp_path, capsys)
    assert printed.count("\n") == 1
    assert re.match("Cannot convert: " + line, printed.rstrip("\n")), printed


def test_an_operator_without_a_handler_inside_a_torch_export_is_named_with_the_node_that_needs_it(tmp_path, capsys):
    line = refusal_line(MODELS / "e2e" / "hard_activations.onnx", tmp_path, capsys)
    assert re.fullmatch(r"Cannot convert: tensor (\S+) was not imported: HardSwish node /HardSwish \(output \1\) has "
                        r"no handler; node /Mul \(Mul, output output\) needs it\n", line), line


def test_a_slice_whose_starts_come_from_an_unfolded_chain_is_named_with_the_node_that_needs_it(tmp_path, capsys):
    """torch's older exporter computes `c // 2` for a channel split as Shape, Gather, Div."""
    constants = {"index": np.array([1], np.int64), "two": np.array([2], np.int64), "end": np.array([99], np.int64),
                 "axis": np.array([1], np.int64)}
    nodes = [helper.make_node("Shape", ["x"], ["shape"]), helper.make_node("Gather", ["shape", "index"], ["channels"]),
             helper.make_node("Div", ["channels", "two"], ["half"]),
             helper.make_node("Slice", ["x", "half", "end", "axis"], ["upper"]),
             helper.make_node("Relu", ["upper"], ["y"])]
    graph = helper.make_graph(nodes, "split", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 3, 3])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                              [numpy_helper.from_array(value, name) for name, value in constants.items()])
    path = tmp_path / "model.onnx"
    path.write_bytes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]).SerializeToString())
    assert refusal_line(path, tmp_path, capsys) == (
        "Cannot convert: tensor upper was not imported: Slice node upper could not convert it "
        "(see any warning above); node y (Relu) needs it\n")


def small_model(nodes, initializers=(), inputs=None, opset=21):
    """x [1, 4] (or `inputs`) through `nodes` to y."""
    graph = helper.make_graph(nodes, "g", inputs or [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], list(initializers))
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])


def quantize_of_zero_point(element_type):
    """A QuantizeLinear without output_dtype whose zero point q_z is of `element_type`."""
    return small_model([helper.make_node("QuantizeLinear", ["x", "q_s", "q_z"], ["y"], name="q")],
                       [numpy_helper.from_array(np.float32(0.5), "q_s"), helper.make_tensor("q_z", element_type, [], [0])])


# Models onnxruntime refuses or that no KFM layer computes, and the line after "Cannot convert: ".
MODELS_AND_LINES = {
    "two nodes in a cycle": (
        small_model([helper.make_node("Add", ["x", "c"], ["b"], name="n1"), helper.make_node("Relu", ["b"], ["c"], name="n2"),
                     helper.make_node("Relu", ["b"], ["y"], name="n3")]),
        "Node n1 (Add, output b) reads its own output through node n2 (Relu, output c): the model's nodes form a "
        "cycle"),
    "three nodes in a cycle": (
        small_model([helper.make_node("Add", ["x", "c"], ["b"], name="n1"), helper.make_node("Relu", ["b"], ["d"], name="n2"),
                     helper.make_node("Neg", ["d"], ["c"], name="n3"), helper.make_node("Relu", ["b"], ["y"], name="n4")]),
        "Node n1 (Add, output b) reads its own output through nodes n2 (Relu, output d) and n3 (Neg, output c): the "
        "model's nodes form a cycle"),
    # Past six nodes the rest of the path is counted.
    "nine nodes in a cycle": (
        small_model([helper.make_node("Add", ["x", "t8"], ["t0"], name="n0"),
                     *[helper.make_node("Relu", ["t%d" % i], ["t%d" % (i + 1)], name="n%d" % (i + 1)) for i in range(8)],
                     helper.make_node("Relu", ["t0"], ["y"], name="out")]),
        "Node n0 (Add, output t0) reads its own output through nodes " +
        ", ".join("n%d (Relu, output t%d)" % (i, i) for i in range(1, 7)) + " and 2 more: the model's nodes form a "
        "cycle"),
    "a node reading its own output": (
        small_model([helper.make_node("Add", ["x", "b"], ["b"], name="n1"), helper.make_node("Relu", ["b"], ["y"])]),
        "Node n1 (Add, output b) reads its own output: the model's nodes form a cycle"),
    **{"QuantizeLinear of a %s zero point" % TensorProto.DataType.Name(code): (
        quantize_of_zero_point(code),
        "tensor q_z, read by QuantizeLinear node q (output y), has element type %s, which a KFM model cannot hold"
        % TensorProto.DataType.Name(code))
       for code in (TensorProto.INT4, TensorProto.UINT4, TensorProto.FLOAT8E4M3FN)},
    # The layout passes made the joined input a transpose of its own, which the bias then named.
    "a convolution whose bias is its own joined 4-D input": (
        small_model([helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Concat", ["x", "r"], ["a"], axis=1),
                     helper.make_node("Conv", ["a", "w", "a"], ["y"])],
                    [numpy_helper.from_array(np.ones((4, 4, 1, 1), np.float32), "w")],
                    [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2, 4, 4])]),
        "Node y: its bias a of shape [1, 4, 4, 4] is not one value for each output channel"),
    "an embedding lookup": (
        small_model([helper.make_node("Gather", ["w", "i"], ["y"], name="embedding")],
                    [numpy_helper.from_array(np.ones((10, 4), np.float32), "w")],
                    [helper.make_tensor_value_info("i", TensorProto.INT64, [1, 3])]),
        "Gather reads its indices at run time, and a KFM file has no layer that gathers by run-time indices (at "
        "Gather node embedding (output y))"),
}


@pytest.mark.parametrize("onnx_model, line", MODELS_AND_LINES.values(), ids=MODELS_AND_LINES)
def test_the_line_names_the_node_and_what_stops_it(tmp_path, capsys, onnx_model, line):
    path = tmp_path / "model.onnx"
    path.write_bytes(onnx_model.SerializeToString())
    assert refusal_line(path, tmp_path, capsys) == "Cannot convert: " + line + "\n"
