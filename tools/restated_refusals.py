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
# What the names of nodes the readers make for their own steps hold; a TFLite tensor stored
# without a name is named after its index, which lines say as "#INDEX", and one whose name an
# earlier tensor bears is named with its index added (as often as the name is taken), which lines
# say as "NAME (tensor INDEX)".
MADE_NAME = "_zq"
MADE_NAMES = re.compile(r"[^\s'\"(),:;\[\]]*_zq[^\s'\"(),:;\[\]]*")
UNNAMED_TENSOR = re.compile(r"tensor_zq_(\d+)$")
REPEATED_NAME = re.compile(r"(.*?)(?:_zq_dup(\d+))+$")
# The model's name a made name begins with, before the words of its step.
SERVED_NAME = re.compile(r"(.*?)(?:_(?:bn_epsilon|mean_reduction|post_nchw_transpose|pre_nchw_transpose|preact))?_zq")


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


def model_tensor(name):
    """How lines say the tensor node `name`: as the model shows it; None for a node a reader made for
    its own steps."""
    repeated = REPEATED_NAME.match(name)
    if repeated:
        stored, index = repeated.groups()
        return "#%s" % index if UNNAMED_TENSOR.match(stored) else "%s (tensor %s)" % (stored, index)
    unnamed = UNNAMED_TENSOR.match(name)
    if unnamed:
        return "#%s" % unnamed.group(1)
    return None if MADE_NAME in name else name


def model_node(graph, made):
    """The model's node a node made for a reader's own steps serves, as lines say it: the first node
    after it that is the model's own; None for a name the graph does not hold."""
    if model_tensor(made) is not None:
        return model_tensor(made)
    seen, waiting = {made}, [made] if made in graph else []
    while waiting:
        name = waiting.pop(0)
        if model_tensor(name) is not None:
            return model_tensor(name)
        for after in graph.successors(name):
            if after not in seen:
                seen.add(after)
                waiting.append(after)
    return SERVED_NAME.match(made).group(1) or made if made in graph else None


def say_made_names(error, graph):
    """A refusal naming a node a reader made says the model's node instead, in its message and notes:
    a tensor as the model shows it; a node made for a reader's own steps, where the line calls it a node,
    as the layer or constant the conversion makes for the node it serves, and elsewhere as that node, with
    a note of the layer or constant made for it."""
    notes = getattr(error, "__notes__", [])
    # The package's words, where it keeps them apart from the arguments (a key, a text and a type).
    message = getattr(error, "message", None)
    said_first = [message] if isinstance(message, str) else error.args[:1]
    texts = [text for text in [*said_first, *notes] if isinstance(text, str)]
    served = {made: model_node(graph, made) for made in made_names_in(texts, graph)}
    served = {made: name for made, name in served.items() if name is not None}
    if not served:
        return
    made_for = {made: made_kind(graph, made) for made in served if model_tensor(made) is None}
    noted = {}

    def said(text):
        if not isinstance(text, str):
            return text
        for made, name in sorted(served.items(), key=lambda item: -len(item[0])):
            if made in made_for:
                text = made_node_words(made).sub(lambda found: made_node_text(found, made_for[made], name), text)
                if made in text:
                    noted[name] = made_for[made]
            text = text.replace(made, name)
        return text
    if isinstance(message, str):
        error.message = said(message)
    else:
        error.args = tuple(map(said, error.args))
    error.__notes__ = [*map(said, notes), *("a %s the conversion makes for %s" % (kind, name)
                                            for name, kind in noted.items())]


def made_node_words(made):
    """Where a line calls the made node `made` a node: "Node NAME", with its op in brackets if given."""
    return re.compile(r"\b([Nn])ode %s(?: \(([a-z][a-z0-9_]*)\))?(?=[\s:;,.)]|$)" % re.escape(made))


def made_node_text(found, kind, name):
    """The words for a made node a line calls a node: the layer (of its op) or constant made for `name`."""
    article = "The" if found.group(1) == "N" else "the"
    op = found.group(2)
    what = "%s layer" % op if kind == "layer" and op else kind
    return "%s %s the conversion makes for node %s" % (article, what, name)


def made_names_in(texts, graph):
    """The made names `texts` hold: the graph's nodes made for a reader's steps that they name, whatever
    their names hold (TFLite names hold ";" and ":"), and names of a made form the graph lacks."""
    if not any(MADE_NAME in text for text in texts):
        return []
    held = [name for name in graph
            if isinstance(name, str) and MADE_NAME in name and any(name in text for text in texts)]
    # A name ending a sentence leaves its full stop out.
    formed = [found.rstrip(".") for text in texts for found in MADE_NAMES.findall(text)]
    return held + [name for name in formed if not any(name in node for node in held)]


def made_kind(graph, made):
    """What a node a reader made for its own steps is to the file: a constant, or a layer."""
    return "constant" if graph.nodes[made].get("op") == "constant" else "layer"
