"""What the onnx wheel's node test cases come to through the converter, and how long that takes.

    .venv/bin/python bench/onnx_node_suite.py [--lines]

For each input layout of the convert command, every case is prepared and converted as
tests/e2e/test_onnx_node_suite.py does; the outcomes are counted (matching, wrong numbers,
refused by the kind of reason the line gives) and the time of collecting the cases and of each
layout's pass is printed. --lines counts the distinct refusal lines (names and numbers left out)
and prints each that is not in the model's words (bench/refusal_lines.py's patterns).
"""
import argparse
import collections
import re
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tools"), str(ROOT / "tests"), str(ROOT / "tests" / "e2e")]

import convert  # noqa: E402
from onnx_node_suite import node_cases, outcome  # noqa: E402
from refusal_lines import distinct, not_in_words  # noqa: E402

# The kind of a refusal, by what its line says; the first that fits.
REASONS = [
    ("operator without a handler", r"has no handler"),
    ("element type or non-tensor input", r"element type|not a tensor"),
    ("parameter computed at run time", r"computed at run time|is not a constant|could not convert it|cannot determine|"
                                       r"not constant"),
    ("op or data the file cannot hold", r"has no layer|cannot store|no type for"),
    ("shape or rank (5-D, 1-D/3-D windows)", r"5-dim|dimensions|negative value for output shape"),
    ("operator form refused by name", r"not supported|Unable to support|is required|no value tensor"),
    ("resize sampling no resize layer reproduces", r"samples where no resize layer can"),
]


def reason(error):
    text = "%s %s" % (error, " ".join(getattr(error, "__notes__", [])))
    return next((kind for kind, pattern in REASONS if re.search(pattern, text)), "other: " + type(error).__name__)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", action="store_true", help="count the distinct refusal lines")
    args = parser.parse_args()
    started = time.perf_counter()
    cases = node_cases()
    print("collected %d cases in %.1f s" % (len(cases), time.perf_counter() - started))
    for input_format in ("none", "nchw"):
        started = time.perf_counter()
        counts, lines = collections.Counter(), {}
        for case in cases:
            kind, detail = outcome(case, input_format)
            counts[kind if kind != "refused" else "refused: " + reason(detail)] += 1
            if kind == "refused" and isinstance(detail, convert.REFUSALS):
                line = convert.failure_line(detail)
                lines.setdefault(distinct(line), line)
        print("--input-format %s: %d cases in %.1f s" % (input_format, len(cases), time.perf_counter() - started))
        for kind, count in counts.most_common():
            print("  %5d %s" % (count, kind))
        if args.lines:
            unworded = sorted(line for line in lines.values() if not_in_words(line))
            print("  %d distinct refusal lines, %d not in the model's words" % (len(lines), len(unworded)))
            for line in unworded:
                print("    " + line[:300])


if __name__ == "__main__":
    main()
