"""scripts/setup stopped by Ctrl-C inside its venv step: whether any process of the step (the pip
that `python3 -m venv` runs for ensurepip) still runs once the set-up has said "Setup interrupted",
and for how long after.

    .venv/bin/python bench/stopped_setup.py [--setup scripts/setup] [--repeat 10] [--after 0.3]

Each run copies the set-up into a checkout of its own (empty sources: the stop comes before any
build), starts it with the real python3, waits until the venv's pip runs, and --after seconds later
sends SIGINT to the set-up's process group, as Ctrl-C does. Prints, per run, the processes of the
step still running when the set-up ended, the seconds they ran on, and the set-up's last line.
"""
import argparse
import os
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def venv_processes(root):
    """The processes whose command line names the checkout's .venv (the venv's python and its pip)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if str(root / ".venv") in Path("/proc/%s/cmdline" % pid).read_text(errors="replace"):
                found.append(int(pid))
        except OSError:
            continue
    return found


def running(pid):
    try:
        return Path("/proc/%d/stat" % pid).read_text().split()[2] != "Z"
    except OSError:
        return False


def group_of(pid):
    try:
        return [int(p) for p in subprocess.run(["pgrep", "-g", str(os.getpgid(pid))], capture_output=True,
                                               text=True).stdout.split()]
    except ProcessLookupError:
        return []


def stopped_run(setup, after):
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder) / "checkout"
        for name in ("scripts", "cpp", "schema", "src", "cmake"):
            (root / name).mkdir(parents=True)
        shutil.copy(setup, root / "scripts" / "setup")
        shutil.copy(ROOT / "scripts" / "cache_dirs", root / "scripts" / "cache_dirs")
        for name in ("pyproject.toml", "CMakeLists.txt"):
            (root / name).write_text("")
        run = subprocess.Popen(["bash", str(root / "scripts" / "setup")], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
        deadline = time.monotonic() + 120
        while not venv_processes(root) and time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(after)
        step = {pid for found in venv_processes(root) for pid in group_of(found)}
        os.killpg(run.pid, signal.SIGINT)
        _, err = run.communicate(timeout=300)
        ended = time.monotonic()
        left = [pid for pid in step if running(pid)]
        while any(running(pid) for pid in left):
            time.sleep(0.02)
        return len(left), time.monotonic() - ended, (err.strip().splitlines() or [""])[-1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--setup", default=str(ROOT / "scripts" / "setup"))
    parser.add_argument("--repeat", type=int, default=10)
    parser.add_argument("--after", type=float, default=0.3)
    args = parser.parse_args()
    for _ in range(args.repeat):
        left, seconds, line = stopped_run(args.setup, args.after)
        print("%d left, ran %.2f s on; %s" % (left, seconds if left else 0.0, line[:60]))


if __name__ == "__main__":
    main()
