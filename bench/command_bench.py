"""Whole-process conversion beside OpenVINO, as a user runs it: Python's start, the imports,
the conversion and the write, interleaved round by round.

    bench/setup_peers                      # once: bench/.venv-peers with OpenVINO
    .venv/bin/python bench/command_bench.py [--repeat 9] [--before DIR] MODEL ...

Ours is `python tools/convert.py MODEL OUT.kfm`; OpenVINO's is `convert_model` and `save_model`
(fp32 weights, as ours) in `python -c`. Each also runs with its imports alone ("start"): the
growth of the peak resident set over that start's peak is what the conversion itself holds.
Each round runs every command once, starting one command later than the round before, so that
a busy moment of the shared machine falls on all alike. Wall time is taken around the child
process; the peak resident set is the child's own (wait4). --before DIR runs an earlier build
(its zorvane_kfm and zorvane packages, and its tools/convert.py and failure_notes.py, copied
into DIR) as one more tool, with the libraries of the venv whose Python --before-python names.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

from convert_bench import rounds, spread

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OURS = os.path.join(ROOT, ".venv", "bin", "python")
PEERS = os.path.join(HERE, ".venv-peers", "bin", "python")
CONVERT = os.path.join(ROOT, "tools", "convert.py")

OPENVINO_CONVERT = ("import sys, openvino as ov; "
                    "ov.save_model(ov.convert_model(sys.argv[1]), sys.argv[2], compress_to_fp16=False)")


def start_of(convert):
    """What `convert` (a tools/convert.py) sets up and imports before it converts an ONNX model."""
    source = open(convert).read()
    setup = "os.environ.setdefault('OPENBLAS_NUM_THREADS', '1'); " if "OPENBLAS_NUM_THREADS" in source else ""
    collector = ("gc.disable(); ", "gc.freeze(); gc.enable(); ") if "gc.freeze()" in source else ("", "")
    return ("import gc, os, sys; %s%ssys.path.insert(0, %r); import convert; %sconvert.reader_class(*convert.READERS['.onnx']); "
            "from zorvane_kfm.model_writer import ZorvaneExporter" % (setup, collector[0], os.path.dirname(convert), collector[1]))


class Command:
    def __init__(self, name, python, convert, start, extension, path=None):
        self.name, self.python, self.convert, self.start = name, python, convert, start
        self.extension, self.path = extension, path

    def environment(self):
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        if self.path:
            env["PYTHONPATH"] = os.pathsep.join(filter(None, [self.path, env.get("PYTHONPATH")]))
        return env

    def run(self, model, folder, start_only):
        """Wall seconds and peak resident KiB of one child."""
        out = os.path.join(folder, "model" + self.extension)
        argv = [self.python, "-c", self.start] if start_only else [self.python] + self.convert + [model, out]
        started = time.perf_counter()
        child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=self.environment())
        stderr = child.stderr.read()
        _, status, usage = os.wait4(child.pid, 0)
        seconds = time.perf_counter() - started
        child.returncode = os.waitstatus_to_exitcode(status)
        for name in os.listdir(folder):
            os.unlink(os.path.join(folder, name))
        if child.returncode != 0:
            raise SystemExit("%s failed on %s: %s" % (self.name, model, stderr.decode(errors="replace")[-400:]))
        return seconds, usage.ru_maxrss


def commands(before, before_python, peers):
    found = [Command("zorvane_kfm", OURS, [CONVERT], start_of(CONVERT), ".kfm")]
    if before:
        # its own tools/convert.py when the folder holds one
        convert = os.path.join(before, "convert.py") if os.path.exists(os.path.join(before, "convert.py")) else CONVERT
        found.append(Command("before", before_python, [convert], start_of(convert), ".kfm", path=os.path.abspath(before)))
    if peers:
        found.append(Command("openvino", PEERS, ["-c", OPENVINO_CONVERT], "import openvino", ".xml"))
    return found


def interleaved(model, runs, repeat, folder):
    """Each (command, start_only) pair's results over `repeat` rounds."""
    results = {run: [] for run in runs}
    for command, start_only in rounds(runs, repeat):
        results[(command, start_only)].append(command.run(model, folder, start_only))
    return results


def model_size(model):
    data = [os.path.join(os.path.dirname(model), name) for name in os.listdir(os.path.dirname(model) or ".")
            if name.startswith(os.path.basename(model) + ".") and name.endswith(".data")]
    return os.path.getsize(model) + sum(os.path.getsize(path) for path in data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("models", nargs="+")
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--before", help="a folder holding an earlier build's zorvane_kfm and zorvane packages")
    parser.add_argument("--before-python", default=OURS, help="the Python (its venv's libraries) that runs --before")
    parser.add_argument("--no-peers", dest="peers", action="store_false", help="ours (and --before) only")
    args = parser.parse_args()
    found = commands(args.before, args.before_python, args.peers and os.path.exists(PEERS))
    runs = [(command, start_only) for command in found for start_only in (False, True)]
    print("| model | file | tool | median | spread | start | peak RSS | growth | growth / file | tool / %s: time |"
          % found[-1].name)
    print("|---" * 10 + "|")
    with tempfile.TemporaryDirectory() as folder:
        for model in args.models:
            load = os.getloadavg()[0]
            results = interleaved(model, runs, args.repeat, folder)
            size = model_size(model)
            medians = {}
            for command in found:
                times = [seconds for seconds, _ in results[(command, False)]]
                peak = statistics.median(kib for _, kib in results[(command, False)]) * 1024
                start = statistics.median(seconds for seconds, _ in results[(command, True)])
                start_peak = statistics.median(kib for _, kib in results[(command, True)]) * 1024
                medians[command.name] = (statistics.median(times), spread(times), start, peak, peak - start_peak)
            last = medians[found[-1].name][0]
            for command in found:
                median, (low, high), start, peak, growth = medians[command.name]
                print("| %s | %.1f MB | %s | %.3f s | %.3f-%.3f s | %.3f s | %.0f MiB | %.0f MiB | %.2fx | %.2fx |" % (
                    os.path.basename(model), size / 1e6, command.name, median, low, high, start, peak / 2**20,
                    growth / 2**20, growth / size, median / last), flush=True)
            print("<!-- %s: %d rounds, load average %.1f -> %.1f -->" % (
                os.path.basename(model), args.repeat, load, os.getloadavg()[0]), flush=True)


if __name__ == "__main__":
    main()
