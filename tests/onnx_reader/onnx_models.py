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


def shared_external_data(count, elements):
    """A model adding `count` initializers that all read the same `elements` float32
    values of one data file, weights.bin, beside it (y = x + w0 + w1 + ...): the
    model, the data file's bytes and the values."""
    values = np.linspace(-1, 1, elements, dtype=np.float32)
    initializers, nodes, last = [], [], "x"
    for index in range(count):
        tensor = TensorProto(name="w%d" % index, data_type=TensorProto.FLOAT, dims=[1, elements],
                             data_location=TensorProto.EXTERNAL)
        tensor.external_data.add(key="location", value="weights.bin")
        tensor.external_data.add(key="length", value=str(4 * elements))
        initializers.append(tensor)
        nodes.append(helper.make_node("Add", [last, tensor.name], ["s%d" % index]))
        last = "s%d" % index
    onnx_model = model(nodes, [value_info("x", [1, elements])], [value_info(last, None)], initializers)
    return onnx_model, values.tobytes(), values


def float64_fills(count, elements, form="sparse_value"):
    """`count` constants c0, c1, ... of `elements` float64 values, all 0 but the first, 1.5, each
    given as a Constant's sparse_value of that one value (or as a sparse initializer, or as a
    ConstantOfShape of zeros), added together into y."""
    nodes, initializers, shape = [], [], const("shape", np.array([elements], np.int64))
    for index in range(count):
        name = "c%d" % index
        values = helper.make_tensor(name if form == "sparse_initializer" else "v", TensorProto.DOUBLE, [1], [1.5])
        sparse = helper.make_sparse_tensor(values, helper.make_tensor("i", TensorProto.INT64, [1], [0]), [elements])
        if form == "sparse_value":
            nodes.append(helper.make_node("Constant", [], [name], sparse_value=sparse))
        elif form == "sparse_initializer":
            initializers.append(sparse)
        else:
            nodes.append(helper.make_node("ConstantOfShape", ["shape"], [name],
                                          value=helper.make_tensor("v", TensorProto.DOUBLE, [1], [0.0])))
    last = "c0"
    for index in range(1, count):
        nodes.append(helper.make_node("Add", [last, "c%d" % index], ["y" if index == count - 1 else "s%d" % index]))
        last = "s%d" % index
    stored = [shape] if form == "ConstantOfShape" else []
    onnx_model = model(nodes, [], [value_info("y", None, TensorProto.DOUBLE)], stored)
    onnx_model.graph.sparse_initializer.extend(initializers)
    return onnx_model
