"""The clean-up passes on small hand-built import graphs."""

import networkx as nx
import numpy as np
import pytest

from op_models import build, op, t
from tflite_models import model, tensor
from zorvane_kfm.tflite_reader import TFLiteImporter

FILTER_WARNING = (
    "WARNING: The filter for node %s is not a" + " " * 21 + "constant, so we cannot guarantee the correct" + " " * 21
    + "filter shape. Additional op calculations may" + " " * 21 + "be needed."
)


@pytest.fixture
def importer():
    """An importer whose graph the test builds by hand."""
    imp = TFLiteImporter(model([], [tensor("x", [1])], [0], [0], []))
    imp.nxgraph = nx.DiGraph()
    return imp


def add(graph, name, edges_from=(), **record):
    graph.add_node(name, **record)
    for producer in edges_from:
        graph.add_edge(producer, name)


def conv(graph, name, input_name, filter_name, head=None, tail=None, op="conv", **extra):
    add(graph, name, [input_name], op=op, input=input_name, filter=filter_name,
        head=list(head or [0, 0, 0, 0]), tail=list(tail or [0, 0, 0, 0]), datatype=np.float32,
        output_shape=[1, 4, 4, 2], **extra)


class TestModifyToConstants:
    def test_folded_node_becomes_a_constant(self, importer):
        g = importer.nxgraph
        add(g, "a", op="constant", np_tensor=np.ones(2), extra="kept")
        add(g, "b", op="external")
        add(g, "sum", ["a", "b"], op="add", x="a", y="b", activation="relu", datatype=np.float32,
            output_shape=[2], np_tensor=np.ones(2), quant_scale=np.ones(1), zero_point=np.zeros(1), quant_axis=0)
        add(g, "use", ["sum"], op="relu", x="sum")
        importer.modify_to_constants()
        assert list(g.nodes["sum"]) == ["op", "datatype", "output_shape", "np_tensor", "quant_scale", "zero_point", "quant_axis"]
        assert g.nodes["sum"]["op"] == "constant"
        assert list(g.in_edges("sum")) == [] and list(g.out_edges("sum")) == [("sum", "use")]
        assert list(g.nodes) == ["a", "b", "sum", "use"]
        assert g.nodes["a"]["extra"] == "kept" and g.nodes["use"] == {"op": "relu", "x": "sum"}


class TestCleanFilters:
    @pytest.mark.parametrize(
        "shape, axis, new_shape, new_axis",
        [([16, 3, 3, 8], 0, [3, 3, 8, 16], 3), ([1, 3, 3, 32], 3, [3, 3, 32, 1], 2), ([4, 1, 2, 3], None, [1, 2, 3, 4], None)],
    )
    def test_layout_and_axis(self, importer, shape, axis, new_shape, new_axis):
        g = importer.nxgraph
        weights = np.arange(np.prod(shape), dtype=np.int8).reshape(shape)
        record = {"op": "constant", "np_tensor": weights, "output_shape": shape, "datatype": np.int8}
        if axis is not None:
            record["quant_axis"] = axis
        add(g, "w", **record)
        add(g, "x", op="external")
        conv(g, "c1", "x", "w")
        conv(g, "c2", "x", "w", op="transpose_conv")  # shares the filter: rearranged once
        importer.clean_filters()
        filter_record = g.nodes["w"]
        np.testing.assert_array_equal(filter_record["np_tensor"], weights.transpose(1, 2, 3, 0))
        assert filter_record["np_tensor"].dtype == np.int8
        assert filter_record["output_shape"] == new_shape and filter_record.get("quant_axis") == new_axis

    @pytest.mark.parametrize("groups, channels, new_shape, new_axis", [
        (1, 8, [10, 8, 1, 8], 3),  # a depthwise filter over one input channel: the groups-1 layout
        (8, 8, [10, 8, 8, 1], 2),
        (1, 1, [10, 8, 8, 1], 2),  # a plain filter of one output channel
    ])
    def test_depthwise_form_of_a_groups_1_convolution(self, importer, groups, channels, new_shape, new_axis):
        g = importer.nxgraph
        weights = np.arange(640, dtype=np.int8).reshape(1, 10, 8, 8)
        add(g, "w", op="constant", np_tensor=weights, output_shape=[1, 10, 8, 8], quant_axis=3)
        add(g, "x", op="external")
        add(g, "c", ["x"], op="conv", input="x", filter="w", groups=groups, output_shape=[1, 20, 20, channels])
        importer.clean_filters()
        stored = g.nodes["w"]
        assert stored["output_shape"] == new_shape and stored["quant_axis"] == new_axis
        # the same values in the same order: only a dimension of size 1 moved
        np.testing.assert_array_equal(stored["np_tensor"].ravel(), weights.transpose(1, 2, 3, 0).ravel())

    def test_non_constant_filter_warns_per_convolution(self, importer, capsys):
        g = importer.nxgraph
        add(g, "x", op="external", output_shape=[2, 1, 1, 2])
        conv(g, "c1", "x", "x")
        conv(g, "c2", "x", "x")
        importer.clean_filters()
        assert capsys.readouterr().out.splitlines() == [FILTER_WARNING % "c1", FILTER_WARNING % "c2"]
        assert g.nodes["x"]["output_shape"] == [2, 1, 1, 2]

    @pytest.mark.parametrize("record", [{"np_tensor": np.ones((2, 2))}, {"np_tensor": np.ones((1, 1, 1, 1)), "quant_axis": 4}])
    def test_filters_that_cannot_be_rearranged_are_value_errors(self, importer, record):
        add(importer.nxgraph, "w", op="constant", **record)
        add(importer.nxgraph, "x", op="external")
        conv(importer.nxgraph, "c", "x", "w")
        with pytest.raises(ValueError):
            importer.clean_filters()


class TestFoldPadding:
    def pad(self, graph, head, tail, value=0, **extra):
        add(graph, "x", op="external")
        add(graph, "p", ["x"], op="pad", input="x", head=head, tail=tail, value=value, **extra)

    def test_zero_spatial_pad_folds_into_the_convolution(self, importer):
        g = importer.nxgraph
        self.pad(g, [0, 1, 1, 0], [0, 2, 2, 0])
        conv(g, "c", "p", "x", tail=[0, 1, 1, 0])
        importer.fold_padding()
        assert "p" not in g and list(g.in_edges("c")) == [("x", "c")]
        assert (g.nodes["c"]["head"], g.nodes["c"]["tail"], g.nodes["c"]["input"]) == ([0, 1, 1, 0], [0, 3, 3, 0], "x")

    @pytest.mark.parametrize(
        "head, tail, value, extra",
        [
            ([0, 1, 1, 0], [0, 1, 1, 0], -1.0, {}),  # a non-zero fill differs from the convolution's zero padding
            ([1, 1, 1, 0], [0, 1, 1, 0], 0, {}),  # batch padded
            ([0, 1, 1, 0], [0, 1, 1, 2], 0, {}),  # channels padded
            ([0, 1, 1], [0, 1, 1], 0, {}),  # another rank than the convolution's
            ([0, 1, 1, 0], [0, 1, 1, 0], np.int8(3), {"zero_point": np.array([-128])}),  # quantized, not its zero point
            ([0, 1, 1, 0], [0, 1, 1, 0], np.int8(0), {"zero_point": np.array([-128])}),  # quantized, 0 is no real zero
        ],
    )
    def test_pads_the_convolution_cannot_express_stay(self, importer, head, tail, value, extra):
        g = importer.nxgraph
        self.pad(g, head, tail, value, **extra)
        conv(g, "c", "p", "x")
        importer.fold_padding()
        assert "p" in g and g.nodes["c"]["input"] == "p" and g.nodes["c"]["head"] == [0, 0, 0, 0]

    def test_quantized_pad_filled_with_its_zero_point_folds(self, importer):
        g = importer.nxgraph
        self.pad(g, [0, 1, 1, 0], [0, 1, 1, 0], np.int8(-128), zero_point=np.array([-128]))
        conv(g, "c", "p", "x")
        importer.fold_padding()
        assert "p" not in g

    @pytest.mark.parametrize("consumers", [["conv", "conv"], [], ["transpose_conv"], ["max_pool"]])
    def test_pads_without_a_single_convolution_stay(self, importer, consumers):
        g = importer.nxgraph
        self.pad(g, [0, 1, 1, 0], [0, 1, 1, 0])
        for i, op in enumerate(consumers):
            conv(g, f"c{i}", "p", "x", op=op)
        importer.fold_padding()
        assert "p" in g

    def test_pad_that_is_a_model_output_stays(self, importer):
        g = importer.nxgraph
        self.pad(g, [0, 1, 1, 0], [0, 1, 1, 0])
        conv(g, "c", "p", "x")
        importer.output_names = ["c", "p"]
        importer.fold_padding()
        assert "p" in g and g.nodes["c"]["input"] == "p" and g.nodes["c"]["head"] == [0, 0, 0, 0]

    def test_only_the_pad_next_to_the_convolution_folds(self, importer):
        g = importer.nxgraph
        self.pad(g, [0, 1, 1, 0], [0, 1, 1, 0])
        add(g, "p2", ["p"], op="pad", input="p", head=[0, 1, 1, 0], tail=[0, 1, 1, 0], value=0)
        conv(g, "c", "p2", "x")
        importer.fold_padding()
        assert list(g.nodes) == ["x", "p", "c"] and g.nodes["c"]["input"] == "p"


def test_pad_output_that_feeds_a_convolution_survives_the_import(capsys):
    importer = TFLiteImporter(build(
        {"x": t([1, 4, 4, 1]), "pads": t([4, 2], "INT32", [0, 0, 1, 1, 1, 1, 0, 0]), "p": t([1, 6, 6, 1]),
         "w": t([1, 3, 3, 1], data=[1.0] * 9), "b": t([1], data=[0.0]), "y": t([1, 4, 4, 1])},
        [op("PAD", ["x", "pads"], ["p"]),
         op("CONV_2D", ["p", "w", "b"], ["y"], "Conv2DOptions", padding="VALID", stride_h=1, stride_w=1)],
        outputs=["y", "p"]))
    graph, _, outputs = importer.run()
    assert outputs == ["y", "p"] and graph.nodes["p"]["op"] == "pad"
    assert graph.nodes["y"]["input"] == "p" and graph.nodes["y"]["output_shape"] == [1, 4, 4, 1]


class TestExpandActivations:
    def test_split_and_rewire(self, importer):
        g = importer.nxgraph
        add(g, "x", op="external")
        add(g, "A", ["x"], op="add", x="x", y="x", activation="relu", datatype=np.int8, output_shape=[1, 2],
            quant_scale=np.array([0.5]), zero_point=np.array([1]), quant_axis=0)
        add(g, "B", ["A"], op="linear", input="A", activation="relu6", datatype=np.int8, output_shape=[1, 2])
        add(g, "C", ["A"], op="conv", input="A", activation="relu6")
        add(g, "D", ["B"], op="linear", input="B", activation="linear")
        importer.expand_activations()
        assert list(g.nodes) == ["x", "C", "D", "A_preact_zq", "B_preact_zq", "A", "B"]
        assert g.nodes["A"]["op"] == "relu" and g.nodes["A"]["x"] == "A_preact_zq"
        assert list(g.nodes["A"]) == ["op", "x", "datatype", "output_shape", "quant_scale", "zero_point", "quant_axis"]
        assert g.nodes["A_preact_zq"]["activation"] == "linear" and "quant_scale" in g.nodes["A_preact_zq"]
        assert set(g.edges) == {("x", "A_preact_zq"), ("A_preact_zq", "A"), ("A", "B_preact_zq"), ("A", "C"),
                                ("B_preact_zq", "B"), ("B", "D")}
        assert g.nodes["B_preact_zq"]["input"] == "A" and "quant_scale" not in g.nodes["B"]
        assert g.nodes["C"]["activation"] == "relu6"
        assert g.nodes["A"]["output_shape"] is not g.nodes["A_preact_zq"]["output_shape"]


class TestPruneGraph:
    def test_keeps_what_leads_to_outputs(self, importer):
        g = importer.nxgraph
        add(g, "in", op="external")
        add(g, "unused_in", op="external")
        add(g, "shape", op="constant")
        add(g, "r", ["in"], op="reshape", input="in")
        add(g, "dead", ["r"], op="relu")
        add(g, "out", ["r"], op="relu")
        importer.output_names = ["out", "out", "missing"]
        importer.prune_graph()
        assert list(g.nodes) == ["in", "r", "out"] and importer.output_names == ["out", "out", "missing"]

    def test_no_outputs_removes_everything(self, importer):
        add(importer.nxgraph, "in", op="external")
        importer.output_names = []
        importer.prune_graph()
        assert len(importer.nxgraph) == 0


class TestFindSubgraph:
    def graph(self, importer):
        g = importer.nxgraph
        add(g, "in", op="external")
        add(g, "conv1", ["in"], op="conv", input="in", filter="w", activation="relu", datatype=np.float32,
            output_shape=[1, 2], format="nhwc", quant_scale=np.ones(1))
        add(g, "prob", ["conv1"], op="softmax", x="conv1")
        importer.input_names = ["in"]
        importer.output_names = ["prob"]
        return g

    def test_cut(self, importer):
        g = self.graph(importer)
        importer.trim_input_names, importer.trim_output_names = ["conv1"], ["prob"]
        importer.find_subgraph()
        assert g.nodes["conv1"] == {"op": "external", "datatype": np.float32, "output_shape": [1, 2], "format": "nhwc",
                                    "quant_scale": np.ones(1)}
        assert list(g.in_edges("conv1")) == [] and (importer.input_names, importer.output_names) == (["conv1"], ["prob"])
        importer.prune_graph()
        assert list(g.nodes) == ["conv1", "prob"]

    def test_missing_name_changes_nothing(self, importer, capsys):
        g = self.graph(importer)
        importer.trim_input_names, importer.trim_output_names = ["conv1"], ["nope"]
        importer.find_subgraph()
        assert capsys.readouterr().out.splitlines() == [
            "WARNING: Cannot find all provided subgraph input" + " " * 17 + "and output names in the graph, using full graph.",
            "Requested output names not in the graph: 'nope'",
        ]
        assert g.nodes["conv1"]["op"] == "conv" and importer.input_names == ["in"]
