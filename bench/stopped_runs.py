"""The command stopped by a signal while it writes a large model over an earlier output, as `timeout`,
Ctrl-C or a cancelled job stops it: what it prints, its exit status, and what it leaves.

    .venv/bin/python bench/stopped_runs.py [--convert tools/convert.py] [--repeat 3] [--at MB] MODEL

Each run converts MODEL into a folder holding an earlier output, watches the command's open files
and sends the signal once the output's file (named or unnamed) holds --at MB (default 100). Reports, per signal, the
exit status as the shell shows it, the lines on standard error, the files left beside the output
(with their sizes) and whether the earlier output is whole.
"""
import argparse
import hashlib
import os
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = os.path.join(ROOT, ".venv", "bin", "python")
SIGNALS = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGKILL]


def output_in_progress(pid, folder, least):
    """The size of a file the command has open in `folder` other than its output once it holds
    `least` bytes, or None."""
    fds = "/proc/%d/fd" % pid
    try:
        names = os.listdir(fds)
    except FileNotFoundError:
        return None
    for name in names:
        try:
            target = os.readlink(os.path.join(fds, name))
            if os.path.dirname(target) == folder and not target.endswith("earlier.kfm"):
                size = os.stat(os.path.join(fds, name)).st_size
                if size >= least:
                    return size
        except OSError:
            continue
    return None


def stopped_run(convert, model, signum, least):
    with tempfile.TemporaryDirectory() as folder:
        folder = os.path.realpath(folder)
        out = os.path.join(folder, "earlier.kfm")
        subprocess.run([PYTHON, convert, model, out], check=True, capture_output=True)
        earlier = hashlib.sha256(open(out, "rb").read()).hexdigest()
        command = subprocess.Popen([PYTHON, convert, model, out], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   text=True)
        written = None
        while written is None and command.poll() is None:
            written = output_in_progress(command.pid, folder, least)
        if written is None:
            raise SystemExit("the command ended before its write was seen: %s" % command.communicate()[1])
        command.send_signal(signum)
        _, errors = command.communicate()
        status = 128 - command.returncode if command.returncode < 0 else command.returncode
        left = sorted("%s (%d MB)" % (name, os.path.getsize(os.path.join(folder, name)) // 10**6)
                      for name in os.listdir(folder) if name != "earlier.kfm")
        whole = hashlib.sha256(open(out, "rb").read()).hexdigest() == earlier
        return written, status, errors.splitlines(), left, whole


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("model")
    parser.add_argument("--convert", default=os.path.join(ROOT, "tools", "convert.py"))
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--at", type=int, default=100, metavar="MB", help="signal once the new file holds this much")
    args = parser.parse_args()
    print("| signal | signalled at (MB written) | exit status | standard error | left beside | earlier output |")
    print("|---|---|---|---|---|---|")
    for signum in SIGNALS:
        for _ in range(args.repeat):
            written, status, errors, left, whole = stopped_run(args.convert, args.model, signum, args.at * 10**6)
            shown = "%d lines, last: %s" % (len(errors), errors[-1]) if len(errors) > 1 else (errors or ["(none)"])[0]
            print("| %s | %d | %d | %s | %s | %s |" % (signal.Signals(signum).name, written // 10**6, status, shown,
                                                       ", ".join(left) or "nothing", "whole" if whole else "CHANGED"))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
