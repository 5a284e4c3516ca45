"""An ONNXImporter whose import graph is filled by hand, to call one handler on one node."""
import numpy as np
from onnx import helper

from zorvane_kfm.onnx_reader import ONNXImporter

from onnx_models import model


def importer_with(batch=1, **records):
    """An importer of an empty model whose nxgraph holds `records` (node name -> record)."""
    importer = ONNXImporter(model([]).SerializeToString(), batch=batch)
    for name, record in records.items():
        importer.nxgraph.add_node(name, **record)
    return importer


def tensor(shape, fmt="none", dtype="float32", **keys):
    """The record of a tensor whose value is not known."""
    return dict(op="external", datatype=np.dtype(dtype), format=fmt, output_shape=list(shape), **keys)


def known(value, fmt="none", **keys):
    """The record of a constant."""
    value = np.asarray(value)
    return dict(op="constant", datatype=value.dtype, format=fmt, output_shape=list(value.shape), np_tensor=value,
                **keys)


def call(importer, op_type, inputs, outputs=("y",), **attributes):
    """Imports one node through its handler; gives the import graph."""
    node = helper.make_node(op_type, list(inputs), list(outputs), **attributes)
    getattr(importer, "import_" + op_type)(node)
    return importer.nxgraph


def without_arrays(record):
    return {key: value for key, value in record.items() if key != "np_tensor"}


def assert_value(record, expected, dtype=None):
    """np_tensor holds exactly `expected`, in its shape and element type."""
    expected = np.asarray(expected, dtype=dtype)
    value = record["np_tensor"]
    assert value.dtype == expected.dtype
    assert value.shape == expected.shape
    np.testing.assert_array_equal(value, expected)
