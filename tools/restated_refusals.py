"""Errors of the library that speak to its callers rather than to the command's user (a reader's
advice naming its own arguments, a file of another format), said again in the command's words:
each function gives the line that replaces the error, or None.

The library keeps its own errors for its callers; the command raises a ValueError with the line,
the library's error as its cause.
"""
import os
import re

# What the readers advise their callers where a model output was not imported, and what the
# command's user can do instead.
READER_ADVICE = "; request other outputs with subgraph_names"
COMMAND_ADVICE = "; the command converts every output the model lists: give it a model cut to outputs it can import"
# Refusals whose text a reader keeps for its callers (a run of blanks in one, no reason in another),
# and the command's words for them (the place note the reader added stays at the end).
KEPT_TEXTS = [
    (re.compile(r"Unable to retrieve perm values from {17}node (.*)\.((?: \(at .*\))?)$", re.S),
     r"TRANSPOSE reads its permutation from \1, which is computed at run time; converting it needs a known value\2"),
    (re.compile(r"Unable to determine Gather op output\.((?: \(at .*\))?)$", re.S),
     r"Gather reads its indices at run time, and a KFM file has no layer that gathers by run-time indices\1"),
]


# What a file holds by its FlatBuffers identifier (bytes 4 to 8), for a model file its reader
# cannot read: the model and the extension it converts under (None: it does not convert).
IDENTIFIERS = {b"TFL3": ("a TFLite model", ".tflite"), b"KFMx": ("a KFM model, as the command writes", None)}
FILE_KINDS = {".onnx": "an ONNX file", ".tflite": "a TFLite file", ".nnef": "an NNEF graph file",
              ".pb": "an MMdnn IR graph"}
# The ONNX reader's refusal of a model that lists no output.
NO_OUTPUTS = "has no outputs; there is nothing to convert"


def another_format(error, path, extension):
    """A model file named `extension` that its reader cannot read (an ONNX file protobuf cannot parse,
    a TFLite file that is no TFLite flatbuffer, an NNEF graph file that is no NNEF text) and that
    holds another format's model. Only a regular file is read again: a FIFO the reader emptied
    would wait for a writer."""
    from google.protobuf.message import DecodeError

    if extension == ".onnx" and not isinstance(error, DecodeError) or not os.path.isfile(path):
        return None
    try:
        with open(path, "rb") as model:
            held = IDENTIFIERS.get(model.read(8)[4:]) or (extension != ".onnx" and onnx_model_in(model))
    except OSError:
        return None
    if not held or held[1] == extension:
        return None
    model, named = held
    advice = "; name it %s to convert it" % named if named else ""
    return "%s is not %s: it holds %s%s" % (path, FILE_KINDS[extension], model, advice)


def no_onnx_model(error, path):
    """An .onnx file that protobuf reads as a model of no graph, which the reader refuses for its outputs:
    an empty file, or an MMdnn IR graph (protobuf keeps the fields a ModelProto has not as unknown)."""
    if not str(error).endswith(NO_OUTPUTS) or not os.path.isfile(path):
        return None
    if os.path.getsize(path) == 0:
        return "%s is empty: it holds no ONNX model" % path
    if mmdnn_graph_in(path):
        return ("%s is not an ONNX file: it holds an MMdnn IR graph; name it .pb, beside its weights .npy, and give "
                "its path without .pb to convert it" % path)
    return None


def mmdnn_graph_in(path):
    """Whether the file at `path` is a serialised MMdnn IR graph: nodes, each with its operation."""
    from google.protobuf.message import DecodeError
    from zorvane_kfm.mmdnn_ir import GraphDef

    graph = GraphDef()
    try:
        with open(path, "rb") as model:
            graph.ParseFromString(model.read())
    except (OSError, DecodeError):
        return False
    return len(graph.node) > 0 and all(node.op for node in graph.node)


def onnx_model_in(model):
    """("an ONNX model", ".onnx") when the rest of the open `model` file is a serialised ONNX model with a graph."""
    from google.protobuf.message import DecodeError
    from onnx.onnx_ml_pb2 import ModelProto

    model.seek(0)
    parsed = ModelProto()
    try:
        parsed.ParseFromString(model.read())
    except DecodeError:
        return None
    return ("an ONNX model", ".onnx") if parsed.ir_version > 0 and parsed.HasField("graph") else None


def output_advice(error):
    """A reader's refusal of a model output it did not import, whose advice names one of the reader's
    arguments, which the command has not."""
    message = error.args[0] if len(error.args) == 1 else None
    if isinstance(message, str) and message.endswith(READER_ADVICE):
        return message[:-len(READER_ADVICE)] + COMMAND_ADVICE
    return None


def kept_text(error):
    """A reader's refusal whose text it keeps for its callers, in the command's words."""
    message = error.args[0] if len(error.args) == 1 else None
    for text, words in KEPT_TEXTS if isinstance(message, str) else ():
        if text.match(message):
            return text.sub(words, message)
    return None
