"""The command on one-layer TFLite files whose bias the interpreter refuses or
reads in a way of its own (the tables of tests/tflite_reader/test_bias_refusals.py
and test_bias_shapes_numbers.py: four operators x each case), each converted by
scripts/convert (or the command `--command` names, another build's) in a process
of its own under /usr/bin/time -v: wall time, peak memory, exit status and the
last line said.

Run: .venv/bin/python bench/bias_refusals.py [--folder DIR] [--operators CONV_2D ...] [--command PATH]
Prints one row per file and the largest time and memory.
"""
import argparse
import re
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tests" / "tflite_reader"), str(ROOT / "tools")]

import test_bias_refusals as refusals  # noqa: E402
import test_bias_shapes_numbers as shapes  # noqa: E402
from test_bias_scale_numbers import OPERATORS  # noqa: E402


def cases(code):
    """(case, model bytes) of every table for operator `code`."""
    for fault, (data_type, bias, _, _) in refusals.FAULTS.items():
        yield fault, refusals.one_layer(code, data_type, bias)
    for case in refusals.OFF_AXIS:
        yield case, refusals.off_axis_layer(code, case)
    for case, (data_type, bias) in refusals.LONGER.items():
        yield case + ", 5 values", refusals.one_layer(code, data_type, bias)
    for case, (data_type, bias) in shapes.SHAPES.items():
        yield "bias " + case, shapes.one_layer(code, data_type, bias)
    for case, (data_type, bias) in shapes.LONGER.items():
        yield case + " buffer of 6 for [4]", shapes.one_layer(code, data_type, bias)


def measured(command, model_path, folder):
    run = subprocess.run(["/usr/bin/time", "-v", command, str(model_path),
                          str(folder / (model_path.stem + ".kfm"))], capture_output=True, text=True)
    err = run.stderr.splitlines()
    wall = next(line for line in err if "Elapsed (wall clock)" in line).rsplit(" ", 1)[1]
    seconds = sum(float(part) * 60 ** i for i, part in enumerate(reversed(wall.split(":"))))
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr)[1]) / 1024
    said = [line for line in run.stdout.splitlines() + err if line and not line.startswith("\t")
            and not line.startswith("Command ")]
    return seconds, peak, run.returncode, said[-1] if said else ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--folder", help="where the files go (a temporary folder by default)")
    parser.add_argument("--operators", nargs="+", default=OPERATORS)
    parser.add_argument("--command", default=str(ROOT / "scripts" / "convert"))
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as temporary:
        folder = Path(args.folder or temporary)
        folder.mkdir(parents=True, exist_ok=True)
        worst_time = worst_peak = 0.0
        for code in args.operators:
            for case, model in cases(code):
                path = folder / ("%s_%s.tflite" % (code, re.sub(r"\W+", "_", case)))
                path.write_bytes(model)
                seconds, peak, status, line = measured(args.command, path, folder)
                worst_time, worst_peak = max(worst_time, seconds), max(worst_peak, peak)
                print("%-18s %-34s %5.2f s %6.1f MiB exit %d  %s" % (code, case, seconds, peak, status, line))
        print("at most %.2f s and %.1f MiB" % (worst_time, worst_peak))


if __name__ == "__main__":
    main()
