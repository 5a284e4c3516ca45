"""An ONNX graph input that an initializer backs, as IR 3 and 4 exporters list every weight, is the
constant the initializer holds: what its input declares (open sizes, only a rank, no shape) is only
held to it, --default-shape and --batch never reach it, no line says a default shape was used for
it, and the file has no input of its name. The numbers are onnxruntime's."""
from pathlib import Path

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import convert
from kfm_eval import evaluate
from onnx_reference import reference_session
from test_onnx_operator_numbers import as_held
from zorvane import kfmx
from zorvane_kfm.onnx_reader import ONNXImporter

RESNET18 = Path(__file__).resolve().parents[1] / "models" / "onnx" / "e2e" / "resnet18.onnx"
RNG = np.random.default_rng(11)
FILTER = RNG.standard_normal([2, 3, 3, 3]).astype(np.float32)
SHIFT = np.float32([0.5, -2, 3]).reshape(1, 3, 1, 1)
WEIGHT = RNG.standard_normal([4, 16]).astype(np.float32)


def listed(nodes, x_dims, y_dims, initializers, declared, ir_version=4, opset=9):
    """A model of `nodes` reading x, whose `initializers` (name: array) are listed among the graph
    inputs too, each of the `declared` dims (None: a type of no shape)."""
    inputs = [helper.make_tensor_value_info("x", TensorProto.FLOAT, x_dims)]
    inputs += [helper.make_tensor_value_info(name, TensorProto.FLOAT, dims) for name, dims in declared.items()]
    graph = helper.make_graph(nodes, "g", inputs, [helper.make_tensor_value_info("y", TensorProto.FLOAT, y_dims)],
                              [numpy_helper.from_array(value, name) for name, value in initializers.items()])
    onnx_model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    onnx_model.ir_version = ir_version
    return onnx_model


def conv(x_dims, declared):
    return listed([helper.make_node("Conv", ["x", "w"], ["y"], pads=[1, 1, 1, 1])], x_dims, None, {"w": FILTER},
                  {"w": declared})


def gemm_ir3(declared):
    """IR 3: y = x W^T + b, x [2, 16], the weight W listed with the `declared` dims."""
    return listed([helper.make_node("Gemm", ["x", "W", "b"], ["y"], transB=1)], [2, 16], [2, 4],
                  {"W": WEIGHT, "b": np.float32([1, 2, 3, 4])}, {"W": declared, "b": [4]}, ir_version=3, opset=8)


def resnet18_weights_listed_without_shapes():
    onnx_model = onnx.load(str(RESNET18))
    onnx_model.graph.input.extend(helper.make_tensor_value_info(tensor.name, tensor.data_type, None)
                                  for tensor in onnx_model.graph.initializer)
    onnx_model.ir_version = 4
    return onnx_model


CONVERTED = {
    "filter [a, b, 3, 3]": (conv([1, 3, 8, 8], ["a", "b", 3, 3]), [], [1, 3, 8, 8]),
    "filter [o, 3, 3, k]": (conv([1, 3, 8, 8], ["o", 3, 3, "k"]), [], [1, 3, 8, 8]),
    "added [1, C, 1, 1]": (listed([helper.make_node("Add", ["x", "k"], ["y"])], [1, 3, 4, 4], None, {"k": SHIFT},
                                  {"k": [1, "C", 1, 1]}), [], [1, 3, 4, 4]),
    # the default shape goes to x alone
    "filter of a rank alone, default shape for x": (conv(["N", 3, "H", "W"], [None] * 4),
                                                    ["--default-shape", "1", "3", "6", "6"], [1, 3, 6, 6]),
    # as the command once demanded one for such a filter, a default shape given beside it is let be
    "filter of a rank alone, default shape beside a fixed x": (conv([1, 3, 8, 8], [None] * 4),
                                                               ["--default-shape", "1", "3", "8", "8"], [1, 3, 8, 8]),
    "IR 3 weight of no shape, batch of x": (gemm_ir3(None), ["--batch", "2"], [2, 16]),
    "resnet18, weights of no shape": (resnet18_weights_listed_without_shapes(), [], [1, 3, 64, 64]),
}


def run_command(onnx_model, options, tmp_path, capsys):
    path, out = tmp_path / "model.onnx", tmp_path / "model.kfm"
    onnx.save(onnx_model, str(path))
    status = convert.run_command([str(path), str(out), *options])
    return status, capsys.readouterr(), path, out


@pytest.mark.parametrize("onnx_model, options, x_shape", CONVERTED.values(), ids=CONVERTED)
def test_an_input_an_initializer_backs_converts_as_its_constant(onnx_model, options, x_shape, tmp_path, capsys):
    status, printed, path, out = run_command(onnx_model, options, tmp_path, capsys)
    assert status == 0, printed.err
    name = onnx_model.graph.input[0].name
    # only the real input may take a default shape
    assert not [line for line in printed.out.splitlines() if "default shape" in line and f"input {name}," not in line]
    x = np.random.default_rng(2).uniform(-2, 2, x_shape).astype(np.float32)
    expected = reference_session(str(path)).run(None, {name: x})[0]
    kfm_model = kfmx.Model.GetRootAsModel(out.read_bytes(), 0)
    assert [kfm_model.Layers(kfm_model.Inputs(i)).Name().decode() for i in range(kfm_model.InputsLength())] == [name]
    held = tuple(kfm_model.Layers(kfm_model.Inputs(0)).ShapeAsNumpy())
    (actual,) = evaluate(out.read_bytes(), {name: as_held(x, held)}).values()
    np.testing.assert_allclose(actual, as_held(expected, actual.shape), rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("onnx_model, arguments", [
    (conv([1, 3, 8, 8], ["a", "b", 3, 3]), {}),
    (gemm_ir3(None), {"batch": 2}),
    (resnet18_weights_listed_without_shapes(), {}),
], ids=["filter of open sizes", "IR 3 weight of no shape, a batch", "resnet18"])
def test_the_reader_lists_no_input_an_initializer_backs(onnx_model, arguments, capsys):
    graph, inputs, _ = ONNXImporter(onnx_model.SerializeToString(), **arguments).run()
    assert inputs == [onnx_model.graph.input[0].name]
    assert "default shape" not in capsys.readouterr().out
    for tensor in onnx_model.graph.initializer:
        assert tensor.name not in graph.nodes or graph.nodes[tensor.name]["op"] == "constant"


# The default shape reaches the real inputs only: given where none takes it, it is refused.
@pytest.mark.parametrize("onnx_model, options, line", [
    (conv([1, 3, 8, 8], ["a", "b", 3, 3]), ["--default-shape", "1", "3", "8", "8"],
     "--default-shape 1 3 8 8 applies to no input: none of the same rank leaves a size past the first open "
     "(input x of shape [1,3,8,8]); --batch fills the first open size"),
    (conv(["N", 3, 8, 8], ["a", "b", 3, 3]), ["--default-shape", "2", "3", "8", "8"],
     "--default-shape 2 3 8 8 applies to no input: none of the same rank leaves a size past the first open "
     "(input x of shape [-1,3,8,8]); --batch fills the first open size"),
], ids=["fixed input", "input open at its batch alone"])
def test_a_default_shape_that_reaches_only_an_initializer_is_refused(onnx_model, options, line, tmp_path, capsys):
    status, printed, _, out = run_command(onnx_model, options, tmp_path, capsys)
    assert status == 1 and not out.exists()
    assert printed.err == "Cannot convert: %s\n" % line
