"""Tensor-shaping handlers on models made by TensorFlow's converter: every node
that carries an operator's output has the interpreter's shape for that tensor,
and every value the reader folds equals the interpreter's, element type included."""

import numpy as np
import pytest

from op_models import imported_operators
from tflite_models import MODELS as MODEL_DIR, model_path, sidecar
from zorvane_kfm.tflite_reader import TFLiteImporter

SHAPING = {"RESHAPE", "SQUEEZE", "EXPAND_DIMS", "TRANSPOSE", "CONCATENATION", "SPLIT", "SPLIT_V", "PACK",
           "UNPACK", "STRIDED_SLICE", "SLICE", "PAD", "PADV2", "MEAN", "SHAPE", "FILL"}
MODELS = [f"{family}_{variant}" for family in ("shaping", "dynamic_shapes", "shaping_edges")
          for variant in ("float32", "float16", "int8")]
MODELS += ["shape_arithmetic_float32", "mobilenet_v2_int8", "mobilenet_v3_small_float32"]


def stored_shape(tensor):
    """The shape the model stores: 1 for every dynamic dimension."""
    return [1 if size == -1 else size for size in tensor["shape_signature"]]


def fed_as_stored(name):
    """True when the interpreter ran on inputs of the shapes the model stores."""
    view = sidecar(name)
    inputs = [t for t in view["tensors"].values() if t["index"] in view["inputs"]]
    return all(t["shape"] == stored_shape(t) for t in inputs)


def expected_shape(name, tensor):
    """The interpreter's shape; where it ran on other input shapes than the stored
    ones, the shape the stored ones give (dynamic dimensions only follow the input's)."""
    return tensor["shape"] if fed_as_stored(name) else stored_shape(tensor)


def shaping_outputs(name, importer):
    """(node name, record, interpreter tensor) for every output of a tensor-shaping operator."""
    view = sidecar(name)
    by_index = {t["index"]: t for t in view["tensors"].values()}
    for op in view["operators"]:
        if op["opcode"] in SHAPING:
            for index in op["outputs"]:
                node = importer.tensor_map[index]
                yield node, importer.nxgraph.nodes[node], by_index[index]


def interpreter_outputs(name):
    """Output tensor name -> the value the interpreter computed for the fixed input."""
    path = MODEL_DIR / f"{name}.npz"
    if not path.exists() or not fed_as_stored(name):
        return {}
    with np.load(path) as arrays:
        return {key[len("output:"):]: arrays[key] for key in arrays.files if key.startswith("output:")}


def assert_same_value(record, expected, node):
    value = np.asarray(record["np_tensor"])
    assert value.dtype == expected.dtype, node
    assert value.shape == expected.shape, node
    np.testing.assert_array_equal(value, expected, err_msg=node)


@pytest.mark.parametrize("name", MODELS)
def test_node_shapes_types_and_quantization_are_the_interpreters(name, capsys):
    importer = imported_operators(model_path(name))
    checked = 0
    for node, record, tensor in shaping_outputs(name, importer):
        assert record["output_shape"] == expected_shape(name, tensor), node
        assert str(record["datatype"]) == tensor["dtype"], node
        scales = tensor["quantization"]["scales"]
        assert ("quant_scale" in record) == bool(scales), node
        if scales:
            np.testing.assert_allclose(record["quant_scale"], scales, rtol=1e-6)
            assert list(record["zero_point"]) == tensor["quantization"]["zero_points"], node
        checked += 1
    assert checked > 0


@pytest.mark.parametrize("name", MODELS)
def test_folded_values_are_the_interpreters(name, capsys):
    importer = imported_operators(model_path(name))
    computed = interpreter_outputs(name)
    names = {t["index"]: tensor_name for tensor_name, t in sidecar(name)["tensors"].items()}
    for node, record, tensor in shaping_outputs(name, importer):
        if "np_tensor" not in record:
            continue
        if names[tensor["index"]] in computed:
            assert_same_value(record, computed[names[tensor["index"]]], node)
        elif "values" in tensor:
            expected = np.asarray(tensor["values"], dtype=tensor["dtype"]).reshape(tensor["shape"])
            assert_same_value(record, expected, node)


def test_shape_arithmetic_of_a_dynamic_input_folds_through_every_operator(capsys):
    """SHAPE of the input becomes a constant, and the slices, packs, splits, unpack,
    concatenations, reshapes, transposes and fill computed from it fold too."""
    importer = imported_operators(model_path("shape_arithmetic_float32"))
    computed = interpreter_outputs("shape_arithmetic_float32")
    folded = {tensor_name for tensor_name in computed
              if "np_tensor" in importer.nxgraph.nodes[tensor_name]}
    # the one output that is not folded: the reshape of the input itself
    assert set(computed) - folded == {"Identity_2"}
    for tensor_name in folded:
        assert_same_value(importer.nxgraph.nodes[tensor_name], computed[tensor_name], tensor_name)
    ops = {importer.nxgraph.nodes[n]["op"] for n in folded}
    assert {"slice", "concat", "transpose", "reshape", "constant"} <= ops


def test_run_turns_folded_outputs_into_constants(capsys):
    graph, inputs, outputs = TFLiteImporter(model_path("shape_arithmetic_float32")).run()
    computed = interpreter_outputs("shape_arithmetic_float32")
    for output in outputs:
        record = graph.nodes[output]
        if output == "Identity_2":
            assert record["op"] == "reshape"
            assert record["output_shape"] == [1, 24]
            continue
        assert record["op"] == "constant", output
        assert graph.in_degree(output) == 0
        assert_same_value(record, computed[output], output)


@pytest.mark.parametrize("variant", ["float32", "float16", "int8"])
def test_pad_fills_with_the_stored_zero(variant, capsys):
    """PAD fills with zero: a quantized output stores it as its zero point, which is
    what the interpreter wrote into the border."""
    name = f"shaping_edges_{variant}"
    importer = imported_operators(model_path(name))
    record = importer.nxgraph.nodes["Identity_3"]
    assert record["op"] == "pad"
    assert (record["head"], record["tail"]) == ([0, 1, 0, 2], [0, 1, 0, 0])
    border = interpreter_outputs(name)["Identity_3"][:, 0]
    assert np.all(border == record["value"])
    expected = record["zero_point"][0] if variant == "int8" else 0
    assert record["value"] == expected
    assert (record["value"] == -128) == (variant == "int8")


def test_strided_slices_with_masks_and_negative_steps(capsys):
    importer = imported_operators(model_path("shaping_edges_float32"))
    nodes = importer.nxgraph.nodes
    # x[:, ::-2, :, 5:1:-3] on [1, 4, 1, 6]
    reverse = nodes["Identity_4"]
    assert (reverse["begin"], reverse["end"], reverse["strides"]) == ([0, 3, 0, 5], [1, -1, 1, 1], [1, -2, 1, -3])
    assert reverse["output_shape"] == [1, 2, 1, 2]
    # x[..., -1]: the shrunk dimension is cut by a slice node, then dropped by a reshape
    shrink = nodes["Identity_5"]
    assert shrink["op"] == "reshape" and shrink["input"] == "Identity_5_zq_slice"
    assert shrink["output_shape"] == [1, 4, 1]
    cut = nodes["Identity_5_zq_slice"]
    assert (cut["begin"], cut["end"], cut["output_shape"]) == ([0, 0, 0, 5], [1, 4, 1, 6], [1, 4, 1, 1])
    assert list(importer.nxgraph.predecessors("Identity_5_zq_slice")) == ["x"]


def test_pack_with_a_negative_axis_counts_from_the_end_of_the_packed_shape(capsys):
    nodes = imported_operators(model_path("shaping_edges_float32")).nxgraph.nodes
    pack = nodes["Identity_2"]
    assert pack["axis"] == 4
    assert pack["output_shape"] == [1, 4, 1, 6, 2]
    assert nodes["x_zq_pack_reshape"]["output_shape"] == [1, 4, 1, 6, 1]


def test_mean_over_a_repeated_axis_reduces_it_once(capsys):
    nodes = imported_operators(model_path("shaping_edges_float32")).nxgraph.nodes
    reduce = nodes["Identity_mean_reduction_zq"]
    assert reduce["axes"] == [1]
    assert reduce["output_shape"] == [1, 1, 6]
    assert nodes["Identity"]["output_shape"] == [1, 1, 1, 6]
