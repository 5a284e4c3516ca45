"""IR graphs for the MMdnn reader's tests, written through the IR message."""
import numpy as np

from zorvane_kfm import mmdnn_ir as ir
from zorvane_kfm.mmdnn_reader import MMdnnImporter


def attr(value):
    """An AttrValue from a plain value: bool, int, float, bytes or text, a list of ints, an array."""
    if isinstance(value, ir.AttrValue):
        return value
    if isinstance(value, bool):
        return ir.AttrValue(b=value)
    if isinstance(value, int):
        return ir.AttrValue(i=value)
    if isinstance(value, float):
        return ir.AttrValue(f=value)
    if isinstance(value, (bytes, str)):
        return ir.AttrValue(s=value.encode() if isinstance(value, str) else value)
    if isinstance(value, np.ndarray):
        return ir.AttrValue(tensor=packed(value))
    return ir.AttrValue(list=ir.AttrValue.ListValue(i=list(value)))


def tensor_shape(sizes):
    return ir.TensorShape(dim=[ir.TensorShape.Dim(size=size) for size in sizes])


def packed(values, code=None):
    values = np.asarray(values)
    if code is None:
        code = ir.DataType["DT_INT32"] if values.dtype.kind in "iu" else ir.DataType["DT_FLOAT32"]
    element = "<i4" if values.dtype.kind in "iu" else "<f4"
    return ir.LiteralTensor(dtype=code, tensor_shape=tensor_shape(values.shape),
                            tensor_content=values.astype(element).tobytes())


def node(name, op, inputs=(), shape=None, shapes=None, **attrs):
    result = ir.NodeDef(name=name, op=op, input=list(inputs))
    for sizes in shapes if shapes is not None else ([shape] if shape is not None else []):
        result.attr["_output_shapes"].list.shape.append(tensor_shape(sizes))
    for key, value in attrs.items():
        result.attr[key].CopyFrom(attr(value))
    return result


def data(name, shape):
    return node(name, "DataInput", shape=shape)


def const(name, values):
    values = np.asarray(values)
    return node(name, "Const", shape=list(values.shape), value=values)


def graph(*nodes):
    result = ir.GraphDef()
    result.node.extend(nodes)
    return result


def save_model(folder, ir_graph, weights=None, name="model"):
    """Writes name.pb (and name.npy) into folder; returns the path without extension."""
    prefix = str(folder / name)
    with open(prefix + ".pb", "wb") as handle:
        handle.write(ir_graph.SerializeToString())
    if weights is not None:
        np.save(prefix + ".npy", weights, allow_pickle=True)
    return prefix


def run(ir_graph, **options):
    """Imports an IR graph object (no weights) and returns the importer and its result."""
    importer = MMdnnImporter(ir_graph, **options)
    return importer, importer.run()


def node_records(import_graph):
    return {name: dict(record) for name, record in import_graph.nodes(data=True)}
