"""Every layer emitter, through ZorvaneExporter.run and back through the kfmx accessors."""
import numpy as np
import pytest

from zorvane import kfmx
from zorvane_kfm.model_writer import BetterBuilder, ZorvaneExporter

from emitter_support import decode_layer, decode_model, export, f32, graph_of, producer_shapes

PRODUCERS = list("abcdefgh")
SHAPE = [1, 4, 4, 2]


def write_one(op, record, tensors=None, output_shape=SHAPE, **options):
    """Writes the producers a..h as model inputs, then node "n" of `op`; returns the decoded layers."""
    shape_of = producer_shapes(op, record, SHAPE)
    nodes = [(name, {"op": "external", "output_shape": shape_of(name)}) for name in PRODUCERS]
    nodes.append(("n", {"op": op, "output_shape": output_shape, **record}))
    graph = graph_of(nodes)
    return decode_model(export(graph, PRODUCERS, ["n"], tensors, **options))


def linear_text(text="linear"):
    return ("activation", [1], "Str", [text])


def int_list(name, values):
    return (name, values, None, None)


def scalar(name, kind, value):
    return (name, [1], kind, [value])


X = {"x": "a"}
UNARY = [
    ("abs", "abs"), ("cos", "cos"), ("dequant", "dequant"), ("elu", "elu"), ("exp", "exp"), ("log", "log"),
    ("neg", "neg"), ("quant", "quant"), ("relu", "relu"), ("relu6", "relu6"), ("sigmoid", "sigmoid"),
    ("sin", "sin"), ("sqrt", "sqrt"), ("tanh", "tanh"),
]
BINARY = [("add", "add"), ("sub", "subtract"), ("mul", "multiply"), ("div", "divide"), ("pow", "pow")]
REDUCTIONS = [
    ("max_reduce", "reduce_max"), ("mean_reduce", "reduce_mean"), ("min_reduce", "reduce_min"),
    ("prod_reduce", "reduce_product"), ("sum_reduce", "reduce_sum"),
]
POOL = {"input": "a", "size": [3, 3], "stride": [2, 2]}
CONV = {"input": "a", "filter": "b", "bias": "c", "dilation": [1, 1], "stride": [2, 2], "groups": 1}
PADS = {"head": [0, 1, 1, 0], "tail": [0, 0, 1, 0]}
GRU_KEYS = ["input", "h", "w_ir", "b_ir", "w_h", "b_wh", "r_h", "b_rh"]

# (op, record, tensor_dict, expected type, expected inputs, expected params)
CASES = [
    *[pytest.param(op, X, None, kind, ["a"], None, id=op) for op, kind in UNARY],
    *[pytest.param(op, {"x": "a", "y": "b"}, None, kind, ["a", "b"], None, id=op) for op, kind in BINARY],
    pytest.param("prelu", {"x": "a", "scales": "b"}, None, "prelu", ["a", "b"], None, id="prelu"),
    pytest.param("sqr", X, None, "multiply", ["a", "a"], None, id="sqr"),
    pytest.param("add_n", {"values": ["c", "a", "c"]}, None, "add_n", ["c", "a", "c"], None, id="add_n"),
    pytest.param("add_n", {"values": []}, None, "add_n", [], None, id="add_n-empty"),
    pytest.param("leaky_relu", {"x": "a", "alpha": 0.2}, None, "leaky_relu", ["a"],
                 [scalar("alpha", "F32", f32(0.2)[0])], id="leaky_relu"),
    pytest.param("leaky_relu", {"x": "a", "alpha": 0}, None, "leaky_relu", ["a"],
                 [scalar("alpha", "I16", 0)], id="leaky_relu-int"),
    pytest.param("rsqrt", X, None, "rsqrt", ["a"], [scalar("epsilon", "F32", 0.0)], id="rsqrt-default"),
    pytest.param("rsqrt", {"x": "a", "epsilon": 1e-5}, None, "rsqrt", ["a"],
                 [scalar("epsilon", "F32", f32(1e-5)[0])], id="rsqrt"),
    pytest.param("avg_pool", POOL, None, "pool2d", ["a"],
                 [scalar("pooling", "Str", "AVERAGE"), int_list("strides", [1, 2, 2, 1]),
                  int_list("ksize", [1, 3, 3, 1])], id="avg_pool"),
    pytest.param("avg_pool", {**POOL, "size": [3, 3, 3]}, None, "pool2d", ["a"],
                 [scalar("pooling", "Str", "AVERAGE"), int_list("strides", [1, 2, 2, 1]),
                  int_list("ksize", [1, 3, 3, 3, 1])], id="avg_pool-odd-window"),
    pytest.param("max_pool", {**POOL, **PADS, "activation": "relu"}, None, "pool2d", ["a"],
                 [scalar("pooling", "Str", "MAXIMUM"), int_list("strides", [2, 2]), int_list("ksize", [3, 3]),
                  int_list("tail", [0, 0, 1, 0]), int_list("head", [0, 1, 1, 0])], id="max_pool-pads"),
    pytest.param("conv", CONV, None, "conv2d", ["a", "b", "c"],
                 [linear_text(), scalar("groups", "I16", 1), int_list("dilations", [1, 1, 1, 1]),
                  int_list("strides", [1, 2, 2, 1])], id="conv"),
    pytest.param("conv", {**CONV, **PADS, "bias": None, "activation": "relu6", "groups": 2.0,
                          "dilation": [1, 2, 2, 1], "stride": [2.0, 3.0, 4.0]}, None, "conv2d", ["a", "b"],
                 [linear_text("relu6"), scalar("groups", "F32", 2.0), int_list("dilations", [1, 2, 2, 1]),
                  int_list("strides", [1, 2, 3, 1]), int_list("tail", [0, 0, 1, 0]),
                  int_list("head", [0, 1, 1, 0])], id="conv-no-bias-pads"),
    pytest.param("transpose_conv", {**CONV, **PADS, "stride": [1, 2, 2, 1]}, None, "deconv2d", ["a", "b", "c"],
                 [linear_text(), int_list("strides", [1, 2, 2, 1]), int_list("tail", [0, 0, 1, 0]),
                  int_list("head", [0, 1, 1, 0])], id="transpose_conv"),
    pytest.param("transpose_conv", {"input": "a", "filter": "b", "stride": [2.0, 3.0], "activation": "relu"},
                 None, "deconv2d", ["a", "b"], [linear_text("relu"), int_list("strides", [1, 2, 3, 1])],
                 id="transpose_conv-no-bias"),
    pytest.param("constant", {}, {"n": np.arange(4, dtype=np.float32).reshape(2, 2)}, "constant", None,
                 [("data", [2, 2], "F32", [0.0, 1.0, 2.0, 3.0])], id="constant"),
    pytest.param("constant", {}, {"n": np.array([200, 1], dtype=np.uint8)}, "constant", None,
                 [("data", [2], "Raw", [200, 1])], id="constant-uint8"),
    pytest.param("constant", {}, {"n": np.array(7, dtype=np.int16)}, "constant", None,
                 [("data", [], "I16", [7])], id="constant-zero-dimensional"),
    pytest.param("variable", {}, {"n": np.array([1, -2, 3], dtype=np.int8)}, "variable", None,
                 [("data", [3], "I8", [1, -2, 3])], id="variable"),
    pytest.param("copy", {"input": "a", "target": "b"}, None, "copy", ["b", "a"], None, id="copy"),
    pytest.param("cudnn_gru", dict(zip(GRU_KEYS, PRODUCERS)), None, "gru", PRODUCERS, None, id="cudnn_gru"),
    pytest.param("dense", {"A": "a", "B": "b", "bias": "c"}, None, "dense", ["a", "b", "c"], [linear_text()],
                 id="dense"),
    pytest.param("linear", {"A": "c", "B": "b", "bias": "a", "activation": "relu6"}, None, "linear",
                 ["c", "b", "a"], [linear_text("relu6")], id="linear"),
    pytest.param("matmul", {"A": "b", "B": "a", "transposeA": True, "transposeB": True}, None, "matmul",
                 ["b", "a"], [scalar("transpose_b", "Str", "true"), scalar("transpose_a", "Str", "true")],
                 id="matmul-both"),
    pytest.param("matmul", {"A": "a", "B": "b", "transposeA": False, "transposeB": False}, None, "matmul",
                 ["a", "b"], [], id="matmul-neither"),
    pytest.param("batch_normalization", dict(zip(["input", "mean", "variance", "offset", "scale", "epsilon"],
                                                 "fabcde")),
                 None, "batchnorm", list("fabcde"), None, id="batch_normalization"),
    pytest.param("concat", {"values": ["c", "a", "c"], "axis": 3.0}, None, "concat", ["c", "a", "c"],
                 [scalar("axis", "I16", 3)], id="concat"),
    pytest.param("concat", {"values": ["a"], "axis": -1}, None, "concat", ["a"], [scalar("axis", "I16", -1)],
                 id="concat-negative-axis"),
    pytest.param("resize", {"input": "a", "mode": 1, "align_corners": True, "half_pixel_centers": False}, None,
                 "resize", ["a"], [scalar("mode", "I16", 1), scalar("align_corners", "I16", 1),
                                   scalar("half_pixel_centers", "I16", 0)], id="resize"),
    *[pytest.param(op, {"input": "a", "axes": [2, -1, 1], "keep_dims": True}, None, kind, ["a"],
                   [scalar("keep_dims", "I16", 0), int_list("axes", [-1, 1, 2])], id=op)
      for op, kind in REDUCTIONS],
    pytest.param("transpose", {"input": "a", "axes": [0, 3, 1, 2]}, None, "shuffle", ["a"],
                 [int_list("axes", [0, 3, 1, 2])], id="transpose"),
    pytest.param("reshape", {"input": "a", "shape": [-1, 32]}, None, "reshape", ["a"],
                 [int_list("shape", [1, 2, 2, 8])], id="reshape"),
    pytest.param("softmax", {"x": "a", "axes": [-1]}, None, "softmax", ["a"], [int_list("axes", [-1])],
                 id="softmax"),
    pytest.param("slice", {"input": "a", "axes": [1, 2], "begin": [0, 1], "end": [2, 3]}, None, "slice", ["a"],
                 [int_list("axes", [1, 2]), int_list("head", [0, 1]), int_list("tail", [2, 3]),
                  int_list("strides", [1, 1])], id="slice"),
    pytest.param("slice", {"input": "a", "axes": [1], "begin": [0], "end": [2], "strides": [2]}, None, "slice",
                 ["a"], [int_list("axes", [1]), int_list("head", [0]), int_list("tail", [2]),
                         int_list("strides", [2])], id="slice-strides"),
    pytest.param("pad", {"input": "a", "head": (0, 1, 1, 0), "tail": [0, 2, 2, 0], "value": 0}, None, "pad",
                 ["a"], [int_list("head", [0, 1, 1, 0]), int_list("tail", [0, 2, 2, 0]), scalar("value", "I16", 0)],
                 id="pad"),
    pytest.param("pad", {"input": "a", "head": [0], "tail": [1], "value": 0.5, "fusible": False}, None, "pad",
                 ["a"], [int_list("head", [0]), int_list("tail", [1]), scalar("value", "F32", 0.5),
                         int_list("fusible", [])], id="pad-fusible"),
    pytest.param("swish", {"x": "a", "hard": True, "beta": 1.5}, None, "swish", ["a"],
                 [scalar("beta", "F32", 1.5), scalar("hard", "I16", 1)], id="swish"),
]


@pytest.mark.parametrize("op, record, tensors, kind, inputs, params", CASES)
def test_each_op_writes_its_layer(op, record, tensors, kind, inputs, params):
    layers = write_one(op, record, tensors, output_shape=[1, 2, 2, 8])
    layer = layers["n"]
    assert list(layers)[-1] == "n"
    assert (layer["type"], layer["name"], layer["shape"]) == (kind, "n", [1, 2, 2, 8])
    assert layer["inputs"] == inputs
    assert layer["params"] == params


def test_empty_output_shape_is_still_attached():
    assert write_one("relu", X, output_shape=[])["n"]["shape"] == []


def test_every_shared_op_value_has_an_emitter():
    ops = ("external constant variable add sub mul div pow add_n abs neg sin cos sqrt sqr rsqrt exp log elu relu "
           "relu6 tanh sigmoid leaky_relu prelu swish softmax quant dequant conv transpose_conv avg_pool max_pool "
           "linear dense matmul batch_normalization cudnn_gru concat slice reshape transpose pad resize mean_reduce "
           "max_reduce min_reduce sum_reduce prod_reduce copy").split()
    assert [op for op in ops if not callable(getattr(ZorvaneExporter, "export_" + op, None))] == []


@pytest.mark.parametrize("op", ["cos", "elu", "neg", "sin"])
def test_unary_ops_without_a_fixed_code_stay_distinguishable(op):
    assert write_one(op, X)["n"]["type"] == op
    assert getattr(kfmx.Op, op) not in (kfmx.Op.none, kfmx.Op.abs)


@pytest.mark.parametrize(
    "op, record, tensors",
    [
        ("relu", X, None),
        ("conv", CONV, None),
        ("mean_reduce", {"input": "a", "axes": [1]}, None),
        ("constant", {}, {"n": np.zeros(2, np.float32)}),
        ("variable", {}, {"n": np.zeros(2, np.float32)}),
        ("copy", {"input": "a", "target": "b"}, None),
    ],
)
def test_alternative_output_name(op, record, tensors):
    layers = write_one(op, record, tensors, output_names=["renamed"])
    keeps_own_name = op in ("constant", "variable")
    assert ("n" in layers, "renamed" in layers) == (keeps_own_name, not keeps_own_name)


def test_layer_fields_from_the_record_pass_through():
    record = {"x": "a", "quant_scale": np.array([0.5, 0.25]), "zero_point": np.array([3, -1], dtype=np.int64),
              "quant_axis": 3, "datatype": np.dtype("int8"), "block": 7}
    layer = write_one("relu", record)["n"]
    assert (layer["scale"], layer["zero"], layer["axis"], layer["block"]) == ([0.5, 0.25], [3, -1], 3, 7)
    assert layer["datatype"] == kfmx.Datatype.I8


@pytest.mark.parametrize("op, keys", [("copy", ["input", "target"]), ("cudnn_gru", GRU_KEYS)])
def test_own_tables_carry_block_and_nothing_of_quantization(op, keys):
    record = {**dict(zip(keys, PRODUCERS)), "block": 12, "datatype": np.dtype("float32"), "quant_axis": 1,
              "quant_scale": np.array([0.5]), "zero_point": np.array([0])}
    layer = write_one(op, record)["n"]
    assert (layer["block"], layer["datatype"], layer["scale"], layer["zero"], layer["axis"]) == (
        12, None, None, None, None)


def test_constant_layer_fields():
    array = np.array([[0.1, 0.2]], dtype=np.float64)
    tensors = {"n": array}
    record = {"panel": 4, "quant_axis": 0, "quant_scale": np.array([0.5]), "zero_point": np.array([2]),
              "block": 3, "datatype": np.dtype("int8"), "x": "a"}
    layer = write_one("constant", record, tensors, output_shape=[2, 1])["n"]
    assert layer["params"] == [("data", [1, 2], "F32", f32(0.1, 0.2))]
    assert (layer["shape"], layer["datatype"], layer["panel_size"]) == ([2, 1], kfmx.Datatype.F32, 4)
    assert (layer["scale"], layer["zero"], layer["axis"], layer["block"], layer["inputs"]) == (
        [0.5], [2], 0, None, None)
    # The caller's data stays as it was given.
    assert tensors["n"] is array and array.dtype == np.float64


@pytest.mark.parametrize("panel", [0, 0.0])
def test_constant_without_panel_size(panel):
    layer = write_one("constant", {"panel": panel}, {"n": np.zeros(1, np.int32)})["n"]
    assert (layer["panel_size"], layer["datatype"]) == (None, kfmx.Datatype.I32)


@pytest.mark.parametrize(
    "op, array, message",
    [
        ("constant", np.zeros(2, np.int64), "Tensor data is unsupported:"),
        ("constant", np.zeros(2, bool), "Numpy NDArray has unsupported type:"),
        ("variable", np.zeros(2, np.float64), "Tensor data is unsupported:"),
    ],
)
def test_stored_data_that_the_file_cannot_carry(op, array, message):
    with pytest.raises(ValueError) as refused:
        write_one(op, {}, {"n": array})
    assert refused.value.args[0] == message
    assert str(refused.value) == "Node n holds %s data, which a KFM file cannot store" % array.dtype


@pytest.mark.parametrize(
    "flags, expected",
    [
        ((True, True), ["transpose_b", "transpose_a"]),
        ((False, True), ["transpose_b"]),
        (("True", False), ["transpose_a"]),
        ((np.True_, 0), ["transpose_a"]),
        (("False", "false"), []),
    ],
)
def test_matmul_flags_as_readers_store_them(flags, expected):
    record = {"A": "a", "B": "b", "transposeA": flags[0], "transposeB": flags[1]}
    assert [param[0] for param in write_one("matmul", record)["n"]["params"]] == expected


@pytest.mark.parametrize("op", [op for op, _ in REDUCTIONS])
def test_reductions_leave_the_callers_axes_alone(op):
    axes = [3, 1]
    layer = write_one(op, {"input": "a", "axes": axes})["n"]
    assert layer["params"][1] == int_list("axes", [1, 3])
    assert axes == [3, 1]


@pytest.mark.parametrize("op", ["conv", "transpose_conv"])
@pytest.mark.parametrize("bias", [None, "", 0, -1])
def test_convolution_without_bias(op, bias):
    record = {**CONV, "stride": [1, 1, 1, 1], "bias": bias}
    assert write_one(op, record)["n"]["inputs"] == ["a", "b"]


@pytest.mark.parametrize("op", ["conv", "transpose_conv"])
def test_convolution_bias_without_a_layer_fails(op):
    nodes = [("a", {"op": "external", "output_shape": SHAPE}),
             ("b", {"op": "external", "output_shape": [1, 1, 2, 1]}),
             ("c", {"op": "floor", "output_shape": [1]}),
             ("n", {"op": op, "output_shape": SHAPE, **CONV, "stride": [1, 1, 1, 1]})]
    graph = graph_of(nodes, [("a", "n"), ("b", "n"), ("c", "n")])
    with pytest.raises(KeyError) as error:
        export(graph, ["a", "b"], ["n"])
    assert error.value.args == ("c",)


@pytest.mark.parametrize(
    "op, record, missing",
    [
        ("relu", {}, "x"),
        ("add", {}, "x"),
        ("add", {"x": "a"}, "y"),
        ("prelu", {"x": "a", "y": "b"}, "scales"),
        ("add_n", {"x": "a"}, "values"),
        ("leaky_relu", {"x": "a"}, "alpha"),
        ("avg_pool", {"x": "a", "size": [2, 2], "stride": [2, 2]}, "input"),
        ("max_pool", {"input": "a", "size": [2, 2]}, "stride"),
        ("conv", {k: v for k, v in CONV.items() if k != "filter"}, "filter"),
        ("transpose_conv", {"input": "a", "filter": "b"}, "stride"),
        ("dense", {"A": "a", "B": "b"}, "bias"),
        ("matmul", {"A": "a", "B": "b", "transposeA": True}, "transposeB"),
        ("batch_normalization", {"input": "a", "mean": "b", "variance": "c", "offset": "d", "scale": "e"},
         "epsilon"),
        ("concat", {"axis": 0}, "values"),
        ("resize", {"input": "a", "mode": 0, "align_corners": False}, "half_pixel_centers"),
        ("sum_reduce", {"input": "a"}, "axes"),
        ("transpose", {"axes": [0, 1]}, "input"),
        ("softmax", {"input": "a", "axes": [1]}, "x"),
        ("slice", {"input": "a", "axes": [1], "begin": [0]}, "end"),
        ("pad", {"input": "a", "head": [0], "tail": [0]}, "value"),
        ("swish", {"x": "a", "beta": 1}, "hard"),
        ("copy", {"input": "a"}, "target"),
        ("cudnn_gru", {"input": "a", "h": "b"}, "w_ir"),
        ("constant", {}, "n"),
        ("variable", {}, "n"),
    ],
)
def test_missing_key_names_the_key(op, record, missing):
    with pytest.raises(KeyError) as error:
        write_one(op, record)
    assert error.value.args == (missing,)


@pytest.mark.parametrize(
    "op, record",
    [
        ("relu", {"x": "nowhere"}),
        ("add_n", {"values": ["a", "nowhere", "other"]}),
        ("concat", {"values": ["a", "nowhere"], "axis": 0}),
        ("batch_normalization", {"input": "a", "mean": "b", "variance": "c", "offset": "d", "scale": "e",
                                 "epsilon": "nowhere"}),
        ("cudnn_gru", {**dict(zip(GRU_KEYS, PRODUCERS)), "b_rh": "nowhere"}),
    ],
)
def test_operand_without_a_layer_names_the_node(op, record):
    with pytest.raises(KeyError) as error:
        write_one(op, record)
    assert error.value.args == ("nowhere",)


def test_missing_output_shape_fails():
    nodes = [("a", {"op": "external", "output_shape": SHAPE}), ("n", {"op": "relu", "x": "a"})]
    with pytest.raises(KeyError) as error:
        export(graph_of(nodes, [("a", "n")]), ["a"], ["n"])
    assert error.value.args == ("output_shape",)


def test_conv_window_list_too_short_fails():
    with pytest.raises(IndexError):
        write_one("conv", {**CONV, "stride": [2]})


@pytest.mark.parametrize("alt_name, expected", [(None, "n"), ("", "n"), ("out", "out")])
def test_emitter_called_directly(alt_name, expected):
    builder = BetterBuilder(0)
    exporter = ZorvaneExporter(None, "direct")
    node = {"op": "add", "x": "p", "y": "q", "output_shape": [2, 3]}
    layer = exporter.export_add(builder=builder, graph=None, layers={"p": 4, "q": 1}, name="n", node=node,
                                alt_name=alt_name)
    builder.Finish(layer)
    decoded = decode_layer(kfmx.Layer.GetRootAs(builder.Output(), 0), names=list(range(5)))
    assert (decoded["type"], decoded["name"], decoded["shape"], decoded["inputs"], decoded["params"]) == (
        "add", expected, [2, 3], [4, 1], None)
    assert node == {"op": "add", "x": "p", "y": "q", "output_shape": [2, 3]}
