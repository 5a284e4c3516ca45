"""Every line the command prints comes out in the order it was said, where standard output and
standard error reach one pipe (a CI log, `2>&1 | tee`, nohup) and nothing asks Python to write
unbuffered: the progress and warnings on standard output (the C++ side's too), what the libraries
log to standard error, and the refusal last."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
MODELS = ROOT / "tests" / "models"
CONVERT = ROOT / "tools" / "convert.py"
# The command as a program that logs to standard error runs it: logging's own handler, set up
# before the conversion, which the readers' records then reach too.
LOGGING_TO_STDERR = ("import logging, os, runpy, sys; logging.basicConfig(format='%(levelname)s %(message)s'); "
                     "sys.argv = sys.argv[1:]; sys.path.insert(0, os.path.dirname(sys.argv[0])); "
                     "runpy.run_path(sys.argv[0], run_name='__main__')")


def one_pipe(arguments):
    """The lines of both streams as one pipe takes them, in an environment without PYTHONUNBUFFERED."""
    environment = {key: value for key, value in os.environ.items() if key != "PYTHONUNBUFFERED"}
    done = subprocess.run([sys.executable, *arguments], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          env=environment)
    assert done.returncode == 1
    return done.stdout.splitlines()


@pytest.mark.parametrize("model, lines", [
    # Lines the C++ reader says as it meets each node without a handler: the node, then its operator.
    (MODELS / "onnx" / "e2e" / "hard_activations.onnx",
     ['name: "/HardSwish" op_type: "HardSwish" input: "/conv/Conv_output_0" output: "/HardSwish_output_0"',
      "Unsupported Op Type: HardSwish",
      'name: "/HardSigmoid" op_type: "HardSigmoid" input: "/HardSwish_output_0" output: "/HardSigmoid_output_0" '
      'attribute: "alpha"',
      "Unsupported Op Type: HardSigmoid",
      "Cannot convert: tensor /HardSwish_output_0 was not imported: HardSwish node /HardSwish (output "
      "/HardSwish_output_0) has no handler; node /Mul (Mul, output output) needs it"]),
    # The warning of an input converted at its stored shape, which the refusal follows from.
    (MODELS / "tflite" / "open_sizes" / "conv_pool.tflite",
     ["WARNING: Model input serving_default_image:0 leaves sizes open (shape signature [-1, -1, -1, 3]); it is "
      "converted at its stored shape [1, 1, 1, 3], and the file is right for that shape only",
      "Cannot convert: A VALID window of 2 in node StatefulPartitionedCall_1:0 is larger than its input of 1"]),
], ids=["onnx operator without handler", "tflite input with open sizes"])
def test_stdout_and_stderr_in_one_pipe_keep_the_order_of_the_lines(tmp_path, model, lines):
    assert one_pipe([str(CONVERT), str(model), str(tmp_path / "out.kfm")]) == lines


def test_lines_logged_to_stderr_keep_their_place_among_the_command_s_lines(tmp_path):
    model = MODELS / "nnef" / "arithmetic_float32.nnef"
    lines = one_pipe(["-c", LOGGING_TO_STDERR, str(CONVERT), str(model), str(tmp_path / "out.kfm")])
    passed_through = [position for position, line in enumerate(lines) if line.startswith("Model imported with")]
    logged = [position for position, line in enumerate(lines) if line.startswith("WARNING Attempting to add")]
    # Each operation passed through is logged as it is met, the summary said after the import, the refusal last.
    assert len(passed_through) == 1 and len(logged) == 5, lines
    assert max(logged) < passed_through[0] == len(lines) - 2, lines
    assert lines[-1].startswith("Cannot convert: unsupported operations passed through: sin, cos, floor, cast, cast")
