"""The onnx wheel's node test cases run through the converter.

Each case's model gets its parameter inputs (shapes, axes, weights, quantization
parameters) as initializers, so the reader sees them as constants; its other
inputs stay model inputs and are fed the case's data. The converted model runs
through the NumPy evaluator, and its outputs are compared with the case's
expected outputs, channels-last where the converter writes them so.
"""
import contextlib
import functools
import io
import warnings

import numpy as np
import onnx
from onnx import ModelProto, TensorProto, numpy_helper

import convert
from kfm_eval import evaluate
from zorvane.rt.errors import PlacedKeyError
from zorvane_kfm.model_writer import ZorvaneExporter
from zorvane_kfm.onnx_reader import ONNXImporter

# Layer operators whose weights the reader takes from initializers.
WEIGHTED = {"Conv", "ConvTranspose", "Gemm", "BatchNormalization", "GRU", "LSTM", "RNN", "PRelu",
            "InstanceNormalization", "LayerNormalization", "GroupNormalization"}
TO_NHWC = (0, 2, 3, 1)


@functools.cache
def node_cases():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        from onnx.backend.test.case.node import collect_testcases
        return [case for case in collect_testcases(None) if case.data_sets]


def as_value(value):
    """Cases give arrays, tensors for some element types, and lists for sequences."""
    if isinstance(value, TensorProto):
        return numpy_helper.to_array(value)
    return value if isinstance(value, (list, tuple)) or value is None else np.asarray(value)


def schema_inputs(model, node):
    """The formal inputs of the node's operator in the model's opset of its domain."""
    domains = {"", "ai.onnx"} if node.domain in ("", "ai.onnx") else {node.domain}
    version = max((entry.version for entry in model.opset_import if entry.domain in domains), default=None)
    try:
        if version is None:
            return onnx.defs.get_schema(node.op_type, node.domain).inputs
        return onnx.defs.get_schema(node.op_type, version, node.domain).inputs
    except onnx.defs.SchemaError:
        return []


def parameter_inputs(model):
    """Names a node reads as a parameter: past its first input, a weight of a layer operator or an input
    the operator's schema marks as not differentiable (shapes, axes, sizes, quantization parameters)."""
    names = set()
    for node in model.graph.node:
        formal = schema_inputs(model, node)
        for position, name in enumerate(node.input):
            if position == 0 or not name:
                continue
            category = str(formal[min(position, len(formal) - 1)].differentiation_category) if formal else ""
            if node.op_type in WEIGHTED or category.endswith(("NonDifferentiable", "Unknown")):
                names.add(name)
    return names


def prepared(case):
    """The case's model with its parameters as initializers, the feeds of the other inputs and the
    expected outputs."""
    inputs, outputs = case.data_sets[0]
    model = ModelProto.FromString(case.model.SerializeToString())
    parameters = parameter_inputs(model)
    kept, feeds = [], {}
    for info, value in zip(list(model.graph.input), map(as_value, inputs)):
        if info.name in parameters and isinstance(value, np.ndarray):
            model.graph.initializer.append(numpy_helper.from_array(value, info.name))
        else:
            kept.append(info)
            feeds[info.name] = value
    del model.graph.input[:]
    model.graph.input.extend(kept)
    return model, feeds, dict(zip([info.name for info in model.graph.output], map(as_value, outputs)))


def converted(model, input_format):
    """(KFM bytes, import graph) as the convert command makes them; what it refuses raises."""
    with contextlib.redirect_stdout(io.StringIO()):
        importer = ONNXImporter(model.SerializeToString(), input_format=input_format)
        graph, inputs, outputs = convert.run_importer(importer)
        exporter = ZorvaneExporter(convert.ExportGraph(graph, inputs, outputs), name=model.graph.name)
        return exporter.run(), graph


# Operators whose output keeps its one data input's dimension order, element for element
SAME_ORDER = {"DequantizeLinear", "QuantizeLinear", "Identity", "QLinearLeakyRelu", "QLinearSigmoid"}


def computes_channels_last(node):
    """A quantized average with channels_last, or a Transpose to channels-last."""
    if node.op_type in ("QLinearAveragePool", "QLinearGlobalAveragePool"):
        return any(attribute.name == "channels_last" and attribute.i for attribute in node.attribute)
    return node.op_type == "Transpose" and any(attribute.name == "perm" and list(attribute.ints) == list(TO_NHWC)
                                               for attribute in node.attribute)


def held_in_model_order(model):
    """The tensors the model itself computes channels-last, and what a layer of SAME_ORDER computes from
    them. The file keeps them as they are, though the reader tags them "nhwc" as it tags what it turns."""
    held, grown = set(), True
    while grown:  # nodes may be listed in any order
        before = len(held)
        for node in model.graph.node:
            if computes_channels_last(node) or (node.op_type in SAME_ORDER and node.input[0] in held):
                held.update(node.output)
        grown = len(held) != before
    return held


def turned(model, name):
    """The tag test for channels_last of tensor `name`: turned channels-last by the reader, not held so by
    the model."""
    kept = held_in_model_order(model)
    return lambda record: record.get("format") == "nhwc" and name not in kept


def channels_last(value, record, tagged):
    """A 4-D value as the file holds it: channels-last when the node's shape is the channels-last one
    (and, for a square shape that reads both ways, the node is tagged with a layout)."""
    if not isinstance(value, np.ndarray) or value.ndim != 4:
        return value
    last = value.transpose(TO_NHWC)
    moved = list(record["output_shape"]) == list(last.shape) and (last.shape != value.shape or tagged(record))
    return last if moved else value


def mismatch(actual, expected, record):
    """What is wrong with one output, or None when it matches."""
    if not isinstance(expected, np.ndarray):
        return "a %s output" % type(expected).__name__
    expected = channels_last(expected, record, lambda node: node.get("format") == "nhwc")
    actual = np.asarray(actual)
    if actual.shape != expected.shape and "base_shape" in record and actual.size == expected.size:
        actual = actual.reshape(expected.shape)
    if actual.shape != expected.shape:
        return "shape %s, expected %s" % (list(actual.shape), list(expected.shape))
    expected = expected.astype(np.float64)
    tolerance = 1e-5 + 1e-4 * (np.abs(expected).max() if expected.size else 0)
    if not np.allclose(actual.astype(np.float64), expected, rtol=1e-4, atol=tolerance, equal_nan=True):
        return "off by up to %.3g" % np.nanmax(np.abs(actual - expected))
    return None


def outcome(case, input_format):
    """("match", None), ("wrong", what) or ("refused", the error)."""
    model, feeds, expected = prepared(case)
    try:
        kfm_bytes, graph = converted(model, input_format)
    except Exception as error:  # noqa: BLE001 - the caller judges every error by its kind and line
        return "refused", error
    fed = {name: channels_last(value, graph.nodes[name], lambda node: node.get("format") != "none")
           for name, value in feeds.items() if name in graph}
    try:
        actual = evaluate(kfm_bytes, fed)
    except (ValueError, IndexError) as error:
        # Layers whose shapes do not fit together.
        return "wrong", "the file does not evaluate: %s" % error
    problems = ["%s: %s" % (name, problem) for name, value in expected.items()
                if (problem := mismatch(actual.get(name), value, graph.nodes[name]) if name in actual
                    else "not an output of the file")]
    return ("wrong", "; ".join(problems)) if problems else ("match", None)


def is_clear(error):
    """A refusal the convert command reports in one line that says what it is: an error it catches,
    and no bare key or index (a key error whose own message says why is none)."""
    if not isinstance(error, convert.REFUSALS):
        return False
    return not (isinstance(error, LookupError) and not isinstance(error, PlacedKeyError)
                and not getattr(error, "__notes__", None))
