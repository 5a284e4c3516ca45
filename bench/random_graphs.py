"""A seeded campaign of random graphs: ONNX against onnxruntime, NNEF made from the same ONNX
graphs by nnef-tools (both --nnef-format values) against onnxruntime on the ONNX source, TFLite
(a third int8) against LiteRT, and NNEF made by nnef-tools from the float TFLite graphs against
LiteRT. tflite-space draws TFLite graphs that also hold dilated convolutions in TensorFlow's
SPACE_TO_BATCH_ND form, their batched results read by other operators or the model output.

    bench/setup_peers                          # once: nnef-tools in bench/.venv-nnef
    .venv/bin/python bench/random_graphs.py --seed 1 [--graphs 500]
        [--formats onnx nnef tflite tflite-space nnef-tflite] [--jobs 2] [--timeout 60] [--show] [--keep DIR]
        [--orders N]
    .venv/bin/python bench/random_graphs.py --seed 1 --formats onnx --case 17   # one case, with its graph

Case i of seed S is drawn from the seed "S-i", so any case is rebuilt alone. Every case runs in
a forked child with a time limit (bench/forked_runs.py). Counts are printed per format (right,
refused, wrong, unchecked, crash, invalid: a graph the reference runtime does not run, or whose
NNEF form nnef-tools wrote with another output shape; for ONNX also "orders differ", the graphs that
give another outcome or refusal line with their nodes in one of --orders other valid orders), then the
kinds of wrong results and crashes (--show: refusals too) with their first cases. A wrong or crashed graph is cut to the
first node whose output is already wrong ("reduced"), and named after the known fault it shows
(bench/known_findings.py) or "new"; --keep writes each such case's model, its NNEF folder and
its description into DIR.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import collections  # noqa: E402
import functools  # noqa: E402
import json  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
from pathlib import Path  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))

import graph_outcomes as outcomes  # noqa: E402
import random_onnx_graphs  # noqa: E402
import random_tflite_graphs  # noqa: E402
from forked_runs import forked_runs  # noqa: E402
from nnef_cases import nnef_case, nnef_reductions, nnef_sources, nnef_tflite_case  # noqa: E402
from onnx_cases import onnx_case  # noqa: E402
from tflite_cases import tflite_case  # noqa: E402

OUTCOMES = ["right", "refused", "wrong", "unchecked", "crash", "invalid"]
# ONNX graphs are converted in two valid orders too (bench/graph_outcomes.py).
COLUMNS = OUTCOMES + ["orders differ"]


def case_seed(seed, case):
    return "%s-%s" % (seed, case)


def source_kind(fmt):
    """Which generator a format's graphs come from: "tflite" or "onnx"."""
    return "tflite" if fmt.split()[0] in ("tflite", "tflite-space", "nnef-tflite") else "onnx"


def describe(fmt, seed):
    if source_kind(fmt) == "tflite":
        return random_tflite_graphs.graph(seed).lines
    return random_onnx_graphs.description(random_onnx_graphs.graph(seed)[0])


def keep_case(keep, fmt, seed, result, folder):
    target = Path(keep) / ("%s_%s" % (fmt.replace(" ", "_"), seed))
    target.mkdir(parents=True, exist_ok=True)
    (target / "case.json").write_text(json.dumps(dict(result, seed=seed, format=fmt, graph=describe(fmt, seed)),
                                                 indent=1))
    if fmt.startswith("nnef"):
        made = folder / ("tflite" if fmt.startswith("nnef-tflite") else "") / ("%s.nnef" % seed)
        shutil.copytree(made, target / "model.nnef", dirs_exist_ok=True)
    if source_kind(fmt) == "tflite":
        (target / "model.tflite").write_bytes(random_tflite_graphs.graph(seed).model)
    else:
        (target / "model.onnx").write_bytes(random_onnx_graphs.graph(seed)[0].SerializeToString())


def campaign(fmt, seeds, args, folder):
    """Counts and results by outcome kind for one format."""
    runner = {"onnx": onnx_case, "tflite": tflite_case, "tflite-space": tflite_case}.get(fmt) or (
        nnef_tflite_case if fmt.startswith("nnef-tflite") else nnef_case)
    tasks = [{"seed": seed, "folder": str(folder), "nnef_format": fmt.split()[-1]} for seed in seeds]
    runs = functools.partial(outcomes.in_orders, orders=args.orders) if fmt == "onnx" else forked_runs
    results = {task["seed"]: result for task, result in runs(runner, tasks, jobs=args.jobs, timeout=args.timeout)}
    if fmt.startswith("nnef "):
        nnef_reductions(results, fmt.split()[-1], args, folder)
    counts, kinds = collections.Counter(), collections.defaultdict(list)
    for seed in seeds:
        result = results[seed]
        counts[result["outcome"]] += 1
        if outcomes.orders_differ(result):
            counts["orders differ"] += 1
            kinds[("orders differ", "")].append((seed, outcomes.order_line(seed, result).strip(), None))
        detail = result.get("detail", "")
        kind = re.sub(r"\d+", "N", detail)[:100]
        if result.get("known", "new") != "new":
            kind = result["known"]
        kinds[(result["outcome"], kind)].append((seed, detail, result.get("reduced")))
        if args.keep and result["outcome"] in ("wrong", "crash"):
            keep_case(args.keep, fmt, seed, result, folder)
        if args.case is not None:
            print(json.dumps(result, indent=1))
            print("\n".join(describe(fmt, seed)))
    return counts, kinds


def report(fmt, counts, kinds, extra, show):
    total = sum(counts[o] for o in OUTCOMES)
    print("| %s | %d | %s |%s" % (fmt, total, " | ".join(str(counts[o]) for o in COLUMNS),
                                  " %s" % extra if extra else ""), flush=True)
    for (outcome, detail), seeds in sorted(kinds.items(), key=lambda item: (item[0][0], -len(item[1]))):
        if outcome != "right" and (outcome != "refused" or show):
            seed, first, reduced = seeds[0]
            print("    %-8s %4d  %s  (cases %s; first: %s)" % (outcome, len(seeds), detail,
                                                          " ".join(s[0] for s in seeds[:4]), first[:160]))
            if reduced and not detail.startswith("known"):
                print("                   reduced: %s" % " | ".join(reduced))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", required=True)
    parser.add_argument("--graphs", type=int, default=500)
    parser.add_argument("--case", type=int, help="run this one case of the seed")
    parser.add_argument("--formats", nargs="+", default=["onnx", "nnef", "tflite", "nnef-tflite"],
                        choices=["onnx", "nnef", "tflite", "tflite-space", "nnef-tflite"])
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--show", action="store_true", help="list the kinds of refusals too")
    parser.add_argument("--keep", help="a folder for every wrong or crashed case")
    parser.add_argument("--orders", type=int, default=1,
                        help="other valid orders each ONNX graph is also converted in (graph_outcomes.in_orders)")
    args = parser.parse_args()
    numbers = [args.case] if args.case is not None else range(args.graphs)
    seeds = [case_seed(args.seed, i) for i in numbers]
    print("| format | graphs | %s |" % " | ".join(COLUMNS))
    print("| --- | ---: |" + " ---: |" * len(COLUMNS))
    with tempfile.TemporaryDirectory() as scratch:
        folder = Path(scratch)
        for fmt in args.formats:
            if not fmt.startswith("nnef"):
                # random_tflite_graphs draws the space-to-batch form for seeds so named
                named = ["space-" + seed for seed in seeds] if fmt == "tflite-space" else seeds
                counts, kinds = campaign(fmt, named, args, folder)
                report(fmt, counts, kinds, "", args.show)
                continue
            made, source = nnef_sources(fmt, seeds, folder)
            for nnef_format in ("nchw", "nhwc"):
                counts, kinds = campaign("%s %s" % (fmt, nnef_format), made, args, folder)
                report("%s --nnef-format %s" % (fmt, nnef_format), counts, kinds,
                       "(%d of %d %s: nnef-tools converted the others not)" % (len(made), len(seeds), source),
                       args.show)

if __name__ == "__main__":
    main()
