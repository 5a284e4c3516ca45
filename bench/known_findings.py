"""Which known fault a reduced random ONNX graph shows, by what the graph holds; None for none.

The known faults are those being mended at the time of writing: BatchNormalization of data other
than 4-D, Gather with a one-element index, 5-D tensors, Unsqueeze of 1-D data and Pads that crop;
and one that is no fault: a quantized value one grid step off, which an operator after it magnifies.
A graph may show a new fault beside a known one; the first that fits is named.
"""
import re

import onnx
from onnx import numpy_helper


def ranks(model):
    inferred = onnx.shape_inference.infer_shapes(model)
    infos = list(inferred.graph.input) + list(inferred.graph.value_info) + list(inferred.graph.output)
    found = {info.name: len(info.type.tensor_type.shape.dim) for info in infos}
    found.update({tensor.name: len(tensor.dims) for tensor in model.graph.initializer})
    return found


# Operators whose output moves by many times a small change of their input (Conv and Gemm sum a
# step over many weights).
MAGNIFYING = {"Pow", "Exp", "Mul", "Div", "MatMul", "Conv", "Gemm"}


def known_onnx(model):
    rank = ranks(model)
    values = {tensor.name: numpy_helper.to_array(tensor) for tensor in model.graph.initializer}
    nodes = list(model.graph.node)
    # A reduced graph ends in its first wrong node: what it reads was right within the slack.
    if nodes and nodes[-1].op_type in MAGNIFYING and any(node.op_type == "DequantizeLinear" for node in nodes[:-1]):
        return "known: a quantized grid step, magnified by %s" % nodes[-1].op_type
    if any(r == 5 for r in rank.values()):
        return "known: 5-D tensors"
    rules = [
        ("known: BatchNormalization of 3-D data",  # a rank shape inference left open (behind a QLinear op) too
         lambda node: node.op_type == "BatchNormalization" and rank.get(node.input[0], 3) == 3),
        ("known: Gather with a one-element index",
         lambda node: node.op_type == "Gather" and getattr(values.get(node.input[1]), "shape", None) == (1,)),
        ("known: Unsqueeze of 1-D data", lambda node: node.op_type == "Unsqueeze" and rank.get(node.input[0]) == 1),
        ("known: Pad with negative amounts",
         lambda node: node.op_type == "Pad" and node.input[1] in values and values[node.input[1]].min() < 0),
    ]
    return next((label for label, shows in rules if any(shows(node) for node in nodes)), None)


NNEF_LINE = re.compile(r"^\s*(\w+)\s*=\s*(\w+)(?:<\w+>)?\((.*)\);\s*$")
POOLS = {"max_pool", "avg_pool", "box", "argmax_pool", "sample"}
BIAS_READERS = {"conv", "linear", "deconv"}


def known_nnef(model, graph_text):
    """The known fault an NNEF graph made by nnef-tools (graph.nnef text) shows; `model` is the ONNX
    graph it was made from, or None for one made from TFLite."""
    values = {tensor.name: numpy_helper.to_array(tensor) for tensor in model.graph.initializer} if model else {}
    if model and any(node.op_type == "Pad" and node.input[1] in values and values[node.input[1]].min() < 0
                     for node in model.graph.node):
        return "known: pad with negative amounts"
    lines = [match.groups() for match in map(NNEF_LINE.match, graph_text.splitlines()) if match]
    ops = {name: op for name, op, _ in lines}
    shapes = {name: [int(d) for d in re.findall(r"-?\d+", re.search(r"shape = \[([^\]]*)\]", args).group(1))]
              for name, op, args in lines if op == "variable"}
    for name, op, args in lines:
        operands = re.findall(r"\b([A-Za-z_]\w*)\b", args.split("=")[0] if "[" not in args else args)
        if op == "concat" and any(len(shapes.get(operand, [])) == 4 for operand in operands):
            return "known: 4-D variable read by concat"
        if op in POOLS and operands and ops.get(operands[0]) == "transpose":
            return "known: pooling behind a transpose"
        if op in ("conv", "deconv") and len(operands) > 1 and ops.get(operands[1]) == "transpose":
            return "known: conv filter through a transpose"
        if op not in BIAS_READERS and any(len(shapes.get(o, [])) == 2 and shapes[o][0] == 1 for o in operands):
            return "known: [1, N] variable"
    return None
