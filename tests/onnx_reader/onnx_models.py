"""Small ONNX models built with the onnx package's helpers, for the reader's tests."""
import numpy as np
from onnx import TensorProto, helper, numpy_helper

from zorvane_kfm.onnx_reader import ONNXImporter


def value_info(name, dims, elem_type=TensorProto.FLOAT):
    return helper.make_tensor_value_info(name, elem_type, dims)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def model(nodes, inputs=(), outputs=(), initializers=(), opset=17):
    graph = helper.make_graph(list(nodes), "g", list(inputs), list(outputs), list(initializers))
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])


def model_bytes(*args, **kwargs):
    return model(*args, **kwargs).SerializeToString()


def run(onnx_model, **kwargs):
    """Imports a ModelProto; gives the importer and run's triple."""
    importer = ONNXImporter(onnx_model.SerializeToString(), **kwargs)
    return importer, importer.run()


def records(graph):
    """Node records without their arrays, for comparisons."""
    return {name: {k: v for k, v in data.items() if k != "np_tensor"} for name, data in graph.nodes(data=True)}


MODELS = __import__("pathlib").Path(__file__).resolve().parent.parent / "models" / "onnx"
