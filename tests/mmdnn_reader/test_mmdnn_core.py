"""The importer core: dispatch with producers imported on demand, plug-ins, model
outputs, name lookups, packed tensors and the fallback for unknown operations."""
import logging

import numpy as np
import pytest

from mmdnn_ir_builder import const, data, graph, node, node_records, packed, run
from zorvane.rt.errors import ShapePropagationError
from zorvane_kfm import mmdnn_ir as ir
from zorvane_kfm.mmdnn_reader import MMdnnImporter

VARIABLE_MESSAGE = ("Found Variable in graph, graph may not be trained. Try exporting a trained frozen graph or "
                    "convert variables to constants")


def test_graph_without_outputs_is_refused_before_the_import_says_it_went_well(capsys):
    with pytest.raises(ValueError, match="^Model given as an IR graph has no outputs; there is nothing to convert$"):
        run(graph())
    assert capsys.readouterr().out == ""


def test_producers_listed_after_consumers_are_imported_on_demand():
    ir_graph = graph(node("act", "Relu", ["add"]),
                     node("add", "Add", ["in:0", "in/read"], shape=[-1, 3]),
                     data("in", [-1, 3]))
    importer, (import_graph, inputs, outputs) = run(ir_graph)
    assert list(import_graph) == ["in", "add", "act"]
    assert inputs == ["in"] and outputs == ["act"]
    assert import_graph.nodes["act"] == {"op": "relu", "x": "add", "output_shape": [1, 3]}
    assert import_graph.nodes["add"] == {"op": "add", "x": "in", "y": "in", "output_shape": [1, 3]}


def test_a_producer_that_needs_itself_is_refused():
    with pytest.raises(ValueError, match="^The IR graph has a cycle through node b$"):
        run(graph(node("a", "Relu", ["b"]), node("b", "Relu", ["a"])))


class Plugin:
    """A user-op plug-in whose importer takes Relu nodes and renames the model."""

    def __init__(self, op="relu6", renamed=None):
        self.op, self.renamed, self.made = op, renamed, []

    def MMdnnImporter(self, importer):  # noqa: N802 (the plug-in interface's name)
        plugin_importer = PluginImporter(importer, self.op, self.renamed)
        self.made.append(plugin_importer)
        return plugin_importer


class PluginImporter:
    def __init__(self, importer, op, renamed):
        self.importer, self.op, self.renamed = importer, op, renamed

    def process_graph(self, graph_prefix):
        return graph_prefix if self.renamed is None else self.renamed

    def import_Relu(self, dnn_node):  # noqa: N802
        self.importer.nxgraph.add_node(dnn_node.name, op=self.op, x=dnn_node.input[0], output_shape=[1, 3])
        self.importer.nxgraph.add_edge(dnn_node.input[0], dnn_node.name)


def test_first_plugin_handler_wins_but_not_for_producers_imported_on_demand():
    first, second = Plugin("relu6"), Plugin("tanh")
    ir_graph = graph(node("late", "Sigmoid", ["early"]), node("early", "Relu", ["in"]),
                     node("last", "Relu", ["late"]), data("in", [-1, 3]))
    importer, (import_graph, _, outputs) = run(ir_graph, user_ops=[first, object(), second])
    assert importer.user_ops == first.made + second.made
    assert import_graph.nodes["early"]["op"] == "relu6"      # own handler first, plug-in at its turn
    assert import_graph.nodes["last"]["op"] == "relu6"
    assert outputs == ["last"]


def test_plugins_process_the_graph_prefix_in_turn(tmp_path):
    (tmp_path / "renamed.pb").write_bytes(graph(data("in", [-1, 3])).SerializeToString())
    importer = MMdnnImporter(str(tmp_path / "absent"), user_ops=[Plugin(renamed=str(tmp_path / "renamed"))])
    assert [n.name for n in importer.graph.node] == ["in"]


def test_outputs_fold_identities_and_match_their_nodes():
    ir_graph = graph(data("in", [-1, 3]),
                     node("block/act", "Relu", ["in"]),
                     node("out/id", "Identity", ["block/act"]),
                     node("side", "Sigmoid", ["in"]),
                     node("nothing", "NoOp", ["^side"]),
                     node("w/read", "Identity", ["w"]),
                     const("w", np.ones(3, np.float32)))
    _, (import_graph, _, outputs) = run(ir_graph)
    assert outputs == ["out_id"]
    assert import_graph.nodes["out_id"] == {"op": "relu", "x": "in", "output_shape": [1, 3]}
    assert "block/act" not in import_graph and "out/id" not in import_graph and "w" not in import_graph


def test_detection_outputs_are_the_scores_and_the_decoded_corners():
    anchors = np.tile([0.5, 0.5, 0.2, 0.2], (4, 1)).astype(np.float32)
    ir_graph = graph(data("boxes", [-1, 4, 4]), data("logits", [-1, 4, 2]), node("scores", "Sigmoid", ["logits"]),
                     const("anchors", anchors),
                     node("TFLite_Detection_PostProcess", "TFLite_Detection_PostProcess",
                          ["boxes", "scores:0", "anchors"], y_scale=1.0, x_scale=2.0, w_scale=4.0, h_scale=3.0),
                     node("tail", "Relu", ["boxes"]))
    _, (import_graph, _, outputs) = run(ir_graph)
    assert outputs == ["scores", "ssd_post_process_corner_concat"]
    np.testing.assert_allclose(import_graph.nodes["ssd_post_process_yx_scale"]["np_tensor"], [1.0, 0.5])
    np.testing.assert_allclose(import_graph.nodes["ssd_post_process_hw_scale"]["np_tensor"], [1 / 3.0, 0.25])


@pytest.mark.parametrize("written, named", [
    ("conv1/weights/read", "conv1/weights"), ("w/read:0", "w/read"), ("split:1", "split"), ("^init", "init"),
    ("a^b", "a^b"), ("^a^b", "ab"), ("read", "read"), ("p", "q"), ("idn_a", "idn_b"),
])
def test_gen_name(written, named):
    importer = MMdnnImporter(graph())
    importer.node_alias["p"] = "q/read"
    importer.nxgraph.add_node("idn_a", op="idn", x="idn_b")
    importer.nxgraph.add_node("idn_b", op="idn", x="b")
    assert importer.gen_name(written) == named


def test_lookup_failures_name_the_node():
    importer = MMdnnImporter(graph())
    conv = node("conv1", "Conv", ["a", "b"])
    with pytest.raises(AssertionError, match="^Bad index for accessing dnn node conv1 op input 2$"):
        importer.get_dnn_node_input(conv, 2)
    with pytest.raises(AssertionError, match=r"^Graph doesn't contain required node: \^a$"):
        importer.get_node_from_graph(node("n", "Relu", ["^a"]), 0)


def test_consumer_of_a_later_output_reads_that_output():
    ir_graph = graph(data("in", [-1, 6]), const("axis", np.array([1], np.int32)),
                     node("cut", "Relu", ["parts:1"]),
                     node("parts", "Split", ["axis", "in"], num_split=2))
    _, (import_graph, _, outputs) = run(ir_graph)
    assert import_graph.nodes["cut"]["x"] == "parts:1"
    assert import_graph.nodes["parts:1"]["begin"] == [0, 3] and import_graph.nodes["parts"]["end"] == [1, 3]
    assert outputs == ["cut", "parts"]


@pytest.mark.parametrize("code, content, shape, expected", [
    (1, np.float32([1.5, -2, 3, 4, 5, 6]).tobytes(), [2, 3], np.float32([[1.5, -2, 3], [4, 5, 6]])),
    (10, np.float32([1.5, -2, 3, 4, 5, 6]).tobytes(), [-1, 2], np.float32([[1.5, -2], [3, 4], [5, 6]])),
    (3, np.int32([7, -8]).tobytes(), [2], np.int32([7, -8])),
])
def test_packed_tensors_decode_by_type(code, content, shape, expected):
    tensor = ir.LiteralTensor(dtype=code, tensor_content=content)
    tensor.tensor_shape.dim.extend(ir.TensorShape.Dim(size=size) for size in shape)
    array, element_type, listed = MMdnnImporter.get_numpy_from_tf_tensor(tensor)
    np.testing.assert_array_equal(array, expected)
    assert array.dtype == expected.dtype and element_type == expected.dtype.type and listed == shape


@pytest.mark.parametrize("code, content, shape, error, message", [
    (9, b"\0" * 8, [2], ValueError, "Packed tensor of type 9 is not supported"),
    (1, b"\0" * 8, [3], ValueError, "Packed tensor holds 2 elements, which do not fit its shape"),
    (1, b"\0" * 6, [2], ValueError, "not a whole number of 4-byte elements"),
    (1, b"\0" * 4, [], AssertionError, "tf_shape is None!"),
])
def test_packed_tensors_that_do_not_decode_say_why(code, content, shape, error, message):
    tensor = ir.LiteralTensor(dtype=code, tensor_content=content)
    tensor.tensor_shape.dim.extend(ir.TensorShape.Dim(size=size) for size in shape)
    with pytest.raises(error, match=message):
        MMdnnImporter.get_numpy_from_tf_tensor(tensor)


@pytest.mark.parametrize("dtype, field, values, shape, expected", [
    (1, "float_val", [0.5], [], np.float32([0.5])),
    (1, "float_val", [0.5], [2, 3], np.full((2, 3), 0.5, np.float32)),
    (10, "float_val", [1, 2], [2], np.float32([1, 2])),
    (3, "int_val", [7, 8], [4], np.int32([7, 7, 7, 7])),
    (3, "int_val", [1, 2, 3, 4], [2, 2], np.int32([[1, 2], [3, 4]])),
    (3, "int_val", [5, 6], [], np.int32(5)),
])
def test_constants_given_value_by_value(dtype, field, values, shape, expected):
    tensor = ir.LiteralTensor(dtype=dtype, **{field: values})
    tensor.tensor_shape.dim.extend(ir.TensorShape.Dim(size=size) for size in shape)
    importer, _ = run(graph(node("c/read", "Const", value=ir.AttrValue(tensor=tensor)), node("use", "Relu", ["c"])))
    record = importer.nxgraph.nodes["c"]
    np.testing.assert_array_equal(record["np_tensor"], expected)
    assert record["np_tensor"].dtype == expected.dtype and record["shape"] == shape


def test_constant_without_values_and_of_unknown_type(capsys):
    empty = ir.LiteralTensor(dtype=3)
    importer = MMdnnImporter(graph())
    importer.import_Const(node("e", "Const", value=ir.AttrValue(tensor=empty)))
    assert capsys.readouterr().out == "empty const: e\n" and "e" not in importer.nxgraph
    with pytest.raises(ValueError, match="^Type 9 is not currently supported$"):
        importer.import_Const(node("t", "Const", value=ir.AttrValue(tensor=ir.LiteralTensor(dtype=9, int_val=[1]))))


def test_unknown_operation_is_logged_and_passed_through(caplog):
    ir_graph = graph(data("a", [-1, 10]), node("n", "Foo", ["a:1", "b"], bar=3), node("lone", "Bar"))
    with caplog.at_level(logging.INFO):
        importer, (import_graph, _, outputs) = run(ir_graph)
    assert import_graph.nodes["n"] == {"op": "reshape", "input": "a", "shape": [1, 10], "output_shape": [1, 10]}
    assert list(import_graph.predecessors("n")) == ["a"] and "lone" not in import_graph
    messages = [record.getMessage() for record in caplog.records if "n" in record.getMessage()]
    assert messages[:2] == ["Unsupported operation: Foo",
                            "Generating log for unsupported node: n. Log is located at %s" % importer.log_path]
    assert open(importer.log_path).read().count("Attempting to add unsupported node to graph") >= 2


@pytest.mark.parametrize("nodes, passed_through", [
    ([data("a", [-1, 3]), node("n", "LeakyRelu", ["a"])], ["LeakyRelu"]),
    # a producer imported on demand is named once, in the order the loop meets it
    ([node("act", "Relu", ["p"]), node("p", "Relu6", ["a"]), data("a", [-1, 3]), node("q", "PRelu", ["act"])],
     ["Relu6", "PRelu"]),
])
def test_passed_through_operations_are_named_instead_of_success(capsys, nodes, passed_through):
    importer, (import_graph, _, _) = run(graph(*nodes))
    assert importer.passed_through == passed_through
    assert capsys.readouterr().out.splitlines() == [
        "Model imported with unsupported operations passed through: %s. Log is located at %s"
        % (", ".join(passed_through), importer.log_path)]


def test_variable_raises_instead_of_ending_the_process():
    with pytest.raises(ValueError, match="^" + VARIABLE_MESSAGE + r"\nat IR node v \(VariableV2\)$"):
        run(graph(node("v", "VariableV2"), node("use", "Relu", ["v"])))


def test_shape_failure_leaves_the_bare_node_and_its_edges():
    ir_graph = graph(data("a", [-1, 2, 3]), node("r", "Reshape", ["a"], shape=[1, 7]))
    importer = MMdnnImporter(ir_graph)
    with pytest.raises(ShapePropagationError) as failure:
        importer.run()
    assert failure.value.node_name == "r" and failure.value.graph is importer.nxgraph
    assert importer.nxgraph.nodes["r"] == {} and list(importer.nxgraph.predecessors("r")) == ["a"]
    assert importer.output_nodes == []


def test_model_input_that_nothing_reads_stays_with_its_node():
    _, (import_graph, inputs, outputs) = run(graph(data("a", [-1, 3]), data("unused", [-1, 3]), node("r", "Relu", ["a"])))
    assert inputs == ["a", "unused"] and outputs == ["r"]
    assert import_graph.nodes["unused"] == {"op": "external", "shape": [1, 3], "output_shape": [1, 3]}
