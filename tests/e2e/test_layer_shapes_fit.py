"""Before any table is written, each layer's stated shape is checked against what its inputs and
parameters give: a matrix product whose inner sizes differ, operands that do not broadcast, a
reshape to another count of values, a convolution over or into something that is no
channels-last image, a concatenation outside its inputs' axes or stated as another shape than it
joins. Each of these models was written with exit 0 into a file that does not evaluate (the
reference runtime refuses the model); now the writer refuses it in one line naming the node and
what does not fit. Their well-formed twins convert to the reference's numbers."""
import sys
from pathlib import Path

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

from convert import ExportGraph, import_model
from kfm_eval import evaluate
from zorvane_kfm.model_writer import ZorvaneExporter

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "mmdnn_reader"))
from mmdnn_graph_numpy import evaluate as evaluate_import_graph  # noqa: E402
from mmdnn_ir_builder import data, graph, node, save_model  # noqa: E402
from onnx_reference import reference_session  # noqa: E402


def weights(*shape):
    return np.random.default_rng(7).standard_normal(shape).astype(np.float32)


def onnx_model(nodes, inputs, initializers):
    """A float model over named inputs ({name: shape}) with the initializers ({name: array}); its output is y."""
    made = helper.make_graph(
        nodes, "fit", [helper.make_tensor_value_info(name, TensorProto.FLOAT, shape) for name, shape in inputs.items()],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
        [numpy_helper.from_array(value, name) for name, value in initializers.items()])
    return helper.make_model(made, opset_imports=[helper.make_opsetid("", 17)])


def matmul(b_rows):
    return onnx_model([helper.make_node("MatMul", ["x", "b"], ["y"])], {"x": [2, 3]}, {"b": weights(b_rows, 5)})


def matmul_behind_conv(b_rows):
    nodes = [helper.make_node("Conv", ["x", "k"], ["c"]), helper.make_node("MatMul", ["c", "b"], ["y"])]
    return onnx_model(nodes, {"x": [1, 3, 4, 4]}, {"k": weights(2, 3, 1, 1), "b": weights(b_rows, 5)})


def expand(x_shape, target):
    return onnx_model([helper.make_node("Expand", ["x", "shape"], ["y"])], {"x": x_shape},
                      {"shape": np.array(target, np.int64)})


def gru(h_batch):
    """A GRU over x [3 steps, batch 2, 5] from an initial state of batch `h_batch`."""
    node_ = helper.make_node("GRU", ["x", "w", "r", "b", "", "h"], ["", "y"], hidden_size=4)
    return onnx_model([node_], {"x": [3, 2, 5], "h": [1, h_batch, 4]},
                      {"w": weights(1, 12, 5), "r": weights(1, 12, 4), "b": weights(1, 24)})


def reshape(target):
    return onnx_model([helper.make_node("Reshape", ["x", "shape"], ["y"])], {"x": [2, 2]},
                      {"shape": np.array(target, np.int64)})


PADS = [0, 1, 1, 0, 0, 1, 1, 0]


def conv(shape=(1, 8, 8, 8), **changed):
    """A 3 x 3 convolution c over `in`, padded to keep its size; an attribute changed to None is left out."""
    attrs = {**dict(kernel_shape=[3, 3, 8, 8], strides=[1, 1, 1, 1], dilations=[1, 1, 1, 1], pads=PADS, group=1),
             **changed}
    return node("c", "Conv", ["in"], list(shape), **{key: value for key, value in attrs.items() if value is not None})


def conv_model(input_shape=(1, 8, 8, 8), **changed):
    return graph(data("in", list(input_shape)), conv(**changed))


def concat_model(axis, shape=(1, 8, 8, 16)):
    """Two Relu branches of `in` ([1, 8, 8, 8]) joined on `axis` as the stated `shape`."""
    return graph(data("in", [1, 8, 8, 8]), node("a", "Relu", ["in"], [1, 8, 8, 8]),
                 node("b", "Relu", ["in"], [1, 8, 8, 8]), node("cat", "Concat", ["a", "b"], list(shape), axis=axis))


# (id, malformed model, its well-formed twin, options for both, the line's pattern)
ONNX_CASES = [
    ("matmul", matmul(4), matmul(3), {},
     r"^Node y \(matmul\): inputs \[2, 3\] and \[4, 5\] do not multiply: inner sizes 3 and 4 differ$"),
    ("matmul behind a conv", matmul_behind_conv(3), matmul_behind_conv(4), {},
     r"^Node y \(matmul\): inputs \[1, 2, 4, 4\] and \[3, 5\] do not multiply: inner sizes 4 and 3 differ$"),
    ("expand", expand([1, 3], [2, 4]), expand([1, 3], [2, 3]), {},
     r"^Node y \(mul\): inputs \[1, 3\] and \[2, 4\] do not broadcast$"),
    ("expand of batch 7", expand(["n", 3], [2, 3]), expand(["n", 3], [1, 3]), {"batch": 7},
     r"^Node y \(mul\): inputs \[7, 3\] and \[2, 3\] do not broadcast$"),
    ("gru batches", gru(3), gru(2), {},
     r"^The dense layer the conversion makes for node y: input \[3, 4\] and weight \[4, 4\] give 3 rows of 4, not the "
     r"\[2, 4\] it states$"),
    ("reshape", reshape([-2, 2]), reshape([-1, 2]), {},
     r"^Node y \(reshape\): its input \[2, 2\] does not fill the \[-2, 2\] it states$"),
]

MMDNN_CASES = [
    ("conv without pads", conv_model(pads=None, shape=(1, 6, 6, 8)), conv_model(pads=[0] * 8, shape=(1, 6, 6, 8)),
     r"^Node c \(conv\): its head \[\] and tail \[\] do not pad a height and a width$"),
    ("same conv without pads", conv_model(pads=None, auto_pad="SAME_UPPER"), conv_model(auto_pad="SAME_UPPER"),
     r"^Node c \(conv\): its head \[\] and tail \[\] do not pad a height and a width$"),
    ("stated batch", conv_model(shape=(37, 8, 8, 8)), conv_model(),
     r"^Node c \(conv\): its input \[1, 8, 8, 8\] has a batch of 1, not the 37 of the \[37, 8, 8, 8\] it states$"),
    ("stated shape []", conv_model(shape=()), conv_model(),
     r"^Node c \(conv\): its stated \[\] is not \[batch, height, width, channels\]$"),
    ("1-D data", conv_model(input_shape=[8]), conv_model(),
     r"^Node c \(conv\): its input \[8\] is not \[batch, height, width, channels\]$"),
    ("concat axis 4", concat_model(4), concat_model(3),
     r"^Node cat \(concat\): axis 4 is outside the 4 dimensions of \[1, 8, 8, 8\]$"),
    ("concat axis 99", concat_model(99), concat_model(3),
     r"^Node cat \(concat\): axis 99 is outside the 4 dimensions of \[1, 8, 8, 8\]$"),
    ("concat axis -5", concat_model(-5), concat_model(-1),
     r"^Node cat \(concat\): axis -5 is outside the 4 dimensions of \[1, 8, 8, 8\]$"),
    ("concat stated", concat_model(0), concat_model(0, [2, 8, 8, 8]),
     r"^Node cat \(concat\): its inputs \[1, 8, 8, 8\] and \[1, 8, 8, 8\] joined on axis 0 give \[2, 8, 8, 8\], "
     r"not the \[1, 8, 8, 16\] it states$"),
]


def exporter(model_path, onnx_options=None):
    graph_, inputs, outputs = import_model(str(model_path), onnx_options)
    return ZorvaneExporter(ExportGraph(graph_, inputs, outputs), name="fit")


def write_onnx(folder, model):
    path = folder / "model.onnx"
    path.write_bytes(model.SerializeToString())
    return path


def fed(kfm_bytes, seed):
    """Random values for each input layer of the file, in the shape the file holds."""
    from zorvane import kfmx
    model = kfmx.Model.GetRootAsModel(bytearray(kfm_bytes), 0)
    layers = [model.Layers(model.Inputs(i)) for i in range(model.InputsLength())]
    rng = np.random.default_rng(seed)
    return {layer.Name().decode(): rng.standard_normal(layer.ShapeAsNumpy()).astype(np.float32) for layer in layers}


@pytest.mark.parametrize("case, malformed, twin, options, line", ONNX_CASES, ids=[case[0] for case in ONNX_CASES])
def test_onnx_layers_that_do_not_fit_are_refused_naming_the_node(tmp_path, case, malformed, twin, options, line):
    with pytest.raises(ValueError, match=line):
        exporter(write_onnx(tmp_path, malformed), options).run()


@pytest.mark.parametrize("case, malformed, twin, options, line", ONNX_CASES, ids=[case[0] for case in ONNX_CASES])
def test_onnx_twins_convert_to_onnxruntimes_numbers(tmp_path, case, malformed, twin, options, line):
    path = write_onnx(tmp_path, twin)
    kfm_bytes = exporter(path, options).run()
    feeds = fed(kfm_bytes, 3)
    # The file's 4-D image inputs are channels-last; onnxruntime takes the model's own order.
    model_feeds = {name: value.transpose(0, 3, 1, 2) if value.ndim == 4 else value for name, value in feeds.items()}
    session = reference_session(str(path))
    expected = session.run(["y"], model_feeds)[0]
    np.testing.assert_allclose(evaluate(kfm_bytes, feeds)["y"], expected, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("case, malformed, twin, line", MMDNN_CASES, ids=[case[0] for case in MMDNN_CASES])
def test_mmdnn_layers_that_do_not_fit_are_refused_naming_the_node(tmp_path, case, malformed, twin, line):
    with pytest.raises(ValueError, match=line):
        exporter(save_model(tmp_path, malformed)).run()


@pytest.mark.parametrize("case, malformed, twin, line", MMDNN_CASES, ids=[case[0] for case in MMDNN_CASES])
def test_mmdnn_twins_convert_to_the_import_graphs_numbers(tmp_path, case, malformed, twin, line):
    graph_, inputs, outputs = import_model(save_model(tmp_path, twin))
    feeds = {name: np.random.default_rng(5).standard_normal(graph_.nodes[name]["output_shape"]) for name in inputs}
    expected = evaluate_import_graph(graph_, feeds)[outputs[0]]
    kfm_bytes = ZorvaneExporter(ExportGraph(graph_, inputs, outputs), name="fit").run()
    np.testing.assert_allclose(evaluate(kfm_bytes, feeds)[outputs[0]], expected, rtol=1e-6, atol=1e-6)
