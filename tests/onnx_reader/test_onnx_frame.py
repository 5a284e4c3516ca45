"""Dispatch by op_type, the element-wise handlers and their records."""
import numpy as np
import pytest
from onnx import helper

from zorvane_kfm.onnx_reader import ONNXImporter

from onnx_models import const, model, records, run, value_info


def one_node(op_type, inputs=("x",), outputs=("y",)):
    return helper.make_node(op_type, list(inputs), list(outputs))


@pytest.mark.parametrize("op_type", ["inputs", "constants", "nodes", "unknown", "unary", "add", "Foo"])
def test_op_types_without_handler_go_to_import_unknown(op_type, capsys):
    onnx_model = model([one_node("Relu", ["x"], ["h"]), one_node(op_type, ["h"], ["y"])],
                       [value_info("x", [1, 3])], [value_info("y", [1, 3])])
    importer = ONNXImporter(onnx_model.SerializeToString())
    importer.import_nxgraph.add_nodes_from(["x", "h", "y"])
    importer.import_inputs()
    importer.import_nodes()
    out = capsys.readouterr().out
    assert f'op_type: "{op_type}"' in out
    assert out.rstrip().endswith(f"Unsupported Op Type: {op_type}")
    assert set(importer.nxgraph.nodes) == {"x", "h"}


def test_a_subclass_handler_and_unknown_are_honoured():
    seen = []

    class Mine(ONNXImporter):
        def import_Relu(self, node):
            seen.append(("relu", node.output[0]))
            self.nxgraph.add_node(node.output[0], op="relu", x=node.input[0], datatype=np.dtype("float32"),
                                  format="none", output_shape=[1, 3])
            self.nxgraph.add_edge(node.input[0], node.output[0])

        def import_unknown(self, node):
            seen.append(("unknown", node.op_type))

    onnx_model = model([one_node("Relu", ["x"], ["h"]), one_node("Bar", ["h"], ["z"])],
                       [value_info("x", [1, 3])], [value_info("h", [1, 3])])
    Mine(onnx_model.SerializeToString()).run()
    assert seen == [("relu", "h"), ("unknown", "Bar")]


X4 = dict(op="external", datatype=np.dtype("float32"), format="nhwc", output_shape=[1, 3, 4, 4])


@pytest.mark.parametrize("op_type,op", [("Exp", "exp"), ("Log", "log"), ("Relu", "relu"), ("Sigmoid", "sigmoid"),
                                        ("Tanh", "tanh")])
def test_unary_records(op_type, op):
    _, (graph, _, _) = run(model([one_node(op_type)], [value_info("x", [1, 3, 4, 4])], [value_info("y", None)]),
                           input_format="nhwc")
    assert list(graph.nodes["y"].items()) == [("op", op), ("x", "x"), ("datatype", np.dtype("float32")),
                                              ("format", "nhwc"), ("output_shape", [1, 3, 4, 4])]
    assert list(graph.predecessors("y")) == ["x"]


@pytest.mark.parametrize("op_type,op", [("Add", "add"), ("Sub", "sub"), ("Mul", "mul"), ("Div", "div"),
                                        ("Pow", "pow")])
def test_binary_of_input_and_constant(op_type, op):
    onnx_model = model([one_node(op_type, ["c", "x"])], [value_info("x", [1, 3, 4, 4])], [value_info("y", None)],
                       [const("c", np.ones([1], np.float32))])
    _, (graph, _, _) = run(onnx_model, input_format="nhwc")
    record = graph.nodes["y"]
    assert list(record) == ["op", "x", "y", "datatype", "format", "output_shape"]
    assert (record["op"], record["x"], record["y"]) == (op, "c", "x")
    # The result has y's shape, so it takes y's layout.
    assert record["format"] == "nhwc" and record["output_shape"] == [1, 3, 4, 4]
    assert sorted(graph.predecessors("y")) == ["c", "x"]


@pytest.mark.parametrize("op_type,folded", [("Add", True), ("Mul", False), ("Sub", False), ("Div", False),
                                            ("Pow", False)])
def test_only_sums_of_constants_are_folded(op_type, folded):
    a = np.arange(6, dtype=np.float32).reshape(2, 3)
    b = np.array([10, 20, 30], np.float32)
    onnx_model = model([one_node(op_type, ["a", "b"], ["s"]), one_node("Mul", ["x", "s"])],
                       [value_info("x", [2, 3])], [value_info("y", None)], [const("a", a), const("b", b)])
    _, (graph, _, _) = run(onnx_model)
    node = graph.nodes["s"]
    assert node["output_shape"] == [2, 3]
    if folded:
        assert node["op"] == "constant" and list(graph.predecessors("s")) == []
        np.testing.assert_array_equal(node["np_tensor"], a + b)
    else:
        assert node["op"] != "constant" and "np_tensor" not in node


def test_binary_shapes_broadcast_and_layout_of_the_operand_that_has_it():
    onnx_model = model([one_node("Add", ["a", "b"])], [value_info("a", [1, 1, 4]), value_info("b", [1, 3, 1])],
                       [value_info("y", None)])
    _, (graph, _, _) = run(onnx_model)
    assert graph.nodes["y"]["output_shape"] == [1, 3, 4]


def test_five_dim_rule_and_its_error():
    onnx_model = model([one_node("Exp", ["x"], ["e"]), one_node("Add", ["e", "c"])],
                       [value_info("x", [1, 2, 3, 4, 5])], [value_info("y", None)],
                       [const("c", np.ones([5], np.float32))])
    _, (graph, _, _) = run(onnx_model)
    assert records(graph)["e"]["output_shape"] == [2, 3, 4, 5]
    assert records(graph)["e"]["base_shape"] == [1, 2, 3, 4, 5]
    assert graph.nodes["y"]["base_shape"] == [1, 2, 3, 4, 5]
    bad = model([one_node("Relu")], [value_info("x", [2, 2, 3, 4, 5])], [value_info("y", None)])
    with pytest.raises(ValueError, match="Unable to handle, 5-dim layer y, please trim the model before this node."):
        run(bad)


def test_add_of_an_operand_with_itself_links_once():
    _, (graph, _, _) = run(model([one_node("Add", ["x", "x"])], [value_info("x", [1, 3])], [value_info("y", None)]))
    assert list(graph.predecessors("y")) == ["x"]
