"""What a conversion of a model file holds at its peak beside its weights, counted by tracemalloc
(numpy's arrays and Python's bytes and bytearrays report to it; a mapped file does not)."""
import sys
import tracemalloc
from pathlib import Path

import numpy as np
import onnx
import pytest
from onnx import helper

import convert
from kfm_eval import evaluate
from zorvane_kfm.model_writer import ZorvaneExporter
from zorvane_kfm.onnx_reader import ONNXImporter

sys.path[:0] = [str(Path(__file__).resolve().parents[1] / "onnx_reader")]
from onnx_models import const, model, value_info  # noqa: E402
from onnx_reference import reference_session  # noqa: E402

CHANNELS, LAYERS = 96, 8


def conv_chain(folder, external, channels=CHANNELS):
    """Eight 3x3 convolutions of 96 channels: 2.6 MB of filters, which the reader transposes, and
    their biases, which it keeps as read (of 256 channels: 2.4 MB each, read and transposed into
    memory of the reader's own)."""
    rng = np.random.default_rng(3)
    names = ["x"] + ["y%d" % i for i in range(LAYERS)]
    nodes = [helper.make_node("Conv", [a, "w%d" % i, "b%d" % i], [b], pads=[1, 1, 1, 1]) for i, (a, b) in
             enumerate(zip(names, names[1:]))]
    weights = [const("%s%d" % (kind, i), rng.standard_normal(shape).astype(np.float32) / (3 * channels ** 0.5))
               for i in range(LAYERS) for kind, shape in [("w", (channels, channels, 3, 3)), ("b", (channels,))]]
    onnx_model = model(nodes, [value_info("x", [1, channels, 6, 6])], [value_info(names[-1], None)], weights)
    path = folder / "chain.onnx"
    onnx.save(onnx_model, str(path), save_as_external_data=external, location="chain.onnx.data",
              size_threshold=0)
    return path, sum(tensor.nbytes for tensor in map(onnx.numpy_helper.to_array, weights))


def traced_peak(work):
    tracemalloc.start()
    try:
        result = work()
        return result, tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("channels", [CHANNELS, 256])
@pytest.mark.parametrize("external", [False, True], ids=["weights inside", "weights beside"])
def test_reader_holds_the_weights_once_and_the_conversion_twice(tmp_path, external, channels):
    path, weight_bytes = conv_chain(tmp_path, external, channels)
    (graph, inputs, outputs), read_peak = traced_peak(lambda: ONNXImporter(str(path)).run())
    # each filter's transposed copy replaces the array read from the file, which is freed at once
    assert read_peak < 1.3 * weight_bytes
    del graph
    converted, peak = traced_peak(lambda: ZorvaneExporter(convert.ExportGraph(*ONNXImporter(str(path)).run()),
                                                          name="chain").run())
    assert peak < 2.2 * weight_bytes
    x = np.random.default_rng(4).standard_normal((1, channels, 6, 6)).astype(np.float32)
    expected = reference_session(str(path)).run(None, {"x": x})[0]
    actual = evaluate(converted, {"x": x.transpose(0, 2, 3, 1)})["y%d" % (LAYERS - 1)]
    np.testing.assert_allclose(actual, expected.transpose(0, 2, 3, 1), rtol=1e-4, atol=1e-5)
