"""subgraph_names at stored data (a convolution's filter or bias, a constant other operators read
too): the tensor becomes a model input that every reader reads, a filter written kernel dimensions
first with the line that says how to feed it, and the file computes what LiteRT computes from the
model that stores the values fed. A filter the model takes as an input is fed the same way."""
import re
from pathlib import Path

import numpy as np
import pytest

from convert import ExportGraph
from kfm_eval import evaluate
from op_models import build, op, t
from test_find_subgraph_names import litert_tensors_of
from zorvane_kfm.model_writer import ZorvaneExporter
from zorvane_kfm.tflite_reader import TFLiteImporter

REORDERED = re.compile(r"WARNING: Input (.+) is written with .*: feed it the model's data transposed with perm \[(.*)\]")
CONV = dict(padding="SAME", stride_h=1, stride_w=1)


def conv(w, b, depthwise=False, filter_read_by=None):
    """x [1, 6, 6, 3] -> CONV_2D (or DEPTHWISE_CONV_2D) over the filter w and bias b, c the model
    output; with `filter_read_by` ("RELU", "ADD") that operator reads w too, its z a model output."""
    out = [1, 6, 6, w.shape[-1] if depthwise else w.shape[0]]
    tensors = {"x": t([1, 6, 6, 3]), "w": t(list(w.shape), data=w), "b": t([len(b)], data=b), "c": t(out)}
    if filter_read_by:
        tensors["z"] = t(list(w.shape))
    ops = [op("DEPTHWISE_CONV_2D", ["x", "w", "b"], ["c"], "DepthwiseConv2DOptions", depth_multiplier=2, **CONV)
           if depthwise else op("CONV_2D", ["x", "w", "b"], ["c"], "Conv2DOptions", **CONV)]
    if filter_read_by == "RELU":
        ops.append(op("RELU", ["w"], ["z"]))
    elif filter_read_by == "ADD":
        ops.append(op("ADD", ["w", "w"], ["z"], "AddOptions"))
    return build(tensors, ops, ["c", "z"] if filter_read_by else ["c"])


def stored(seed, depthwise=False):
    rng = np.random.default_rng(seed)
    w = rng.uniform(-1, 1, [1, 3, 3, 6] if depthwise else [4, 3, 3, 3]).astype(np.float32)
    return w, rng.uniform(-1, 1, w.shape[-1] if depthwise else w.shape[0]).astype(np.float32)


# The model, the tensor cut at and the order the line gives to feed it in (None: no line).
STORED_CUTS = {
    "filter": (dict(), "w", [1, 2, 3, 0]),
    "filter a RELU reads too": (dict(filter_read_by="RELU"), "w", [1, 2, 3, 0]),
    "filter an ADD reads twice": (dict(filter_read_by="ADD"), "w", [1, 2, 3, 0]),
    "depthwise filter": (dict(depthwise=True), "w", [1, 2, 3, 0]),
    "bias": (dict(), "b", None),
    "bias of a depthwise convolution": (dict(depthwise=True), "b", None),
}


@pytest.mark.parametrize("form, cut, perm", STORED_CUTS.values(), ids=STORED_CUTS)
def test_subgraph_names_at_stored_data_feeds_every_reader_and_computes_litert_numbers(form, cut, perm, capsys):
    depthwise = form.get("depthwise", False)
    values = dict(zip("wb", stored(1, depthwise)))
    model = conv(**values, **form)
    # LiteRT's reference: the model storing other values at the cut, which the cut file is fed.
    given = conv(**{**values, cut: dict(zip("wb", stored(2, depthwise)))[cut]}, **form)
    x = np.random.default_rng(3).standard_normal([1, 6, 6, 3]).astype(np.float32)
    expected = litert_tensors_of(given, {"x": x})
    graph, inputs, outputs = TFLiteImporter(model, subgraph_names=[[cut], []]).run()
    said = [REORDERED.fullmatch(line) for line in capsys.readouterr().out.splitlines()]
    assert [(match[1], match[2]) for match in said if match] == ([(cut, ", ".join(map(str, perm)))] if perm else [])
    assert inputs == [cut, "x"]
    assert graph.nodes[cut]["op"] == "external"
    fed = {"x": x, cut: expected[cut].transpose(perm) if perm else expected[cut]}
    actual = evaluate(ZorvaneExporter(ExportGraph(graph, inputs, outputs), name="cut").run(), fed)
    for name in outputs:
        np.testing.assert_allclose(actual[name], expected[name], rtol=1e-5, atol=1e-5, err_msg=name)


def test_a_filter_given_as_a_model_input_says_how_to_feed_it_and_computes_litert_numbers(capsys):
    # The model's own input w is the convolution's filter: written kernel dimensions first, as a cut's.
    b = np.array([0.5, -0.25, 0.0, 1.0], np.float32)
    model = build({"x": t([1, 6, 6, 3]), "w": t([4, 3, 3, 3]), "b": t([4], data=b), "c": t([1, 6, 6, 4])},
                  [op("CONV_2D", ["x", "w", "b"], ["c"], "Conv2DOptions", **CONV)])
    rng = np.random.default_rng(5)
    fed = {"x": rng.standard_normal([1, 6, 6, 3]).astype(np.float32),
           "w": rng.standard_normal([4, 3, 3, 3]).astype(np.float32)}
    expected = litert_tensors_of(model, fed)
    graph, inputs, outputs = TFLiteImporter(model).run()
    said = [REORDERED.fullmatch(line) for line in capsys.readouterr().out.splitlines()]
    assert [(match[1], match[2]) for match in said if match] == [("w", "1, 2, 3, 0")]
    actual = evaluate(ZorvaneExporter(ExportGraph(graph, inputs, outputs), name="filter").run(),
                      {"x": fed["x"], "w": fed["w"].transpose(1, 2, 3, 0)})
    np.testing.assert_allclose(actual["c"], expected["c"], rtol=1e-5, atol=1e-5)


def reshaped_twice():
    """x [1, 2, 6] -> RELU r -> RESHAPE y [1, 12] by the stored shape s, and s + 1 (ADD) gives z, both
    model outputs: s is read as a shape and as data."""
    tensors = {"x": t([1, 2, 6]), "s": t([2], "INT32", data=[1, 12]), "one": t([2], "INT32", data=[1, 1]),
               "r": t([1, 2, 6]), "y": t([1, 12]), "z": t([2], "INT32")}
    return build(tensors, [op("RELU", ["x"], ["r"]), op("RESHAPE", ["r", "s"], ["y"]),
                           op("ADD", ["s", "one"], ["z"], "AddOptions")], ["y", "z"])


MODELS = Path(__file__).resolve().parents[1] / "models" / "tflite"
# Input cuts at a tensor an operator takes while converting: (model, requested, reader, its output).
VALUES_TAKEN_WHILE_CONVERTING = {
    "a RESHAPE's shape also read as data": (reshaped_twice, [["s"], []], "RESHAPE", "y"),
    "a RESHAPE's stored shape": (MODELS / "shaping_float32.tflite", [["ExpandDims"], []], "RESHAPE", "Identity_1"),
    "a TRANSPOSE_CONV's input sizes": (
        MODELS / "transpose_conv_float32.tflite", [["transpose_conv_1/tconv_valid_1/conv_transpose/input_sizes"], []],
        "TRANSPOSE_CONV", "PartitionedCall:3"),
    "a computed FILL's dims": (MODELS / "dynamic_shapes_float32.tflite", [["Identity_2"], ["Fill"]], "FILL", "Fill"),
}


@pytest.mark.parametrize("model, requested, reader, gives", VALUES_TAKEN_WHILE_CONVERTING.values(),
                         ids=VALUES_TAKEN_WHILE_CONVERTING.keys())
def test_subgraph_names_at_values_taken_while_converting_is_refused_naming_them(model, requested, reader, gives,
                                                                                 capsys):
    with pytest.raises(ValueError) as refused:
        TFLiteImporter(model() if callable(model) else str(model), subgraph_names=requested).run()
    assert str(refused.value) == (
        f"subgraph_names cannot cut the model at the requested input {requested[0][0]}: the {reader} that gives "
        f"tensor {gives} takes its values while converting (a shape, a size, a constant it folds), so they must be "
        "known then: cut elsewhere")
    assert "not needed by any output" not in capsys.readouterr().out


# Input cuts at a value an operator does not convert from a model input: (model, requested, reader, its output,
# the reader's own line).
VALUES_NOT_CONVERTED_AS_INPUTS = {
    "an EXPAND_DIMS's axis": (MODELS / "dilated_conv1d" / "same_float32.tflite",
                              "functional_1/conv1d_1/convolution/ExpandDims/dim", "EXPAND_DIMS",
                              "functional_1/conv1d_1/convolution/ExpandDims",
                              "Cannot determine dimension to expand: functional_1/conv1d_1/convolution/ExpandDims"),
    "a FILL's value": (MODELS / "dynamic_shapes_float32.tflite", "Fill/value", "FILL", "Fill",
                       "Unable to calculate fill value for node Fill."),
    "a float16 FILL value, through its DEQUANTIZE": (MODELS / "dynamic_shapes_float16.tflite", "Fill/value", "FILL",
                                                     "Fill", "Unable to calculate fill value for node Fill."),
    "a PACK that gives a RESHAPE's shape": (MODELS / "shape_arithmetic_float32.tflite", "stack/1", "RESHAPE",
                                            "Identity_2", "Improper Reshape: the input [1, 4, 6] has 24 values, the "
                                            "target [1, 1] gives 1"),
}


@pytest.mark.parametrize("model, requested, reader, gives, line", VALUES_NOT_CONVERTED_AS_INPUTS.values(),
                         ids=VALUES_NOT_CONVERTED_AS_INPUTS.keys())
def test_subgraph_names_at_a_value_its_reader_does_not_convert_as_an_input_is_refused_naming_it(
        model, requested, reader, gives, line):
    with pytest.raises(ValueError) as refused:
        TFLiteImporter(str(model), subgraph_names=[[requested], []]).run()
    assert str(refused.value) == (
        f"subgraph_names cannot cut the model at the requested input {requested}: the {reader} that gives tensor "
        f"{gives} does not convert with it fed as a model input ({line})")


# A float16 model's stored filters, which a DEQUANTIZE gives the convolution as the tensor named with a 1.
FLOAT16_FILTERS = ["conv_ops_1/conv_same_relu_1/convolution", "conv_ops_1/depthwise_1/depthwise",
                   "conv_ops_1/transpose_conv_1/conv_transpose"]


@pytest.mark.parametrize("stored_filter", FLOAT16_FILTERS)
def test_subgraph_names_at_a_float16_filter_is_refused_naming_the_tensor_to_cut_at(stored_filter):
    with pytest.raises(ValueError) as refused:
        TFLiteImporter(str(MODELS / "conv_ops_float16.tflite"), subgraph_names=[[stored_filter], []]).run()
    message = str(refused.value)
    assert message.startswith(f"subgraph_names cannot cut the model at the requested input {stored_filter}: the "
                              "filter of node ")
    assert message.endswith(f" is computed from it (tensor {stored_filter}1), and a convolution's filter is stored "
                            f"data or fed as it is: cut at tensor {stored_filter}1")


def test_a_cut_at_data_keeps_the_line_of_a_reader_the_whole_model_refuses_too():
    """x -> RELU r -> RESHAPE y by a stored shape of 3 values for 4: the whole model is refused, and a cut
    at r, data at run time either way, is refused in the same line, the cut not named."""
    tensors = {"x": t([1, 4]), "r": t([1, 4]), "s": t([1], "INT32", data=[3]), "y": t([3])}
    model = build(tensors, [op("RELU", ["x"], ["r"]), op("RESHAPE", ["r", "s"], ["y"])], ["y"])
    with pytest.raises(ValueError) as whole:
        TFLiteImporter(model).run()
    with pytest.raises(ValueError) as cut:
        TFLiteImporter(model, subgraph_names=[["r"], []]).run()
    assert str(whole.value).startswith("Improper Reshape")
    assert str(cut.value) == str(whole.value)
