"""Constants folded at import time take the values the runtime computes: an overflow is inf, a
zero divided by zero nan. The command converts such a model as it is and prints no warning; numpy's
settings, turned quiet for the run, come back as the caller set them."""
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from onnx import helper

from zorvane_kfm.kfm_reader import KFMImporter

ROOT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "tests" / name) for name in ("onnx_reader", "tflite_reader")]
from onnx_models import const, model, value_info  # noqa: E402
from op_models import build, op, t  # noqa: E402

DIVIDENDS = [3e38, -3e38, 0.0, 1.0]
DIVISORS = [1e-3, 1e-3, 0.0, 0.0]


def tflite_division():
    tensors = {"x": t([1, 4]), "a": t([1, 4], data=DIVIDENDS), "b": t([1, 4], data=DIVISORS), "q": t([1, 4]),
               "y": t([1, 4])}
    return build(tensors, [op("DIV", ["a", "b"], ["q"], "DivOptions"), op("ADD", ["x", "q"], ["y"], "AddOptions")])


def onnx_sum():
    return model([helper.make_node("Add", ["a", "b"], ["q"]), helper.make_node("Add", ["x", "q"], ["y"])],
                 [value_info("x", [1, 2])], [value_info("y", None)],
                 [const("a", np.float32([3e38, -3e38])), const("b", np.float32([3e38, -3e38]))]).SerializeToString()


@pytest.mark.parametrize("suffix, content, folded", [
    (".tflite", tflite_division(), [np.inf, -np.inf, np.nan, np.inf]),
    (".onnx", onnx_sum(), [np.inf, -np.inf]),
], ids=["tflite division", "onnx sum"])
def test_an_overflowing_fold_converts_to_the_runtimes_values_without_a_warning(tmp_path, suffix, content, folded):
    source = tmp_path / ("model" + suffix)
    source.write_bytes(content)
    done = subprocess.run([sys.executable, str(ROOT / "tools" / "convert.py"), str(source), str(tmp_path / "m.kfm")],
                          capture_output=True, text=True, check=False)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    graph = KFMImporter(str(tmp_path / "m.kfm")).run()
    assert graph.nodes["q"]["op"] == "constant"
    np.testing.assert_array_equal(graph.nodes["q"]["np_tensor"].ravel(), np.float32(folded))


# numpy.seterr as a caller's Ctrl-C would meet it: interrupted as the run puts numpy's settings back.
INTERRUPTED_RESTORE = """
import sys
import numpy
from zorvane_kfm.tflite_reader import TFLiteImporter

seterr = numpy.seterr


def interrupted_when_restoring(**settings):
    if settings.get("all") != "ignore":
        raise KeyboardInterrupt
    return seterr(**settings)


numpy.seterr(over="raise")
numpy.seterr = interrupted_when_restoring
try:
    TFLiteImporter(sys.argv[1]).run()
except BaseException as error:
    print(type(error).__name__, type(error.__context__).__name__)
else:
    print("no error")
"""


def test_an_interrupt_while_numpy_settings_come_back_reaches_the_caller_as_itself():
    model = ROOT / "tests" / "models" / "tflite" / "mobilenet_v2_int8.tflite"
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_RESTORE, str(model)], capture_output=True, text=True,
                          check=False)
    assert (done.returncode, done.stdout.splitlines()[-1:]) == (0, ["KeyboardInterrupt NoneType"]), done.stderr


def test_a_run_leaves_numpy_settings_as_the_caller_set_them():
    from zorvane_kfm.tflite_reader import TFLiteImporter

    settings = np.seterr(over="raise", divide="warn", invalid="ignore", under="print")
    try:
        TFLiteImporter(str(ROOT / "tests" / "models" / "tflite" / "mobilenet_v2_int8.tflite")).run()
        assert np.geterr() == {"over": "raise", "divide": "warn", "invalid": "ignore", "under": "print"}
    finally:
        np.seterr(**settings)
