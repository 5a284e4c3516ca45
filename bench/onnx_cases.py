"""The ONNX road of the random-graph campaign: a graph of bench/random_onnx_graphs.py against
onnxruntime (through tests/onnx_reference.py: its exact integer products where the graph has any),
and the cut of a wrong one down to its first wrong node."""
import random
from pathlib import Path

import numpy as np

import graph_outcomes as outcomes
import random_onnx_graphs
from graph_outcomes import reference
from known_findings import known_onnx
from onnx_reference import reference_session
from onnx_node_suite import channels_last as onnx_layout, turned


def input_value(model, seed):
    dims = [d.dim_value for d in model.graph.input[0].type.tensor_type.shape.dim]
    return np.random.default_rng(random.Random(seed).randrange(1 << 32)).standard_normal(dims).astype(np.float32)


def reference_output(model, x):
    return reference_session(model).run(None, {"x": x})[0]


# Two steps of the coarsest grid a QuantizeLinear of the ONNX graphs puts on the way (each quantized
# operator rounds once, and a quantized chain carries the steps).
QUANTIZED_STEP = 0.25


def onnx_case(task):
    seed = task["seed"]
    model, quantized = random_onnx_graphs.graph(seed)
    x = input_value(model, seed)
    model = outcomes.ordered(model, task)
    if model is None:
        return dict(outcomes.ONE_ORDER)
    result = onnx_check(model, quantized, x, Path(task["folder"]) / ("%s.onnx" % seed))
    if result["outcome"] in ("wrong", "crash"):
        reduced = onnx_reduced(model, quantized, x, seed, task["folder"])
        result["reduced"] = random_onnx_graphs.description(reduced)
        result["known"] = known_onnx(reduced) or "new"
    return result


def onnx_reduced(model, quantized, x, seed, folder):
    """The graph cut at the first node whose output is already wrong (or crashes), or the graph itself."""
    for node in model.graph.node:
        for output in node.output:
            cut = random_onnx_graphs.truncated(model, output)
            if cut is None:
                continue
            try:
                result = onnx_check(cut, quantized, x, Path(folder) / ("%s_cut.onnx" % seed))
            except Exception:  # noqa: BLE001 - a crash of the cut graph is what is looked for
                return cut
            if result["outcome"] in ("wrong", "crash"):
                return cut
    return model


def onnx_check(model, quantized, x, path):
    """The outcome of one ONNX model written at `path` and converted as the command does."""
    expected = reference(reference_output, model, x)
    if isinstance(expected, dict):
        return expected
    path.write_bytes(model.SerializeToString())
    made = outcomes.converted_or_outcome(path, onnx_options={"input_format": "none", "default_shape": None})
    path.unlink()
    if isinstance(made, dict):
        return made
    kfm, graph, outputs = made
    # a model whose outputs no layer computes from x at run time leaves it out of the file
    fed = {"x": input_fed(model, x, graph)} if "x" in graph else {}
    actual = outcomes.evaluated(kfm, fed)
    if "outcome" in actual:
        return actual
    # where transposes cancel before a model output, the reader's output list may name their producer
    # instead (never a model input)
    name = outputs[0] if outputs[0] != "x" else model.graph.output[0].name
    if name not in actual:
        return {"outcome": "wrong", "detail": "output %s is not an output of the file" % name}
    record = graph.nodes[name]
    layout = lambda value: onnx_layout(as_held(value, record), record, turned(model, name))  # noqa: E731
    # the evaluator computes in float64; the file's float tensors hold float32 (exp overflows there)
    wrong = outcomes.difference(np.float32(actual[name]), expected, [layout], QUANTIZED_STEP if quantized else 0.0)
    return {"outcome": "wrong", "detail": wrong} if wrong else {"outcome": "right"}


def as_held(value, record):
    """A value of more than four dimensions as the file holds it: without its leading 1 where the
    reader's record holds the shape without it."""
    held = list(record["output_shape"])
    if np.ndim(value) > 4 and np.shape(value)[0] == 1 and list(np.shape(value)[1:]) == held:
        return np.reshape(value, held)
    return value


def needed_nodes(model):
    """The nodes some model output is computed from."""
    wanted = {output.name for output in model.graph.output}
    needed = []
    for node in reversed(model.graph.node):
        if wanted & set(node.output):
            needed.append(node)
            wanted.update(node.input)
    return needed[::-1]


def cancels_in_batch_norm(model, transposes, perms):
    """Whether the transposes swap the last two axes of 3-D data that only batch normalizations
    read: the reader normalizes such data channels-last, which undoes the swap, and the input
    stays as it is (a square input would pass for the transposed one)."""
    if perms != {(0, 2, 1)}:
        return False
    outputs = {node.output[0] for node in transposes}
    readers = [node for node in model.graph.node if outputs & set(node.input)]
    return bool(readers) and all(node.op_type == "BatchNormalization" for node in readers)


def undone(live, transposes):
    """Whether every node reading the transposes' outputs is a Transpose that undoes them: both leave
    the file and the input stays as the model has it (a square input would pass for the transposed one)."""
    outputs = {node.output[0]: perm(node) for node in transposes}
    readers = [node for node in live if outputs.keys() & set(node.input)]
    return bool(readers) and all(
        node.op_type == "Transpose" and composes_to_identity(outputs[node.input[0]], perm(node)) for node in readers)


def composes_to_identity(first, second):
    return len(first) == len(second) > 0 and [first[axis] for axis in second] == list(range(len(first)))


def perm(transpose):
    return [int(v) for attribute in transpose.attribute if attribute.name == "perm" for v in attribute.ints]


def input_fed(model, x, graph):
    """The input as the file takes it: without the leading 1 of five dimensions, permuted where every
    node reading it is one Transpose that the file does not keep or a batch normalization of 3-D data (the reader folds the
    transpose into the input), else channels-last where the file's input shape is the channels-last one."""
    record = graph.nodes["x"]
    # only readers some model output needs: the file leaves the others out; a Transpose, or a batch
    # normalization of 3-D data, leaves the file too where its transpose cancels
    live = needed_nodes(model)
    readers = [node for node in live if "x" in node.input
               and (node.op_type == "Transpose" or (node.op_type == "BatchNormalization" and x.ndim == 3)
                    or any(output in graph for output in node.output))]
    perms = {tuple(attribute.ints) for node in readers for attribute in node.attribute
             if node.op_type == "Transpose" and attribute.name == "perm"}
    # a folded transpose leaves the graph; one kept may carry the name of the model output its cancelled
    # pair fed
    outputs = {output.name for output in model.graph.output}
    kept = any(node.output[0] in graph for node in readers) or \
        any(graph.nodes[name].get("op") == "transpose" and name in outputs for name in graph.successors("x"))
    if len(perms) == 1 and all(node.op_type == "Transpose" for node in readers) and not kept \
            and not cancels_in_batch_norm(model, readers, perms) and not undone(live, readers):
        permuted = as_held(np.transpose(x, next(iter(perms))), record)
        if list(record["output_shape"]) == list(permuted.shape):
            return permuted
    if x.ndim == 3 and readers and all(node.op_type == "BatchNormalization" for node in readers):
        # the reader normalises 3-D data channels-last; the transpose before it folds into the input
        if all(graph.nodes[n].get("op") == "batch_normalization" for n in graph.successors("x")):
            return np.transpose(x, (0, 2, 1))
    x = as_held(x, record)
    if x.ndim == 5 and x.shape[0] == 1 and len(record["output_shape"]) == 4:
        x = x[0]  # held without its leading 1, and channels-last below where the file holds that
    if x.ndim != 4 or list(record["output_shape"]) != list(outcomes.channels_last(x).shape):
        return x
    if list(x.shape) != list(outcomes.channels_last(x).shape):
        return outcomes.channels_last(x)
    # A square input: channels-last where converted layers read it without a transpose of their own.
    readers = [graph.nodes[n] for n in graph.successors("x")]
    converted = any(r.get("format") == "nhwc" and r.get("op") != "transpose" for r in readers)
    return outcomes.channels_last(x) if converted else x
