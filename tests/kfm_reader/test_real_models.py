"""TensorFlow-made models, converted by the TFLite reader and the exporter, read
back whole: every layer of the file becomes a node that matches the node it was
written from."""
from pathlib import Path

import numpy as np
import pytest

from zorvane import kfmx
from zorvane_kfm.kfm_reader import KFMImporter
from zorvane_kfm.model_writer import ZorvaneExporter
from zorvane_kfm.tflite_reader import TFLiteImporter
from convert import ExportGraph

MODELS = sorted((Path(__file__).parents[1] / "models" / "tflite").glob("*.tflite"))
OPERAND_KEYS = ("x", "y", "scales", "target", "input", "filter", "bias", "A", "B", "values")
PARAMETER_KEYS = {"linear": ("activation",), "dense": ("activation",), "leaky_relu": ("alpha",),
                  "swish": ("beta", "hard"), "resize": ("mode", "align_corners", "half_pixel_centers"),
                  "transpose_conv": ("activation", "stride", "head", "tail")}


def variants(family, *names):
    return [f"{family}_{name}" for name in names]


# Models the converter cannot carry, with why and the error each must end in: its class, and its
# line naming the node (a KeyError's argument is still the key, the tensor writer's its text and type).
CAST = "Cast node Identity_2 converts int32 to float32 at run time, which no layer of a KFM file does"
L2_NORMALIZATION = ('node Identity has no layer: op "l2_normalization" is not supported by the writer; needed by a '
                    'model output')
TOPK = "TopKV2 was not imported: TOPK_V2 node Identity_1 has no handler; node strided_slice3 (STRIDED_SLICE) needs it"
NOT_CONVERTIBLE = {
    **{stem: ("FLOOR and CAST have no layer", KeyError, CAST) for stem in variants("arithmetic", "float16", "float32")},
    "arithmetic_int8": ("FLOOR and CAST have no layer", KeyError,
                        'node Identity_61 has no layer: op "floor" is not supported by the writer; needed by '
                        'Identity_6 (quant)'),
    "const_subexpressions_float32": ("TILE is not imported", KeyError,
                                     "tensor Tile was not imported: TILE node Tile has no handler; node Sin (SIN) "
                                     "needs it"),
    "flex_custom_float32": ("a Flex operator is not imported", KeyError,
                            "tensor Cumprod was not imported: CUSTOM node Cumprod has no handler; node Identity (ADD) "
                            "needs it"),
    **{stem: ("L2_NORMALIZATION has no layer", KeyError, L2_NORMALIZATION)
       for stem in variants("prelu_l2_norm", "float16", "float32", "int8")},
    **{stem: ("TOPK_V2 and GATHER are not imported", KeyError, "tensor " + TOPK)
       for stem in variants("unsupported_topk_gather", "float16", "float32")},
    "unsupported_topk_gather_int8": ("TOPK_V2 and GATHER are not imported", KeyError, "tensor Identity_1;" + TOPK),
    "dense_16x8_int16x8": ("an int64 bias cannot be stored", ValueError,
                           "Node dense_16x8_1/dense_1/BiasAdd holds int64 data, which a KFM file cannot store"),
    "softmax_beta_int8": ("a softmax beta on an integer operand is refused", ValueError,
                          "Softmax PartitionedCall:0 has a beta of 1.75 on an operand of type int8, "
                          "which the model file cannot hold"),
}


def convert(path, capsys):
    """(import graph, KFM bytes); a model listed as not convertible must fail as
    listed, and is then skipped."""
    try:
        if path.stem in NOT_CONVERTIBLE:
            reason, error, message = NOT_CONVERTIBLE[path.stem]
            with pytest.raises(error) as raised:
                convert_model(path)
            assert str(raised.value) == message
            pytest.skip(reason)
        return convert_model(path)
    finally:
        capsys.readouterr()


def convert_model(path):
    graph, inputs, outputs = TFLiteImporter(str(path)).run()
    return graph, ZorvaneExporter(ExportGraph(graph, inputs, outputs), "model", mem_map=False).run()


def read_back(tmp_path, capsys, path):
    """(written graph, read graph, layer names of the file)."""
    written, data = convert(path, capsys)
    (tmp_path / "model.kfm").write_bytes(data)
    importer = KFMImporter(str(tmp_path / "model.kfm"))
    importer.run()
    model = kfmx.Model.GetRootAs(data, 0)
    layer_names = [model.Layers(i).Name().decode() for i in range(model.LayersLength())]
    assert list(importer.layer_names.values()) == layer_names
    return written, importer.nx_graph, layer_names


def parameter(original, key):
    """A parameter as the file keeps it: floats in float32, strides by their spatial entries."""
    value = original[key]
    if key == "stride":
        return list(value)[1:3]
    if isinstance(value, float):
        return float(np.float32(value))
    return list(value) if isinstance(value, (list, tuple)) else value


@pytest.mark.parametrize("path", MODELS, ids=[path.stem for path in MODELS])
def test_layers_read_back_as_written(tmp_path, capsys, path):
    written, read, layer_names = read_back(tmp_path, capsys, path)
    assert sorted(read) == sorted(layer_names)
    for name, record in read.nodes(data=True):
        original = written.nodes[name]
        assert record["output_shape"] == list(original["output_shape"])
        op = record["op"]
        assert op == original["op"]
        for key in OPERAND_KEYS:
            if key in record:
                assert record[key] == original[key], key
        for key in PARAMETER_KEYS.get(op, ()):
            assert record[key] == parameter(original, key), key
        assert sorted(read.predecessors(name)) == sorted(written.predecessors(name))
        if op == "constant":
            stored = np.asarray(original["np_tensor"])
            stored = stored.astype(np.float32) if stored.dtype == np.float64 else stored
            assert record["np_tensor"].dtype == stored.dtype
            np.testing.assert_array_equal(record["np_tensor"], stored.ravel())


# Layer types without one of the 36 original codes, each in a model that holds it.
@pytest.mark.parametrize("stem, op", [("mobilenet_v2_float32", "linear"), ("mobilenet_v3_small_int8", "swish"),
                                      ("shaping_int8", "quant"), ("shaping_int8", "dequant"),
                                      ("conv_ops_float32", "resize"), ("transpose_conv_float32", "transpose_conv"),
                                      ("activations_float32", "leaky_relu"), ("activations_float32", "elu")])
def test_corpus_holds_the_writer_only_types(tmp_path, capsys, stem, op):
    _, read, _ = read_back(tmp_path, capsys, MODELS[0].parent / f"{stem}.tflite")
    assert op in {record["op"] for _, record in read.nodes(data=True)}
