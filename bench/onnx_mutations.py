"""A mutation campaign on the ONNX road: mutated copies of the committed ONNX models, each
converted by tools/convert.py's run_command in a forked process of its own, with its outcome,
wall time and peak resident memory.

Run: .venv/bin/python bench/onnx_mutations.py [--cases 10000] [--seed 1] [--jobs 2]
     [--limit-gib 4] [--timeout 60] [--keep DIR]

A case ends in "converted", a "Cannot convert" line, or a fault: a signal (SIGALRM: past
--timeout), a traceback, output other than one line, or an exit code other than 0 and 1. The address space of each case is capped at --limit-gib, so a case that
would exhaust the machine shows as a fault instead. --keep DIR keeps the files of faulty cases.
Peak memory is the child's peak resident set, which starts at the parent's (reported first).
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
    args = parser.parse_args()
    rng = random.Random(args.seed)
    seeds = onnx_fuzz_cases.seed_models(2 << 20)
    # Everything a conversion loads, loaded once before the forks.
    convert.import_model(str(ROOT / "tests" / "models" / "onnx" / "torch" / "elementwise_legacy.onnx"))
    from zorvane_kfm.model_writer import ZorvaneExporter  # noqa: F401
    print("parent resident set: %d MiB; %d seed models" % (
        resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024, len(seeds)), flush=True)

    outcomes = collections.Counter()
    running = {}
    slowest, largest = (0.0, ""), (0, "")
    work = Path(tempfile.mkdtemp(prefix="onnx_mutations."))
    started_all = time.perf_counter()
    for index in range(args.cases + args.jobs):
        if index < args.cases:
            data, data_files = rng.choice(seeds)
            folder = work / str(index)
            folder.mkdir()
            onnx_fuzz_cases.write_case(folder, onnx_fuzz_cases.mutate(data, rng), data_files)
            pid = os.fork()
            if pid == 0:
                run_case(folder, args.limit_gib, args.timeout)
            running[pid] = (folder, time.perf_counter())
        while running and (len(running) >= args.jobs or index >= args.cases):
            pid, status, usage = os.wait4(-1, 0)
            folder, started = running.pop(pid)
            elapsed = time.perf_counter() - started
            outcome = judge(folder, status)
            outcomes[outcome] += 1
            slowest = max(slowest, (elapsed, folder.name))
            largest = max(largest, (usage.ru_maxrss // 1024, folder.name))
            if outcome.startswith("fault") and args.keep:
                shutil.copytree(folder, Path(args.keep) / folder.name, dirs_exist_ok=True)
            shutil.rmtree(folder)
    shutil.rmtree(work)
    print("%d cases in %.0f s; slowest %.2f s (case %s); largest peak resident set %d MiB (case %s)" % (
        args.cases, time.perf_counter() - started_all, slowest[0], slowest[1], largest[0], largest[1]))
    for outcome, count in outcomes.most_common():
        print("%6d  %s" % (count, outcome))


if __name__ == "__main__":
    main()
