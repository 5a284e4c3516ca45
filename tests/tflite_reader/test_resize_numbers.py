"""The resize layer's flags mean what TFLite's RESIZE_BILINEAR and RESIZE_NEAREST_NEIGHBOR options
mean: a resize with each of them, converted and run through the NumPy evaluator, gives the TFLite
interpreter's numbers, ties and odd sizes included."""
import numpy as np
import pytest

from convert import ExportGraph
from kfm_eval import evaluate
from op_models import build, op, t
from tflite_models import interpreter_output
from zorvane_kfm.model_writer import ZorvaneExporter
from zorvane_kfm.tflite_reader import TFLiteImporter

CODES = {"nearest": ("RESIZE_NEAREST_NEIGHBOR", "ResizeNearestNeighborOptions"),
         "bilinear": ("RESIZE_BILINEAR", "ResizeBilinearOptions")}
SIZES = [((4, 4), (7, 7)), ((3, 5), (9, 2)), ((8, 6), (4, 3)), ((5, 7), (1, 13)), ((6, 6), (6, 6))]
FLAGS = [(False, False), (False, True), (True, False)]


@pytest.mark.parametrize("kind", sorted(CODES))
@pytest.mark.parametrize("align_corners, half_pixel_centers", FLAGS)
@pytest.mark.parametrize("in_hw, out_hw", SIZES)
def test_resize_flags_compute_the_interpreters_numbers(kind, align_corners, half_pixel_centers, in_hw, out_hw,
                                                       capsys):
    code, options = CODES[kind]
    model = build({"x": t([1, *in_hw, 2]), "size": t([2], "INT32", list(out_hw)), "y": t([1, *out_hw, 2])},
                  [op(code, ["x", "size"], ["y"], options, align_corners=align_corners,
                      half_pixel_centers=half_pixel_centers)])
    x = np.random.default_rng(4).standard_normal([1, *in_hw, 2]).astype(np.float32)
    expected = interpreter_output(model, x)

    graph, inputs, outputs = TFLiteImporter(model).run()
    kfm_bytes = ZorvaneExporter(ExportGraph(graph, inputs, outputs), name="resize").run()
    actual = evaluate(kfm_bytes, {inputs[0]: x})[outputs[0]]
    np.testing.assert_allclose(actual, expected, rtol=1e-6, atol=1e-6)
