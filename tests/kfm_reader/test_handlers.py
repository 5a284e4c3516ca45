"""Each layer handler: the node's keys in order, their values, and its edges."""
import numpy as np
import pytest

from kfm_files import Layer, Param, write_model
from zorvane_kfm.kfm_reader import KFMImporter

SOURCES = 6  # layers 0..5 are inputs "i0".."i5" the layer under test may read


def read_layer(tmp_path, layer):
    """The graph and the record of `layer`, read after six input layers."""
    layers = [Layer(1, f"i{i}", [1, 4], params=[Param("shape", shape=[1, 4])]) for i in range(SOURCES)]
    graph = KFMImporter(str(write_model(tmp_path / "m.kfm", layers + [layer]))).run()
    return graph, graph.nodes[layer.name]


def in_edges(graph, name):
    return [source for source, _ in graph.in_edges(name)]


def text(name, value):
    return Param(name, shape=[1], text=[value])


def i16(name, value):
    return Param(name, shape=[1], i16=[value])


def f32(name, value):
    return Param(name, shape=[1], f32=[value])


# Inputs, stored tensors, element-wise layers.

def test_external_shares_one_shape_list(tmp_path):
    graph, node = read_layer(tmp_path, Layer(1, "in", [1, 8, 8, 3], params=[Param("shape", shape=[1, 8, 8, 3])]))
    assert list(node) == ["op", "shape", "output_shape"] and node["op"] == "external"
    assert node["shape"] is node["output_shape"] and node["shape"] == [1, 8, 8, 3]
    assert in_edges(graph, "in") == []


@pytest.mark.parametrize("code, op", [(2, "constant"), (3, "variable")])
def test_stored_float_tensor_stays_flat(tmp_path, code, op):
    values = [0.1, 2, 3, 4, 5, 6]
    graph, node = read_layer(tmp_path, Layer(code, "c", [2, 3], params=[Param("data", shape=[2, 3], f32=values)]))
    assert list(node) == ["op", "shape", "np_tensor", "output_shape", "dtype"] and node["op"] == op
    assert node["shape"] is node["output_shape"] and node["shape"] == [2, 3]
    assert node["np_tensor"].dtype == np.float32 and node["np_tensor"].shape == (6,)
    assert node["np_tensor"].tolist() == np.float32(values).tolist()
    assert node["dtype"] is np.float32 and in_edges(graph, "c") == []


@pytest.mark.parametrize("vector, dtype", [("i8", np.int8), ("raw", np.uint8), ("i16", np.int16),
                                           ("i32", np.int32)])
def test_quantized_constant_keeps_its_stored_values(tmp_path, vector, dtype):
    values = [-3, 0, 7, 127] if dtype is not np.uint8 else [0, 7, 200, 255]
    _, node = read_layer(tmp_path, Layer(2, "q", [4], params=[Param("data", shape=[4], **{vector: values})]))
    assert node["np_tensor"].dtype == dtype and node["np_tensor"].tolist() == values
    assert node["dtype"] is dtype


def test_constant_without_data_is_empty_float32(tmp_path):
    _, node = read_layer(tmp_path, Layer(2, "c", [0]))
    assert node["np_tensor"].dtype == np.float32 and node["np_tensor"].size == 0


@pytest.mark.parametrize("code, op", [(20, "add"), (21, "sub"), (22, "mul"), (23, "div")])
def test_binary_layers(tmp_path, code, op):
    graph, node = read_layer(tmp_path, Layer(code, "b", [1, 4], inputs=[3, 1]))
    assert node == {"op": op, "x": "i3", "y": "i1", "output_shape": [1, 4]} and list(node)[1:3] == ["x", "y"]
    assert in_edges(graph, "b") == ["i3", "i1"]


def test_binary_layer_reading_one_input_twice_has_one_edge(tmp_path):
    graph, node = read_layer(tmp_path, Layer(20, "b", [1, 4], inputs=[2, 2]))
    assert (node["x"], node["y"], in_edges(graph, "b")) == ("i2", "i2", ["i2"])


@pytest.mark.parametrize("code, op", [(30, "abs"), (31, "sqrt"), (40, "sigmoid"), (41, "tanh"), (42, "relu"),
                                      (43, "relu6")])
def test_unary_layers(tmp_path, code, op):
    graph, node = read_layer(tmp_path, Layer(code, "u", [1, 4], inputs=[4]))
    assert list(node.items()) == [("op", op), ("x", "i4"), ("output_shape", [1, 4])]
    assert in_edges(graph, "u") == ["i4"]


@pytest.mark.parametrize("params, epsilon", [([f32("epsilon", 0.0)], 0.0),
                                             ([f32("epsilon", 1e-5)], float(np.float32(1e-5))),
                                             ([i16("epsilon", 1)], 1.0),
                                             (None, 0.0)], ids=["zero", "float32", "int16", "absent"])
def test_rsqrt_epsilon_is_a_value(tmp_path, params, epsilon):
    graph, node = read_layer(tmp_path, Layer(32, "r", [1, 4], inputs=[0], params=params))
    assert list(node.items()) == [("op", "rsqrt"), ("x", "i0"), ("epsilon", epsilon), ("output_shape", [1, 4])]
    assert in_edges(graph, "r") == ["i0"]


@pytest.mark.parametrize("axes", [[-1], [1, 2], []])
def test_softmax_axes(tmp_path, axes):
    _, node = read_layer(tmp_path, Layer(44, "s", [1, 4], inputs=[0], params=[Param("axes", shape=axes)]))
    assert list(node.items()) == [("op", "softmax"), ("x", "i0"), ("axes", axes), ("output_shape", [1, 4])]


# Tensor-shaping layers.

PAD_PARAMS = [Param("head", shape=[0, 1, 1, 0]), Param("tail", shape=[0, 2, 2, 0]), f32("value", 0.1)]


@pytest.mark.parametrize("extra, fusible", [([], False), ([Param("fusible", shape=[])], True),
                                            ([Param("x", i16=[5])], True),
                                            ([Param("fusible"), Param("more")], False)],
                         ids=["three", "four", "four-any-content", "five"])
def test_pad(tmp_path, extra, fusible):
    graph, node = read_layer(tmp_path, Layer(10, "p", [1, 7], inputs=[0], params=PAD_PARAMS + extra))
    assert list(node)[:6] == ["op", "input", "head", "tail", "value", "output_shape"]
    assert (node["op"], node["input"], node["head"], node["tail"]) == ("pad", "i0", [0, 1, 1, 0], [0, 2, 2, 0])
    assert node["value"] == 0.10000000149011612
    assert node.get("fusible") == (1 if fusible else None)
    assert in_edges(graph, "p") == ["i0"]


def test_pad_integer_value_reads_back_from_int16_data(tmp_path):
    params = PAD_PARAMS[:2] + [i16("value", -3)]
    _, node = read_layer(tmp_path, Layer(10, "p", [1, 7], inputs=[0], params=params))
    assert node["value"] == -3 and isinstance(node["value"], int)


def test_concat(tmp_path):
    graph, node = read_layer(tmp_path, Layer(11, "c", [1, 12], inputs=[3, 5, 3], params=[i16("axis", -1)]))
    assert list(node.items()) == [("op", "concat"), ("values", ["i3", "i5", "i3"]), ("axis", -1),
                                  ("output_shape", [1, 12])]
    assert in_edges(graph, "c") == ["i3", "i5"]


@pytest.mark.parametrize("strides", [[1, 2], None])
def test_slice(tmp_path, strides):
    params = [Param("axes", shape=[1, 2]), Param("head", shape=[0, 1]), Param("tail", shape=[4, 3])]
    params += [Param("strides", shape=strides)] if strides else []
    graph, node = read_layer(tmp_path, Layer(12, "s", [1, 2], inputs=[0], params=params))
    expected = [("op", "slice"), ("input", "i0"), ("axes", [1, 2]), ("begin", [0, 1]), ("end", [4, 3])]
    expected += [("strides", strides)] if strides else []
    assert list(node.items()) == expected + [("output_shape", [1, 2])]
    assert in_edges(graph, "s") == ["i0"]


def test_transpose(tmp_path):
    graph, node = read_layer(tmp_path, Layer(13, "t", [4, 1], inputs=[0], params=[Param("axes", shape=[1, 0])]))
    assert list(node.items()) == [("op", "transpose"), ("input", "i0"), ("axes", [1, 0]), ("output_shape", [4, 1])]
    assert in_edges(graph, "t") == ["i0"]


def test_reshape_shape_is_its_own_shape(tmp_path):
    graph, node = read_layer(tmp_path, Layer(101, "r", [2, 2], inputs=[0], params=[Param("shape", shape=[9, 9])]))
    assert list(node) == ["op", "input", "shape", "output_shape"] and node["op"] == "reshape"
    assert node["shape"] is node["output_shape"] and node["shape"] == [2, 2]
    assert in_edges(graph, "r") == ["i0"]


# Compute layers.

@pytest.mark.parametrize("names, a, b", [([], False, False), (["transpose_b"], False, True),
                                         (["transpose_b", "transpose_a"], True, True),
                                         (["Transpose_a"], False, False)])
def test_matmul_flags(tmp_path, names, a, b):
    params = [text(name, "true") for name in names]
    graph, node = read_layer(tmp_path, Layer(50, "m", [4, 4], inputs=[1, 2], params=params))
    assert list(node.items()) == [("op", "matmul"), ("A", "i1"), ("B", "i2"), ("transpose_a", str(a)),
                                  ("transpose_b", str(b)), ("transposeA", a), ("transposeB", b),
                                  ("output_shape", [4, 4])]
    assert in_edges(graph, "m") == ["i1", "i2"]


@pytest.mark.parametrize("inputs, bias", [([0, 1], None), ([0, 1, 2], "i2"), ([0, 1, 2, 3], None)])
def test_conv_bias_only_with_three_inputs(tmp_path, inputs, bias):
    graph, node = read_layer(tmp_path, Layer(60, "c", [1, 4], inputs=inputs))
    assert list(node)[:4] == ["op", "input", "filter", "output_shape"]
    assert (node["op"], node["input"], node["filter"], node.get("bias")) == ("conv", "i0", "i1", bias)
    assert in_edges(graph, "c") == ["i0", "i1"] + ([bias] if bias else [])


@pytest.mark.parametrize("groups, value", [(i16("groups", 32), 32), (f32("groups", 2.0), 2), (f32("groups", 2.7), 2)],
                         ids=["int16", "float32", "fraction"])
def test_conv_groups_read_from_either_vector(tmp_path, groups, value):
    _, node = read_layer(tmp_path, Layer(60, "c", [1, 4], inputs=[0, 1], params=[groups]))
    assert node["groups"] == value and type(node["groups"]) is int


@pytest.mark.parametrize("strides, stride", [([1, 2, 2, 1], [2, 2]), ([2, 2], [2]), ([3], [])])
def test_conv_stride_is_the_spatial_entries(tmp_path, strides, stride):
    _, node = read_layer(tmp_path, Layer(60, "c", [1, 4], inputs=[0, 1], params=[Param("strides", shape=strides)]))
    assert node["stride"] == stride


def test_conv_named_parameters_in_layer_order(tmp_path):
    params = [text("activation", "relu6"), i16("groups", 1), Param("dilations", shape=[1, 2, 2, 1]),
              Param("strides", shape=[1, 1, 1, 1]), Param("tail", shape=[0, 1, 1, 0]),
              Param("head", shape=[0, 0, 0, 0]), i16("groups", 32), Param("unknown", shape=[5]),
              i16("alt_input", SOURCES)]
    graph, node = read_layer(tmp_path, Layer(60, "c", [1, 4], inputs=[0, 1, 2], params=params))
    assert list(node.items()) == [("op", "conv"), ("input", "i0"), ("filter", "i1"), ("output_shape", [1, 4]),
                                  ("activation", "relu6"), ("groups", 32), ("dilation", [2, 2]),
                                  ("stride", [1, 1]), ("tail", [0, 1, 1, 0]), ("head", [0, 0, 0, 0]),
                                  ("alt_input", "c"), ("bias", "i2")]
    assert in_edges(graph, "c") == ["i0", "i1", "i2"]


@pytest.mark.parametrize("pooling, op", [("MAXIMUM", "max_pool"), ("AVERAGE", "avg_pool"),
                                         ("maximum", "avg_pool"), (None, "avg_pool")])
def test_pool_kind(tmp_path, pooling, op):
    params = ([text("pooling", pooling)] if pooling else []) + [Param("strides", shape=[1, 2, 2, 1]),
                                                                 Param("ksize", shape=[1, 3, 3, 1])]
    graph, node = read_layer(tmp_path, Layer(61, "p", [1, 4], inputs=[0], params=params))
    assert list(node.items()) == [("input", "i0"), ("size", [1, 3, 3, 1]), ("stride", [1, 2, 2, 1]),
                                  ("output_shape", [1, 4]), ("op", op)]
    assert in_edges(graph, "p") == ["i0"]


def test_pool_head_tail_arrays_and_alt_input(tmp_path):
    params = [text("pooling", "MAXIMUM"), Param("tail", shape=[0, 1, 1, 0]), Param("head", shape=[]),
              Param("head", shape=[0, 2, 2, 0]), i16("alt_input", 3)]
    graph, node = read_layer(tmp_path, Layer(61, "p", [1, 4], inputs=[0], params=params))
    assert list(node) == ["input", "size", "stride", "output_shape", "op", "tail", "head", "alt_input"]
    assert node["size"] is None and node["stride"] is None
    assert isinstance(node["tail"], np.ndarray) and node["tail"].tolist() == [0, 1, 1, 0]
    assert node["head"].tolist() == [0, 2, 2, 0] and node["alt_input"] == "i3"
    assert in_edges(graph, "p") == ["i0"]


def test_pool_empty_head_is_left_out(tmp_path):
    _, node = read_layer(tmp_path, Layer(61, "p", [1, 4], inputs=[0], params=[Param("head", shape=[])]))
    assert "head" not in node


def test_batch_normalization_reads_six_inputs(tmp_path):
    graph, node = read_layer(tmp_path, Layer(102, "bn", [1, 4], inputs=[5, 4, 3, 2, 1, 0, 0]))
    assert list(node.items()) == [("op", "batch_normalization"), ("input", "i5"), ("mean", "i4"),
                                  ("variance", "i3"), ("offset", "i2"), ("scale", "i1"), ("epsilon", "i0"),
                                  ("output_shape", [1, 4])]
    assert in_edges(graph, "bn") == ["i5", "i4", "i3", "i2", "i1", "i0"]


# Reductions.

@pytest.mark.parametrize("code, op", [(70, "sum_reduce"), (71, "min_reduce"), (72, "max_reduce"),
                                      (73, "mean_reduce"), (74, "prod_reduce")])
def test_reductions_take_parameters_by_position(tmp_path, code, op):
    params = [Param("axes", shape=[1], i16=[1]), Param("keep_dims", shape=[2, 1])]
    graph, node = read_layer(tmp_path, Layer(code, "r", [1], inputs=[0], params=params))
    assert list(node.items()) == [("op", op), ("input", "i0"), ("axes", [2, 1]), ("keep_dims", 1),
                                  ("output_shape", [1])]
    assert in_edges(graph, "r") == ["i0"]
