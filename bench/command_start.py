"""Wall time of the README's convert command on a small model, sources unchanged:
the set-up check, Python's imports and the conversion, best of --repeat runs.

    .venv/bin/python bench/command_start.py --repeat 5
"""
import argparse
import subprocess
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
MODEL = ROOT / "tests" / "models" / "tflite" / "hard_swish_pattern_float32.tflite"


def best_time(command, repeat):
    times = []
    for _ in range(repeat):
        started = time.perf_counter()
        subprocess.run(command, check=True, capture_output=True)
        times.append(time.perf_counter() - started)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        out = str(Path(folder) / "model.kfm")
        rows = [("scripts/setup (nothing changed)", [str(ROOT / "scripts" / "setup")]),
                ("python tools/convert.py", [str(ROOT / ".venv" / "bin" / "python"), str(ROOT / "tools" / "convert.py"),
                                             str(MODEL), out]),
                ("scripts/convert", [str(ROOT / "scripts" / "convert"), str(MODEL), out])]
        for label, command in rows:
            print("%-34s %.2f s" % (label, best_time(command, args.repeat)))


if __name__ == "__main__":
    main()
