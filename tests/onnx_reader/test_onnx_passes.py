"""Clean-up passes on import graphs as the handlers leave them, each built by hand."""
import networkx as nx
import numpy as np
import pytest

from zorvane_kfm.onnx_reader import ONNXImporter

from onnx_models import model_bytes

PASSES = ["back_propagate_format", "clean_pad", "clean_clip_to_relu6", "clean_expand_mul_to_resize_quant",
          "qdq_resolver", "clean_nchw_to_nhwc", "clean_transpose", "clean_filters", "clean_reduce_ops",
          "clean_params", "clean_constants", "clean_quant_dequant", "find_subgraph_inputs", "prune_graph"]


def importer_over(nodes, edges=(), outputs=(), inputs=()):
    """An importer whose graph holds `nodes` ({name: record}) and `edges`."""
    importer = ONNXImporter(model_bytes([], [], []))
    graph = nx.DiGraph()
    for name, record in nodes.items():
        graph.add_node(name, **record)
    graph.add_edges_from(edges)
    importer.nxgraph = graph
    importer.output_names = list(outputs)
    importer.input_names = list(inputs)
    return importer


def ext(shape, fmt="none"):
    return {"op": "external", "datatype": np.float32, "format": fmt, "output_shape": list(shape)}


def constant(value, fmt="none"):
    value = np.asarray(value, np.float32)
    return {"op": "constant", "datatype": np.float32, "format": fmt, "output_shape": list(value.shape),
            "np_tensor": value}


def node(op, shape, fmt="nchw", **keys):
    return dict(op=op, datatype=np.float32, format=fmt, output_shape=list(shape), **keys)


def test_clean_graph_runs_every_pass_once_in_order():
    calls = []

    class Recording(ONNXImporter):
        pass

    for name in PASSES:
        setattr(Recording, name, lambda self, name=name: calls.append(name))
    Recording(model_bytes([], [], [])).clean_graph()
    assert calls == PASSES


def formats(importer):
    return {name: data["format"] for name, data in importer.nxgraph.nodes(data=True)}


@pytest.mark.parametrize("nodes,edges,expected", [
    ({"x": {"format": "none"}, "c": {"format": "nchw", "input": "x"}}, [("x", "c")], {"x": "nchw"}),
    ({"x": {"format": "none"}, "t": {"op": "transpose", "format": "nhwc", "axes": [0, 2, 3, 1], "input": "x"}},
     [("x", "t")], {"x": "nchw"}),
    ({"x": {"format": "nchw"}, "c": {"format": "nhwc", "input": "x"}}, [("x", "c")], {"x": "nchw"}),
    ({"x": {"format": "none"}, "p": {"format": "none", "input": "x"}, "c": {"format": "nchw", "input": "p"}},
     [("x", "p"), ("p", "c")], {"x": "nchw", "p": "nchw"}),
    ({"a": {"format": "none"}, "b": {"format": "none"}, "s": {"format": "nchw", "x": "a", "y": "b"}},
     [("a", "s"), ("b", "s")], {"a": "none", "b": "none"}),
    ({"a": {"format": "nchw"}, "b": {"format": "none"}, "s": {"format": "nhwc", "x": "a", "y": "b"}},
     [("a", "s"), ("b", "s")], {"a": "nhwc", "b": "none"}),
    ({"a": {"format": "nchw"}, "b": {"format": "nchw"}, "s": {"format": "nhwc", "x": "a", "y": "b"}},
     [("a", "s"), ("b", "s")], {"a": "nchw", "b": "nchw"}),
    ({"i": {"format": "nchw"}, "a": {"format": "nchw"}, "s": {"format": "nhwc", "input": "i", "x": "a"}},
     [("i", "s"), ("a", "s")], {"a": "nchw"}),
    # layers computed from a model input alone take the tag through x and y, as the input would
    ({"x": ext([1, 3, 4, 5]), "c": constant(np.ones((1, 3, 1, 1))),
      "m": node("mul", [1, 3, 4, 5], "none", x="c", y="x"), "r": node("relu", [1, 3, 4, 5], "none", x="x"),
      "s": node("add", [1, 3, 4, 5], "nchw", x="r", y="m")},
     [("c", "m"), ("x", "m"), ("x", "r"), ("r", "s"), ("m", "s")], {"x": "none", "m": "nchw", "r": "nchw"}),
], ids=["input", "through a transpose", "tagged producer", "a chain", "untagged operands", "x retagged",
        "both tagged", "tagged input ends the node", "layers of a model input"])
def test_back_propagate_format(nodes, edges, expected):
    for record in nodes.values():
        record.setdefault("op", "relu")
    importer = importer_over(nodes, edges)
    importer.back_propagate_format()
    assert {name: tag for name, tag in formats(importer).items() if name in expected} == expected


def pad_graph(pad=None, consumers=("c",), consumer_op="conv"):
    pad = {"op": "pad", "input": "x", "head": [0, 0, 1, 2], "tail": [0, 0, 3, 4], "value": 0.0, "format": "nchw",
           **(pad or {})}
    nodes = {"x": {"op": "external", "format": "nchw"}, "p": pad}
    for name in consumers:
        nodes[name] = {"op": consumer_op, "input": "p", "head": [0, 0], "tail": [1, 1], "format": "nchw"}
    return importer_over(nodes, [("x", "p")] + [("p", name) for name in consumers])


@pytest.mark.parametrize("importer,folded", [
    (pad_graph(), True),
    # A transposed convolution's padding crops its result: a pad of its input cannot join it.
    (pad_graph(consumer_op="transpose_conv"), False),
    (pad_graph(consumers=("c", "d")), False),
    (pad_graph(consumers=()), False),
    (pad_graph(consumer_op="max_pool"), False),
    (pad_graph({"value": 1.5}), False),
    (pad_graph({"head": [0, 1, 1, 2]}), False),
    (pad_graph({"head": [1, 2], "tail": [3, 4]}), False),
], ids=["conv", "transpose conv", "two consumers", "no consumer", "pooling", "non-zero fill", "channel pad",
        "two dimensions"])
def test_clean_pad_folds_zero_spatial_pads_into_their_one_convolution(importer, folded):
    importer.clean_pad()
    graph = importer.nxgraph
    assert ("p" not in graph) == folded
    if folded:
        conv = graph.nodes["c"]
        assert (conv["head"], conv["tail"], conv["input"]) == ([1, 2], [4, 5], "x")
        assert list(graph.predecessors("c")) == ["x"]


@pytest.mark.parametrize("head,tail,consumer,crop,left", [
    # height cropped by 2 at the end, width by 1 at the start and padded by 2 at the end
    ([0, 0, 0, -1], [0, 0, -2, 2], "max_pool", ([0, 0, 0, 1], [1, 6, 5, 9]), ([0, 0, 0, 0], [0, 0, 0, 2])),
    ([0, 0, -1, -1], [0, 0, 0, -2], "max_pool", ([0, 0, 1, 1], [1, 6, 7, 7]), None),
    # the crop stays ahead of the convolution; only what the pad adds joins the convolution's padding
    ([0, 0, 0, -1], [0, 0, -2, 2], "conv", ([0, 0, 0, 1], [1, 6, 5, 9]), None),
], ids=["crop and pad", "crop only", "crop before a convolution"])
def test_clean_pad_crops_negative_amounts_with_a_slice(head, tail, consumer, crop, left):
    pad = node("pad", [1, 6, 5, 10], input="x", head=head, tail=tail, value=0.0)
    importer = importer_over({"x": ext([1, 6, 7, 9], "nchw"), "p": pad,
                              "c": node(consumer, [1, 6, 5, 10], input="p", head=[0, 0], tail=[1, 1])},
                             [("x", "p"), ("p", "c")], outputs=["c"])
    importer.clean_pad()
    graph = importer.nxgraph
    slice_name = "p" if left is None and consumer != "conv" else "p_zq_crop"
    cut = graph.nodes[slice_name]
    assert (cut["op"], cut["input"], cut["axes"], cut["strides"]) == ("slice", "x", [0, 1, 2, 3], [1, 1, 1, 1])
    assert (cut["begin"], cut["end"]) == crop and cut["output_shape"] == [a - b for a, b in zip(*reversed(crop))]
    if left:
        assert (graph.nodes["p"]["input"], graph.nodes["p"]["head"], graph.nodes["p"]["tail"]) == ("p_zq_crop", *left)
    if consumer == "conv":
        conv = graph.nodes["c"]
        assert "p" not in graph and (conv["input"], conv["head"], conv["tail"]) == ("p_zq_crop", [0, 0], [1, 3])
    assert list(graph.predecessors(slice_name)) == ["x"]


def test_clean_pad_crops_height_and_width_under_an_open_batch():
    pad = node("pad", [-1, 6, 5, 8], input="x", head=[0, 0, 0, -1], tail=[0, 0, -2, 0], value=0.0)
    importer = importer_over({"x": ext([-1, 6, 7, 9], "nchw"), "p": pad}, [("x", "p")], outputs=["p"])
    importer.clean_pad()
    cut = importer.nxgraph.nodes["p"]
    assert (cut["op"], cut["begin"], cut["end"], cut["output_shape"]) == ("slice", [0, 0, 0, 1], [-1, 6, 5, 9],
                                                                          [-1, 6, 5, 8])


@pytest.mark.parametrize("x_shape,head,tail,line", [
    ([1, 6, 7, 9], [0, 0, 0, -4], [0, 0, 0, -6], "Node p: its Pad crops 10 of dimension 3, which holds 9"),
    ([1, 6, 7, -1], [0, 0, 0, -1], [0, 0, 0, 0], "Node p: its Pad crops 1 of dimension 3, which is open"),
    ([1, 6, 7, 9], [0, 0, -1], [0, 0, 0], "Node p: its Pad gives 3 pairs of amounts for 4 dimensions"),
], ids=["more than the dimension", "an open dimension", "pairs short of the rank"])
def test_clean_pad_refuses_a_crop_it_cannot_slice(x_shape, head, tail, line):
    pad = node("pad", [1, 6, 7, 1], input="x", head=head, tail=tail, value=0.0)
    importer = importer_over({"x": ext(x_shape, "nchw"), "p": pad}, [("x", "p")], outputs=["p"])
    with pytest.raises(ValueError, match="^%s$" % line):
        importer.clean_pad()


def clip_graph(lower, upper, bound_op="constant", shape=(1,)):
    nodes = {"x": {"op": "external"},
             "lo": {"op": bound_op, "output_shape": list(shape), "np_tensor": np.full(shape, lower, np.float32)},
             "hi": {"op": bound_op, "output_shape": list(shape), "np_tensor": np.full(shape, upper, np.float32)},
             "c": {"op": "clip", "input": "x", "min": "lo", "max": "hi", "datatype": np.dtype("float32"),
                   "format": "nchw", "output_shape": [1, 3]}}
    return importer_over(nodes, [("x", "c"), ("lo", "c"), ("hi", "c")])


@pytest.mark.parametrize("importer,relu6", [
    (clip_graph(0, 6), True),
    (clip_graph(0, 6, shape=(1, 1)), False),
    (clip_graph(0, 6, bound_op="relu"), False),
    (clip_graph(0, 3.4e38), False),
], ids=["0 and 6", "bounds of shape [1, 1]", "bounds not constant", "other bound"])
def test_clean_clip_to_relu6(importer, relu6):
    importer.clean_clip_to_relu6()
    clip = importer.nxgraph.nodes["c"]
    if relu6:
        assert list(clip.items()) == [("op", "relu6"), ("datatype", np.dtype("float32")), ("format", "nchw"),
                                      ("output_shape", [1, 3]), ("x", "x")]
        assert list(importer.nxgraph.predecessors("c")) == ["x"]
    else:
        assert clip["op"] == "clip" and len(list(importer.nxgraph.predecessors("c"))) == 3


def test_clean_reduce_ops_splits_keep_dims_reductions():
    mean = {"op": "mean_reduce", "input": "x", "axes": [1, 2], "keep_dims": 1, "datatype": np.dtype("float32"),
            "format": "nhwc", "output_shape": [1, 1, 1, 64]}
    nodes = {"x": {"op": "external"}, "m": dict(mean), "k": dict(mean, keep_dims=0), "n": dict(mean, input="m"),
             "j": {"op": "concat", "values": ["m", "n"]}}
    del nodes["n"]["keep_dims"]
    importer = importer_over(nodes, [("x", "m"), ("x", "k"), ("m", "n"), ("m", "j"), ("n", "j")])
    importer.clean_reduce_ops()
    graph = importer.nxgraph
    reduction = graph.nodes["m_mean_reduction_zq"]
    assert (reduction["output_shape"], reduction["format"], "keep_dims" in reduction) == ([1, 64], "none", False)
    assert graph.nodes["m"] == {"op": "reshape", "input": "m_mean_reduction_zq", "datatype": np.dtype("float32"),
                                "format": "nhwc", "output_shape": [1, 1, 1, 64]}
    assert sorted(graph.successors("m")) == ["j", "n"] and list(graph.successors("m_mean_reduction_zq")) == ["m"]
    assert list(graph.nodes)[-2:] == ["m_mean_reduction_zq", "m"]
    assert "keep_dims" not in graph.nodes["k"] and "k_mean_reduction_zq" not in graph
    assert "n_mean_reduction_zq" not in graph and graph.nodes["j"]["values"] == ["m", "n"]


def test_clean_constants_keeps_value_type_shape_and_quantization():
    nodes = {"x": {"op": "external"},
             "r": {"op": "reshape", "input": "x", "np_tensor": np.ones(3), "datatype": np.dtype("float32"),
                   "format": "none", "output_shape": [3], "quant_scale": np.ones(1), "zero_point": np.zeros(1),
                   "quant_axis": 0},
             "c": {"op": "constant", "np_tensor": np.ones(1), "extra": 1},
             "y": {"op": "relu", "x": "r"}}
    importer = importer_over(nodes, [("x", "r"), ("r", "y"), ("x", "c")])
    importer.clean_constants()
    graph = importer.nxgraph
    assert sorted(graph.nodes["r"]) == ["datatype", "format", "np_tensor", "op", "output_shape", "quant_axis",
                                        "quant_scale", "zero_point"]
    assert list(graph.predecessors("r")) == [] and list(graph.successors("r")) == ["y"]
    assert graph.nodes["c"]["extra"] == 1 and list(graph.predecessors("c")) == ["x"]


# ------------------------------------------------------- quantize-dequantize chains

def test_addition_of_one_dequantized_tensor_twice():
    q = dict(quant_scale=np.array([0.1], np.float32), zero_point=np.array([0], np.uint8), quant_axis=1)
    importer = importer_over({
        "x": dict(ext([1, 4]), **q), "d": node("dequant", [1, 4], "none", x="x", **q),
        "s": node("add", [1, 4], "none", x="d", y="d"),
        "q": dict(node("quant", [1, 4], "none", x="s"), datatype=np.uint8, **q)},
        [("x", "d"), ("d", "s"), ("s", "q")], outputs=["q"])
    importer.qdq_resolver()
    graph = importer.nxgraph
    assert (graph.nodes["s"]["x"], graph.nodes["s"]["y"]) == ("x", "x") and list(graph.predecessors("s")) == ["x"]
    assert "d" not in graph and importer.output_names == ["s"]


# ------------------------------------------------------------ channels-last conversion

@pytest.mark.parametrize("record,expected", [
    (node("softmax", [1, 4, 8, 8], x="x", axes=[1]), {"axes": [3]}),
    (node("mean_reduce", [1, 4, 1, 1], input="x", axes=[2, 3], keep_dims=True), {"axes": [1, 2]}),
    (node("slice", [1, 4, 8, 8], input="x", axes=[0, 1, 2, 3], begin=[0, 1, 2, 3], end=[1, 8, 9, 10],
          strides=[1, 1, 1, 1]), {"begin": [0, 2, 3, 1], "end": [1, 9, 10, 8], "axes": [0, 1, 2, 3]}),
    # each bound keeps its axis: channels 1..8, height 2..9, width 3..10
    (node("slice", [1, 4, 8, 8], input="x", axes=[1, 2, 3], begin=[1, 2, 3], end=[8, 9, 10]),
     {"begin": [2, 3, 1], "end": [9, 10, 8], "axes": [1, 2, 3]}),
    (node("slice", [1, 4, 8, 8], input="x", axes=[0, 1, 3, 2], begin=[0, 1, 3, 2], end=[1, 4, 10, 9],
          strides=[1, 1, 2, 1]),
     {"begin": [0, 2, 3, 1], "end": [1, 9, 10, 4], "strides": [1, 1, 2, 1], "axes": [0, 1, 2, 3]}),
    (node("pad", [1, 5, 10, 9], input="x", head=[0, 1, 2, 0], tail=[0, 0, 0, 1]),
     {"head": [0, 2, 0, 1], "tail": [0, 0, 1, 0]}),
    (node("dequant", [1, 4, 8, 8], x="x", quant_axis=1, quant_scale=np.ones(4), zero_point=np.zeros(4)),
     {"quant_axis": 3}),
], ids=["softmax", "mean", "slice of four entries", "slice of three entries", "slice of unordered axes", "pad",
        "dequantize"])
def test_axis_parameters_become_channels_last(record, expected):
    importer = importer_over({"x": ext([1, 4, 8, 8]), "n": record}, [("x", "n")], outputs=["n"])
    importer.clean_nchw_to_nhwc()
    assert {key: importer.nxgraph.nodes["n"][key] for key in expected} == expected
    if "quant_axis" in expected:  # the transpose back holds the channels-first integers
        assert importer.nxgraph.nodes["n_post_nchw_transpose_zq"]["quant_axis"] == 1


def test_concat_and_bias_operands():
    bias = constant(np.arange(4).reshape(1, 4, 1, 1))
    importer = importer_over({"a": ext([1, 2, 8, 8]), "b": ext([1, 2, 8, 8]), "v": constant(np.ones(4)),
                              "cat": node("concat", [1, 4, 8, 8], values=["a", "b", "a"], axis=1),
                              "s": node("add", [1, 4, 8, 8], x="cat", y="k"), "k": bias,
                              "t": node("add", [1, 4, 8, 8], x="s", y="v")},
                             [("a", "cat"), ("b", "cat"), ("cat", "s"), ("k", "s"), ("s", "t"), ("v", "t")],
                             outputs=["t"])
    shared = importer.nxgraph.nodes["cat"]["values"]
    importer.clean_nchw_to_nhwc()
    graph = importer.nxgraph
    cat = graph.nodes["cat"]
    # The same producer twice: one transpose serves both entries.
    assert cat["values"] == ["cat_pre_nchw_transpose_zq_values0", "cat_pre_nchw_transpose_zq_values1"] * 1 + \
        ["cat_pre_nchw_transpose_zq_values0"] and cat["axis"] == 3
    assert shared == ["a", "b", "a"]
    pre_k = graph.nodes["s_pre_nchw_transpose_zq_y"]
    assert pre_k["output_shape"] == [1, 1, 1, 4] and pre_k["np_tensor"].shape == (1, 1, 1, 4)
    # A known value of fewer dimensions broadcasts from the right: it turns channels-last as if it had leading 1s.
    pre_v = graph.nodes["t_pre_nchw_transpose_zq_y"]
    assert graph.nodes["t"]["y"] == "t_pre_nchw_transpose_zq_y" and pre_v["output_shape"] == [1, 1, 4, 1]
    assert pre_v["np_tensor"].shape == (1, 1, 4, 1)


def test_same_producer_under_two_keys():
    importer = importer_over({"a": ext([1, 2, 4, 4]), "m": node("mul", [1, 2, 4, 4], x="a", y="a")},
                             [("a", "m")], outputs=["m"])
    importer.clean_nchw_to_nhwc()
    record = importer.nxgraph.nodes["m"]
    assert record["x"] == record["y"] == "m_pre_nchw_transpose_zq_x"
    assert not importer.nxgraph.has_edge("a", "m")


def test_a_transposes_output_is_read_through_a_transpose_to_channels_last():
    # The model's Transpose tags its output "nhwc", but the second convolution reads its dimension 1 as channels.
    importer = importer_over({"x": ext([1, 3, 7, 9]), "a": node("conv", [1, 6, 7, 9], input="x"),
                              "t": dict(node("transpose", [1, 7, 9, 6], "nhwc", input="a"), axes=[0, 2, 3, 1]),
                              "c": node("conv", [1, 4, 7, 4], input="t")},
                             [("x", "a"), ("a", "t"), ("t", "c")], outputs=["c"])
    importer.clean_nchw_to_nhwc()
    graph = importer.nxgraph
    pre = graph.nodes["c_pre_nchw_transpose_zq_input"]
    assert graph.nodes["c"]["input"] == "c_pre_nchw_transpose_zq_input" and pre["input"] == "t"
    assert pre["output_shape"] == [1, 9, 6, 7] and graph.nodes["t"]["input"] == "a_post_nchw_transpose_zq"


# z reshaped to 4-D, then turned channels-last by a transpose where the reshape cannot keep the order itself
@pytest.mark.parametrize("shape,reshaped,read", [
    ([7, 9], [1, 7, 9, 1], ("s_zq_broadcast_y", [1, 7, 9, 1])),
    ([6, 1, 9], [1, 6, 1, 9], ("s_pre_nchw_transpose_zq_y", [1, 1, 9, 6])),
], ids=["order kept", "channels and width"])
def test_a_run_time_operand_of_fewer_dimensions_broadcasts_channels_last(shape, reshaped, read):
    importer = importer_over({"x": ext([1, 6, 7, 9]), "z": ext(shape), "s": node("sub", [1, 6, 7, 9], x="x", y="z")},
                             [("x", "s"), ("z", "s")], outputs=["s"])
    importer.clean_nchw_to_nhwc()
    graph = importer.nxgraph
    reshape = graph.nodes["s_zq_broadcast_y"]
    assert (reshape["op"], reshape["input"], reshape["output_shape"]) == ("reshape", "z", reshaped)
    operand, operand_shape = read
    assert graph.nodes["s"]["y"] == operand and graph.nodes[operand]["output_shape"] == operand_shape
    assert sorted(graph.predecessors("s")) == sorted(["s_pre_nchw_transpose_zq_x", operand])


@pytest.mark.parametrize("source,shape,extra,turned", [
    ([1, 4, 6, 6], [1, 4, 3, 12], {}, True),
    ([1, 16], [1, 16, 1, 1], {}, True),
    ([1, 8, 1, 1], [1, 2, 2, 2], {}, False),
    ([1, 144], [1, 4, 6, 6], {}, False),
    ([1, 8, 4, 4], [2, 4, 4, 4], {"base_shape": [1, 2, 4, 4, 4]}, False),
    ([1, 8, 4, 4], [1, 4, 8, 4], {}, False),
], ids=["image regrouped", "vector to channels", "channels to image", "flat to image", "to 5-D", "channels split"])
def test_a_reshape_turns_channels_last_only_where_the_element_order_stays(source, shape, extra, turned):
    importer = importer_over({"x": ext(source), "r": node("reshape", shape, input="x", **extra),
                              "c": node("conv", shape, input="r")}, [("x", "r"), ("r", "c")], outputs=["c"])
    importer.clean_nchw_to_nhwc()
    graph = importer.nxgraph
    assert (graph.nodes["r"]["format"] == "nhwc") == turned
    # A reshape left channels-first reaches the convolution through a transpose to channels-last.
    assert graph.nodes["c_pre_nchw_transpose_zq_input"]["input"] == ("r_post_nchw_transpose_zq" if turned else "r")


def test_known_value_turned_channels_last_with_its_node():
    value = np.arange(24, dtype=np.float32).reshape(1, 2, 3, 4)
    importer = importer_over({"k": dict(constant(value), op="reshape", format="nchw"),
                              "r": node("reshape", [1, 24], "none", input="k")}, [("k", "r")], outputs=["r"])
    importer.clean_nchw_to_nhwc()
    graph = importer.nxgraph
    assert graph.nodes["k"]["output_shape"] == [1, 3, 4, 2]
    np.testing.assert_array_equal(graph.nodes["k"]["np_tensor"], value.transpose(0, 2, 3, 1))


# --------------------------------------------------------------- transpose folding

TO_NCHW, TO_NHWC = [0, 3, 1, 2], [0, 2, 3, 1]


def transpose(source, axes):
    return {"op": "transpose", "input": source, "axes": list(axes), "format": "nchw"}


def transpose_graph(extra_nodes=None, extra_edges=(), outputs=("b",), q_axes=TO_NHWC):
    nodes = {"a": {"op": "relu", "x": "x", "format": "nhwc"}, "p": transpose("a", TO_NCHW),
             "q": transpose("p", q_axes), "b": {"op": "relu", "input": "q", "format": "nhwc"}}
    nodes.update(extra_nodes or {})
    importer = importer_over(nodes, [("a", "p"), ("p", "q"), ("q", "b")] + list(extra_edges))
    importer.output_names.extend(outputs)
    importer.clean_transpose()
    return importer


def test_clean_transpose_cancels_pairs_and_rewires_their_consumers():
    graph = transpose_graph().nxgraph
    assert "p" not in graph and "q" not in graph
    assert graph.nodes["b"]["input"] == "a" and list(graph.predecessors("b")) == ["a"]


def test_clean_transpose_keeps_a_transpose_another_node_reads_and_pairs_that_do_not_cancel():
    graph = transpose_graph({"r": {"op": "reshape", "input": "p"}}, [("p", "r")]).nxgraph
    assert "q" not in graph and list(graph.successors("p")) == ["r"] and graph.nodes["b"]["input"] == "a"
    graph = transpose_graph(q_axes=TO_NCHW).nxgraph
    assert "p" in graph and "q" in graph and graph.nodes["b"]["input"] == "q"


def test_clean_transpose_rewires_every_entry_of_a_join():
    graph = transpose_graph({"j": {"op": "concat", "values": ["q", "b", "q"]}}, [("q", "j"), ("b", "j")]).nxgraph
    assert graph.nodes["j"]["values"] == ["a", "b", "a"] and sorted(graph.predecessors("j")) == ["a", "b"]


@pytest.mark.parametrize("shared,outputs", [(False, ["q"]), (True, ["a"])], ids=["producer renamed", "output moved"])
def test_clean_transpose_of_a_model_output(shared, outputs):
    extra = ({"o": {"op": "relu", "x": "a"}}, [("a", "o")]) if shared else ({}, [])
    nodes = {"x": {"op": "external", "format": "none", "output_shape": [1, 2, 2, 3]},
             "a": {"op": "relu", "x": "x", "format": "nhwc"}, "p": transpose("a", TO_NCHW),
             "q": transpose("p", TO_NHWC), **extra[0]}
    importer = importer_over(nodes, [("x", "a"), ("a", "p"), ("p", "q")] + extra[1])
    importer.output_names.append("q")
    importer.clean_transpose()
    graph = importer.nxgraph
    assert importer.output_names == outputs and "p" not in graph
    assert graph.nodes[outputs[0]]["op"] == "relu" and list(graph.predecessors(outputs[0])) == ["x"]


@pytest.mark.parametrize("consumer_axes,folded", [
    ([TO_NHWC, TO_NHWC], True), ([TO_NHWC, TO_NCHW], False), ([TO_NHWC, None], False), ([], False)])
def test_clean_transpose_folds_one_permutation_into_a_model_input(consumer_axes, folded):
    nodes = {"x": {"op": "external", "format": "none", "output_shape": [1, 3, 224, 224]}}
    edges = []
    for i, axes in enumerate(consumer_axes):
        nodes[f"t{i}"] = transpose("x", axes) if axes else {"op": "relu", "x": "x"}
        nodes[f"c{i}"] = {"op": "relu", "x": f"t{i}"}
        edges += [("x", f"t{i}"), (f"t{i}", f"c{i}")]
    importer = importer_over(nodes, edges)
    importer.output_names.extend(f"c{i}" for i in range(len(consumer_axes)))
    importer.clean_transpose()
    graph = importer.nxgraph
    assert graph.nodes["x"]["output_shape"] == ([1, 224, 224, 3] if folded else [1, 3, 224, 224])
    assert graph.nodes["x"]["format"] == "none"
    if folded:
        assert [graph.nodes[f"c{i}"]["x"] for i in range(2)] == ["x", "x"] and "t0" not in graph


@pytest.mark.parametrize("output", ["b", "t5"], ids=["read by a node", "a model output"])
def test_clean_transpose_cancels_pairs_that_each_removal_brings_together(output):
    # t2 and t3 cancel first; t1 and t4, then t0 and t5, meet only once the pair between them is gone
    nodes = {"a": {"op": "relu", "x": "x", "format": "nhwc"}, "b": {"op": "relu", "input": "t5", "format": "nhwc"}}
    edges = [("a", "t0"), ("t5", "b")]
    for i in range(6):
        nodes[f"t{i}"] = transpose(f"t{i - 1}" if i else "a", TO_NCHW if i < 3 else TO_NHWC)
        edges += [(f"t{i - 1}", f"t{i}")] if i else []
    if output != "b":
        del nodes["b"]
        edges.remove(("t5", "b"))
    importer = importer_over(nodes, edges, outputs=[output], inputs=["a"])
    importer.clean_transpose()
    graph = importer.nxgraph
    assert not any(name.startswith("t") and graph.nodes[name]["op"] == "transpose" for name in graph)
    if output == "b":
        assert list(graph) == ["a", "b"] and graph.nodes["b"]["input"] == "a"
    else:
        # the producer takes the output's name, in the model's inputs too
        assert list(graph) == ["t5"] and importer.output_names == ["t5"] and importer.input_names == ["t5"]


def transposes(first, second, output=None, extra=None):
    nodes = {"a": node("relu", [1, 4, 8, 8], "nhwc", x="in"), "in": ext([1, 4, 8, 8]),
             "p": node("transpose", [1, 8, 4, 8], input="a", axes=first),
             "q": node("transpose", [1, 4, 8, 8], input="p", axes=second),
             "b": node("relu", [1, 4, 8, 8], "nhwc", input="q")}
    edges = [("in", "a"), ("a", "p"), ("p", "q"), ("q", "b")]
    if extra:
        nodes["r"] = node("reshape", [1, 256], "none", input=extra)
        edges.append((extra, "r"))
    return importer_over(nodes, edges, outputs=[output or "b"] + (["r"] if extra else []))


@pytest.mark.parametrize("first,second", [([0, 2, 3, 1], [0, 2, 3, 1]), ([0, 2, 1], [0, 2, 3, 1])],
                         ids=["same permutation twice", "different ranks"])
def test_pairs_that_do_not_cancel(first, second):
    importer = transposes(first, second)
    importer.clean_transpose()
    assert {"p", "q"} <= set(importer.nxgraph)


def test_transpose_output_is_kept():
    importer = transposes([0, 3, 1, 2], [0, 2, 3, 1], output="p")
    importer.clean_transpose()
    assert "p" in importer.nxgraph and importer.nxgraph.nodes["b"]["input"] == "a"


def quantize_between_transposes(scale, fmt="none", output="b", second=TO_NHWC):
    """x [1, 8, 8, 3], a Transpose to channels-first, a quantize q, the transpose `second`, a conv b."""
    quantization = dict(quant_scale=np.asarray(scale, np.float32), zero_point=np.zeros(np.size(scale), np.uint8),
                        quant_axis=1)
    nodes = {"x": ext([1, 8, 8, 3]), "t": node("transpose", [1, 3, 8, 8], "none", input="x", axes=TO_NCHW),
             "q": node("quant", [1, 3, 8, 8], fmt, x="t", **quantization),
             "pre": node("transpose", [1, 8, 8, 3], "nhwc", input="q", axes=second),
             "b": node("conv", [1, 8, 8, 4], "nhwc", input="pre")}
    edges = [("x", "t"), ("t", "q"), ("q", "pre"), ("pre", "b")]
    return importer_over(nodes, edges, outputs=[output], inputs=["x"])


@pytest.mark.parametrize("importer,moved", [
    (quantize_between_transposes(0.1), True),
    (quantize_between_transposes([0.1]), True),
    (quantize_between_transposes([0.1, 0.2, 0.3]), False),
    (quantize_between_transposes(0.1, fmt="nhwc"), False),
    (quantize_between_transposes(0.1, output="q"), False),
    (quantize_between_transposes(0.1, output="pre"), False),
    (quantize_between_transposes(0.1, second=TO_NCHW), False),
], ids=["one scale", "one scale in a vector", "a scale per channel", "turned channels-last by its own pass",
        "the quantize given out", "the second transpose given out", "transposes that do not cancel"])
def test_a_quantize_of_one_scale_between_transposes_that_cancel_moves_ahead_of_them(importer, moved):
    importer.clean_transpose()
    graph = importer.nxgraph
    if moved:
        assert list(graph) == ["x", "q", "b"] and list(graph.edges) == [("x", "q"), ("q", "b")]
        assert graph.nodes["q"]["x"] == "x" and graph.nodes["b"]["input"] == "q"
        assert graph.nodes["q"]["output_shape"] == graph.nodes["x"]["output_shape"] == [1, 8, 8, 3]
    else:
        assert {"q", "pre"} <= set(graph) and graph.nodes["b"]["input"] == "pre"
        assert graph.nodes["q"]["output_shape"] == [1, 3, 8, 8]


# ------------------------------------------------------------------ filter layout

def test_constant_behind_two_dequantized_filters_is_transposed_once():
    value = np.arange(16 * 3 * 9, dtype=np.float32).reshape(16, 3, 3, 3)
    q = dict(quant_scale=np.float32(1), zero_point=np.int8(0), quant_axis=1)
    importer = importer_over({"v": constant(value), "d1": node("dequant", [16, 3, 3, 3], "none", x="v", **q),
                              "d2": node("dequant", [16, 3, 3, 3], "none", x="v", **q),
                              "c1": node("conv", [1, 8, 8, 16], "nhwc", filter="d1", groups=1),
                              "c2": node("conv", [1, 8, 8, 16], "nhwc", filter="d2", groups=1)})
    importer.clean_filters()
    np.testing.assert_array_equal(importer.nxgraph.nodes["v"]["np_tensor"], value.transpose(2, 3, 1, 0))
    assert importer.nxgraph.nodes["d2"]["output_shape"] == [3, 3, 3, 16]


# A filter neither stored nor cut at is refused naming it as the model holds it: the integers behind a dequantized one.
@pytest.mark.parametrize("filter_record, message", [
    (ext([4, 3, 1, 1]), "Filter f is a model input that no input cut made: the file holds a convolution's filter as "
                        "stored data, or as an input that subgraph_names requests at the filter"),
    (node("dequant", [4, 3, 1, 1], "none", x="i"),
     "Quantized filter i is a model input that no input cut made: a quantized filter is read from the model's stored "
     "data only"),
], ids=["float model input", "dequantized model input"])
def test_filter_that_is_not_a_constant(filter_record, message):
    importer = importer_over({"i": ext([4, 3, 1, 1]), "f": filter_record,
                              "c": node("conv", [1, 4, 4, 4], "nhwc", filter="f", groups=1)})
    with pytest.raises(ValueError) as refused:
        importer.clean_filters()
    assert (str(refused.value), refused.value.__notes__) == (message, ["at node c (conv)"])


# ------------------------------------------------------------------ reductions

def test_chained_keep_dims_reductions_split_in_turn():
    importer = importer_over({"x": ext([1, 8, 8, 64], "nhwc"),
                              "m": node("mean_reduce", [1, 1, 1, 64], "nhwc", input="x", axes=[1, 2], keep_dims=1),
                              "n": node("mean_reduce", [1, 64], "none", input="m", axes=[1], keep_dims=0),
                              "k": node("mean_reduce", [1, 1, 1, 1], "nhwc", input="m", axes=[3], keep_dims=True),
                              "cat": node("concat", [1, 1, 1, 65], values=["m", "k"], axis=3)},
                             [("x", "m"), ("m", "n"), ("m", "k"), ("m", "cat"), ("k", "cat")])
    importer.clean_reduce_ops()
    graph = importer.nxgraph
    reduction = graph.nodes["m_mean_reduction_zq"]
    assert reduction["output_shape"] == [1, 64] and reduction["format"] == "none" and "keep_dims" not in reduction
    reshape = graph.nodes["m"]
    assert (reshape["op"], reshape["input"], reshape["output_shape"], reshape["format"]) == \
        ("reshape", "m_mean_reduction_zq", [1, 1, 1, 64], "nhwc")
    assert sorted(graph.successors("m")) == ["cat", "k_mean_reduction_zq", "n"] and list(graph.successors("m_mean_reduction_zq")) == ["m"]
    assert graph.nodes["k_mean_reduction_zq"]["output_shape"] == [1, 1, 1]
    assert "keep_dims" not in graph.nodes["n"] and graph.nodes["n"]["op"] == "mean_reduce"
    assert list(graph)[-4:] == ["m_mean_reduction_zq", "m", "k_mean_reduction_zq", "k"]


# ------------------------------------------------------------- quantization axes

def quant_params(scales, axis):
    return {"quant_scale": np.full(scales, 0.5, np.float32), "zero_point": np.zeros(scales, np.int8),
            "quant_axis": axis}


@pytest.mark.parametrize("scales,axis,settled", [(1, 1, 0), (1, 3, 3), (1, 0, 0), (8, 1, 1)],
                         ids=["per tensor", "remapped axis", "axis 0", "per channel"])
def test_clean_quant_dequant_settles_axes_of_quantize_and_dequantize_nodes(scales, axis, settled):
    nodes = {"w": {"op": "constant", "np_tensor": np.zeros(8, np.int8)},
             "d": {"op": "dequant", "x": "w", **quant_params(scales, axis)},
             "q": {"op": "quant", "x": "d", **quant_params(scales, axis)},
             "c": {"op": "conv", **quant_params(scales, axis)}}
    importer = importer_over(nodes, [("w", "d"), ("d", "q")])
    importer.clean_quant_dequant()
    graph = importer.nxgraph
    assert [graph.nodes[n]["quant_axis"] for n in ("d", "q", "w", "c")] == [settled, settled, settled, axis]
    assert graph.nodes["w"]["quant_scale"] is graph.nodes["d"]["quant_scale"]


def test_clean_quant_dequant_reads_integers_with_other_parameters_by_their_own_and_rescales():
    """0.25 * (q - 2) = (0.5 * (q - 0)) * 0.5 - 0.5: the dequantize keeps its name on the last step."""
    shaped = {"output_shape": [1, 4], "format": "none"}
    nodes = {"a": {"op": "quant", "datatype": np.dtype("uint8"), **shaped, **quant_params(1, 1)},
             "d": {"op": "dequant", "x": "a", "datatype": np.dtype("float32"), **shaped,
                   "quant_scale": np.full(1, 0.25, np.float32), "zero_point": np.full(1, 2, np.int8), "quant_axis": 1},
             "r": {"op": "relu", "x": "d"}}
    importer = importer_over(nodes, [("a", "d"), ("d", "r")])
    importer.clean_quant_dequant()
    graph = importer.nxgraph
    steps = [(n, graph.nodes[n]["op"], graph.nodes[n].get("x"), graph.nodes[n].get("y"))
             for n in ("d_zq_own_reading", "d_zq_rescaled", "d")]
    assert steps == [("d_zq_own_reading", "dequant", "a", None),
                     ("d_zq_rescaled", "mul", "d_zq_own_reading", "d_zq_scale_ratio"),
                     ("d", "add", "d_zq_rescaled", "d_zq_zero_shift")]
    assert graph.nodes["d_zq_scale_ratio"]["np_tensor"].tolist() == [[0.5]]
    assert graph.nodes["d_zq_zero_shift"]["np_tensor"].tolist() == [[-0.5]]
    assert list(graph.successors("d")) == ["r"] and list(graph.predecessors("d_zq_own_reading")) == ["a"]
    assert graph.nodes["a"]["quant_scale"].tolist() == [0.5]


def test_clean_quant_dequant_keeps_a_source_s_own_parameters_and_replaces_partial_ones():
    nodes = {"a": {"op": "quant", **quant_params(1, 1)},
             "b": {"op": "constant", "quant_scale": np.ones(1, np.float32)},
             "d1": {"op": "dequant", "x": "a", **quant_params(1, 2)},
             "d2": {"op": "dequant", "x": "b", **quant_params(1, 2)},
             "d3": {"op": "dequant", "x": "b", **quant_params(1, 3)}}
    importer = importer_over(nodes, [("a", "d1"), ("b", "d2"), ("b", "d3")])
    importer.clean_quant_dequant()
    graph = importer.nxgraph
    assert graph.nodes["a"]["quant_axis"] == 0 and graph.nodes["b"]["quant_axis"] == 2
    assert graph.nodes["b"]["zero_point"] is graph.nodes["d2"]["zero_point"]


def upsample_graph(first_shape=(1, 32, 20, 1, 20, 1), second_shape=(1, 32, 40, 40), ones="m_zq_ones",
                   last_op="quant", shared_dequant=False, base_shape=None, source_format="nhwc"):
    quant = {"op": last_op, "x": "r2", "datatype": np.dtype("int8"), "format": "nchw",
             "output_shape": list(second_shape), **quant_params(1, 0)}
    first = {"op": "reshape", "input": "s", "output_shape": list(first_shape)}
    if base_shape:
        first["base_shape"] = list(base_shape)
    nodes = {"s": {"op": "external", "format": source_format, "output_shape": [1, 32, 20, 20]}, "r1": first,
             "d": {"op": "dequant", "x": "r1"}, ones: {"op": "constant"}, "m": {"op": "mul", "x": "d", "y": ones},
             "r2": {"op": "reshape", "input": "m", "output_shape": list(second_shape)}, "q": quant,
             "out": {"op": "relu", "x": "q"}}
    for record in nodes.values():
        record.setdefault("output_shape", [1, 32, 20, 1, 20, 1])
    edges = [("s", "r1"), ("r1", "d"), ("d", "m"), (ones, "m"), ("m", "r2"), ("r2", "q"), ("q", "out")]
    if shared_dequant:
        nodes["other"] = {"op": "relu", "x": "d"}
        edges.append(("d", "other"))
    return importer_over(nodes, edges)


@pytest.mark.parametrize("importer,resized", [
    (upsample_graph(), True),
    (upsample_graph(first_shape=(32, 20, 1, 20, 1), base_shape=(1, 32, 20, 1, 20, 1)), True),
    (upsample_graph(second_shape=(1, 32, 40, 20)), False),
    (upsample_graph(ones="m_ones"), False),
    (upsample_graph(last_op="relu"), False),
    (upsample_graph(shared_dequant=True), False),
], ids=["chain", "six dims kept in base_shape", "height only", "other constant", "float end", "shared dequant"])
def test_clean_expand_mul_to_resize_quant(importer, resized):
    importer.clean_expand_mul_to_resize_quant()
    graph = importer.nxgraph
    assert ("r1" not in graph) == resized
    if resized:
        q = graph.nodes["q"]
        assert (q["op"], q["input"], q["mode"], q["align_corners"], q["half_pixel_centers"]) == (
            "resize", "s", 0, False, False)
        assert q["format"] == "nhwc" and "x" not in q and q["output_shape"] == [1, 32, 40, 40]
        assert list(graph.predecessors("q")) == ["s"] and list(graph.successors("q")) == ["out"]
        assert not {"d", "m", "r2"} & set(graph)


def test_clean_expand_mul_to_resize_quant_takes_untagged_data_as_channels_first():
    """The chain doubles axes 2 and 3, height and width of channels-first data."""
    importer = upsample_graph(source_format="none")
    importer.clean_expand_mul_to_resize_quant()
    assert importer.nxgraph.nodes["q"]["format"] == "nchw"


def qdq_graph(op="conv", bias="dq_b", extra_consumer=False, output="q", input_params=None):
    operands = {"input": "dq_i", "filter": "dq_f"} if op == "conv" else {"x": "dq_i", "y": "dq_f"}
    if op == "conv" and bias:
        operands["bias"] = bias
    nodes = {"i": {"op": "external", **(input_params or {})}, "f": {"op": "constant", "quant_scale": np.full(1, 9.0, np.float32)},
             "b": {"op": "constant"},
             "dq_i": {"op": "dequant", "x": "i", **quant_params(1, 1)},
             "dq_f": {"op": "dequant", "x": "f", **quant_params(4, 0)},
             "dq_b": {"op": "dequant", "x": "b", **quant_params(4, 0)},
             "n": {"op": op, **operands, "datatype": np.dtype("float32"), "output_shape": [1, 4, 2, 2]},
             "q": {"op": "quant", "x": "n", "datatype": np.dtype("uint8"), **quant_params(1, 1)},
             "c": {"op": "concat", "values": ["q", "q"]}}
    edges = [("i", "dq_i"), ("f", "dq_f"), ("b", "dq_b"), ("n", "q"), ("q", "c")]
    edges += [(name, "n") for name in operands.values()]
    if extra_consumer:
        nodes["other"] = {"op": "relu", "x": "n"}
        edges.append(("n", "other"))
    importer = importer_over(nodes, edges)
    importer.output_names.append(output)
    importer.qdq_resolver()
    return importer


@pytest.mark.parametrize("op,bias", [("conv", "dq_b"), ("conv", None), ("add", None), ("sub", None)])
def test_qdq_resolver_folds_dequantize_operation_quantize_chains(op, bias):
    importer = qdq_graph(op, bias)
    graph = importer.nxgraph
    node = graph.nodes["n"]
    keys = ["input", "filter", "bias"][:3 if bias else 2] if op == "conv" else ["x", "y"]
    assert [node[key] for key in keys] == ["i", "f", "b"][:len(keys)]
    assert sorted(graph.predecessors("n")) == sorted(["i", "f", "b"][:len(keys)])
    assert node["datatype"] == np.uint8 and node["quant_axis"] == 1
    assert not {"q", "dq_i", "dq_f"} & set(graph) and importer.output_names == ["n"]
    assert graph.nodes["c"]["values"] == ["n", "n"] and list(graph.successors("n")) == ["c"]
    # a source keeps its own scale and gains what it lacks, as a copy
    assert graph.nodes["f"]["quant_scale"][0] == 9.0 and graph.nodes["f"]["quant_axis"] == 0
    assert graph.nodes["i"]["quant_scale"] is not None and "quant_scale" in graph.nodes["i"]


@pytest.mark.parametrize("kwargs", [{"extra_consumer": True}, {"bias": "b"}, {"output": "n"},
                                    {"op": "add", "output": "n"},
                                    {"input_params": {**quant_params(1, 1), "zero_point": np.ones(1, np.int8)}},
                                    {"op": "add", "input_params": {**quant_params(1, 1), "quant_scale": np.ones(1)}}],
                         ids=["two consumers", "bias constant", "conv a model output", "add a model output",
                              "conv input quantized with another zero point", "add x quantized with another scale"])
def test_qdq_resolver_leaves_other_chains(kwargs):
    importer = qdq_graph(**kwargs)
    graph = importer.nxgraph
    operand = "input" if kwargs.get("op", "conv") == "conv" else "x"
    # the operation keeps computing in float what its quantize node rounds
    assert graph.nodes["n"][operand] == "dq_i" and "q" in graph and "quant_scale" not in graph.nodes["n"]
    assert importer.output_names == [kwargs.get("output", "q")]


@pytest.mark.parametrize("op", ["conv", "add"])
def test_qdq_resolver_keeps_a_dequantize_node_that_is_a_model_output(op):
    importer = qdq_graph(op, bias=None, output="dq_i")
    graph = importer.nxgraph
    assert graph.nodes["n"]["input" if op == "conv" else "x"] == "i"
    # the operation reads the quantized tensor; the output still dequantizes it
    assert "dq_i" in graph and list(graph.predecessors("dq_i")) == ["i"] and importer.output_names == ["dq_i"]
    assert "dq_f" not in graph and "q" not in graph


@pytest.mark.parametrize("op,groups,weight,shape,axis,moved", [
    ("conv", 1, (16, 8, 3, 3), [3, 3, 8, 16], 0, 3),
    ("conv", 32, (32, 1, 3, 3), [3, 3, 32, 1], 0, 2),
    ("conv", 2, (16, 4, 3, 3), [3, 3, 16, 4], 0, 2),
    ("transpose_conv", 1, (8, 16, 3, 3), [3, 3, 8, 16], 1, 3),
], ids=["conv", "depthwise", "grouped", "transpose conv"])
@pytest.mark.parametrize("quantized", [False, True])
def test_clean_filters_puts_the_kernel_first(op, groups, weight, shape, axis, moved, quantized):
    array = np.arange(np.prod(weight), dtype=np.float32).reshape(weight)
    nodes = {"w": {"op": "constant", "np_tensor": array, "output_shape": list(weight), "quant_axis": axis},
             "c": {"op": op, "filter": "w", "groups": groups}, "c2": {"op": op, "filter": "w", "groups": 7}}
    if quantized:
        nodes["d"] = {"op": "dequant", "x": "w", "output_shape": list(weight), "quant_axis": axis}
        nodes["c"]["filter"] = nodes["c2"]["filter"] = "d"
    importer = importer_over(nodes)
    importer.clean_filters()
    graph = importer.nxgraph
    filter_node = graph.nodes["d" if quantized else "w"]
    assert graph.nodes["w"]["output_shape"] == shape and filter_node["output_shape"] == shape
    assert filter_node["quant_axis"] == moved
    # As the TFLite road writes them: grouped [kh, kw, cout, cin/groups], depthwise [kh, kw, cout, 1].
    axes = [2, 3, 0, 1] if op == "transpose_conv" or groups != 1 else [2, 3, 1, 0]
    np.testing.assert_array_equal(graph.nodes["w"]["np_tensor"], array.transpose(axes))


@pytest.mark.parametrize("array", [
    np.arange(37 * 21 * 3 * 2, dtype=np.float32).reshape(37, 21, 3, 2),
    np.arange(70 * 5 * 1 * 1, dtype=np.int64).reshape(70, 5, 1, 1) - 99,
    (np.arange(33 * 40 * 3 * 3) % 251 - 125).astype(np.int8).reshape(33, 40, 3, 3),
    np.linspace(-3, 3, 9 * 17 * 5 * 5).astype(np.float16).reshape(9, 17, 5, 5),
    np.arange(6 * 4 * 3 * 3, dtype=">f4").reshape(6, 4, 3, 3),
    (np.arange(8 * 6 * 3 * 3) * (1 + 2j)).astype(np.complex128).reshape(8, 6, 3, 3),
    np.arange(8 * 6 * 3 * 6, dtype=np.float32).reshape(8, 6, 3, 6)[:, :, :, ::2],
    np.zeros((0, 4, 3, 3), np.float32),
    np.arange(600 * 300 * 3 * 3, dtype=np.float32).reshape(600, 300, 3, 3),
    (np.arange(130 * 7 * 3 * 3) % 251 - 125).astype(np.int8).reshape(130, 7, 3, 3),
    np.linspace(-3, 3, 70 * 6 * 1 * 1).astype(np.float16).reshape(70, 6, 1, 1),
], ids=["float32", "int64", "int8", "float16", "big-endian", "complex128", "strided", "empty",
        "6 MB float32", "int8 whole lines", "float16 whole lines"])
@pytest.mark.parametrize("groups", [1, 3])
def test_clean_filters_copies_every_element_type_and_layout_as_numpy_does(array, groups):
    nodes = {"w": {"op": "constant", "np_tensor": array, "output_shape": list(array.shape)},
             "c": {"op": "conv", "filter": "w", "groups": groups}}
    importer = importer_over(nodes)
    importer.clean_filters()
    moved = importer.nxgraph.nodes["w"]["np_tensor"]
    expected = np.ascontiguousarray(array.transpose([2, 3, 1, 0] if groups == 1 else [2, 3, 0, 1]))
    assert moved.dtype == expected.dtype and moved.shape == expected.shape and moved.flags.c_contiguous
    assert moved.tobytes() == expected.tobytes()


def test_clean_filters_refuses_a_computed_filter():
    importer = importer_over({"w": {"op": "relu"}, "c": {"op": "conv", "filter": "w", "groups": 1}})
    with pytest.raises(ValueError, match=r"^Filter w is computed, not stored data: the file holds a convolution's "
                                         r"filter as stored data, or as an input that subgraph_names requests at the "
                                         r"filter\n"):
        importer.clean_filters()


@pytest.mark.parametrize("record,expected", [
    ({"op": "conv", "format": "nhwc", "head": [1, 1], "tail": [2, 2], "stride": [2, 2]},
     {"head": [0, 1, 1, 0], "tail": [0, 2, 2, 0], "stride": [2, 2]}),
    ({"op": "conv", "format": "none", "head": [1, 1], "tail": [2, 2]}, {"head": [0, 0, 1, 1], "tail": [0, 0, 2, 2]}),
    ({"op": "max_pool", "format": "nhwc", "size": [3, 3], "stride": [2, 2], "head": [1, 1], "tail": [0, 0]},
     {"size": [1, 3, 3, 1], "stride": [1, 2, 2, 1], "head": [0, 1, 1, 0], "tail": [0, 0, 0, 0]}),
    ({"op": "avg_pool", "format": "nchw", "size": [3, 3], "stride": [2, 2]}, {"size": [1, 1, 3, 3],
                                                                              "stride": [1, 1, 2, 2]}),
    ({"op": "avg_pool", "format": "none", "size": [3, 3], "stride": [2, 2]}, {"size": [3, 3], "stride": [2, 2]}),
], ids=["conv nhwc", "conv other", "pool nhwc", "pool nchw", "pool none"])
def test_clean_params_widens_window_parameters(record, expected):
    importer = importer_over({"n": record})
    importer.clean_params()
    assert {key: importer.nxgraph.nodes["n"][key] for key in expected} == expected


def test_clean_nchw_to_nhwc_converts_a_node_between_transposes():
    shared = ["m", "m"]
    nodes = {"x": {"op": "external", "format": "nchw", "datatype": np.dtype("float32"), "output_shape": [1, 3, 4, 5]},
             "m": {"op": "mul", "x": "x", "y": "x", "format": "nchw", "datatype": np.dtype("float32"),
                   "output_shape": [1, 3, 4, 5]},
             "c": {"op": "concat", "values": shared, "axis": 1, "format": "nchw", "datatype": np.dtype("float32"),
                   "output_shape": [1, 6, 4, 5]}}
    importer = importer_over(nodes, [("x", "m"), ("m", "c")])
    importer.clean_nchw_to_nhwc()
    graph = importer.nxgraph
    m = graph.nodes["m"]
    # one pre-transpose for the producer read twice
    assert m["x"] == m["y"] == "m_pre_nchw_transpose_zq_x" and m["output_shape"] == [1, 4, 5, 3]
    assert graph.nodes["m_pre_nchw_transpose_zq_x"]["axes"] == [0, 2, 3, 1]
    assert list(graph.successors("m")) == ["m_post_nchw_transpose_zq"]
    c = graph.nodes["c"]
    assert c["axis"] == 3 and c["format"] == "nhwc" and shared == ["m", "m"]
    assert c["values"] == ["c_pre_nchw_transpose_zq_values0"] * 2
