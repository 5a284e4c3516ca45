"""The README's command stopped at random moments of its start, as a Ctrl-C or `timeout` stops it:
what it prints and how it ends, counted by outcome; with --setup, a first set-up stopped so.

    .venv/bin/python bench/early_stops.py [--convert scripts/convert] [--runs 40] [--within 0.4] [--signal INT]
                                          [--seed 1]
    .venv/bin/python bench/early_stops.py --setup CLONE [--runs 20] [--within 8] [--signal TERM] [--seed 1]

Each run converts a small model into a temporary folder and sends the signal to the command's
process group after a seeded random pause of up to --within seconds. A run that ends before the
signal comes counts as "converted first".

With --setup, each run starts a first set-up in CLONE (a clone of the checkout, its .venv removed
before each run), as a user does (`env -i HOME=... PATH=/usr/local/bin:/usr/bin:/bin`, pip's cache
kept in the campaign's folder so that it downloads once), and sends the signal the same way; the
set-up's temporary folder is one of the campaign's own, where what the stopped set-up leaves is
measured. The next run of the set-up is then watched until it installs the build tools (past
`python3 -m venv` and pip's upgrade of itself: "taken up", and ended there) or ends ("Setup
failed" with a log's end, for one that never sets up again).
"""
import argparse
import collections
import os
import random
import shutil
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


def setup_run(clone, environment):
    # Stopping signals at their default, whatever this campaign was started with (a background job
    # ignores SIGINT).
    return subprocess.Popen([os.path.join(clone, "scripts", "setup")], env=environment, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, start_new_session=True,
                            preexec_fn=lambda: [signal.signal(signum, signal.SIG_DFL)
                                                for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)])


def session(run):
    """Every process of the set-up's session: its tools run in process groups of their own."""
    listed = subprocess.run(["ps", "-o", "pid=,args=", "--sid", str(run.pid)], capture_output=True, text=True)
    return [line.strip().split(None, 1) for line in listed.stdout.splitlines() if line.strip()]


def end(run):
    for pid, _ in session(run):
        try:
            os.kill(int(pid), signal.SIGKILL)
        except ProcessLookupError:
            pass
    run.wait()


def left_in(folder):
    """(entries, MB) the set-up left in its temporary folder, which is then emptied."""
    entries = os.listdir(folder)
    size = sum(os.path.getsize(os.path.join(top, name)) for top, _, names in os.walk(folder) for name in names
               if not os.path.islink(os.path.join(top, name)))
    for entry in entries:
        path = os.path.join(folder, entry)
        shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.remove(path)
    return len(entries), size / 1e6


def stopped_setup(clone, environment, signum, pause):
    """(outcome of the stop, entries and MB it left in the temporary folder, how the next run went)."""
    shutil.rmtree(os.path.join(clone, ".venv"), ignore_errors=True)
    run = setup_run(clone, environment)
    time.sleep(pause)
    if run.poll() is None:
        os.killpg(run.pid, signum)
    _, errors = run.communicate()
    status = 128 - run.returncode if run.returncode < 0 else run.returncode
    stop = "%s, %d lines" % (status, len(errors.splitlines()))
    entries, size = left_in(environment["TMPDIR"])

    again = setup_run(clone, environment)
    while again.poll() is None and not any("scikit-build-core" in args for _, args in session(again)):
        time.sleep(0.05)
    if again.poll() is None:
        end(again)
        taken_up = "taken up"
    else:
        lines = again.communicate()[1].splitlines()
        taken_up = "ended %d: %s" % (again.returncode, (lines or ["(none)"])[-1][:70])
    left_in(environment["TMPDIR"])
    return stop, entries, size, taken_up


def setup_campaign(args, chance, signum):
    with tempfile.TemporaryDirectory() as folder:
        temporary = os.path.join(folder, "tmp")
        os.mkdir(temporary)
        environment = {"HOME": folder, "PATH": "/usr/local/bin:/usr/bin:/bin", "TMPDIR": temporary,
                       "PIP_CACHE_DIR": os.path.join(folder, "pip")}
        runs = [stopped_setup(args.setup, environment, signum, chance.uniform(0, args.within))
                for _ in range(args.runs)]
    outcomes = collections.Counter((stop, taken_up) for stop, _, _, taken_up in runs)
    print("| runs | stop: exit status, lines | next run |")
    print("|---|---|---|")
    for (stop, taken_up), count in outcomes.most_common():
        print("| %d | %s | %s |" % (count, stop, taken_up))
    leaving = [(entries, size) for _, entries, size, _ in runs if entries]
    print("\n%d of %d stops left files in the temporary folder%s" % (
        len(leaving), len(runs), ": up to %d entries, %.0f MB" % (max(leaving)[0], max(s for _, s in leaving))
        if leaving else ""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--convert", default=os.path.join(ROOT, "scripts", "convert"))
    parser.add_argument("--setup", metavar="CLONE", help="stop first set-ups in this clone of the checkout")
    parser.add_argument("--runs", type=int)
    parser.add_argument("--within", type=float, metavar="S")
    parser.add_argument("--signal", choices=["INT", "TERM", "HUP"])
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    chance = random.Random(args.seed)
    if args.setup:
        args.runs, args.within = args.runs or 20, args.within or 8.0
        setup_campaign(args, chance, signal.Signals["SIG" + (args.signal or "TERM")])
        return
    args.runs, args.within = args.runs or 40, args.within or 0.4
    signum = signal.Signals["SIG" + (args.signal or "INT")]
    outcomes = collections.Counter(stopped_run(args.convert, signum, chance.uniform(0, args.within))
                                   for _ in range(args.runs))
    print("| runs | exit status | lines on standard error | last line |")
    print("|---|---|---|---|")
    for (status, count, last), runs in outcomes.most_common():
        print("| %d | %s | %d | %s |" % (runs, status, count, last[:100]))


if __name__ == "__main__":
    main()
