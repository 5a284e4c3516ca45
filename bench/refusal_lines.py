"""How well the one-line refusals of mutated files say what is wrong: FILES
mutated models per format (the generators of the CI's fuzz tests and of the
mutation campaigns), each converted by tools/convert.py's run_command in this
process (the KFM files read by KFMImporter), and the refusal lines counted that
name nothing (a bare IndexError, KeyError of a number, UnicodeDecodeError
without the field, ...), with the numpy warnings raised on the way.

Run: .venv/bin/python bench/refusal_lines.py [--files 3000] [--seed 9001]
     [--formats tflite kfm onnx mmdnn nnef] [--show]
Prints one table row per format; --show prints each unnamed line.
"""
import argparse
import collections
import contextlib
import io
import random
import re
import shutil
import sys
import tempfile
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tools")] + [str(ROOT / "tests" / name) for name in
                                        ("tflite_reader", "kfm_reader", "onnx_reader", "e2e")]

import convert  # noqa: E402

# Lines that say neither which node, tensor or field is malformed nor why.
UNNAMED = {
    "IndexError list index": r"IndexError: list (assignment )?index out of range$",
    "IndexError vector range": r"_M_range_check",
    "KeyError of a bare number": r"^Cannot convert: KeyError: \d+$",
    "KeyError 'bias'": r"KeyError: 'bias'$",
    "OverflowError int16": r"OverflowError: .*out of bounds for int16",
    "UnicodeDecodeError without field": r"^Cannot convert: UnicodeDecodeError: (?!.*is not (UTF-8|ASCII) text)",
    "ZeroDivisionError bare": r"ZeroDivisionError: division by zero$",
    "MemoryError empty": r"MemoryError: $",
    "empty tensor name": r"Tensor  ",
}


def case_makers(kind, rng, scratch):
    """A function making case i's model file (or folder or MMdnn prefix)."""
    if kind == "tflite":
        import fuzz_cases
        from tflite_models import model_path
        bases = {name: Path(model_path(name)).read_bytes() for name in fuzz_cases.BASES}

        def make(i):
            path = scratch / "model.tflite"
            path.write_bytes(fuzz_cases.mutate(bases[rng.choice(fuzz_cases.BASES)], rng)[0])
            return path
    elif kind == "kfm":
        import fuzz_reader
        bases = fuzz_reader.seeds()

        def make(i):
            path = scratch / "model.kfm"
            path.write_bytes(fuzz_reader.mutate(rng.choice(bases), rng))
            return path
    elif kind == "onnx":
        import onnx_fuzz_cases
        seeds = onnx_fuzz_cases.seed_models(2 << 20)

        def make(i):
            folder = scratch / ("case%d" % i)
            folder.mkdir()
            data, data_files = rng.choice(seeds)
            onnx_fuzz_cases.write_case(folder, onnx_fuzz_cases.mutate(data, rng), data_files)
            return folder / "model.onnx"
    else:
        import mutated_models

        def make(i):
            folder = scratch / ("case%d" % i)
            folder.mkdir()
            return mutated_models.CASES[kind](rng, folder)
    return make


def refusal_line(kind, model, out):
    """(converted, first stderr line) of one conversion."""
    errors = io.StringIO()
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(errors):
        if kind == "kfm":
            from zorvane_kfm.kfm_reader import KFMImporter
            try:
                KFMImporter(str(model)).run()
                return True, ""
            except convert.REFUSALS as error:
                return False, convert.failure_line(error)
        code = convert.run_command([str(model), str(out)])
    lines = errors.getvalue().splitlines()
    return code == 0, lines[0] if lines else "exit %s without a line" % code


def survey(kind, files, seed, show):
    rng = random.Random(seed)
    converted, unnamed, warned = 0, collections.Counter(), collections.Counter()
    with tempfile.TemporaryDirectory() as scratch:
        make = case_makers(kind, rng, Path(scratch))
        for i in range(files):
            model = make(i)
            with warnings.catch_warnings(record=True) as raised:
                warnings.simplefilter("always")
                ok, line = refusal_line(kind, model, Path(scratch) / "out.kfm")
            warned.update("%s: %s" % (w.category.__name__, w.message) for w in raised)
            converted += ok
            for label, pattern in UNNAMED.items():
                if not ok and re.search(pattern, line):
                    unnamed[label] += 1
                    if show:
                        print("  %s case %d: %s" % (kind, i, line[:300]))
            for path in Path(scratch).glob("case*"):
                shutil.rmtree(path)
    return converted, unnamed, warned


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=9001)
    parser.add_argument("--formats", nargs="+", default=["tflite", "kfm", "onnx", "mmdnn", "nnef"])
    parser.add_argument("--show", action="store_true")
    args = parser.parse_args()
    print("| format | files | converted | refused | refusals naming nothing | numpy warnings |")
    print("| --- | ---: | ---: | ---: | --- | ---: |")
    for kind in args.formats:
        converted, unnamed, warned = survey(kind, args.files, args.seed, args.show)
        detail = ", ".join("%d %s" % (n, label) for label, n in unnamed.most_common())
        print("| %s | %d | %d | %d | %d%s | %d |" % (kind, args.files, converted, args.files - converted,
                                                     sum(unnamed.values()), " (%s)" % detail if detail else "",
                                                     sum(warned.values())), flush=True)


if __name__ == "__main__":
    main()
