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


# How each kind of node folds the one before in folding_chain: its nodes for link
# `index` from `source` to `target`.
CHAIN_LINKS = {
    "Cast": lambda index, source, target: [helper.make_node("Cast", [source], [target], to=TensorProto.FLOAT)],
    "Cast to double and back": lambda index, source, target: [
        helper.make_node("Cast", [source], [target], to=TensorProto.FLOAT if index % 2 else TensorProto.DOUBLE)],
    "Identity": lambda index, source, target: [helper.make_node("Identity", [source], [target])],
    "Transpose": lambda index, source, target: [helper.make_node("Transpose", [source], [target], perm=[1, 0])],
    "Flatten": lambda index, source, target: [helper.make_node("Flatten", [source], [target], axis=index % 2)],
    "Reshape": lambda index, source, target: [
        helper.make_node("Reshape", [source, "wide" if index % 2 else "square"], [target])],
    "Unsqueeze and Squeeze": lambda index, source, target: [
        helper.make_node("Squeeze" if index % 2 else "Unsqueeze", [source, "first"], [target])],
    "Add": lambda index, source, target: [helper.make_node("Add", [source, source], [target])],
    "Concat": lambda index, source, target: [helper.make_node("Concat", [source], [target], axis=0)],
    "Gather": lambda index, source, target: [helper.make_node("Gather", [source, "reversed"], [target])],
    "Expand": lambda index, source, target: [helper.make_node("Expand", [source, "square"], [target])],
}


def folding_chain(kind, count, side=1024):
    """A ConstantOfShape c of side x side float32 values 1.5, then `count` nodes of `kind` c0, c1, ...,
    each folding the one before; the output y is a Slice of the last one's top left 2 x 4 values."""
    initializers = [const("square", np.array([side, side], np.int64)),
                    const("wide", np.array([side // 2, side * 2], np.int64)),
                    const("first", np.array([0], np.int64)),
                    const("starts", np.array([0, 0], np.int64)),
                    const("corner", np.array([2, 4], np.int64)),
                    const("reversed", np.arange(side - 1, -1, -1, dtype=np.int64))]
    nodes = [helper.make_node("ConstantOfShape", ["square"], ["c"],
                              value=helper.make_tensor("v", TensorProto.FLOAT, [1], [1.5]))]
    names = ["c"] + ["c%d" % index for index in range(count)]
    for index, (source, target) in enumerate(zip(names, names[1:])):
        nodes += CHAIN_LINKS[kind](index, source, target)
    nodes.append(helper.make_node("Slice", [names[-1], "starts", "corner"], ["y"]))
    return model(nodes, [], [value_info("y", None)], initializers)


def shared_outputs(kind, count, elements=1 << 20):
    """A ConstantOfShape c of `elements` float32 values and `count` outputs o0, o1, ..., each an Identity or
    a Reshape of c: values that share c's memory, which a converted model writes once each."""
    shape = const("shape", np.array([elements], np.int64))
    nodes = [helper.make_node("ConstantOfShape", ["shape"], ["c"],
                              value=helper.make_tensor("v", TensorProto.FLOAT, [1], [1.5]))]
    inputs = ["c"] if kind == "Identity" else ["c", "shape"]
    nodes += [helper.make_node(kind, inputs, ["o%d" % index]) for index in range(count)]
    return model(nodes, [], [value_info("o%d" % index, None) for index in range(count)], [shape])
