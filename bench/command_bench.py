"""Whole-process conversion beside OpenVINO, as a user runs it: Python's start, the imports,
the conversion and the write, interleaved round by round.

    bench/setup_peers                      # once: bench/.venv-peers with OpenVINO
    .venv/bin/python bench/command_bench.py [--repeat 9] [--state STATE] [--before DIR ...] MODEL ...

Ours is `python tools/convert.py MODEL OUT.kfm`; OpenVINO's is `convert_model` and `save_model`
(fp32 weights, as ours) in `python -c`. Each also runs with its imports alone ("start"): the
growth of the peak resident set over that start's peak is what the conversion itself holds.
Each round runs every command once, starting one command later than the round before, so that
a busy moment of the shared machine falls on all alike. Wall time is taken around the child
process; the peak resident set is the child's own (wait4). --before DIR runs an earlier build
(its zorvane_kfm and zorvane packages, and its tools/convert.py and the tools modules it imports, copied
into DIR) as one more tool named after DIR, with the libraries of the venv whose Python
--before-python names; it may be given more than once.

--state picks the state of the machine that each of our runs meets:
  interleaved  every command once per round, as above;
  alone        each command's runs back to back (one unrecorded run first), one command
               after another;
  after-peer   each of our runs (and --before's) right after OpenVINO has converted the same
               model and exited, as on a machine that has just run another large job: the
               memory it frees may be handed back to the host before we fault it in again.
               OpenVINO's times are those runs. --pause S waits S seconds after OpenVINO
               has exited: the guest hands free memory back to the host about 2 s after it
               is freed (free page reporting), as an idle machine's memory is.
  rerun        as after-peer, but each command writes over its own output of the round before
               (one unrecorded round first), and OpenVINO's outputs stay on disk: a user
               converting a model again on a machine whose disk has just taken other writes.
Besides the median: the best run, the median over the best, the median kernel time of the
child (its system CPU seconds, wait4), and the medians of the two times each command prints:
the conversion and the write of its output ("converted in X s, written in Y s"; OpenVINO's
command times convert_model and save_model alike).
"""
import argparse
import functools
import os
import re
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

OPENVINO_CONVERT = ("import sys, time, openvino as ov; started = time.perf_counter(); "
                    "model = ov.convert_model(sys.argv[1]); converted = time.perf_counter(); "
                    "ov.save_model(model, sys.argv[2], compress_to_fp16=False); "
                    "print('converted in %.3f s, written in %.3f s' % (converted - started, time.perf_counter() - converted))")
PHASES = re.compile(rb"converted in ([0-9.]+) s, written in ([0-9.]+) s")


def start_of(convert):
    """What `convert` (a tools/convert.py) sets up and imports before it converts an ONNX model."""
    source = open(convert).read()
    setup = "os.environ.setdefault('OPENBLAS_NUM_THREADS', '1'); " if "OPENBLAS_NUM_THREADS" in source else ""
    collector = ("gc.disable(); ", "gc.freeze(); gc.enable(); ") if "gc.freeze()" in source else ("", "")
    messages = "convert.load_onnx_messages(); " if "def load_onnx_messages" in source else ""
    return ("import gc, os, sys; %s%ssys.path.insert(0, %r); import convert; %s%sconvert.reader_class(*convert.READERS['.onnx']); "
            "from zorvane_kfm.model_writer import ZorvaneExporter"
            % (setup, collector[0], os.path.dirname(convert), collector[1], messages))


class Command:
    def __init__(self, name, python, convert, start, extension, path=None):
        self.name, self.python, self.convert, self.start = name, python, convert, start
        self.extension, self.path = extension, path

    def environment(self):
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        if self.path:
            env["PYTHONPATH"] = os.pathsep.join(filter(None, [self.path, env.get("PYTHONPATH")]))
        return env

    def run(self, model, folder, start_only, keep=False):
        """Wall seconds, peak resident KiB, kernel seconds and the printed (conversion, write) seconds
        of one child; its output is removed unless `keep`."""
        out = os.path.join(folder, self.name + self.extension)
        argv = [self.python, "-c", self.start] if start_only else [self.python] + self.convert + [model, out]
        printed = tempfile.TemporaryFile()
        started = time.perf_counter()
        child = subprocess.Popen(argv, stdout=printed, stderr=subprocess.PIPE, env=self.environment())
        stderr = child.stderr.read()
        _, status, usage = os.wait4(child.pid, 0)
        seconds = time.perf_counter() - started
        printed.seek(0)
        stdout = printed.read()
        printed.close()
        child.returncode = os.waitstatus_to_exitcode(status)
        if not keep:
            self.remove_outputs(folder)
        if child.returncode != 0:
            raise SystemExit("%s failed on %s: %s" % (self.name, model, stderr.decode(errors="replace")[-400:]))
        phases = PHASES.findall(stdout)
        return seconds, usage.ru_maxrss, usage.ru_stime, tuple(map(float, phases[-1])) if phases else None

    def remove_outputs(self, folder):
        for name in os.listdir(folder):
            if name.startswith(self.name + "."):
                os.unlink(os.path.join(folder, name))


def commands(before, before_python, peers):
    found = [Command("zorvane_kfm", OURS, [CONVERT], start_of(CONVERT), ".kfm")]
    for folder in before:
        # its own tools/convert.py when the folder holds one
        convert = os.path.join(folder, "convert.py") if os.path.exists(os.path.join(folder, "convert.py")) else CONVERT
        found.append(Command(os.path.basename(os.path.normpath(folder)), before_python, [convert], start_of(convert),
                             ".kfm", path=os.path.abspath(folder)))
    if peers:
        found.append(Command("openvino", PEERS, ["-c", OPENVINO_CONVERT], "import openvino", ".xml"))
    return found


def interleaved(model, runs, repeat, folder):
    """Each (command, start_only) pair's results over `repeat` rounds."""
    results = {run: [] for run in runs}
    for command, start_only in rounds(runs, repeat):
        results[(command, start_only)].append(command.run(model, folder, start_only))
    return results


def alone(model, runs, repeat, folder):
    """Each (command, start_only) pair's results, `repeat` back to back after one unrecorded run,
    one pair after another."""
    results = {run: [] for run in runs}
    for command, start_only in runs:
        command.run(model, folder, start_only)
        for _ in range(repeat):
            results[(command, start_only)].append(command.run(model, folder, start_only))
    return results


def after_peer(model, runs, repeat, folder, pause=0.0, keep=False):
    """As `interleaved`, but each whole conversion of ours `pause` seconds after one of the peer's
    (the last command), whose results are those runs. With `keep`, every output stays for the
    next run of its command to write over."""
    peer = runs[-1][0]
    results = {run: [] for run in runs}
    for command, start_only in rounds([run for run in runs if run != (peer, False)], repeat):
        if command is not peer and not start_only:
            results[(peer, False)].append(peer.run(model, folder, False, keep))
            time.sleep(pause)
        results[(command, start_only)].append(command.run(model, folder, start_only, keep))
    return results


def rerun(model, runs, repeat, folder, pause=0.0):
    """As `after_peer`, each command writing over its own output of the round before; one
    unrecorded round makes the outputs that the first recorded round writes over."""
    for command, start_only in runs:
        if not start_only:
            command.run(model, folder, False, keep=True)
    results = after_peer(model, runs, repeat, folder, pause, keep=True)
    for command, _ in runs:
        command.remove_outputs(folder)
    return results


STATES = {"interleaved": interleaved, "alone": alone, "after-peer": after_peer, "rerun": rerun}
AFTER_PEER = ("after-peer", "rerun")


def model_size(model):
    data = [os.path.join(os.path.dirname(model), name) for name in os.listdir(os.path.dirname(model) or ".")
            if name.startswith(os.path.basename(model) + ".") and name.endswith(".data")]
    return os.path.getsize(model) + sum(os.path.getsize(path) for path in data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("models", nargs="+")
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--before", action="append", default=[],
                        help="a folder holding an earlier build's zorvane_kfm and zorvane packages")
    parser.add_argument("--before-python", default=OURS, help="the Python (its venv's libraries) that runs --before")
    parser.add_argument("--no-peers", dest="peers", action="store_false", help="ours (and --before) only")
    parser.add_argument("--state", choices=sorted(STATES), default="interleaved",
                        help="what each run follows (after-peer and rerun need OpenVINO)")
    parser.add_argument("--pause", type=float, default=0.0,
                        help="after-peer, rerun: seconds from OpenVINO's exit to ours")
    args = parser.parse_args()
    found = commands(args.before, args.before_python, args.peers and os.path.exists(PEERS))
    if args.state in AFTER_PEER and found[-1].name != "openvino":
        raise SystemExit("--state %s runs OpenVINO between ours: run bench/setup_peers first" % args.state)
    runs = [(command, start_only) for command in found for start_only in (False, True)]
    print("| model | file | tool | median | best | median / best | spread | kernel | convert | write | start "
          "| peak RSS | growth | growth / file | tool / %s: time |" % found[-1].name)
    print("|---" * 15 + "|")
    with tempfile.TemporaryDirectory() as folder:
        for model in args.models:
            load = os.getloadavg()[0]
            state = STATES[args.state]
            if args.state in AFTER_PEER:
                state = functools.partial(state, pause=args.pause)
            results = state(model, runs, args.repeat, folder)
            size = model_size(model)
            rows = {command.name: row(results[(command, False)], results[(command, True)]) for command in found}
            last = rows[found[-1].name]["median"]
            for command in found:
                got = rows[command.name]
                print("| %s | %.1f MB | %s | %.3f s | %.3f s | %.2fx | %.3f-%.3f s | %.3f s | %s | %s | %.3f s | %.0f MiB "
                      "| %.0f MiB | %.2fx | %.2fx |" % (
                          os.path.basename(model), size / 1e6, command.name, got["median"], got["best"],
                          got["median"] / got["best"], *got["spread"], got["kernel"], got["convert"], got["write"],
                          got["start"],
                          got["peak"] / 2**20, got["growth"] / 2**20, got["growth"] / size, got["median"] / last),
                      flush=True)
            print("<!-- %s: %s%s, %d rounds, load average %.1f -> %.1f -->" % (
                os.path.basename(model), args.state, " (pause %g s)" % args.pause if args.state in AFTER_PEER else "",
                args.repeat, load, os.getloadavg()[0]), flush=True)


def row(whole, start):
    """One command's figures from its whole runs and its start runs: (seconds, KiB, kernel seconds,
    printed phases) each."""
    times = [seconds for seconds, _, _, _ in whole]
    peak = statistics.median(kib for _, kib, _, _ in whole) * 1024
    phases = [printed for _, _, _, printed in whole if printed]
    return {"median": statistics.median(times), "best": min(times), "spread": spread(times),
            "kernel": statistics.median(kernel for _, _, kernel, _ in whole),
            "convert": phase_median(phases, 0), "write": phase_median(phases, 1),
            "start": statistics.median(seconds for seconds, _, _, _ in start), "peak": peak,
            "growth": peak - statistics.median(kib for _, kib, _, _ in start) * 1024}


def phase_median(phases, index):
    return "%.3f s" % statistics.median(printed[index] for printed in phases) if phases else "-"

if __name__ == "__main__":
    main()
