"""A mutation campaign on the ONNX road: mutated copies of the committed ONNX models, each
converted by tools/convert.py's run_command in a forked process of its own, with its outcome,
wall time and peak resident memory.

Run: .venv/bin/python bench/onnx_mutations.py [--cases 10000] [--seed 1] [--jobs 2]
     [--limit-gib 4] [--timeout 60] [--keep DIR] [--cut-at-tensors N]

A case ends in "converted", a "Cannot convert" line, or a fault: a signal (SIGALRM: past
--timeout), a traceback, output other than one line, or an exit code other than 0 and 1. The address space of each case is capped at --limit-gib, so a case that
would exhaust the machine shows as a fault instead. --keep DIR keeps the files of faulty cases.
Peak memory is the child's peak resident set, which starts at the parent's (reported first).

--cut-at-tensors N cuts each mutated file instead, through the Python API, at up to N of its node
outputs (subgraph_names=[[tensor], []], then the writer), each cut in a forked process of its own
under the same cap and timeout. A cut ends in "converted", "refused in one line" (an error the
command refuses, whose line the command would print is one line in the system's words), or a fault:
a signal, an error the command does not refuse, a line of several or one in a library's words or
naming an exception class (bench/refusal_lines.py's patterns).
"""
import argparse
import collections
import json
import os
import random
import resource
import shutil
import signal
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tools"), str(ROOT / "tests" / "onnx_reader")]

import convert  # noqa: E402
import onnx_fuzz_cases  # noqa: E402

sys.path.insert(0, str(ROOT / "bench"))
from refusal_lines import foreign_words, not_in_words  # noqa: E402


def run_case(folder, limit_gib, timeout):
    """In the forked child: converts folder/model.onnx; leaves folder/result.json."""
    resource.setrlimit(resource.RLIMIT_AS, (limit_gib << 30, limit_gib << 30))
    signal.alarm(timeout)
    null = os.open(os.devnull, os.O_WRONLY)
    errors = os.open(folder / "stderr.txt", os.O_WRONLY | os.O_CREAT, 0o600)
    os.dup2(null, 1)
    os.dup2(errors, 2)
    result = {}
    try:
        result["code"] = convert.run_command([str(folder / "model.onnx"), str(folder / "out.kfm")])
    except BaseException as error:  # a traceback is what the campaign looks for
        result["traceback"] = "%s: %s" % (type(error).__name__, str(error)[:300])
    sys.stdout.flush()
    sys.stderr.flush()
    (folder / "result.json").write_text(json.dumps(result))
    os._exit(0)


def cut_case(folder, tensor, limit_gib, timeout):
    """In the forked child: cuts folder/model.onnx at `tensor` through the API; leaves folder/result.json."""
    resource.setrlimit(resource.RLIMIT_AS, (limit_gib << 30, limit_gib << 30))
    signal.alarm(timeout)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.dup2(null, 2)
    from zorvane_kfm.model_writer import ZorvaneExporter
    from zorvane_kfm.onnx_reader import ONNXImporter
    try:
        graph, inputs, outputs = ONNXImporter(str(folder / "model.onnx"), subgraph_names=[[tensor], []]).run()
        ZorvaneExporter(convert.ExportGraph(graph, inputs, outputs), name="cut").run()
        outcome = "converted"
    except BaseException as error:  # each outcome by its class and the command's line of it
        line = convert.failure_line(error) if isinstance(error, Exception) else str(error)
        if not isinstance(error, onnx_fuzz_cases.REFUSALS):
            outcome = "fault: %s" % type(error).__name__
        elif "\n" in line or foreign_words(line) or not_in_words(line):
            outcome = "fault: %s in other words" % type(error).__name__
        else:
            outcome = "refused in one line"
        if outcome.startswith("fault"):
            (folder / ("line_%d.txt" % os.getpid())).write_text("%s: %s" % (type(error).__name__, line[:300]))
    (folder / ("result_%d.json" % os.getpid())).write_text(json.dumps({"outcome": outcome}))
    os._exit(0)


def judge_cut(folder, pid, status):
    if os.WIFSIGNALED(status):
        return "fault: signal %s" % signal.Signals(os.WTERMSIG(status)).name
    try:
        return json.loads((folder / ("result_%d.json" % pid)).read_text())["outcome"]
    except (OSError, ValueError):
        return "fault: no result (exit %d)" % os.WEXITSTATUS(status)


def cut_tensors(data, rng, most):
    """Up to `most` distinct node outputs of the mutated model, or none where protobuf cannot parse it."""
    from onnx.onnx_ml_pb2 import ModelProto
    model = ModelProto()
    try:
        model.ParseFromString(data)
        names = list(dict.fromkeys(name for node in model.graph.node for name in node.output if name))
    except Exception:  # bytes that are no model, or names that are no text: nothing to cut
        return []
    return rng.sample(names, min(most, len(names)))


def judge(folder, status):
    """The case's outcome from its exit status, result and printed lines."""
    if os.WIFSIGNALED(status):
        return "fault: signal %s" % signal.Signals(os.WTERMSIG(status)).name
    try:
        result = json.loads((folder / "result.json").read_text())
    except (OSError, ValueError):
        return "fault: no result (exit %d)" % os.WEXITSTATUS(status)
    if "traceback" in result:
        return "fault: traceback %s" % result["traceback"]
    lines = (folder / "stderr.txt").read_text(errors="replace").splitlines()
    if result["code"] == 0:
        return "converted" if not lines else "fault: converted with %d error lines" % len(lines)
    if result["code"] == 1 and len(lines) == 1 and lines[0].startswith("Cannot convert: "):
        # the cap, not the converter, stopped it: the file asked for more memory than it may
        return ("fault: past the address-space cap" if "out of memory" in lines[0] or "Unable to allocate" in lines[0]
                else "refused in one line")
    return "fault: exit %s with %d error lines: %s" % (result["code"], len(lines), lines[-1:] if lines else "")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cases", type=int, default=10000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--limit-gib", type=int, default=4)
    parser.add_argument("--timeout", type=int, default=60)
    parser.add_argument("--keep")
    parser.add_argument("--cut-at-tensors", type=int, metavar="N")
    args = parser.parse_args()
    rng = random.Random(args.seed)
    seeds = onnx_fuzz_cases.seed_models(2 << 20)
    # Everything a conversion loads, loaded once before the forks.
    convert.import_model(str(ROOT / "tests" / "models" / "onnx" / "torch" / "elementwise_legacy.onnx"))
    from zorvane_kfm.model_writer import ZorvaneExporter  # noqa: F401
    print("parent resident set: %d MiB; %d seed models" % (
        resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024, len(seeds)), flush=True)

    outcomes = collections.Counter()
    running, pending = {}, collections.Counter()  # pid -> (folder, start, tensor); folder -> runs left
    extremes = {"slowest": (0.0, ""), "largest": (0, "")}
    work = Path(tempfile.mkdtemp(prefix="onnx_mutations."))

    def wait_one():
        pid, status, usage = os.wait4(-1, 0)
        folder, started, tensor = running.pop(pid)
        case = folder.name if tensor is None else "%s at %s" % (folder.name, tensor)
        outcome = judge(folder, status) if tensor is None else judge_cut(folder, pid, status)
        outcomes[outcome] += 1
        extremes["slowest"] = max(extremes["slowest"], (time.perf_counter() - started, case))
        extremes["largest"] = max(extremes["largest"], (usage.ru_maxrss // 1024, case))
        if outcome.startswith("fault") and args.keep:
            shutil.copytree(folder, Path(args.keep) / folder.name, dirs_exist_ok=True)
            if tensor is not None:
                (Path(args.keep) / folder.name / "cuts.txt").open("a").write("%d %s: %s\n" % (pid, tensor, outcome))
        pending[folder] -= 1
        if not pending[folder]:
            shutil.rmtree(folder)

    started_all = time.perf_counter()
    for index in range(args.cases):
        data, data_files = rng.choice(seeds)
        folder = work / str(index)
        folder.mkdir()
        mutated = onnx_fuzz_cases.mutate(data, rng)
        onnx_fuzz_cases.write_case(folder, mutated, data_files)
        tensors = cut_tensors(mutated, rng, args.cut_at_tensors) if args.cut_at_tensors else [None]
        if not tensors:
            shutil.rmtree(folder)
            continue
        pending[folder] = len(tensors)
        for tensor in tensors:
            while len(running) >= args.jobs:
                wait_one()
            pid = os.fork()
            if pid == 0:
                if tensor is None:
                    run_case(folder, args.limit_gib, args.timeout)
                cut_case(folder, tensor, args.limit_gib, args.timeout)
            running[pid] = (folder, time.perf_counter(), tensor)
    while running:
        wait_one()
    shutil.rmtree(work)
    (slowest, slow_case), (largest, large_case) = extremes["slowest"], extremes["largest"]
    print("%d %s in %.0f s; slowest %.2f s (case %s); largest peak resident set %d MiB (case %s)" % (
        sum(outcomes.values()), "cuts" if args.cut_at_tensors else "cases", time.perf_counter() - started_all,
        slowest, slow_case, largest, large_case))
    for outcome, count in outcomes.most_common():
        print("%6d  %s" % (count, outcome))


if __name__ == "__main__":
    main()
