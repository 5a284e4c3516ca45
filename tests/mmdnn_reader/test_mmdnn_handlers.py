"""Operation handlers: the records they write for IR nodes, and their failures."""
import numpy as np
import pytest

from mmdnn_ir_builder import const, data, graph, node, run, save_model, tensor_shape
from zorvane.rt.errors import ShapePropagationError
from zorvane_kfm import mmdnn_ir as ir
from zorvane_kfm.mmdnn_reader import MMdnnImporter


def imported(*nodes):
    _, (import_graph, _, _) = run(graph(*nodes))
    return import_graph


@pytest.mark.parametrize("op, value", [
    ("Abs", "abs"), ("Cos", "cos"), ("Elu", "elu"), ("Exp", "exp"), ("Log", "log"), ("Neg", "neg"), ("Relu", "relu"),
    ("Rsqrt", "rsqrt"), ("Sigmoid", "sigmoid"), ("Sin", "sin"), ("Sqrt", "sqrt"), ("Square", "sqr"), ("Tanh", "tanh"),
])
def test_one_operand_operations(op, value):
    import_graph = imported(data("a", [-1, 2, 3]), node("n", op, ["a/read"], shape=[9]))
    assert import_graph.nodes["n"] == {"op": value, "x": "a", "output_shape": [1, 2, 3]}


@pytest.mark.parametrize("op, value", [
    ("Add", "add"), ("AddV2", "add"), ("BiasAdd", "add"), ("Div", "div"), ("RealDiv", "div"), ("Mul", "mul"),
    ("Pow", "pow"), ("Sub", "sub"),
])
def test_two_operand_operations_take_the_recorded_shape(op, value):
    import_graph = imported(data("a", [-1, 2, 3]), data("b", [3]), node("n", op, ["a", "b:0"], shape=[-1, 2, 3]))
    assert import_graph.nodes["n"] == {"op": value, "x": "a", "y": "b", "output_shape": [1, 2, 3]}
    assert list(import_graph.predecessors("n")) == ["a", "b"]


def test_sum_of_a_list_and_leaky_relu_carry_what_their_layers_read():
    import_graph = imported(data("a", [-1, 3]), data("b", [-1, 3]), node("s", "AddN", ["a", "b", "a"]),
                            node("l", "Leaky_relu", ["s"], alpha=0.25))
    assert import_graph.nodes["s"] == {"op": "add_n", "values": ["a", "b", "a"], "output_shape": [1, 3]}
    assert import_graph.nodes["l"] == {"op": "leaky_relu", "x": "s", "output_shape": [1, 3], "alpha": 0.25}


def conv_node(name="c", inputs=("in",), shape=(-1, 4, 4, 4), **attrs):
    settings = dict(kernel_shape=[3, 3, 2, 4], strides=[1, 2, 2, 1], pads=[0, 1, 1, 0, 0, 1, 1, 0], group=1,
                    use_bias=True)
    settings.update(attrs)
    return node(name, "Conv", inputs, shape, **settings)


def test_convolution_record_and_its_constants(tmp_path):
    weights = {"c": {"weights": np.arange(72, dtype=np.float32).reshape(3, 3, 2, 4), "bias": np.ones((1, 1, 1, 4))}}
    import_graph, _, _ = MMdnnImporter(save_model(tmp_path, graph(data("in", [-1, 8, 8, 2]), conv_node()),
                                                  weights)).run()
    assert import_graph.nodes["c"] == {
        "op": "conv", "input": "in", "filter": "c_filter", "stride": [2, 2], "dilation": [1, 1],
        "head": [0, 1, 1, 0], "tail": [0, 1, 1, 0], "groups": 1, "bias": "c_bias", "output_shape": [1, 4, 4, 4]}
    assert import_graph.nodes["c_filter"]["np_tensor"] is weights["c"]["weights"] or np.array_equal(
        import_graph.nodes["c_filter"]["np_tensor"], weights["c"]["weights"])
    assert sorted(import_graph.predecessors("c")) == ["c_bias", "c_filter", "in"]


def test_unpadded_convolution_absorbs_a_pad_before_it():
    import_graph = imported(data("in", [-1, 6, 6, 2]), const("paddings", np.array([[0, 0], [1, 2], [1, 2], [0, 0]])),
                            node("p", "Pad", ["in", "paddings"]),
                            conv_node(inputs=["p"], shape=[-1, 3, 3, 4], pads=[0] * 8, use_bias=False,
                                      dilations=[1, 2, 2, 1]))
    conv = import_graph.nodes["c"]
    assert (conv["input"], conv["head"], conv["tail"], conv["bias"]) == ("in", (0, 1, 1, 0), (0, 2, 2, 0), 0.0)
    assert list(import_graph.predecessors("c")) == ["c_filter", "in"]
    assert import_graph.nodes["p"]["output_shape"] == [1, 9, 9, 2] and import_graph.nodes["p"]["value"] == 0
    assert import_graph.nodes["c_filter"]["output_shape"] == [5, 5, 2, 4] and conv["dilation"] == [1, 1]


@pytest.mark.parametrize("group", [2, 4])
def test_grouped_convolution_is_refused(group):
    with pytest.raises(AssertionError,
                       match=r"^Zorvane does not support grouped convolutions that are not depthwise.\n"
                             r"at IR node c \(Conv\)$"):
        imported(data("in", [-1, 8, 8, 2]), conv_node(group=group))


def test_convolution_without_group_attribute_is_ordinary():
    c = conv_node()
    del c.attr["group"]
    assert imported(data("in", [-1, 8, 8, 2]), c).nodes["c"]["groups"] == 1


@pytest.mark.parametrize("attrs, expected", [
    (dict(pooling_type="MAX", kernel_shape=[1, 3, 3, 1], strides=[1, 2, 2, 1], pads=[0, 0, 0, 0, 0, 1, 1, 0]),
     {"op": "max_pool", "size": [1, 3, 3, 1], "head": [0, 0, 0, 0], "tail": [0, 1, 1, 0]}),
    (dict(pooling_type="AVG", global_pooling=True, kernel_shape=[1, 2, 2, 1], strides=[1, 1, 1, 1]),
     {"op": "avg_pool", "size": [1, 7, 7, 1], "head": [], "tail": []}),
])
def test_pooling(attrs, expected):
    record = imported(data("in", [-1, 7, 7, 8]), node("p", "Pool", ["in"], [-1, 3, 3, 8], **attrs)).nodes["p"]
    assert {key: record[key] for key in expected} == expected
    assert record["dilation"] == [1, 1, 1, 1] and record["output_shape"] == [1, 3, 3, 8]


def test_pooling_failures(capsys):
    with pytest.raises(AttributeError, match=r"^Unknown Pooling type\nat IR node p \(Pool\)$"):
        imported(data("in", [-1, 7, 7, 8]), node("p", "Pool", ["in"], pooling_type="L2"))
    with pytest.raises(ShapePropagationError):
        imported(data("in", [-1, 8]), node("p", "Pool", ["in"], pooling_type="MAX"))
    assert "Input to AvgPool is not 4D" in capsys.readouterr().out


@pytest.mark.parametrize("padding, shape, tail", [(b"SAME", [1, 56, 56, 64], [0, 1, 1, 0]),
                                                   (b"VALID", [1, 55, 55, 64], [0, 0, 0, 0])])
def test_max_pool_with_argmax_keeps_the_maximum(padding, shape, tail):
    record = imported(data("in", [-1, 112, 112, 64]),
                      node("p", "MaxPoolWithArgmax", ["in"], ksize=[1, 3, 3, 1], strides=[1, 2, 2, 1],
                           padding=padding)).nodes["p"]
    assert (record["op"], record["output_shape"], record["tail"]) == ("max_pool", shape, tail)


def test_batch_normalization_statistics(tmp_path, capsys):
    ir_graph = graph(data("in", [-1, 2, 2, 3]), node("bn", "BatchNorm", ["in"], epsilon=0.5, scale=True, bias=False))
    weights = {"bn": {"scale": np.full(3, 2.0), "bias": np.full(3, 9.0), "mean": np.zeros(3), "var": np.ones(3)}}
    import_graph, _, _ = MMdnnImporter(save_model(tmp_path, ir_graph, weights)).run()
    assert import_graph.nodes["bn"]["epsilon"] == "bn_eps"
    np.testing.assert_array_equal(import_graph.nodes["bn_scale"]["np_tensor"], [2, 2, 2])
    np.testing.assert_array_equal(import_graph.nodes["bn_offset"]["np_tensor"], [0, 0, 0])
    np.testing.assert_array_equal(import_graph.nodes["bn_eps"]["np_tensor"], [0.5])
    weights["bn"]["mean"] = np.zeros(4)
    with pytest.raises(ValueError, match="Layer bn: weight 'mean' holds 4 values, 3 expected"):
        MMdnnImporter(save_model(tmp_path, ir_graph, weights, name="bad")).run()


def test_fully_connected_keeps_the_batch(tmp_path):
    ir_graph = graph(data("in", [2, 3, 3, 4]), node("fc", "FullyConnected", ["in"], [2, 5], units=5, use_bias=True))
    weights = {"fc": {"weights": np.ones((36, 5), np.float32), "bias": np.arange(5, dtype=np.float32)}}
    import_graph, _, outputs = MMdnnImporter(save_model(tmp_path, ir_graph, weights)).run()
    assert import_graph.nodes["fc_reshape"]["output_shape"] == [2, 36]
    assert import_graph.nodes["fc_mul"] == {"op": "matmul", "A": "fc_reshape", "B": "fc_b", "transposeA": False,
                                            "transposeB": False, "output_shape": [2, 5]}
    assert import_graph.nodes["fc"] == {"op": "add", "x": "fc_mul", "y": "fc_bias", "output_shape": [2, 5]}
    weights["fc"]["weights"] = np.ones((4, 5))
    with pytest.raises(ValueError, match="Layer fc: weight 'weights' holds 20 values, 180 expected"):
        MMdnnImporter(save_model(tmp_path, ir_graph, weights, name="bad")).run()


def test_fully_connected_without_weights_draws_a_matrix_that_fits(capsys):
    import_graph = imported(data("in", [-1, 7, 7, 64]), node("fc", "FullyConnected", ["in"], [-1, 10], units=10))
    assert import_graph.nodes["fc_b"]["np_tensor"].shape == (3136, 10)
    assert "WARNING: no weight file: layer fc gets random values" in capsys.readouterr().out


def test_matrix_product_transposes_a_copy_of_a_shared_constant():
    b = np.arange(12, dtype=np.float32).reshape(4, 3)
    import_graph = imported(data("a", [2, 3]), const("b", b),
                            node("m1", "MatMul", ["a", "b"], transpose_b=True),
                            node("m2", "MatMul", ["a", "b"], transpose_b=True),
                            node("other", "Add", ["b", "b"], shape=[4, 3]))
    for name in ("m1", "m2"):
        record = import_graph.nodes[name]
        assert (record["transposeB"], record["output_shape"]) == (False, [2, 4])
        np.testing.assert_array_equal(import_graph.nodes[record["B"]]["np_tensor"], b.T)
    np.testing.assert_array_equal(import_graph.nodes["b"]["np_tensor"], b)


def test_matrix_product_shape_check(capsys):
    with pytest.raises(ShapePropagationError):
        imported(data("a", [2, 3]), data("b", [5, 4]), node("m", "MatMul", ["a", "b"]))
    assert capsys.readouterr().out.splitlines()[:2] == ["node_a shape[2, 3] node_b shape[5, 4]", "False"]


def test_softmax_log_softmax_and_identity():
    import_graph = imported(data("a", [-1, 5]), node("s", "Softmax", ["a"]), node("ls", "Log_softmax", ["a"]),
                            node("i/read", "Identity", ["s"]), node("use", "Relu", ["i"]), node("n", "NoOp"),
                            node("use2", "Relu", ["ls"]))
    assert import_graph.nodes["s"] == {"op": "softmax", "x": "a", "output_shape": [1, 5], "axes": [1]}
    assert import_graph.nodes["ls"] == {"op": "log", "x": "ls_softmax", "output_shape": [1, 5]}
    assert import_graph.nodes["use2"]["x"] == "ls"
    assert import_graph.nodes["use"]["x"] == "s" and "n" not in import_graph


@pytest.mark.parametrize("nodes, expected", [
    ([node("r", "Reshape", ["in"], [-1, 3136])], ([1, 3136], False)),
    ([node("r", "Flatten", ["in"], [-1, 3136])], ([1, 3136], False)),
    ([const("ax", np.int32([-1])), node("r", "ExpandDims", ["in", "ax"])], ([1, 7, 7, 64, 1], True)),
    ([const("ax", np.int32([0])), node("r", "ExpandDims", ["in", "ax"])], ([1, 1, 7, 7, 64], True)),
])
def test_reshape_family(nodes, expected):
    record = imported(data("in", [-1, 7, 7, 64]), *nodes).nodes["r"]
    assert (record["op"], record["input"]) == ("reshape", "in")
    assert (record["output_shape"], record["maintain_format"]) == expected and record["shape"] == expected[0]


@pytest.mark.parametrize("dims, expected", [([0], [5, 1, 3]), ([], [5, 3]), ([-2], [1, 5, 3])])
def test_squeeze(dims, expected):
    attrs = {"squeeze_dims": dims} if dims else {}
    record = imported(data("in", [1, 5, 1, 3]), node("r", "Squeeze", ["in"], **attrs)).nodes["r"]
    assert record["output_shape"] == expected


def test_reshape_failures(capsys):
    with pytest.raises(AssertionError, match=r"^Cannot select an axis to squeeze which has size not equal to one\n"
                                             r"at IR node r \(Squeeze\)$"):
        imported(data("in", [1, 5, 1, 3]), node("r", "Squeeze", ["in"], squeeze_dims=[1]))
    with pytest.raises(ShapePropagationError):
        imported(data("in", [2, 3]), const("ax", np.int32([3])), node("r", "ExpandDims", ["in", "ax"]))
    assert capsys.readouterr().out.splitlines()[0] == "Invalid axis in Expand Dims"


@pytest.mark.parametrize("op, axes, keep, in_shape, records", [
    ("Mean", [1, 2], False, [1, 7, 7, 64],
     {"r_mean": {"op": "avg_pool", "size": [1, 7, 7, 1], "output_shape": [1, 1, 1, 64]},
      "r": {"op": "reshape", "input": "r_mean", "output_shape": [1, 64]}}),
    ("Max", [-3, -2], True, [1, 7, 7, 64], {"r": {"op": "max_pool", "output_shape": [1, 1, 1, 64]}}),
    ("Sum", [1], False, [2, 5, 8],
     {"r_sum": {"op": "sum_reduce", "axes": [1], "output_shape": [2, 1, 1, 8]}, "r": {"output_shape": [2, 8]}}),
    ("Prod", [-1, 3], True, [1, 2, 2, 3], {"r": {"op": "prod_reduce", "axes": [3], "output_shape": [1, 2, 2, 1]}}),
    ("Min", [3], False, [2, 3, 4, 5], {"r_min": {"op": "min_reduce", "output_shape": [2, 1, 1, 12]},
                                       "r": {"output_shape": [2, 3, 4]}}),
])
def test_reductions(op, axes, keep, in_shape, records):
    import_graph = imported(data("in", in_shape), const("axes", np.int32(axes)),
                            node("r", op, ["in", "axes"], keep_dims=keep))
    for name, expected in records.items():
        assert {key: import_graph.nodes[name][key] for key in expected} == expected
    assert "axes" not in import_graph


@pytest.mark.parametrize("axes", [[-4], [1, 1]])
def test_reduction_axes_that_fail_the_check(axes):
    with pytest.raises(ShapePropagationError):
        imported(data("in", [1, 7, 7, 64]), const("axes", np.int32(axes)), node("r", "Sum", ["in", "axes"]))


def test_concat_and_pack():
    import_graph = imported(data("a", [2, 3]), data("b", [2, 3]),
                            node("c", "Concat", ["a", "b"], [4, 3], axis=0),
                            node("p", "Pack", ["a", "a", "b", "b"], axis=0, N=4))
    assert import_graph.nodes["c"] == {"op": "concat", "axis": 0, "values": ["a", "b"], "output_shape": [4, 3]}
    assert import_graph.nodes["p"]["values"] == ["a_reshaped", "a_reshaped1", "b_reshaped", "b_reshaped2"]
    assert import_graph.nodes["p"]["output_shape"] == [4, 2, 3]
    assert import_graph.nodes["a_reshaped1"]["output_shape"] == [1, 2, 3]
    with pytest.raises(ShapePropagationError):
        imported(data("a", [1, 4, 4, 8]), data("b", [1, 4, 5, 16]), node("c", "Concat", ["a", "b"], axis=3))


@pytest.mark.parametrize("permutation, expected", [([0, 2, 3, 1], [1, 224, 224, 3]), ([0, 1, 2, -1], [1, 3, 224, 224])])
def test_transpose(permutation, expected):
    import_graph = imported(data("in", [1, 3, 224, 224]), const("perm", np.int32(permutation)),
                            node("t", "Transpose", ["in", "perm"]), node("u", "Relu", ["t"]))
    assert import_graph.nodes["t"] == {"op": "transpose", "input": "in", "axes": permutation, "output_shape": expected}
    assert "perm" not in import_graph


def test_slices():
    import_graph = imported(data("in", [1, 4, 4, 8]),
                            const("b", np.int32([0, 1, 1, 0])), const("s", np.int32([1, 2, 2, -1])),
                            node("sl", "Slice", ["in", "b", "s"]),
                            const("b2", np.int32([0, 2, 0, 0])), const("e2", np.int32([0, 3, 0, -2])),
                            const("st", np.int32([1, 1, 1, 1])),
                            node("ss", "StridedSlice", ["in", "b2", "e2", "st"], shrink_axis_mask=2))
    assert import_graph.nodes["sl"] == {"op": "slice", "input": "in", "axes": [0, 1, 2, 3], "begin": [0, 1, 1, 0],
                                        "end": [1, 3, 3, 8], "output_shape": [1, 2, 2, 8]}
    assert import_graph.nodes["ss_slice"]["output_shape"] == [1, 1, 4, 6]
    assert import_graph.nodes["ss"] == {"op": "reshape", "input": "ss_slice", "shape": [1, 4, 6],
                                        "output_shape": [1, 4, 6], "maintain_format": False}
    with pytest.raises(AssertionError, match=r"^Slice operation uses a stride that is not one, currently unsupported.\n"
                                             r"at IR node ss \(StridedSlice\)$"):
        imported(data("in", [1, 4]), const("b", np.int32([0, 0])), const("e", np.int32([0, 0])),
                 const("st", np.int32([1, 2])), node("ss", "StridedSlice", ["in", "b", "e", "st"]))


def test_split_and_unpack_outputs_cover_their_pieces():
    import_graph = imported(data("in", [1, 6, 4]), const("axis", np.int32([1])),
                            node("s", "Split", ["axis", "in"], num_split=3),
                            node("u", "Unpack", ["in"], num=4, axis=-1))
    assert [import_graph.nodes[name]["begin"] for name in ("s", "s:1", "s:2")] == [[0, 0, 0], [0, 2, 0], [0, 4, 0]]
    assert [import_graph.nodes[name]["end"] for name in ("s", "s:1", "s:2")] == [[1, 2, 4], [1, 4, 4], [1, 6, 4]]
    assert import_graph.nodes["u:3"] == {"op": "slice", "input": "in", "axes": [2], "begin": [3], "end": [4],
                                         "output_shape": [1, 6]}
    with pytest.raises(ShapePropagationError):
        imported(data("in", [1, 7]), const("axis", np.int32([1])), node("s", "Split", ["axis", "in"], num_split=2))


def test_shape_and_fill_fold_to_constants():
    importer = MMdnnImporter(graph(data("in", [1, 7, 7, 512]), node("sh", "Shape", ["in"]),
                                   const("value", np.int32([3])), node("keep", "Relu", ["value"]),
                                   node("f", "Fill", ["dims", "value"]), node("use", "Add", ["f", "in"], shape=[2, 3])))
    importer.nxgraph.add_node("c2", op="constant", np_tensor=np.array([2]))
    importer.nxgraph.add_node("dims", op="stack", _values=[{"op": "constant", "np_tensor": np.array([2])},
                                                          {"op": "reshape", "input": "c2"}])
    importer.nxgraph.add_edge("c2", "dims")
    import_graph, _, _ = importer.run()
    assert "sh" not in import_graph
    record = import_graph.nodes["f"]
    np.testing.assert_array_equal(record["np_tensor"], np.full((2, 2), 3, np.float32))
    assert record["np_tensor"].dtype == np.float32 and record["output_shape"] == [2, 2]
    assert "dims" not in import_graph and "c2" not in import_graph
    assert "value" in import_graph and list(import_graph.predecessors("keep")) == ["value"]
    assert list(import_graph.predecessors("f")) == []


def test_shape_constant_record():
    importer = MMdnnImporter(graph(data("in", [1, 7, 7, 512]), node("sh", "Shape", ["in"])))
    importer.import_Shape(importer.graph.node[1])
    record = importer.nxgraph.nodes["sh"]
    assert (record["np_tensor"], record["shape"], record["output_shape"]) == ([1, 7, 7, 512], [4], [4])


@pytest.mark.parametrize("record, value", [
    ({"op": "sub", "x": "five_seven", "y": "one_two"}, [4, 5]),
    ({"op": "slice", "input": "grid", "axes": [2, 0], "begin": [0, 1], "end": [1, 2]}, [[[4], [6]]]),
    ({"op": "slice", "input": "grid", "axes": [1], "begin": [1], "end": [3]}, [[[2, 3]], [[6, 7]]]),
    ({"op": "shape_of", "output_shape": [4]}, [4]),
])
def test_constant_evaluation(record, value):
    importer = MMdnnImporter(graph())
    for name, array in (("five_seven", [5, 7]), ("one_two", [1, 2]), ("grid", np.arange(8).reshape(2, 2, 2))):
        importer.nxgraph.add_node(name, op="constant", np_tensor=np.asarray(array))
    method = getattr(importer, "get_value_" + record["op"])
    np.testing.assert_array_equal(method(record), value)
    with pytest.raises(ValueError, match="^Axes goes too high, currently not handled$"):
        importer.get_value_slice({"op": "slice", "input": "grid", "axes": [5], "begin": [0], "end": [1]})


def test_constant_read_for_its_value_stays_while_a_layer_consumes_it():
    perm = np.int32([1, 0])
    import_graph = imported(data("in", [2, 5]), const("perm", perm), node("uses", "Add", ["perm", "perm"], shape=[2]),
                            node("t", "Transpose", ["in", "perm"]), node("t2", "Transpose", ["in", "perm"]))
    assert list(import_graph.successors("perm")) == ["uses"]
    assert import_graph.nodes["t2"]["output_shape"] == [5, 2]


def test_softmax_runs_over_the_channels():
    import_graph = imported(data("in", [-1, 2, 2, 10]), node("s", "Softmax", ["in"]))
    assert import_graph.nodes["s"]["axes"] == [3]


def gru_nodes(blob_size, mode=b"gru"):
    return (data("seq", [5, 1, 4]), const("blob", np.zeros(blob_size, np.float32)),
            node("g", "CudnnRNN", ["seq", "missing", "missing", "blob"], rnn_mode=mode))


def test_gru_without_initial_state_gets_a_zero_variable():
    import_graph = imported(*gru_nodes(336))
    assert import_graph.nodes["g"]["h"] == "g_h" and import_graph.nodes["g"]["output_shape"] == [5, 1, 8]
    assert import_graph.nodes["g_h"]["op"] == "variable" and import_graph.nodes["g_h"]["shape"] == [1, 1, 8]
    assert {import_graph.nodes["g"][key] for key in ("w_ir", "b_ir", "w_h", "b_wh", "r_h", "b_rh")} == {
        "g_w_ir", "g_b_ir", "g_w_h", "g_b_wh", "g_r_h", "g_b_rh"}
    assert import_graph.nodes["g_w_ir"]["label"] == "g/W_ir" and import_graph.nodes["g_w_ir"]["shape"] == [12, 16]


# A constant that a layer read for its values and removed is no tensor: a sum
# naming it among the operands it does not import on demand names itself and it.
TRANSPOSED = (data("x", [3, 2]), const("perm", np.int32([1, 0])), node("t", "Transpose", ["x", "perm"], [2, 3]))


@pytest.mark.parametrize("nodes, message", [
    (gru_nodes(336) + (node("s", "AddN", ["g", "blob"], [5, 1, 8]),), "AddN s reads blob, a constant that CudnnRNN g took"),
    (TRANSPOSED + (node("s", "AddN", ["t", "x", "perm"], [2, 3]),), "AddN s reads perm, a constant that Transpose t took"),
], ids=["GRU blob", "transpose permutation"])
def test_sum_of_a_constant_another_layer_took_is_refused_by_name(nodes, message):
    with pytest.raises(ValueError, match="^" + message + " for its values and removed: it is no tensor of the model"):
        imported(*nodes)


@pytest.mark.parametrize("nodes, values", [
    (gru_nodes(336)[:2] + (node("s", "AddN", ["seq", "blob"], [5, 1, 4]),) + gru_nodes(336)[2:], ["seq", "blob"]),
    (gru_nodes(336) + (node("s", "AddN", ["blob", "g"], [5, 1, 8]),), ["blob", "g"]),
], ids=["read before the GRU", "first operand, imported again"])
def test_sum_of_a_constant_it_reads_itself_keeps_it(nodes, values):
    import_graph = imported(*nodes)
    assert import_graph.nodes["s"]["values"] == values
    assert import_graph.nodes["blob"]["op"] == "constant" and "s" in import_graph.successors("blob")


@pytest.mark.parametrize("blob_size, mode, error, message", [
    (335, b"gru", ValueError, "GRU g: a weight blob of 335 values fits no hidden size over 4 inputs"),
    (336, b"lstm", AssertionError, r"^CudnnRNN import only supports GRU\nat IR node g \(CudnnRNN\)$"),
])
def test_gru_that_cannot_be_imported(blob_size, mode, error, message):
    with pytest.raises(error, match=message):
        imported(*gru_nodes(blob_size, mode))


@pytest.mark.parametrize("nodes", [
    [data("in", [1, 8, 8, 2]), node("c", "Conv", ["in"], [1, 8, 8, 4], kernel_shape=[1 << 20, 1 << 20, 2, 4])],
    [node("k", "Const", value=ir.AttrValue(tensor=ir.LiteralTensor(dtype=1, float_val=[1.0],
                                                                   tensor_shape=tensor_shape([1 << 40])))),
     node("use", "Relu", ["k"])],
    [data("in", [1, 8, 8, 1 << 40]), node("bn", "BatchNorm", ["in"])],
], ids=["random filter", "filled constant", "placeholder statistics"])
def test_arrays_made_up_from_a_small_file_are_bounded(nodes):
    with pytest.raises(ValueError, match="asks for an array of shape .*, more values than the importer makes up"):
        imported(*nodes)


@pytest.mark.parametrize("nodes, message", [
    ([const("axis", np.int32([1])), node("s", "Split", ["axis", "in"], num_split=1 << 20)], "Split s asks for 1048576"),
    ([node("u", "Unpack", ["in"], num=1 << 20, axis=1)], "Unpack u asks for 1048576"),
])
def test_split_outputs_are_bounded(nodes, message):
    with pytest.raises(ValueError, match=message):
        imported(data("in", [1, 1 << 20]), *nodes)


def test_gru_state_held_in_a_variable_refuses_the_model():
    nodes = (data("seq", [5, 1, 4]), node("state", "VariableV2"), const("blob", np.zeros(336, np.float32)),
             node("g", "CudnnRNN", ["seq", "state", "state", "blob"], rnn_mode=b"gru"))
    with pytest.raises(ValueError, match="^Found Variable in graph"):
        imported(*nodes)
