"""The order an ONNX model input is written in: channels-last where only layers that turn channels-last
read it (through any number of layers that copy its layout), the model's own where anything else reads
it (a quantize included), and the order of a Transpose that alone reads it, which the conversion names
in one line unless it is one of those two. Fed in that order, the converted model computes onnxruntime's
numbers."""
from pathlib import Path

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import convert
from kfm_eval import evaluate
from onnx_reference import reference_session
from zorvane import kfmx

MODELS = Path(__file__).resolve().parents[1] / "models" / "onnx"
TO_NHWC = [0, 2, 3, 1]
OWN = [0, 1, 2, 3]


def run_command(path, tmp_path, capsys, options=()):
    out = tmp_path / "model.kfm"
    status = convert.run_command([str(path), str(out), *options])
    printed = capsys.readouterr()
    assert status == 0, printed.err
    return printed.out.splitlines(), out.read_bytes()


def written_input_shape(kfm_bytes):
    model = kfmx.Model.GetRootAsModel(bytearray(kfm_bytes), 0)
    return list(model.Layers(model.Inputs(0)).ShapeAsNumpy())


def output_step(path, index=0):
    """The scale of the dequantize that gives a quantized model's output `index`; 0 where a float
    layer gives it."""
    model = onnx.load(str(path))
    (last,) = [node for node in model.graph.node if node.output[0] == model.graph.output[index].name]
    if last.op_type != "DequantizeLinear":
        return 0.0
    (scale,) = [t for t in model.graph.initializer if t.name == last.input[1]]
    return float(numpy_helper.to_array(scale))


FIXTURES = [
    pytest.param("input_order/nhwc_input_float", [1, 8, 8, 3], OWN, id="channels-last input turned by a Transpose"),
    # a quantize between the Transpose and the convolution
    pytest.param("input_order/nhwc_input_qdq", [1, 8, 8, 3], OWN, id="channels-last input turned by a Transpose, QDQ"),
    # quantized, a quantize stands between the Transpose and each of its readers
    *[pytest.param(f"input_order/nhwc_input_{reader}_{kind}", [1, 8, 8, 3], OWN,
                   id=f"channels-last input turned by a Transpose, read by {what}, {kind}")
      for reader, what in (("add", "an Add"), ("concat", "a Concat"), ("convs", "two convolutions"))
      for kind in ("float", "qdq")],
    pytest.param("input_order/nchw_input_float", [1, 8, 8, 3], TO_NHWC, id="channels-first input read by a convolution"),
    pytest.param("input_order/nchw_input_qdq", [1, 3, 8, 8], OWN, id="channels-first input read by a quantize"),
    pytest.param("layers/cnn_qdq", [1, 3, 16, 16], OWN, id="channels-first CNN, QDQ"),
    # the quantize the QLinearConv reads is turned channels-last with it
    pytest.param("layers/cnn_qoperator", [1, 16, 16, 3], TO_NHWC, id="channels-first CNN, QOperator"),
]


@pytest.mark.parametrize("name,shape,perm", FIXTURES)
def test_input_takes_the_models_data_in_its_own_order_or_channels_last(name, shape, perm, tmp_path, capsys):
    path = MODELS / f"{name}.onnx"
    lines, kfm_bytes = run_command(path, tmp_path, capsys)
    assert written_input_shape(kfm_bytes) == shape
    assert not [line for line in lines if line.startswith("WARNING: Input")]
    session = reference_session(str(path))
    (model_input,) = session.get_inputs()
    x = np.random.default_rng(3).standard_normal(model_input.shape).astype(np.float32)
    (expected,) = session.run(None, {model_input.name: x})
    (actual,) = evaluate(kfm_bytes, {model_input.name: x.transpose(perm)}).values()
    if actual.shape != expected.shape:
        expected = expected.transpose(TO_NHWC)
    # quantized: one output step where the evaluator rounds a tie the other way than onnxruntime
    atol = 1.01 * output_step(path) if "float" not in name else 1e-4
    np.testing.assert_allclose(actual, expected, rtol=0, atol=atol)


def transposed_input(shape, perm, consumers=("Relu",)):
    """x, read only by a Transpose with `perm` (or by it and the operators after the first in
    `consumers`), then the first of `consumers`, to y."""
    nodes = [helper.make_node("Transpose", ["x"], ["t"], perm=perm), helper.make_node(consumers[0], ["t"], ["y"])]
    outputs = [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)]
    for i, op in enumerate(consumers[1:]):
        nodes.append(helper.make_node(op, ["x"], [f"z{i}"]))
        outputs.append(helper.make_tensor_value_info(f"z{i}", TensorProto.FLOAT, None))
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)], outputs)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


FEED = ": feed it the model's data transposed with perm "
ORDERS = [
    pytest.param([1, 4, 5, 6], [0, 2, 1, 3], ("Relu",), [1, 5, 4, 6],
                 "WARNING: Input x is written with shape [1, 5, 4, 6], neither its shape in the model, [1, 4, 5, 6], "
                 "nor that shape channels-last" + FEED + "[0, 2, 1, 3]", id="4-D, height and channels swapped"),
    pytest.param([1, 3, 3, 3], [0, 3, 1, 2], ("Relu",), [1, 3, 3, 3],
                 "WARNING: Input x is written with its shape in the model, [1, 3, 3, 3], but in another order, "
                 "neither its own nor channels-last" + FEED + "[0, 3, 1, 2]",
                 id="4-D, channels-first turn of a cube: same shape, other order"),
    pytest.param([1, 4, 4, 4], [0, 2, 1, 3], ("Relu",), [1, 4, 4, 4],
                 "WARNING: Input x is written with its shape in the model, [1, 4, 4, 4], but in another order, "
                 "neither its own nor channels-last" + FEED + "[0, 2, 1, 3]",
                 id="4-D, height and channels of a cube swapped"),
    pytest.param([1, 4, 5, 5], [0, 3, 2, 1], ("Relu",), [1, 5, 5, 4],
                 "WARNING: Input x is written with shape [1, 5, 5, 4], its shape in the model, [1, 4, 5, 5], "
                 "channels-last, but in another order than channels-last" + FEED + "[0, 3, 2, 1]",
                 id="4-D, the channels-last shape in another order"),
    pytest.param([2, 3, 4], [2, 0, 1], ("Sigmoid",), [4, 2, 3],
                 "WARNING: Input x is written with shape [4, 2, 3], neither its shape in the model, [2, 3, 4], "
                 "nor that shape channels-last" + FEED + "[2, 0, 1]", id="3-D"),
    pytest.param([2, 3, 4], [0, 2, 1], ("Sigmoid",), [2, 4, 3], None, id="3-D, channels-last turn"),
    pytest.param([1, 4, 5, 6], TO_NHWC, ("Relu",), [1, 5, 6, 4], None, id="4-D, channels-last turn"),
    pytest.param([1, 4, 5, 6], [0, 2, 1, 3], ("Relu", "Sigmoid"), [1, 4, 5, 6], None,
                 id="also read without the Transpose"),
    # held without the leading 1, but said in the model's shape and a perm of its rank
    pytest.param([1, 5, 2, 7, 5], [0, 2, 4, 1, 3], ("Relu",), [2, 5, 5, 7],
                 "WARNING: Input x is written with shape [2, 5, 5, 7] (its leading 1 dropped), neither its shape in "
                 "the model, [1, 5, 2, 7, 5], nor that shape channels-last" + FEED + "[0, 2, 4, 1, 3]", id="5-D"),
    pytest.param([1, 5, 2, 7, 5], [0, 1, 3, 4, 2], ("Relu",), [5, 7, 5, 2],
                 "WARNING: Input x is written with shape [5, 7, 5, 2] (its leading 1 dropped), neither its shape in "
                 "the model, [1, 5, 2, 7, 5], nor that shape channels-last" + FEED + "[0, 1, 3, 4, 2]",
                 id="5-D, the last three turned as channels-last turns four"),
    pytest.param([1, 4, 4, 4, 4], [0, 1, 3, 2, 4], ("Relu",), [4, 4, 4, 4],
                 "WARNING: Input x is written with its shape in the model, [1, 4, 4, 4, 4] (its leading 1 dropped), "
                 "but in another order, neither its own nor channels-last" + FEED + "[0, 1, 3, 2, 4]",
                 id="5-D, two sizes of a cube swapped"),
    pytest.param([1, 5, 2, 7, 5], [0, 2, 3, 4, 1], ("Relu",), [2, 7, 5, 5], None, id="5-D, channels-last turn"),
]


@pytest.mark.parametrize("shape,perm,consumers,written,said", ORDERS)
def test_input_read_only_through_a_transpose_takes_its_order_and_says_so(shape, perm, consumers, written, said,
                                                                        tmp_path, capsys):
    path = tmp_path / "model.onnx"
    onnx.save(transposed_input(shape, perm, consumers), str(path))
    lines, kfm_bytes = run_command(path, tmp_path, capsys)
    assert written_input_shape(kfm_bytes) == written
    warnings = [line for line in lines if line.startswith("WARNING: Input")]
    assert warnings == ([said] if said else [])
    x = np.random.default_rng(7).uniform(-4, 4, shape).astype(np.float32)
    expected = reference_session(str(path)).run(["y"], {"x": x})[0]
    fed = perm if said or written != shape else list(range(len(shape)))
    # The file holds 5-D data without its leading 1, in the input and the output alike.
    actual = evaluate(kfm_bytes, {"x": x.transpose(fed).reshape(written)})["y"]
    np.testing.assert_allclose(actual, expected.reshape(actual.shape), rtol=0, atol=1e-6)



def chain_model(shape, nodes):
    """x of `shape` through `nodes`, (op type, inputs, attributes) each, node i writing h<i> and the
    last y. Inputs named c* are [1, 3, 1, 1] constants, k* constants of x's shape, w a 1x1 filter
    from 3 channels to 2 and v one from 3 to 3, scale, bias, mean, var a normalization's three
    channels, s, z a quantization's scale and zero point, p a Pad's amounts (one row of height
    before, one column of width after), and starts, ends, axes a Slice's rows 1 to 2 of height."""
    rng = np.random.default_rng(17)
    made, initializers = [], {}
    filters = {"w": [2, 3, 1, 1], "v": [3, 3, 1, 1]}
    for i, (op, inputs, attributes) in enumerate(nodes):
        for name in inputs:
            if name.startswith(("c", "k")) or name in filters:
                value_shape = filters.get(name, shape if name.startswith("k") else [1, 3, 1, 1])
                value = rng.uniform(-1, 1, value_shape).astype(np.float32)
            elif name == "p":
                value = np.array([0, 0, 1, 0, 0, 0, 0, 1], np.int64)
            elif name in ("starts", "ends", "axes"):
                value = np.array({"starts": [1], "ends": [3], "axes": [2]}[name], np.int64)
            elif name in ("scale", "bias", "mean", "var"):
                value = rng.uniform(0.5, 1.5, [3]).astype(np.float32)
            elif name in ("s", "z"):
                value = np.float32(0.01) if name == "s" else np.uint8(128)
            else:
                continue
            initializers.setdefault(name, numpy_helper.from_array(np.asarray(value), name))
        made.append(helper.make_node(op, inputs, ["y" if i == len(nodes) - 1 else f"h{i}"], **attributes))
    graph = helper.make_graph(made, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                              list(initializers.values()))
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8)


def step(op, *inputs, **attributes):
    return op, list(inputs), attributes


IMAGE = [1, 3, 4, 5]
CHAINS = [
    pytest.param(IMAGE, [step("Add", "x", "c0"), step("Conv", "h0", "w")], [1, 4, 5, 3], TO_NHWC, id="Add, Conv"),
    # a layer between the input and the one before the convolution
    pytest.param(IMAGE, [step("Mul", "x", "c0"), step("Add", "h0", "c1"), step("Conv", "h1", "w")], [1, 4, 5, 3],
                 TO_NHWC, id="Mul, Add, Conv"),
    pytest.param(IMAGE, [step("Add", "x", "c0"), step("Add", "h0", "c1"), step("Conv", "h1", "w")], [1, 4, 5, 3],
                 TO_NHWC, id="Add, Add, Conv"),
    pytest.param(IMAGE, [step("Relu", "x"), step("Add", "h0", "c1"), step("Conv", "h1", "w")], [1, 4, 5, 3],
                 TO_NHWC, id="Relu, Add, Conv"),
    pytest.param(IMAGE, [step("Mul", "c0", "x"), step("Sub", "c1", "h0"), step("Conv", "h1", "w")], [1, 4, 5, 3],
                 TO_NHWC, id="the input and its Mul as second operands"),
    pytest.param(IMAGE, [step("Sigmoid", "x"), step("Mul", "x", "h0"), step("Relu", "h1"), step("Conv", "h2", "w")],
                 [1, 4, 5, 3], TO_NHWC, id="Sigmoid, Mul by the input, Relu, Conv"),
    # onnxruntime's quantizer leaves a Relu or Sub in float and quantizes what it gives
    pytest.param(IMAGE, [step("Relu", "x"), step("QuantizeLinear", "h0", "s", "z"),
                         step("DequantizeLinear", "h1", "s", "z"), step("Conv", "h2", "w")], [1, 4, 5, 3], TO_NHWC,
                 id="Relu, quantized, Conv"),
    pytest.param([1, 4, 5, 3], [step("Transpose", "x", perm=[0, 3, 1, 2]), step("Mul", "h0", "c1"),
                                step("Add", "h1", "c2"), step("Conv", "h2", "w")], [1, 4, 5, 3], OWN,
                 id="channels-last input turned by a Transpose, Mul, Add, Conv"),
    pytest.param(IMAGE, [step("Mul", "x", "c0"), step("Add", "h0", "c1"), step("Flatten", "h1")], IMAGE, OWN,
                 id="Mul, Add, Flatten: no convolution"),
    # a zero Pad is turned channels-last like the other layers that copy their data's layout
    pytest.param([1, 4, 5, 3], [step("Transpose", "x", perm=[0, 3, 1, 2]), step("Pad", "h0", "p"),
                                step("Relu", "h1"), step("Conv", "h2", "w")], [1, 4, 5, 3], OWN,
                 id="channels-last input turned by a Transpose, Pad, Relu, Conv"),
    pytest.param(IMAGE, [step("Pad", "x", "p"), step("Relu", "h0"), step("Conv", "h1", "w")], [1, 4, 5, 3], TO_NHWC,
                 id="Pad, Relu, Conv"),
    pytest.param([1, 4, 5, 3], [step("Transpose", "x", perm=[0, 3, 1, 2]), step("Slice", "h0", "starts", "ends", "axes"),
                                step("Relu", "h1"), step("Conv", "h2", "w")], [1, 4, 5, 3], OWN,
                 id="channels-last input turned by a Transpose, Slice, Relu, Conv"),
    pytest.param([1, 4, 5, 3], [step("Transpose", "x", perm=[0, 3, 1, 2]), step("Softmax", "h0", axis=1),
                                step("Relu", "h1"), step("Conv", "h2", "w")], [1, 4, 5, 3], OWN,
                 id="channels-last input turned by a Transpose, Softmax over the channels, Relu, Conv"),
    # the converter turns [N, C, L] channels-last for the normalization, and says nothing of it
    pytest.param([2, 3, 5], [step("BatchNormalization", "x", "scale", "bias", "mean", "var")], [2, 5, 3],
                 [0, 2, 1], id="BatchNormalization of 3-D data"),
]


@pytest.mark.parametrize("shape,nodes,written,perm", CHAINS)
def test_input_read_through_layers_that_copy_its_layout_is_written_as_the_layer_after_them_reads_it(
        shape, nodes, written, perm, tmp_path, capsys):
    path = tmp_path / "model.onnx"
    onnx.save(chain_model(shape, nodes), str(path))
    lines, kfm_bytes = run_command(path, tmp_path, capsys)
    assert written_input_shape(kfm_bytes) == written
    assert not [line for line in lines if line.startswith("WARNING: Input")]
    x = np.random.default_rng(9).uniform(-2, 2, shape).astype(np.float32)
    (expected,) = reference_session(str(path)).run(None, {"x": x})
    (actual,) = evaluate(kfm_bytes, {"x": x.transpose(perm)}).values()
    if actual.shape != expected.shape:
        expected = expected.transpose(TO_NHWC)
    np.testing.assert_allclose(actual, expected, rtol=0, atol=1e-5)


def swapped(nodes, index):
    """`nodes` with the first two inputs of node `index` the other way round."""
    op, inputs, attributes = nodes[index]
    return [*nodes[:index], (op, [inputs[1], inputs[0], *inputs[2:]], attributes), *nodes[index + 1:]]


# Which operand of a two-operand layer comes first never decides the order an input is written in.
OPERAND_ORDERS = [
    pytest.param([step("Conv", "x", "v"), step("Add", "x", "h0")], 1, (), id="Add of the input and its convolution"),
    pytest.param([step("Conv", "x", "v"), step("Sub", "x", "h0")], 1, (), id="Sub of the input and its convolution"),
    pytest.param([step("Sigmoid", "x"), step("Conv", "x", "v"), step("Mul", "h0", "h1")], 2, (),
                 id="Mul of the input's Sigmoid and its convolution"),
    pytest.param([step("Mul", "x", "k0")], 0, ("--input-format", "nchw"),
                 id="Mul by a constant of the input's shape, nchw"),
    pytest.param([step("Add", "x", "k0"), step("Relu", "h0")], 0, ("--input-format", "nchw"),
                 id="Add of a constant of the input's shape, Relu, nchw"),
]


@pytest.mark.parametrize("nodes,index,options", OPERAND_ORDERS)
@pytest.mark.parametrize("first", [True, False], ids=["input's data first", "input's data second"])
def test_which_operand_comes_first_does_not_decide_the_inputs_order(nodes, index, options, first, tmp_path,
                                                                    capsys):
    path = tmp_path / "model.onnx"
    onnx.save(chain_model(IMAGE, nodes if first else swapped(nodes, index)), str(path))
    lines, kfm_bytes = run_command(path, tmp_path, capsys, options)
    assert written_input_shape(kfm_bytes) == [1, 4, 5, 3]
    assert not [line for line in lines if line.startswith("WARNING: Input")]
    x = np.random.default_rng(9).uniform(-2, 2, IMAGE).astype(np.float32)
    (expected,) = reference_session(str(path)).run(None, {"x": x})
    (actual,) = evaluate(kfm_bytes, {"x": x.transpose(TO_NHWC)}).values()
    np.testing.assert_allclose(actual, expected.transpose(TO_NHWC), rtol=0, atol=1e-5)


# A channels-last input's Transpose to channels-first whose result is a model output too: the
# convolution reads it channels-last (directly or through a Relu), and the output is written
# channels-last, as onnxruntime's quantizer's twin (a dequantize in the Transpose's place) writes it.
@pytest.mark.parametrize("kind", ["float", "qdq"])
@pytest.mark.parametrize("reader", ["output", "output_relu"])
def test_an_inputs_transpose_that_is_a_model_output_is_written_as_in_its_quantized_twin(reader, kind, tmp_path,
                                                                                     capsys):
    path = MODELS / f"input_order/nhwc_input_{reader}_{kind}.onnx"
    lines, kfm_bytes = run_command(path, tmp_path, capsys)
    assert written_input_shape(kfm_bytes) == [1, 8, 8, 3]
    assert not [line for line in lines if line.startswith("WARNING: Input")]
    x = np.random.default_rng(3).standard_normal((1, 8, 8, 3)).astype(np.float32)
    image, output = reference_session(str(path)).run(["image", "output"], {"input": x})
    actual = evaluate(kfm_bytes, {"input": x})
    assert list(actual["image"].shape) == [1, 8, 8, 3]
    for index, (name, expected) in enumerate((("image", image), ("output", output))):
        # quantized: one output step where the evaluator rounds a tie the other way than onnxruntime
        atol = max(1e-5, 1.01 * output_step(path, index))
        np.testing.assert_allclose(actual[name], expected.transpose(TO_NHWC), rtol=0, atol=atol)


# Under --input-format nhwc an input's Transpose to channels-first gives channels-first data: as a
# model output, even read by nothing else, it is written channels-last as other such outputs are.
def test_an_inputs_transpose_to_channels_first_as_a_model_output_is_written_channels_last_under_nhwc(
        tmp_path, capsys):
    path = tmp_path / "model.onnx"
    onnx.save(chain_model([1, 4, 5, 3], [step("Transpose", "x", perm=[0, 3, 1, 2])]), str(path))
    lines, kfm_bytes = run_command(path, tmp_path, capsys, ("--input-format", "nhwc"))
    assert written_input_shape(kfm_bytes) == [1, 4, 5, 3]
    assert not [line for line in lines if line.startswith("WARNING: Input")]
    x = np.random.default_rng(9).uniform(-2, 2, (1, 4, 5, 3)).astype(np.float32)
    (expected,) = reference_session(str(path)).run(None, {"x": x})
    np.testing.assert_array_equal(evaluate(kfm_bytes, {"x": x})["y"], expected.transpose(TO_NHWC))


# onnxruntime's quantizer gives each reader a dequantize of its own where asked to
# (DedicatedQDQPair): the quantize behind the input's Transpose then feeds the convolution's,
# which turns channels-last, and the Flatten's, which reads channels-first data.
def test_quantize_behind_a_channels_last_inputs_transpose_moves_ahead_of_it_for_its_other_readers_too(
        tmp_path, capsys):
    initializers = [numpy_helper.from_array(np.array(0.02, np.float32), "s"),
                    numpy_helper.from_array(np.array(128, np.uint8), "z"),
                    numpy_helper.from_array(np.random.default_rng(13).standard_normal((2, 3, 1, 1)).astype(np.float32),
                                            "w")]
    nodes = [helper.make_node("Transpose", ["x"], ["t"], perm=[0, 3, 1, 2]),
             helper.make_node("QuantizeLinear", ["t", "s", "z"], ["q"]),
             helper.make_node("DequantizeLinear", ["q", "s", "z"], ["d1"]),
             helper.make_node("DequantizeLinear", ["q", "s", "z"], ["d2"]),
             helper.make_node("Conv", ["d1", "w"], ["y1"]),
             helper.make_node("Flatten", ["d2"], ["y2"])]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 6, 7, 3])],
                              [helper.make_tensor_value_info(name, TensorProto.FLOAT, None) for name in ("y1", "y2")],
                              initializers)
    path = tmp_path / "dedicated_pairs.onnx"
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8), str(path))
    lines, kfm_bytes = run_command(path, tmp_path, capsys)
    assert written_input_shape(kfm_bytes) == [1, 6, 7, 3]
    assert not [line for line in lines if line.startswith("WARNING: Input")]
    x = np.random.default_rng(5).uniform(-2, 2, (1, 6, 7, 3)).astype(np.float32)
    y1, y2 = reference_session(str(path)).run(["y1", "y2"], {"x": x})
    actual = evaluate(kfm_bytes, {"x": x})
    np.testing.assert_allclose(actual["y1"], y1.transpose(TO_NHWC), rtol=0, atol=1e-5)
    np.testing.assert_allclose(actual["y2"], y2, rtol=0, atol=1e-6)


# A quantize along the channels of a channels-first model input: the convolution after it reads
# the quantized input through a transpose to channels-last, which copied the input's axis 1, so
# the file's three scales broadcast along the wrong axis and no runtime could run it.
def test_an_input_quantized_per_channel_keeps_its_channel_axis_channels_last(tmp_path, capsys):
    initializers = [numpy_helper.from_array(np.array([0.02, 0.03, 0.05], np.float32), "s"),
                    numpy_helper.from_array(np.array([128, 120, 130], np.uint8), "z"),
                    numpy_helper.from_array(np.random.default_rng(11).standard_normal((2, 3, 1, 1)).astype(np.float32),
                                            "w")]
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"], axis=1),
             helper.make_node("DequantizeLinear", ["q", "s", "z"], ["d"], axis=1),
             helper.make_node("Conv", ["d", "w"], ["y"])]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 6, 7])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], initializers)
    path = tmp_path / "per_channel.onnx"
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8), str(path))
    lines, kfm_bytes = run_command(path, tmp_path, capsys)
    assert written_input_shape(kfm_bytes) == [1, 3, 6, 7]
    x = np.random.default_rng(5).standard_normal((1, 3, 6, 7)).astype(np.float32)
    (expected,) = reference_session(str(path)).run(None, {"x": x})
    (actual,) = evaluate(kfm_bytes, {"x": x}).values()
    np.testing.assert_allclose(actual, expected.transpose(TO_NHWC), rtol=0, atol=1e-4)
