"""Each tensor of an ONNX graph has one source: a graph input, an initializer or the output of one
node. A graph that gives a name a second one (not in single static assignment form: onnx.checker
and onnxruntime refuse it) is refused before import in one line naming the tensor and the node;
the forms that both accept convert to onnxruntime's numbers."""
import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

from kfm_eval import evaluate
from onnx_reference import reference_session
from test_onnx_operator_numbers import as_held, assert_converts_to_onnxruntimes_numbers, model, run_command
from zorvane import kfmx

FILTER = np.random.default_rng(3).standard_normal([4, 3, 3, 3]).astype(np.float32)


def conv(output):
    return helper.make_node("Conv", ["x", "w"], [output], pads=[1, 1, 1, 1])


def with_inputs(onnx_model, *names):
    """The model with more graph inputs of these names, as older exporters list initializers."""
    for name in names:
        initializer = next(tensor for tensor in onnx_model.graph.initializer if tensor.name == name)
        onnx_model.graph.input.append(helper.make_tensor_value_info(name, initializer.data_type, initializer.dims))
    return onnx_model


TWO_SOURCES = "the graph is not in single static assignment form (each tensor written once)"


@pytest.mark.parametrize("onnx_model, line", [
    (model([conv("y")], [1, 3, 6, 6], [("w", FILTER), ("y", np.zeros([1, 4, 6, 6], np.float32))]),
     "Conv node y writes tensor y, which is also an initializer"),
    (model([conv("c"), helper.make_node("Relu", ["c"], ["y"])], [1, 3, 6, 6],
           [("w", FILTER), ("c", np.zeros([1, 4, 6, 6], np.float32))]),
     "Conv node c writes tensor c, which is also an initializer"),
    # an initializer listed among the inputs too is still an initializer
    (with_inputs(model([conv("c"), helper.make_node("Relu", ["c"], ["y"])], [1, 3, 6, 6],
                       [("w", FILTER), ("c", np.zeros([1, 4, 6, 6], np.float32))]), "c"),
     "Conv node c writes tensor c, which is also an initializer"),
    (model([helper.make_node("Relu", ["x"], ["x"]), helper.make_node("Relu", ["x"], ["y"])], [1, 3, 6, 6]),
     "Relu node x writes tensor x, which is also a graph input"),
    (model([helper.make_node("Relu", ["x"], ["y"]), helper.make_node("Sigmoid", ["x"], ["y"])], [1, 3, 6, 6]),
     "Sigmoid node y writes tensor y, which Relu node y writes too"),
    (model([helper.make_node("Split", ["x"], ["y", "y"], axis=1)], [1, 4, 6, 6]),
     "Split node y writes tensor y, which it lists twice among its outputs"),
    (model([helper.make_node("Relu", ["x"], ["y"]), helper.make_node("Split", ["x"], ["", "y"], axis=1)],
           [1, 4, 6, 6]),
     "Split node 1 of the graph, whose first output has no name writes tensor y, which Relu node y writes too"),
], ids=["conv writes an initializer", "inner tensor is an initializer", "initializer listed as input",
        "node writes a graph input", "two nodes", "one node twice", "node without a name"])
def test_a_second_source_is_refused_before_import(onnx_model, line, tmp_path, capsys):
    status, printed, _, out = run_command(onnx_model, tmp_path, capsys)
    assert status == 1 and not out.exists()
    assert printed.err == "Cannot convert: %s: %s\n" % (line, TWO_SOURCES)
    assert "Imported model" not in printed.out


def pool_without_indices(data, output):
    return helper.make_node("MaxPool", [data], [output, ""], kernel_shape=[2, 2])


@pytest.mark.parametrize("onnx_model", [
    with_inputs(model([conv("y")], [1, 3, 6, 6], [("w", FILTER)]), "w"),
    model([conv("c"), pool_without_indices("c", "p"), pool_without_indices("p", "y")], [1, 3, 6, 6],
          [("w", FILTER)]),
], ids=["initializer listed as input", "outputs left out by two nodes"])
def test_one_source_each_converts(onnx_model, tmp_path, capsys):
    assert_converts_to_onnxruntimes_numbers(onnx_model, tmp_path, capsys, atol=1e-4)



def cast_from_float16(name, value):
    """A float16 initializer NAME16 cast to float32 as NAME, as half-precision weight storage writes it."""
    return helper.make_node("Cast", [name + "16"], [name], to=TensorProto.FLOAT), (name + "16", value.astype(np.float16))


@pytest.mark.parametrize("layer, filter_shape", [
    (helper.make_node("Conv", ["x", "w", "b"], ["y"], pads=[1, 1, 1, 1]), [4, 3, 3, 3]),
    (helper.make_node("Conv", ["x", "w", "b"], ["y"], pads=[1, 1, 1, 1], group=3), [3, 1, 3, 3]),
    (helper.make_node("ConvTranspose", ["x", "w", "b"], ["y"], strides=[2, 2]), [3, 4, 3, 3]),
], ids=["conv", "depthwise conv", "transposed conv"])
def test_a_filter_cast_from_float16_converts(layer, filter_shape, tmp_path, capsys):
    rng = np.random.default_rng(11)
    cast_filter, filter16 = cast_from_float16("w", rng.standard_normal(filter_shape))
    channels = filter_shape[1] if layer.op_type == "ConvTranspose" else filter_shape[0]
    cast_bias, bias16 = cast_from_float16("b", rng.standard_normal(channels))
    onnx_model = model([cast_filter, cast_bias, layer], [1, 3, 6, 6], [filter16, bias16])
    assert_converts_to_onnxruntimes_numbers(onnx_model, tmp_path, capsys, atol=1e-4)


def shared_filter_model(cast, reader):
    """Conv y reads filter w [4, 3, 1, 1] (an initializer, or a Cast of a float16 one), which `reader`
    reads too: a Mul giving o = w * w, or a ConvTranspose of a second input x4 [1, 4, 5, 6]."""
    value = np.random.default_rng(11).standard_normal([4, 3, 1, 1])
    source = helper.make_node("Cast", ["w16"], ["w"], to=TensorProto.FLOAT) if cast else \
        helper.make_node("Identity", ["w32"], ["w"])
    stored = ("w16", value.astype(np.float16)) if cast else ("w32", value.astype(np.float32))
    second = helper.make_node("Mul", ["w", "w"], ["o"]) if reader == "Mul" else \
        helper.make_node("ConvTranspose", ["x4", "w"], ["o"])
    inputs = [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 5, 6])]
    if reader == "ConvTranspose":
        inputs.append(helper.make_tensor_value_info("x4", TensorProto.FLOAT, [1, 4, 5, 6]))
    graph = helper.make_graph([source, helper.make_node("Conv", ["x", "w"], ["y"]), second], "g", inputs,
                              [helper.make_tensor_value_info(name, TensorProto.FLOAT, None) for name in ("y", "o")],
                              [numpy_helper.from_array(stored[1], stored[0])])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


@pytest.mark.parametrize("reader", ["Mul", "ConvTranspose"])
@pytest.mark.parametrize("cast", [False, True], ids=["initializer", "cast from float16"])
def test_a_filter_another_node_reads_in_another_layout_keeps_its_values_for_it(cast, reader, tmp_path, capsys):
    onnx_model = shared_filter_model(cast, reader)
    status, printed, path, out = run_command(onnx_model, tmp_path, capsys)
    assert status == 0, printed.err
    rng = np.random.default_rng(4)
    feeds = {i.name: rng.standard_normal([d.dim_value for d in i.type.tensor_type.shape.dim]).astype(np.float32)
             for i in onnx_model.graph.input}
    expected = dict(zip(["y", "o"], reference_session(str(path)).run(["y", "o"], feeds)))
    kfm_model = kfmx.Model.GetRootAsModel(out.read_bytes(), 0)
    held = {kfm_model.Layers(kfm_model.Inputs(i)).Name().decode():
            tuple(kfm_model.Layers(kfm_model.Inputs(i)).ShapeAsNumpy()) for i in range(kfm_model.InputsLength())}
    actual = evaluate(out.read_bytes(), {name: as_held(value, held[name]) for name, value in feeds.items()})
    for name, value in expected.items():
        np.testing.assert_allclose(actual[name], as_held(value, actual[name].shape), rtol=1e-5, atol=1e-5)
