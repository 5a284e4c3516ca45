"""The README's command stopped at random moments of its start, as a Ctrl-C or `timeout` stops it:
what it prints and how it ends, counted by outcome.

    .venv/bin/python bench/early_stops.py [--convert scripts/convert] [--runs 40] [--within 0.4] [--signal INT]
                                          [--seed 1]

Each run converts a small model into a temporary folder and sends the signal to the command's
process group after a seeded random pause of up to --within seconds. A run that ends before the
signal comes counts as "converted first".
"""
import argparse
import collections
import os
import random
import signal
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODEL = os.path.join(ROOT, "tests", "models", "tflite", "hard_swish_pattern_float32.tflite")


def stopped_run(convert, signum, pause):
    """(exit status as the shell shows it, lines on standard error, the last of them) of one run."""
    with tempfile.TemporaryDirectory() as folder:
        command = subprocess.Popen([convert, MODEL, os.path.join(folder, "out.kfm")], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True, start_new_session=True)
        time.sleep(pause)
        if command.poll() is not None:
            command.communicate()
            return "converted first", 0, ""
        os.killpg(command.pid, signum)
        _, errors = command.communicate()
    status = 128 - command.returncode if command.returncode < 0 else command.returncode
    lines = errors.splitlines()
    return status, len(lines), lines[-1] if lines else "(none)"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--convert", default=os.path.join(ROOT, "scripts", "convert"))
    parser.add_argument("--runs", type=int, default=40)
    parser.add_argument("--within", type=float, default=0.4, metavar="S")
    parser.add_argument("--signal", default="INT", choices=["INT", "TERM", "HUP"])
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    chance = random.Random(args.seed)
    signum = signal.Signals["SIG" + args.signal]
    outcomes = collections.Counter(stopped_run(args.convert, signum, chance.uniform(0, args.within))
                                   for _ in range(args.runs))
    print("| runs | exit status | lines on standard error | last line |")
    print("|---|---|---|---|")
    for (status, count, last), runs in outcomes.most_common():
        print("| %d | %s | %d | %s |" % (runs, status, count, last[:100]))


if __name__ == "__main__":
    main()
