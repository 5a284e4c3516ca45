"""The package's log, the file that the NNEF and MMdnn readers' records name, keeps the package's own
records only: the caller's records and a library's (matplotlib's as it builds its font cache) stay
out of it, whatever reader ran before in the process; a run whose readers logged nothing leaves no
file; the caller's handlers still receive the package's records, and its logging set-up (the root
logger's level and handlers) is its own again after each import."""
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
MODELS = ROOT / "tests" / "models"
CONVERT = ROOT / "tools" / "convert.py"

# A program that uses the package: its own handler on the root logger, then each step in turn.
API_RUN = r"""
import json, logging, sys
sys.path.insert(0, "tools")
from convert import ExportGraph
from zorvane_kfm.kfm_reader import KFMImporter
from zorvane_kfm.mmdnn_reader import MMdnnImporter
from zorvane_kfm.model_writer import ZorvaneExporter
from zorvane_kfm.nnef_reader import NNEFImporter
from zorvane_kfm.onnx_reader import ONNXImporter
from zorvane_kfm.tflite_reader import TFLiteImporter

if sys.argv[1] != "no set-up":
    caller = logging.StreamHandler(sys.stderr)
    caller.setFormatter(logging.Formatter("caller saw %(levelname)s %(message)s"))
    logging.basicConfig(level=sys.argv[1], handlers=[caller])
for step in sys.argv[2:]:
    if step == "own records":
        logging.info("own info record")
        logging.warning("own warning record")
        logging.getLogger("app").error("own error record")
    elif step == "font cache":
        import matplotlib.font_manager  # builds the cache in the empty MPLCONFIGDIR, and logs so at INFO
    elif step == "tflite and kfm":
        graph, inputs, outputs = TFLiteImporter(input_model="tests/models/tflite/activations_float32.tflite").run()
        kfm = sys.argv[0] + ".kfm"
        open(kfm, "wb").write(ZorvaneExporter(ExportGraph(graph, inputs, outputs), name="activations").run())
        KFMImporter(kfm).run()
    elif step == "onnx":
        ONNXImporter("tests/models/onnx/layers/activations.onnx").run()
    elif step.endswith(".nnef"):
        NNEFImporter(step).run()
    else:
        MMdnnImporter(step).run()
root = logging.getLogger()
print(json.dumps({"level": logging.getLevelName(root.level), "handlers": [type(h).__name__ for h in root.handlers]}))
"""

# The package's records for an operation without a handler, by their start.
PACKAGE_RECORDS = ("Unsupported operation: ", "Generating log for unsupported node: ",
                   "Attempting to add unsupported node to graph", "Node name: ", "Operation type: ", "Input(s): ",
                   "Attributes: ")
RECORD = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (?:INFO|WARNING) (.*)$", re.M)

ARITHMETIC = str(MODELS / "nnef" / "arithmetic_float32.nnef")  # sin, cos, floor and two casts
PRELU = str(MODELS / "mmdnn" / "passed_through" / "caffe_prelu")  # MMdnn's PRelu
SMALL_CNN = str(MODELS / "nnef" / "small_cnn.nnef")
CAFFE_CNN = str(MODELS / "mmdnn" / "caffe_cnn")
OTHERS = ["tflite and kfm", "onnx"]
AROUND = ["own records", "font cache"]


def run_in(tmp_path, arguments):
    """Runs `arguments` with a temporary folder and a font cache of their own; gives the run and the
    package's log files left in that temporary folder."""
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    environment = {**os.environ, "TMPDIR": str(temporary), "MPLCONFIGDIR": str(tmp_path / "matplotlib")}
    done = subprocess.run([sys.executable, *arguments], capture_output=True, text=True, cwd=ROOT, env=environment)
    return done, sorted(temporary.glob("zorvane_kfm_*.log"))


def assert_package_records_only(log, passed_through):
    messages = RECORD.findall(log.read_text(encoding="utf-8"))
    assert [message for message in messages if not message.startswith(PACKAGE_RECORDS)] == []
    assert len(messages) == len(PACKAGE_RECORDS) * passed_through
    assert all(log.name in message for message in messages if message.startswith(PACKAGE_RECORDS[1]))


@pytest.mark.parametrize("level, steps, passed_through", [
    ("WARNING", [ARITHMETIC] + AROUND + OTHERS + ["own records"], 5),
    ("INFO", [PRELU] + AROUND + OTHERS + ["own records"], 1),
    ("INFO", OTHERS + AROUND + [ARITHMETIC, PRELU] + AROUND, 6),
    ("INFO", [SMALL_CNN, CAFFE_CNN] + AROUND + OTHERS, 0),
    ("DEBUG", OTHERS + AROUND, 0),
    ("no set-up", [ARITHMETIC, PRELU, "font cache"] + OTHERS, 6),
], ids=["nnef, then the caller at WARNING", "mmdnn, then the caller at INFO", "nnef and mmdnn after the others",
        "nnef and mmdnn that log nothing", "tflite, kfm and onnx alone", "a caller without logging set-up"])
def test_api_log_keeps_the_package_s_records_and_the_caller_s_set_up(tmp_path, level, steps, passed_through):
    script = tmp_path / "caller.py"
    script.write_text(API_RUN)
    done, logs = run_in(tmp_path, [str(script), level, *steps])
    assert done.returncode == 0, done.stderr
    assert len(logs) == (1 if passed_through else 0)
    if passed_through:
        assert_package_records_only(logs[0], passed_through)
    if level == "no set-up":
        # Python's own: the root logger at WARNING without handlers.
        assert json.loads(done.stdout.splitlines()[-1]) == {"level": "WARNING", "handlers": []}
        assert done.stderr == ""
        return
    seen = done.stderr.splitlines()
    assert ("caller saw INFO own info record" in seen) == (level != "WARNING")
    assert "caller saw ERROR own error record" in seen
    assert json.loads(done.stdout.splitlines()[-1]) == {"level": level, "handlers": ["StreamHandler"]}
    # The package's records reach the caller's handlers through the root logger as well.
    assert seen.count("caller saw WARNING Attempting to add unsupported node to graph") == passed_through
    named = [line for line in seen if line.startswith("caller saw INFO Generating log for unsupported node: ")]
    assert level == "WARNING" or (len(named) == passed_through and all(line.endswith(logs[0].name) for line in named))

@pytest.mark.parametrize("model, passed_through", [
    (MODELS / "nnef" / "layout" / "shared_tensors.nnef", 4),  # nnef-tools' copy, passed through exactly
    (MODELS / "nnef" / "small_cnn.nnef", 0),
    (MODELS / "mmdnn" / "caffe_cnn", 0),
], ids=["nnef holding copy", "nnef", "mmdnn"])
def test_command_drawing_the_plan_leaves_no_library_record_in_the_log(tmp_path, model, passed_through):
    done, logs = run_in(tmp_path, [str(CONVERT), str(model), str(tmp_path / "out.kfm"),
                                   "--save-map", str(tmp_path / "plan.png")])
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "plan.png").stat().st_size > 0
    assert len(logs) == (1 if passed_through else 0)
    if passed_through:
        assert_package_records_only(logs[0], passed_through)
