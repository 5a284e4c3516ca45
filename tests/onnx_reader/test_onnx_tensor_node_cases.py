"""The onnx wheel's node test cases for the tensor, shape and constant operators: with their
inputs made initializers, every output folds to the expected value, shape and element type."""
import functools
import warnings

import numpy as np
import pytest
from onnx import ModelProto, TensorProto, numpy_helper

from zorvane_kfm.onnx_reader import ONNXImporter

OPERATORS = {"Constant", "ConstantOfShape", "Shape", "Cast", "Mod", "Identity", "Expand", "Reshape", "Flatten",
             "Squeeze", "Unsqueeze", "Transpose", "Concat", "Slice", "Gather", "Split"}
# TensorProto element types the reader maps to numpy types (text compares by its own rules).
MAPPED_TYPES = {1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15}


def element_types(graph):
    for value in list(graph.input) + list(graph.output):
        yield value.type.tensor_type.elem_type if value.type.HasField("tensor_type") else None
    for node in graph.node:
        for attribute in node.attribute:
            if attribute.HasField("t"):
                yield attribute.t.data_type
            if attribute.name == "to":
                yield attribute.i


@functools.cache
def node_cases():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        from onnx.backend.test.case.node import collect_testcases
        cases = collect_testcases(None)
    return [case for case in cases
            if {node.op_type for node in case.model.graph.node} <= OPERATORS and case.data_sets
            and all(t in MAPPED_TYPES for t in element_types(case.model.graph))]


def as_array(value):
    """Cases give their values as arrays or, for some element types, as tensors."""
    return numpy_helper.to_array(value) if isinstance(value, TensorProto) else np.asarray(value)


def with_constant_inputs(model, inputs):
    model = ModelProto.FromString(model.SerializeToString())
    for info, value in zip(model.graph.input, inputs):
        model.graph.initializer.append(numpy_helper.from_array(as_array(value), info.name))
    del model.graph.input[:]
    return model


def imported_graph(model):
    importer = ONNXImporter(model.SerializeToString())
    importer.generate_import_graph()
    importer.import_inputs()
    importer.import_constants()
    importer.import_nodes()
    return importer.nxgraph


@pytest.mark.parametrize("case", node_cases(), ids=lambda case: case.name)
def test_node_case_folds_to_its_reference(case):
    inputs, expected_outputs = case.data_sets[0]
    graph = imported_graph(with_constant_inputs(case.model, inputs))
    for info, expected in zip(case.model.graph.output, expected_outputs):
        expected = as_array(expected)
        record = graph.nodes[info.name]
        value = record["np_tensor"]
        assert value.dtype == expected.dtype
        assert list(value.shape) == record["output_shape"]
        full_shape = record.get("base_shape", record["output_shape"])
        assert full_shape == list(expected.shape)
        np.testing.assert_array_equal(value.reshape(full_shape), expected)
