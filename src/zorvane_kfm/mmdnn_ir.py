"""The MMdnn IR message classes, built from the descriptor compiled with the package.

MMdnn's own generated module needs an old protobuf runtime; this one works with
the runtime the rest of the package uses.
"""
import os

from google.protobuf import descriptor_pb2, descriptor_pool, message, text_format
from google.protobuf import message_factory

_DESCRIPTOR_FILE = os.path.join(os.path.dirname(__file__), "mmdnn_graph.desc")


def _load_classes():
    with open(_DESCRIPTOR_FILE, "rb") as handle:
        files = descriptor_pb2.FileDescriptorSet.FromString(handle.read())
    pool = descriptor_pool.DescriptorPool()
    for file_proto in files.file:
        pool.Add(file_proto)
    package = files.file[0].package
    names = ("GraphDef", "NodeDef", "AttrValue", "TensorShape", "LiteralTensor")
    classes = {name: message_factory.GetMessageClass(pool.FindMessageTypeByName(package + "." + name))
               for name in names}
    return classes, pool.FindEnumTypeByName(package + ".DataType")


_classes, _data_type = _load_classes()
GraphDef = _classes["GraphDef"]
NodeDef = _classes["NodeDef"]
AttrValue = _classes["AttrValue"]
TensorShape = _classes["TensorShape"]
LiteralTensor = _classes["LiteralTensor"]
DataType = {value.name: value.number for value in _data_type.values}


def _holds_unknown_fields(graph):
    known = type(graph)()
    known.CopyFrom(graph)
    known.DiscardUnknownFields()
    return known.ByteSize() != graph.ByteSize()


def load_protobuf_from_file(container, filename):
    """Fills `container` (an empty GraphDef) from a binary or text IR file and returns it."""
    with open(filename, "rb") as handle:
        content = handle.read()
    try:
        container.ParseFromString(content)
    except message.DecodeError:
        try:
            text_format.Parse(content.decode("utf-8"), container)
        except (UnicodeDecodeError, text_format.ParseError):
            raise ValueError("Cannot parse file %s as an MMdnn IR graph: it reads neither as the binary message "
                             "nor as its text form" % filename) from None
        return container
    if _holds_unknown_fields(container):
        raise ValueError("Cannot parse file %s as an MMdnn IR graph: it holds fields the IR does not define"
                         % filename)
    return container
