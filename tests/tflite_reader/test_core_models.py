"""The core steps on models made by TensorFlow's converter, checked against the
interpreter's own view of each file (the JSON sidecars)."""

import networkx as nx
import numpy as np
import pytest

from tflite_models import model_path, sidecar
from zorvane_kfm.tflite_reader import TFLiteImporter

MODELS = ["conv_ops_int8", "conv_ops_float16", "mobilenet_v2_float32", "mobilenet_v2_int8", "shaping_int8"]


def seeded(name, subgraph_names=None):
    importer = TFLiteImporter(model_path(name), subgraph_names=subgraph_names)
    importer.generate_import_graph()
    importer.import_inputs()
    importer.import_constants()
    return importer


def by_index(info):
    return {tensor["index"]: (name, tensor) for name, tensor in info["tensors"].items()}


def assert_quantization(record, tensor):
    scales = tensor["quantization"]["scales"]
    if not scales:
        # Float tensors store empty vectors: present, so all three keys with empty arrays.
        assert len(record.get("quant_scale", [])) == 0
        return
    np.testing.assert_allclose(record["quant_scale"], scales, rtol=1e-6)
    np.testing.assert_array_equal(record["zero_point"], tensor["quantization"]["zero_points"])
    assert record["quant_axis"] == tensor["quantization"]["quantized_dimension"]


@pytest.mark.parametrize("name", MODELS)
def test_inputs_and_constants_match_the_interpreter(name):
    info = sidecar(name)
    importer = seeded(name)
    tensors = by_index(info)
    graph = importer.nxgraph
    assert importer.input_names == [tensors[i][0] for i in info["inputs"]]
    assert importer.output_names == [tensors[i][0] for i in info["outputs"]]
    constants = [i for i, (_, t) in sorted(tensors.items()) if t["kind"] == "constant"]
    assert list(graph.nodes) == [tensors[i][0] for i in info["inputs"]] + [tensors[i][0] for i in constants]
    for index, (tensor_name, tensor) in tensors.items():
        if tensor["kind"] not in ("input", "constant"):
            assert index not in importer.tensor_map
            continue
        record = graph.nodes[tensor_name]
        assert importer.tensor_map[index] == tensor_name
        assert record["op"] == ("external" if tensor["kind"] == "input" else "constant")
        assert record["datatype"] == np.dtype(tensor["dtype"])
        assert record["output_shape"] == (tensor["shape"] or [1] if tensor["kind"] == "constant" else tensor["shape"])
        assert_quantization(record, tensor)
        if "values" in tensor and tensor["kind"] == "constant":
            value = record["np_tensor"]
            assert value.dtype == np.dtype(tensor["dtype"]) and list(value.shape) == record["output_shape"]
            np.testing.assert_array_equal(value.ravel(), np.asarray(tensor["values"], dtype=value.dtype))


def test_per_channel_filter_keeps_its_scales():
    info = sidecar("conv_ops_int8")
    importer = seeded("conv_ops_int8")
    per_channel = [
        (name, t) for name, t in info["tensors"].items() if t["kind"] == "constant" and len(t["quantization"]["scales"]) > 1
    ]
    assert per_channel
    for name, tensor in per_channel:
        record = importer.nxgraph.nodes[name]
        assert len(record["quant_scale"]) == len(tensor["quantization"]["scales"]) == len(record["zero_point"])


def test_tensor_graph_is_the_operators_wiring():
    info = sidecar("mobilenet_v2_int8")
    importer = TFLiteImporter(model_path("mobilenet_v2_int8"))
    importer.generate_import_graph()
    names = {t["index"]: name for name, t in info["tensors"].items()}
    expected = {(names[i], names[o]) for op in info["operators"] for o in op["outputs"] for i in op["inputs"] if i >= 0}
    assert set(importer.import_nxgraph.edges) == expected
    assert set(importer.import_nxgraph) >= {name for edge in expected for name in edge}


def test_requested_subgraph_on_a_real_model():
    info = sidecar("mobilenet_v2_float32")
    names = {t["index"]: name for name, t in info["tensors"].items()}
    full = TFLiteImporter(model_path("mobilenet_v2_float32"))
    full.generate_import_graph()
    conv_outputs = [names[op["outputs"][0]] for op in info["operators"] if op["opcode"] == "CONV_2D"]
    start, end = conv_outputs[2], conv_outputs[6]
    importer = TFLiteImporter(model_path("mobilenet_v2_float32"), subgraph_names=[[start], [end]])
    importer.generate_import_graph()
    kept = set(importer.import_nxgraph.nodes)
    assert (importer.input_names, importer.output_names) == ([start], [end])
    assert kept == (nx.ancestors(full.import_nxgraph, end) | {end}) - nx.ancestors(full.import_nxgraph, start)
    assert names[info["inputs"][0]] not in kept


def test_schema_views_read_the_first_subgraph():
    info = sidecar("conv_ops_int8")
    importer = TFLiteImporter(model_path("conv_ops_int8"))
    graph = importer.tflite_graph
    assert graph.OperatorsLength() == len(info["operators"])
    assert graph.InputsAsNumpy().tolist() == info["inputs"] and graph.OutputsAsNumpy().tolist() == info["outputs"]
    for index, stored in enumerate(info["operators"]):
        op = graph.Operators(index)
        assert importer.opcode_dict[op.OpcodeIndex()] == stored["opcode"]
        assert [op.Inputs(j) for j in range(op.InputsLength())] == stored["inputs"]
        assert [op.Outputs(j) for j in range(op.OutputsLength())] == stored["outputs"]
    with pytest.raises(IndexError):
        graph.Operators(0).Inputs(99)
    assert isinstance(importer.tflite_model, bytes)
