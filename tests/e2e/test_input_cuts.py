"""Input cuts of subgraph_names: the part after the requested inputs keeps the stored data it reads
though the part before reads it too (TensorFlow and ONNX exporters keep one copy of equal constants),
and computes what the reference runtime computes from the same tensor. A cut the model does not
allow, where the outputs need a tensor before the cut by another way, is refused in one line naming
that tensor."""
import json
import re
import resource
import subprocess
import sys
from pathlib import Path

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from convert import ExportGraph
from kfm_eval import evaluate
from litert_tensors import litert_tensors
from onnx_reference import reference_session
from test_onnx_layout_numbers import as_written
from zorvane_kfm.model_writer import ZorvaneExporter
from zorvane_kfm.onnx_reader import ONNXImporter
from zorvane_kfm.tflite_reader import TFLiteImporter

MODELS = Path(__file__).resolve().parents[1] / "models"
TFLITE = MODELS / "tflite"


def exported(graph, inputs, outputs):
    return bytes(ZorvaneExporter(ExportGraph(graph, inputs, outputs), name="cut").run())


def operator_output(model, opcode, occurrence):
    """The first output tensor of the model's `occurrence`-th operator of `opcode`, by name."""
    sidecar = json.loads((TFLITE / (model + ".json")).read_text())
    names = {tensor["index"]: name for name, tensor in sidecar["tensors"].items()}
    outputs = [op["outputs"][0] for op in sidecar["operators"] if op["opcode"] == opcode]
    return names[outputs[occurrence]]


def assert_close(actual, expected, name):
    actual = np.asarray(actual)
    assert actual.shape == expected.shape, name
    if np.issubdtype(expected.dtype, np.integer):
        # int8 kernels round differently from real arithmetic: a few steps apart
        assert np.abs(actual.astype(np.int64) - expected.astype(np.int64)).max() <= 3, name
    else:
        np.testing.assert_allclose(actual, expected, rtol=1e-4, atol=1e-4 * np.abs(expected).max(), err_msg=name)


# keras exports: MobileNetV3's squeeze-and-excite blocks share one copy of their reshape shapes and
# hard-swish constants across the model; the arithmetic model's DIV reads model input a beside the cut.
TFLITE_CUTS = {
    "MobileNetV3 float32 at its 2nd hard swish": ("mobilenet_v3_small_float32", ("HARD_SWISH", 1), []),
    "MobileNetV3 float32 at its 13th hard swish": ("mobilenet_v3_small_float32", ("HARD_SWISH", 12), []),
    "MobileNetV3 float16 at its 8th hard swish": ("mobilenet_v3_small_float16", ("HARD_SWISH", 7), []),
    "MobileNetV3 int8 at its 2nd hard swish": ("mobilenet_v3_small_int8", ("HARD_SWISH", 1), []),
    "MobileNetV3 int8 at its 19th hard swish": ("mobilenet_v3_small_int8", ("HARD_SWISH", 18), []),
    # a / (|b| + 1), cut at |b|: model input a is still fed.
    "arithmetic at |b|, model input a read past the cut": ("arithmetic_float32", ("ABS", 1), ["Identity_4"]),
}


@pytest.mark.parametrize("model, cut_at, ends", TFLITE_CUTS.values(), ids=TFLITE_CUTS)
def test_a_keras_model_cut_at_its_inputs_computes_litert_numbers(model, cut_at, ends, capsys):
    path = TFLITE / (model + ".tflite")
    start = operator_output(model, *cut_at)
    values = litert_tensors(path)
    sidecar = json.loads(path.with_suffix(".json").read_text())
    names = {tensor["index"]: name for name, tensor in sidecar["tensors"].items()}
    expected = ends or [names[index] for index in sidecar["outputs"]]
    graph, inputs, outputs = TFLiteImporter(str(path), subgraph_names=[[start], ends]).run()
    assert inputs[0] == start
    actual = evaluate(exported(graph, inputs, outputs), {name: values[name] for name in inputs})
    assert len(outputs) == len(expected)
    for name, node in zip(expected, outputs):
        assert_close(actual[node], values[name], name)


def test_a_cut_leaving_a_branch_without_its_source_names_the_tensor(capsys):
    # Four transposed convolutions read the model input; cut at one, the other three lose it.
    path = TFLITE / "transpose_conv_float32.tflite"
    with pytest.raises(ValueError) as refused:
        TFLiteImporter(str(path), subgraph_names=[["PartitionedCall:2"], []]).run()
    assert str(refused.value) == (
        "subgraph_names cannot cut the model at the requested input PartitionedCall:2: tensor "
        "serving_default_input_0:0 lies before it, and the TRANSPOSE_CONV that gives tensor PartitionedCall:0 reads "
        "it too; request serving_default_input_0:0 as an input as well, or outputs that need only the part after the "
        "cut")
    assert not getattr(refused.value, "__notes__", None)


C = np.array([0.5, -2.0, 1.5, 3.0], np.float32).reshape(1, 4, 1, 1)


def onnx_model(nodes, initializers=(("c", C),), inputs=("x",), shape=(1, 4, 3, 3)):
    graph = helper.make_graph(
        [helper.make_node(op, list(i), [o], name=o) for op, i, o in nodes], "cut",
        [helper.make_tensor_value_info(name, TensorProto.FLOAT, list(shape)) for name in inputs],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, list(shape))],
        [numpy_helper.from_array(value, name) for name, value in initializers])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8)


def onnxruntime_of_cut(model, start, shape):
    """onnxruntime's y of the model cut at `start` (onnx's own extraction), fed a random `start`."""
    cut = onnx.utils.Extractor(onnx.shape_inference.infer_shapes(model)).extract_model([start], ["y"])
    for value in cut.graph.input:
        value.type.tensor_type.shape.Clear()
        value.type.tensor_type.shape.dim.extend([onnx.TensorShapeProto.Dimension(dim_value=d) for d in shape])
    fed = np.random.default_rng(3).standard_normal(shape).astype(np.float32)
    session = reference_session(cut.SerializeToString())
    return fed, session.run(["y"], {start: fed})[0]


# Initializer c read before and after the cut at a, by the same and by other operators.
ONNX_SHARED = {
    "Mul then Add": [("Mul", ("x", "c"), "a"), ("Add", ("a", "c"), "y")],
    "Add then Relu then Add": [("Add", ("x", "c"), "a"), ("Relu", ("a",), "r"), ("Add", ("r", "c"), "y")],
    "Mul of c by c before, Add after": [("Mul", ("c", "c"), "cc"), ("Mul", ("x", "cc"), "a"),
                                        ("Add", ("a", "cc"), "y")],
}


@pytest.mark.parametrize("nodes", ONNX_SHARED.values(), ids=ONNX_SHARED)
def test_an_onnx_initializer_read_on_both_sides_of_the_cut_is_kept(nodes, capsys):
    model = onnx_model(nodes)
    graph, inputs, outputs = ONNXImporter(model.SerializeToString(), subgraph_names=[["a"], []],
                                          default_shape=[1, 4, 3, 3]).run()
    assert inputs == ["a"]
    fed, expected = onnxruntime_of_cut(model, "a", [1, 4, 3, 3])
    actual = evaluate(exported(graph, inputs, outputs), {"a": as_written(graph, "a", fed)})
    np.testing.assert_allclose(actual[outputs[0]], as_written(graph, outputs[0], expected), rtol=1e-5, atol=1e-6)


def test_a_committed_qdq_model_cut_where_its_scales_are_shared_computes_onnxruntimes_numbers(capsys):
    # onnxruntime's quantizer gives the Flatten's input and output one scale and zero point.
    path = MODELS / "onnx" / "layers" / "cnn_qdq.onnx"
    model = onnx.shape_inference.infer_shapes(onnx.load(str(path)))
    start = "/Flatten_output_0"
    (end,) = [output.name for output in model.graph.output]
    graph, inputs, outputs = ONNXImporter(str(path), subgraph_names=[[start], []], default_shape=[1, 16]).run()
    assert inputs == [start]
    cut = onnx.utils.Extractor(model).extract_model([start], [end])
    shape = [dim.dim_value for dim in cut.graph.input[0].type.tensor_type.shape.dim]
    fed = np.random.default_rng(4).uniform(0, 2, shape).astype(np.float32)
    expected = reference_session(cut.SerializeToString()).run([end], {start: fed})[0]
    actual = evaluate(exported(graph, inputs, outputs), {start: as_written(graph, start, fed)})
    step = float(np.abs(expected).max()) / 64
    np.testing.assert_allclose(np.asarray(actual[outputs[0]]).reshape(expected.shape), expected, rtol=0, atol=step)


def test_an_onnx_cut_whose_outputs_read_past_it_names_the_tensor(capsys):
    model = onnx_model([("Relu", ("x",), "a"), ("Sigmoid", ("a",), "s"), ("Add", ("s", "x"), "y")])
    with pytest.raises(ValueError) as refused:
        ONNXImporter(model.SerializeToString(), subgraph_names=[["a"], []]).run()
    assert str(refused.value) == (
        "subgraph_names cannot cut the model at the requested input a: tensor x lies before it, and the Add that "
        "gives tensor y reads it too; request x as an input as well, or outputs that need only the part after the cut")
    # Requested as an input too, x feeds the Add past the cut.
    graph, inputs, outputs = ONNXImporter(model.SerializeToString(), subgraph_names=[["a", "x"], []],
                                          default_shape=[1, 4, 3, 3]).run()
    assert inputs == ["a", "x"] and outputs == ["y"]


def onnxruntime_on_cut(model, inputs, outputs, batch=1, seed=5, shape=None):
    """Random values of the inputs the reader lists, at the model's shapes (an open size taking
    `batch`) or at `shape` where given, and the reference's outputs of the model cut there by onnx's
    own extraction."""
    cut = onnx.utils.Extractor(onnx.shape_inference.infer_shapes(model)).extract_model(list(inputs), list(outputs))
    rng = np.random.default_rng(seed)
    feeds = {value.name: rng.standard_normal(shape or [dim.dim_value or batch for dim in value.type.tensor_type.shape.dim])
             .astype(np.float32) for value in cut.graph.input}
    return feeds, dict(zip(outputs, reference_session(cut.SerializeToString()).run(list(outputs), feeds)))


def assert_onnx_cut_computes_onnxruntimes_numbers(model, requested, batch=1, default_shape=None):
    """The model cut at the `requested` inputs: each input the file lists is written at the model's
    shape for it (as_written holds it to that), and the outputs are onnxruntime's on the cut model."""
    graph, inputs, outputs = ONNXImporter(model.SerializeToString(), subgraph_names=[requested, []],
                                          batch=batch, default_shape=default_shape).run()
    feeds, expected = onnxruntime_on_cut(model, inputs, outputs, batch, shape=default_shape)
    actual = evaluate(exported(graph, inputs, outputs), {name: as_written(graph, name, feeds[name]) for name in inputs})
    for name in outputs:
        value = as_written(graph, name, expected[name])
        np.testing.assert_allclose(np.asarray(actual[name]).reshape(value.shape), value, rtol=1e-4,
                                   atol=1e-5 * max(1.0, np.abs(value).max()), err_msg=name)
    return inputs, outputs


ONNX = MODELS / "onnx"
# Where the model states the cut tensor's shape: in its value_info (the dynamo exporter keeps it),
# only through shape inference over the part before the cut (the TorchScript exporter keeps none),
# with a batch the model leaves open.
ONNX_STATED = {
    "value_info": ("layers/activations.onnx", ["leaky_relu"], 1),
    "shape inference": ("e2e/resnet18.onnx", ["/features/features.4/Relu_output_0"], 1),
    "open batch": ("open_batch/pooled_head_torchscript.onnx", ["/Relu_output_0"], 2),
}


@pytest.mark.parametrize("path, requested, batch", ONNX_STATED.values(), ids=ONNX_STATED)
def test_an_onnx_input_cut_takes_the_shape_the_model_states(path, requested, batch, capsys):
    assert_onnx_cut_computes_onnxruntimes_numbers(onnx.load(str(ONNX / path)), requested, batch)
    assert "default shape" not in capsys.readouterr().out


def custom_before_relu():
    """x -> a node of a domain onnx does not know (no shape inferred for a) -> Relu -> y."""
    graph = helper.make_graph(
        [helper.make_node("Warp", ["x"], ["a"], domain="example.custom"), helper.make_node("Relu", ["a"], ["y"])],
        "custom", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 3, 3])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13), helper.make_opsetid("example.custom", 1)],
                             ir_version=8)


def test_an_onnx_cut_at_a_tensor_nothing_states_takes_default_shape_or_is_refused_naming_both(capsys):
    model = custom_before_relu()
    with pytest.raises(ValueError) as refused:
        ONNXImporter(model.SerializeToString(), subgraph_names=[["a"], []]).run()
    assert str(refused.value) == ("The model states no shape for tensor a, requested as an input by subgraph_names, "
                                  "and shape inference finds none: give its shape as default_shape")
    graph, inputs, outputs = ONNXImporter(model.SerializeToString(), subgraph_names=[["a"], []],
                                          default_shape=[1, 5, 2, 3]).run()
    fed = np.random.default_rng(6).standard_normal([1, 5, 2, 3]).astype(np.float32)
    actual = evaluate(exported(graph, inputs, outputs), {"a": as_written(graph, "a", fed)})
    np.testing.assert_array_equal(actual["y"], as_written(graph, "y", np.maximum(fed, 0)))


def test_an_onnx_model_input_read_past_the_cut_stays_listed(capsys):
    # torch's export of a Linear on input_0 and a MatMul on input_1: cut at the Linear's output.
    inputs, _ = assert_onnx_cut_computes_onnxruntimes_numbers(onnx.load(str(ONNX / "layers" / "dense.onnx")),
                                                                ["linear"])
    assert inputs == ["linear", "input_1"]


def split_outputs(path):
    model = onnx.load(str(ONNX / path))
    return [list(node.output) for node in model.graph.node if node.op_type == "Split"][0]


# Every output of a Split requested: the Split itself lies before the cut.
ONNX_SPLITS = {
    "torch chunk, value_info": "shaping/chunk_cat.onnx",
    "torch split, shape inference": "shaping/split_squeeze_opset13.onnx",
}


@pytest.mark.parametrize("path", ONNX_SPLITS.values(), ids=ONNX_SPLITS)
def test_an_onnx_cut_at_every_output_of_a_split_computes_onnxruntimes_numbers(path, capsys):
    requested = split_outputs(path)
    inputs, _ = assert_onnx_cut_computes_onnxruntimes_numbers(onnx.load(str(ONNX / path)), requested)
    assert inputs == requested


def test_a_tflite_cut_at_every_output_of_a_split_computes_litert_numbers(capsys):
    path = TFLITE / "shaping_float32.tflite"
    values = litert_tensors(path)
    graph, inputs, outputs = TFLiteImporter(str(path), subgraph_names=[["split", "split1"], ["Identity"]]).run()
    assert inputs == ["split", "split1"]
    actual = evaluate(exported(graph, inputs, outputs), {name: values[name] for name in inputs})
    assert_close(actual[outputs[0]], values["Identity"], "Identity")


def file_listing(kfm):
    """The names of the file's inputs and outputs, as it lists them."""
    from zorvane import kfmx
    model = kfmx.Model.GetRootAsModel(bytearray(kfm), 0)
    name = lambda index: model.Layers(index).Name().decode()  # noqa: E731
    return ([name(model.Inputs(i)) for i in range(model.InputsLength())],
            [name(model.Outputs(i)) for i in range(model.OutputsLength())])


# A name requested twice is one tensor: the cut and the file take it once, where first listed.
TWICE = {
    "tflite": (TFLiteImporter, TFLITE / "conv_ops_float32.tflite",
               [["conv_ops_1/maxpool_1/MaxPool2d"] * 2, ["PartitionedCall:0", "PartitionedCall:3", "PartitionedCall:0"]]),
    "onnx": (ONNXImporter, ONNX / "layers" / "activations.onnx",
             [["leaky_relu", "leaky_relu"], ["mean", "softmax", "mean"]]),
}


@pytest.mark.parametrize("reader, path, requested", TWICE.values(), ids=TWICE)
def test_a_name_requested_twice_is_taken_once(reader, path, requested, capsys):
    graph, inputs, outputs = reader(str(path), subgraph_names=requested).run()
    once = [list(dict.fromkeys(names)) for names in requested]
    assert [inputs, outputs] == once
    assert [list(names) for names in file_listing(exported(graph, inputs, outputs))] == once


REORDERED = re.compile(r"WARNING: Input (.+) is written with .*: feed it the model's data transposed with perm \[(.*)\]")


def with_inputs_for(model, names):
    """The model with the initializers `names` made graph inputs, for the reference to be fed them."""
    model = onnx.ModelProto.FromString(model.SerializeToString())
    for value in [value for value in model.graph.initializer if value.name in names]:
        model.graph.input.append(helper.make_tensor_value_info(value.name, value.data_type, list(value.dims)))
        model.graph.initializer.remove(value)
    return model


# A cut at a convolution's filter makes it an input: the file holds it kernel dimensions first, and
# the line says how to feed it the model's data. Cut at a stored filter (an initializer) or at the
# DequantizeLinear output that gives a QDQ model's float filter.
# The QDQ model's outputs are rounded to a grid: a step of it apart (the tolerance's share of the largest).
FILTER_CUTS = {
    "stored filter of a convolution": ("nnef/layout/channel_shuffle.onnx", "v", [8, 8, 3, 3], [2, 3, 1, 0], 1e-4),
    "stored filter of a grouped convolution": ("onnx/layout/grouped_convs.onnx", "grouped.weight", [16, 4, 3, 3],
                                               [2, 3, 0, 1], 1e-4),
    "dequantized filter of a QDQ convolution": ("onnx/layers/cnn_qdq.onnx", "stem.weight_DequantizeLinear_Output",
                                                [8, 3, 3, 3], [2, 3, 1, 0], 1 / 127),
}


@pytest.mark.parametrize("path, start, shape, perm, share", FILTER_CUTS.values(), ids=FILTER_CUTS)
def test_an_onnx_cut_at_a_filter_says_how_to_feed_it_and_computes_onnxruntimes_numbers(path, start, shape, perm,
                                                                                        share, capsys):
    model = onnx.load(str(MODELS / path))
    graph, inputs, outputs = ONNXImporter(str(MODELS / path), subgraph_names=[[start], []]).run()
    written = [shape[axis] for axis in perm]
    lines = [line for line in capsys.readouterr().out.splitlines() if REORDERED.fullmatch(line)]
    assert lines == ["WARNING: Input %s is written with shape %s, neither its shape in the model, %s, nor that shape "
                     "channels-last: feed it the model's data transposed with perm %s" % (start, written, shape, perm)]
    reference = with_inputs_for(model, inputs)
    feeds, expected = onnxruntime_on_cut(reference, inputs, outputs)
    fed = {name: as_written(graph, name, feeds[name]) for name in inputs if name != start}
    fed[start] = feeds[start].transpose(perm)
    actual = evaluate(exported(graph, inputs, outputs), fed)
    for name in outputs:
        value = as_written(graph, name, expected[name])
        np.testing.assert_allclose(np.asarray(actual[name]).reshape(value.shape), value, rtol=1e-4,
                                   atol=share * max(1.0, np.abs(value).max()), err_msg=name)


W = np.random.default_rng(2).uniform(-1, 1, [3, 2, 3, 3]).astype(np.float32)
QUANTIZED_W = [("QuantizeLinear", ("w", "s", "z"), "wq"), ("DequantizeLinear", ("wq", "s", "z"), "wd"),
               ("Conv", ("x", "wd"), "y")]
READ_IN_TWO_LAYOUTS = ("is a model input that other layers read in another layout than the convolution; the file "
                       "holds an input in one layout only")
# A cut the file cannot take: a filter read by another layer in the model's layout too, a filter
# computed from the cut tensor, a scale the import reads as stored data.
FILTER_REFUSALS = {
    "filter read by an Add too": ([("Relu", ("w",), "f"), ("Conv", ("x", "f"), "y"), ("Add", ("f", "f"), "g")],
                                  ["y", "g"], "f", "Filter f " + READ_IN_TWO_LAYOUTS),
    "stored filter read by a Relu too": ([("Conv", ("x", "w"), "y"), ("Relu", ("w",), "r")], ["y", "r"], "w",
                                         "Filter w " + READ_IN_TWO_LAYOUTS),
    "stored filter that is an output too": ([("Conv", ("x", "w"), "y"), ("Identity", ("w",), "r")], ["y", "r"], "w",
                                            "Filter w " + READ_IN_TWO_LAYOUTS),
    "filter computed from the cut": ([("Mul", ("w", "s"), "wm"), ("Conv", ("x", "wm"), "y")], ["y"], "w",
                                     "Filter wm is computed from model input w, not stored data: the file holds a "
                                     "convolution's filter "
                                     "as stored data, or as an input that subgraph_names requests at the filter"),
    "scale of a DequantizeLinear": ([("QuantizeLinear", ("x", "s", "z"), "q"), ("DequantizeLinear", ("q", "s", "z"), "y")],
                                    ["y"], "s", "Tensor s, requested as an input by subgraph_names, is the scale of "
                                                "QuantizeLinear node q, which converting needs known: cut the model "
                                                "elsewhere"),
}


@pytest.mark.parametrize("nodes, outputs, start, message", FILTER_REFUSALS.values(), ids=FILTER_REFUSALS)
def test_an_onnx_cut_making_a_filter_an_input_the_file_cannot_take_says_so(nodes, outputs, start, message, capsys):
    graph = helper.make_graph(
        [helper.make_node(op, list(i), [o], name=o) for op, i, o in nodes], "filter",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2, 5, 5])],
        [helper.make_tensor_value_info(name, TensorProto.FLOAT, None) for name in outputs],
        [numpy_helper.from_array(W, "w"), numpy_helper.from_array(np.array(0.01, np.float32), "s"),
         numpy_helper.from_array(np.array(0, np.int8), "z")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8)
    with pytest.raises(ValueError) as refused:
        ONNXImporter(model.SerializeToString(), subgraph_names=[[start, "x"], []]).run()
    assert str(refused.value) == message


def test_an_onnx_cut_at_a_quantized_filter_with_channels_of_scale_0_names_it(capsys):
    # onnxruntime's quantizer gives a filter channel of zeros the scale 0, which no file holds: the
    # import reads such a filter again at a scale it can hold, which fed integers would not be.
    filter_ = np.random.default_rng(8).integers(-100, 100, [3, 2, 3, 3]).astype(np.int8)
    filter_[1] = 0
    stored = {"xs": np.float32(0.02), "xz": np.uint8(128), "wt": filter_, "ws": np.float32([0.01, 0, 0.02]),
              "wz": np.zeros(3, np.int8), "ys": np.float32(0.05), "yz": np.uint8(128)}
    graph = helper.make_graph(
        [helper.make_node("QLinearConv", ["x", "xs", "xz", "wt", "ws", "wz", "ys", "yz"], ["y"], name="y")], "q",
        [helper.make_tensor_value_info("x", TensorProto.UINT8, [1, 2, 5, 5])],
        [helper.make_tensor_value_info("y", TensorProto.UINT8, None)],
        [numpy_helper.from_array(value, name) for name, value in stored.items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8)
    with pytest.raises(ValueError) as refused:
        ONNXImporter(model.SerializeToString(), subgraph_names=[["wt", "x"], []]).run()
    assert str(refused.value) == ("Quantized filter y is computed from model input wt, not stored data: a quantized "
                                  "filter is read from the model's stored data only")


K = np.random.default_rng(4).uniform(-1, 1, [1, 2, 5, 5]).astype(np.float32)
G = np.random.default_rng(6).uniform(-1, 1, [4, 50]).astype(np.float32)
SCALE = {"s": np.array(0.01, np.float32), "z": np.array(0, np.int8)}


def made(nodes, outputs, initializers):
    """A model of x [1, 2, 5, 5] and `initializers`; a node is (op, inputs, output[, attributes])."""
    graph = helper.make_graph(
        [helper.make_node(op, list(i), [o], name=o, **(rest[0] if rest else {})) for op, i, o, *rest in nodes], "cut",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2, 5, 5])],
        [helper.make_tensor_value_info(name, TensorProto.FLOAT, None) for name in outputs],
        [numpy_helper.from_array(value, name) for name, value in initializers.items()])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8)


def random_feeds(model, seed=7):
    """Values of the model's inputs: integers of a quantized one, normal numbers otherwise."""
    rng = np.random.default_rng(seed)
    feeds = {}
    for value in model.graph.input:
        dtype = helper.tensor_dtype_to_np_dtype(value.type.tensor_type.elem_type)
        shape = [dim.dim_value for dim in value.type.tensor_type.shape.dim]
        feeds[value.name] = (rng.integers(-100, 100, shape) if dtype.kind in "iu" else rng.standard_normal(shape)) \
            .astype(dtype)
    return feeds


# A cut at a stored tensor: every node that reads it reads what is fed, none the stored values
# (a node of it alone folded, a constant folded into a convolution, a filter's copy).
INITIALIZER_CUTS = {
    "read through an Identity too": ([("Add", ("x", "k"), "y"), ("Identity", ("k",), "i"), ("Relu", ("i",), "z")],
                                     ["y", "z"], {"k": K}, "k"),
    "read through a Transpose": ([("Transpose", ("k",), "t", {"perm": [0, 1, 3, 2]}), ("Add", ("x", "t"), "y")],
                                 ["y"], {"k": K}, "k"),
    "read through a Reshape": ([("Reshape", ("k", "sh"), "t"), ("Add", ("x", "t"), "y")], ["y"],
                               {"k": K.reshape(2, 25), "sh": np.array([1, 2, 5, 5], np.int64)}, "k"),
    "read through an Unsqueeze": ([("Unsqueeze", ("k", "ax"), "t"), ("Add", ("x", "t"), "y")], ["y"],
                                  {"k": K[0], "ax": np.array([0], np.int64)}, "k"),
    "a Mul's constant before a convolution": ([("Mul", ("x", "m"), "a"), ("Conv", ("a", "w"), "y")], ["y"],
                                              {"w": W, "m": np.full([1, 1, 1, 1], 2, np.float32)}, "m"),
    "an Add's constant after a convolution": ([("Conv", ("x", "w"), "c"), ("Add", ("c", "b"), "y")], ["y"],
                                              {"w": W, "b": np.float32([2, 1, 3]).reshape(1, 3, 1, 1)}, "b"),
    "a Gemm's weight read by a Relu too": ([("Flatten", ("x",), "f"), ("Gemm", ("f", "g"), "y", {"transB": 1}),
                                            ("Relu", ("g",), "z")], ["y", "z"], {"g": G}, "g"),
    "a weight read through a Flatten by a Gemm": ([("Flatten", ("x",), "f"), ("Flatten", ("g",), "gf"),
                                                   ("Gemm", ("f", "gf"), "y")], ["y"],
                                                  {"g": G.T.reshape(50, 4, 1)}, "g"),
    "a weight read through a Reshape by a MatMul": ([("Flatten", ("x",), "f"), ("Reshape", ("g", "sh"), "gf"),
                                                     ("MatMul", ("f", "gf"), "y")], ["y"],
                                                    {"g": G.T.reshape(50, 2, 2), "sh": np.array([50, 4], np.int64)},
                                                    "g"),
    "a stored filter": ([("Conv", ("x", "w"), "y")], ["y"], {"w": W}, "w"),
    "a quantized filter": (QUANTIZED_W, ["y"], {"w": W, **SCALE}, "wq"),
}


@pytest.mark.parametrize("nodes, outputs, initializers, start", INITIALIZER_CUTS.values(), ids=INITIALIZER_CUTS)
def test_an_onnx_cut_at_a_stored_tensor_feeds_every_node_that_reads_it(nodes, outputs, initializers, start, capsys):
    model = made(nodes, outputs, initializers)
    graph, inputs, kept = ONNXImporter(model.SerializeToString(), subgraph_names=[[start, "x"], []]).run()
    assert (inputs, kept) == ([start, "x"], outputs)
    perms = {line.group(1): [int(axis) for axis in line.group(2).split(", ")]
             for line in map(REORDERED.fullmatch, capsys.readouterr().out.splitlines()) if line}
    reference = with_inputs_for(model, [start])
    cut = onnx.utils.Extractor(onnx.shape_inference.infer_shapes(reference)).extract_model([start, "x"], outputs)
    feeds = random_feeds(cut)
    expected = dict(zip(outputs, reference_session(cut).run(outputs, feeds)))
    fed = {name: feeds[name].transpose(perms[name]) if name in perms else as_written(graph, name, feeds[name])
           for name in inputs}
    actual = evaluate(exported(graph, inputs, outputs), fed)
    for name in outputs:
        value = as_written(graph, name, expected[name])
        np.testing.assert_allclose(np.asarray(actual[name]).reshape(value.shape), value, rtol=1e-4,
                                   atol=1e-5 * max(1.0, np.abs(value).max()), err_msg=name)


I64 = lambda *values: np.array(values, np.int64)  # noqa: E731
NEEDS_KNOWN = "which converting needs known: cut the model elsewhere"
# A cut at a tensor a node needs known when converting (a shape, axes, indices, pads, a bound, a zero
# point), itself or through the nodes that compute that value: refused naming the cut tensor.
KNOWN_VALUE_CUTS = {
    "a Slice's axes": ([("Slice", ("x", "st", "en", "ax"), "y")], {"st": I64(1), "en": I64(4), "ax": I64(2)}, "ax",
                       "is the axes of Slice node y"),
    "a Slice's starts": ([("Slice", ("x", "st", "en"), "y")], {"st": I64(0, 0, 1, 1), "en": I64(1, 2, 4, 4)}, "st",
                         "is the starts of Slice node y"),
    "a Slice's steps": ([("Slice", ("x", "st", "en", "ax", "sp"), "y")],
                        {"st": I64(0), "en": I64(5), "ax": I64(3), "sp": I64(2)}, "sp", "is the steps of Slice node y"),
    "a Reshape's shape through a Concat": ([("Concat", ("a", "b"), "sh", {"axis": 0}), ("Reshape", ("x", "sh"), "y")],
                                           {"a": I64(1, 2), "b": I64(25)}, "a",
                                           "computes sh, the shape of Reshape node y"),
    "a Gather's indices": ([("Gather", ("x", "i"), "y", {"axis": 1})], {"i": I64(1)}, "i",
                           "is the indices of Gather node y"),
    "a ConstantOfShape's shape": ([("ConstantOfShape", ("sh",), "c", {"value": numpy_helper.from_array(
        np.float32([2]))}), ("Add", ("x", "c"), "y")], {"sh": I64(1, 2, 5, 5)}, "sh",
                                  "is the shape of ConstantOfShape node c"),
    "a Pad's pads": ([("Pad", ("x", "p"), "y")], {"p": I64(0, 0, 1, 1, 0, 0, 1, 1)}, "p", "is the pads of Pad node y"),
    "a Resize's sizes": ([("Resize", ("x", "", "", "sz"), "y")], {"sz": I64(1, 2, 10, 10)}, "sz",
                         "is the sizes of Resize node y"),
    "a Clip's bound": ([("Clip", ("x", "lo", "hi"), "y")], {"lo": np.float32(0), "hi": np.float32(3)}, "hi",
                       "is the max bound of Clip node y"),
    "a zero point through a Cast": ([("Cast", ("zf",), "z", {"to": TensorProto.INT8}),
                                     ("QuantizeLinear", ("x", "s", "z"), "q"), ("DequantizeLinear", ("q", "s", "z"), "y")],
                                    {"zf": np.float32(0), "s": np.float32(0.01)}, "zf",
                                    "computes z, the zero point of QuantizeLinear node q"),
}


@pytest.mark.parametrize("nodes, initializers, start, says", KNOWN_VALUE_CUTS.values(), ids=KNOWN_VALUE_CUTS)
def test_an_onnx_cut_at_a_value_a_node_needs_known_is_refused_naming_it(nodes, initializers, start, says, capsys):
    model = made(nodes, ["y"], initializers)
    with pytest.raises(ValueError) as refused:
        ONNXImporter(model.SerializeToString(), subgraph_names=[[start, "x"], []]).run()
    assert str(refused.value) == ("Tensor %s, requested as an input by subgraph_names, %s, %s"
                                  % (start, says, NEEDS_KNOWN))


def test_an_onnx_cut_whose_only_reader_needs_its_shape_lists_no_input_without_a_layer(capsys):
    # y = float(Shape(m)) is known when converting: no layer of the file reads m.
    model = made([("Relu", ("x",), "m"), ("Shape", ("m",), "s"), ("Cast", ("s",), "y", {"to": TensorProto.FLOAT})],
                 ["y"], {})
    with pytest.raises(ValueError) as refused:
        ONNXImporter(model.SerializeToString(), subgraph_names=[["m"], ["y"]]).run()
    assert str(refused.value) == (
        "Tensor m, requested as an input by subgraph_names, has no layer in the imported graph: the nodes that read "
        "it need only its shape or a value known when converting, or the import folded it away; cut the model "
        "elsewhere")


# onnxruntime's quantizer's models cut at a convolution's stored integers: fed them turned as the line
# says, they compute the reference's numbers (the QDQ model's outputs a step of its grid apart).
QUANTIZED_CUTS = {
    "QOperator filter": ("cnn_qoperator.onnx", "stem.weight_quantized", 1e-5),
    "QDQ filter": ("cnn_qdq.onnx", "left.weight_quantized", 1 / 127),
}


@pytest.mark.parametrize("path, start, share", QUANTIZED_CUTS.values(), ids=QUANTIZED_CUTS)
def test_a_quantized_model_cut_at_its_stored_filter_computes_the_references_numbers(path, start, share, capsys):
    model = onnx.load(str(ONNX / "layers" / path))
    given = [value.name for value in model.graph.input]
    graph, inputs, outputs = ONNXImporter(str(ONNX / "layers" / path), subgraph_names=[[start, *given], []]).run()
    lines = [line for line in map(REORDERED.fullmatch, capsys.readouterr().out.splitlines()) if line]
    assert [line.group(1) for line in lines] == [start]
    reference = with_inputs_for(model, [start])
    feeds = random_feeds(reference)
    expected = dict(zip(outputs, reference_session(reference).run(outputs, feeds)))
    fed = {name: as_written(graph, name, feeds[name]) for name in inputs if name != start}
    fed[start] = feeds[start].transpose([int(axis) for axis in lines[0].group(2).split(", ")])
    actual = evaluate(exported(graph, inputs, outputs), fed)
    for name in outputs:
        value = as_written(graph, name, expected[name])
        np.testing.assert_allclose(np.asarray(actual[name]).reshape(value.shape), value, rtol=1e-4,
                                   atol=share * max(1.0, np.abs(value).max()), err_msg=name)


def test_an_onnx_output_cut_at_a_quantize_output_says_where_the_import_folded_it(capsys):
    # Conv r -> QuantizeLinear: the import folds the quantize into the convolution, which gives its integers.
    path = ONNX / "input_order" / "nchw_input_qdq.onnx"
    end = "r_QuantizeLinear_Output"
    graph, inputs, outputs = ONNXImporter(str(path), subgraph_names=[[], [end]]).run()
    assert [line for line in capsys.readouterr().out.splitlines() if end in line] == [
        "Requested output r_QuantizeLinear_Output is node r's output: the import folded it into that node, and the "
        "model is cut there"]
    assert outputs == ["r"]
    feeds, expected = onnxruntime_on_cut(onnx.load(str(path)), inputs, [end])
    actual = evaluate(exported(graph, inputs, outputs), {name: as_written(graph, name, feeds[name]) for name in inputs})
    value = as_written(graph, "r", expected[end])
    assert value.dtype == np.uint8
    assert np.abs(np.asarray(actual["r"], np.int64).reshape(value.shape) - value).max() <= 1


def opset13(nodes, inputs, initializers=(), value_infos=()):
    ints = [numpy_helper.from_array(np.array(values, np.int64), name) for name, values in initializers]
    graph = helper.make_graph(nodes, "cut", inputs, [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], ints,
                              value_info=list(value_infos))
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8)


def slice_ended_by_shape():
    """x [N, 6, 4, 4] -> its first Shape(x)[1] / 2 channels -> a -> Relu -> y: onnx's shape inference
    types a with a rank and no sizes, as torch's chunk exports."""
    nodes = [helper.make_node("Shape", ["x"], ["s"]), helper.make_node("Gather", ["s", "one"], ["c"], axis=0),
             helper.make_node("Div", ["c", "two"], ["half"]),
             helper.make_node("Slice", ["x", "zero", "half", "one"], ["a"]), helper.make_node("Relu", ["a"], ["y"])]
    return opset13(nodes, [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 6, 4, 4])],
                   [("zero", [0]), ("one", [1]), ("two", [2])])


LEGACY_CHUNK = MODELS / "docs" / "legacy_chunk.onnx"
OPEN_SIZES = {
    # The line names the cut the walk meets first, the same in every listing: /Slice_1 sorts before /Slice_output.
    "torch chunk, both halves": (lambda: onnx.load(str(LEGACY_CHUNK)), ["/Slice_1_output_0", "/Slice_output_0"]),
    "slice ended by Shape": (slice_ended_by_shape, ["a"]),
}


@pytest.mark.parametrize("make, requested", OPEN_SIZES.values(), ids=OPEN_SIZES)
def test_an_onnx_cut_at_a_rank_without_sizes_is_refused_naming_it_or_takes_the_given_default_shape(make, requested,
                                                                                                  capsys):
    model = make()
    with pytest.raises(ValueError) as refused:
        ONNXImporter(model.SerializeToString(), subgraph_names=[requested, []]).run()
    assert str(refused.value) == (
        "The model states tensor %s, requested as an input by subgraph_names, of shape [-1, -1, -1, -1] (-1 where a "
        "size is open), and shape inference finds no more: give its whole shape as default_shape" % requested[0])
    assert "default shape" not in capsys.readouterr().out
    assert_onnx_cut_computes_onnxruntimes_numbers(model, requested, default_shape=[1, 3, 4, 4])


def relu_sigmoid(value_infos=(), elem_type=TensorProto.FLOAT):
    """x [1, 4, 3, 3] -> Relu -> a -> Sigmoid -> y."""
    return opset13([helper.make_node("Relu", ["x"], ["a"]), helper.make_node("Sigmoid", ["a"], ["y"])],
                   [helper.make_tensor_value_info("x", elem_type, [1, 4, 3, 3])], value_infos=value_infos)


def beside_a_node_without_inputs(value_infos=()):
    """x + r -> a -> Sigmoid -> y, where r comes from a Relu that names no input: onnx's shape
    inference stops at it, and the import never reads it."""
    nodes = [helper.make_node("Relu", [], ["r"]), helper.make_node("Add", ["x", "r"], ["a"]),
             helper.make_node("Sigmoid", ["a"], ["y"])]
    return opset13(nodes, [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 3, 3])],
                   value_infos=value_infos)


def stated(elem_type, dims):
    return [helper.make_tensor_value_info("a", elem_type, dims)]


CUT_REFUSALS = {
    "open sizes, default_shape of another rank": (
        slice_ended_by_shape(), {"default_shape": [1, 3, 16]},
        "The model states tensor a, requested as an input by subgraph_names, of shape [-1, -1, -1, -1] (-1 where a size "
        "is open), and shape inference finds no more; default_shape [1, 3, 16] has 3 sizes, not 4: give its whole "
        "shape as default_shape"),
    "value_info of another element type": (
        relu_sigmoid(stated(TensorProto.INT64, [1, 4, 3, 3])), {},
        "The model states tensor a, requested as an input by subgraph_names, as int64, but the nodes before it "
        "compute float32 there: the model contradicts itself"),
    "value_info of another element type, one no file holds computed": (
        relu_sigmoid(stated(TensorProto.FLOAT, [1, 4, 3, 3]), TensorProto.BFLOAT16), {},
        "The model states tensor a, requested as an input by subgraph_names, as float32, but the nodes before it "
        "compute element type code 16 there: the model contradicts itself"),
    "value_info of other sizes than the nodes compute": (
        relu_sigmoid(stated(TensorProto.FLOAT, [1, 4, 2, 2])), {},
        "The model states tensor a, requested as an input by subgraph_names, of shape [1, 4, 2, 2], but the nodes "
        "before it compute [1, 4, 3, 3] there (-1 where a size is open): the model contradicts itself"),
    "value_info of another rank than the nodes compute": (
        relu_sigmoid(stated(TensorProto.FLOAT, [1, 4, 9])), {},
        "The model states tensor a, requested as an input by subgraph_names, of shape [1, 4, 9], but the nodes "
        "before it compute [1, 4, 3, 3] there (-1 where a size is open): the model contradicts itself"),
    "a size past what a file holds": (
        relu_sigmoid(stated(TensorProto.FLOAT, [1, 4, 2 ** 31, 3])), {},
        "The model states tensor a, requested as an input by subgraph_names, of shape [1, 4, 2147483648, 3]: a size "
        "of 2147483648 is more than a model file holds (2147483647)"),
    "a part shape inference stops in, nothing stated": (
        beside_a_node_without_inputs(), {},
        "The model states no shape for tensor a, requested as an input by subgraph_names, and shape inference finds "
        "none: give its shape as default_shape"),
}


@pytest.mark.parametrize("model, arguments, message", CUT_REFUSALS.values(), ids=CUT_REFUSALS)
def test_an_onnx_cut_at_a_tensor_of_no_shape_to_take_is_refused_in_one_line_naming_it(model, arguments, message,
                                                                                      capsys):
    with pytest.raises(ValueError) as refused:
        ONNXImporter(model.SerializeToString(), subgraph_names=[["a"], []], **arguments).run()
    assert str(refused.value) == message
    assert not getattr(refused.value, "__notes__", None)


def test_an_onnx_cut_after_a_part_shape_inference_stops_in_takes_the_stated_shape(capsys):
    model = beside_a_node_without_inputs(stated(TensorProto.FLOAT, ["N", 4, 3, 3]))
    graph, inputs, outputs = ONNXImporter(model.SerializeToString(), subgraph_names=[["a"], []]).run()
    fed = np.random.default_rng(8).standard_normal([1, 4, 3, 3]).astype(np.float32)
    actual = evaluate(exported(graph, inputs, outputs), {"a": as_written(graph, "a", fed)})
    np.testing.assert_allclose(actual["y"], as_written(graph, "y", 1 / (1 + np.exp(-fed))), rtol=1e-5, atol=1e-6)


# Room for the interpreter and its libraries, well below what these files once took.
ADDRESS_SPACE = 2 << 30
CUT_APART = """
import sys
from zorvane_kfm.onnx_reader import ONNXImporter
try:
    graph, inputs, _ = ONNXImporter(sys.argv[1], subgraph_names=[[sys.argv[2]], []]).run()
    print(graph.nodes[sys.argv[2]]["output_shape"])
except ValueError as error:
    print(error)
"""


def cut_apart(path, tensor):
    """The last line a cut at `tensor` prints in a child of bounded memory: its input's shape or its refusal."""
    run = subprocess.run([sys.executable, "-c", CUT_APART, str(path), tensor], capture_output=True, text=True,
                         timeout=120, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE,) * 2))
    assert run.returncode == 0, run.stderr[-2000:]
    return run.stdout.splitlines()[-1]


def few_values_as_a_long_vector(size):
    """75 values reshaped to [size], cast and added to x [1] -> a -> Relu -> y: onnx's data propagation
    holds an entry for each of the `size` elements."""
    nodes = [helper.make_node("Reshape", ["w", "size"], ["r"]), helper.make_node("Cast", ["r"], ["c"], to=1),
             helper.make_node("Add", ["c", "x"], ["a"]), helper.make_node("Relu", ["a"], ["y"])]
    model = opset13(nodes, [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])], [("size", [size])])
    model.graph.initializer.append(numpy_helper.from_array(np.arange(75, dtype=np.int64), "w"))
    return model


@pytest.mark.parametrize("size, said", [
    (2 ** 24, "[16777216]"),
    (2 ** 40, "The model states tensor a, requested as an input by subgraph_names, of shape [1099511627776]: a size "
              "of 1099511627776 is more than a model file holds (2147483647)"),
], ids=["2^24", "2^40"])
def test_an_onnx_cut_after_a_long_vector_stays_in_bounded_memory(tmp_path, size, said):
    path = tmp_path / "long_vector.onnx"
    path.write_bytes(few_values_as_a_long_vector(size).SerializeToString())
    assert cut_apart(path, "a") == said


def expanded_by_an_empty_shape():
    """Expand at opset 11 of a [1, 1, 1, 1] constant by a shape s of dims [2^31] that holds no values
    -> e -> Relu -> y: shape inference would give e a dimension for each entry s claims."""
    shape = onnx.TensorProto(name="s", data_type=TensorProto.INT64, dims=[2 ** 31])
    nodes = [helper.make_node("Expand", ["c", "s"], ["e"]), helper.make_node("Relu", ["e"], ["y"])]
    graph = helper.make_graph(nodes, "g", [], [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                              [numpy_helper.from_array(np.ones([1, 1, 1, 1], np.float32), "c"), shape])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])


def test_an_onnx_cut_after_a_shape_that_holds_fewer_values_than_its_dims_is_refused_as_the_reader_refuses_it(
        tmp_path):
    path = tmp_path / "expanded.onnx"
    path.write_bytes(expanded_by_an_empty_shape().SerializeToString())
    assert cut_apart(path, "e") == "Tensor s holds 0 values, which do not fill its dims"


def test_an_onnx_cut_of_a_model_listing_its_weights_as_inputs_without_shapes_takes_the_stated_shape(capsys):
    """resnet18 with its initializers listed among the inputs too, no shape stated, as IR 4 exporters
    list them: the cut reads the shape the nodes compute, and is the cut of the model as exported."""
    original = onnx.load(str(ONNX / "e2e" / "resnet18.onnx"))
    listed = onnx.load(str(ONNX / "e2e" / "resnet18.onnx"))
    listed.graph.input.extend(helper.make_tensor_value_info(tensor.name, tensor.data_type, None)
                              for tensor in listed.graph.initializer)
    listed.ir_version = 4
    requested = ["/features/features.4/Relu_output_0"]
    graph, inputs, outputs = ONNXImporter(listed.SerializeToString(), subgraph_names=[requested, []]).run()
    assert inputs == requested
    assert "default shape" not in capsys.readouterr().out
    feeds, expected = onnxruntime_on_cut(original, inputs, outputs)
    actual = evaluate(exported(graph, inputs, outputs), {name: as_written(graph, name, feeds[name]) for name in inputs})
    for name in outputs:
        value = as_written(graph, name, expected[name])
        np.testing.assert_allclose(np.asarray(actual[name]).reshape(value.shape), value, rtol=1e-4, atol=1e-4)
