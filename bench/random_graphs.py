"""A seeded campaign of random graphs: ONNX against onnxruntime, NNEF made from the same ONNX
graphs by nnef-tools (both --nnef-format values) against onnxruntime on the ONNX source, and
TFLite (a third int8) against LiteRT.

    bench/setup_peers                          # once: nnef-tools in bench/.venv-nnef
    .venv/bin/python bench/random_graphs.py --seed 1 [--graphs 500] [--formats onnx nnef tflite]
        [--jobs 2] [--timeout 60] [--show N] [--keep DIR]
    .venv/bin/python bench/random_graphs.py --seed 1 --formats onnx --case 17 --keep DIR   # one case

Case i of seed S is drawn from the seed "S-i", so any case is rebuilt alone. Every case runs in
a forked child with a time limit (bench/forked_runs.py). Counts are printed per format (right,
refused, wrong, unchecked, crash), then the kinds of wrong results, crashes and refusals with
their first cases; --keep writes each wrong or crashed case's model and description into DIR.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import collections  # noqa: E402
import json  # noqa: E402
import random  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import graph_outcomes as outcomes  # noqa: E402
import random_onnx_graphs  # noqa: E402
import random_tflite_graphs  # noqa: E402
from forked_runs import forked_runs  # noqa: E402
from onnx_node_suite import channels_last as onnx_layout  # noqa: E402

NNEF_PYTHON = HERE / ".venv-nnef" / "bin" / "python"
OUTCOMES = ["right", "refused", "wrong", "unchecked", "crash", "invalid"]


def case_seed(seed, case):
    return "%s-%s" % (seed, case)


def input_value(model, seed):
    dims = [d.dim_value for d in model.graph.input[0].type.tensor_type.shape.dim]
    return np.random.default_rng(random.Random(seed).randrange(1 << 32)).standard_normal(dims).astype(np.float32)


def onnxruntime_output(model, x):
    import onnxruntime
    session = onnxruntime.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
    return session.run(None, {"x": x})[0]


def reference(run, *arguments):
    """The reference runtime's output, or the outcome of a graph it does not run (the generator's fault)."""
    try:
        return run(*arguments)
    except Exception as error:  # noqa: BLE001 - any failure of the reference makes the graph invalid
        return {"outcome": "invalid", "detail": "%s: %s" % (type(error).__name__, str(error)[:200])}


# One step of the coarsest grid a QuantizeLinear of the ONNX graphs puts on the way.
QUANTIZED_STEP = 0.1


def onnx_case(task):
    seed, folder = task["seed"], Path(task["folder"])
    model, quantized = random_onnx_graphs.graph(seed)
    x = input_value(model, seed)
    expected = reference(onnxruntime_output, model, x)
    if isinstance(expected, dict):
        return expected
    path = folder / ("%s.onnx" % seed)
    path.write_bytes(model.SerializeToString())
    made = outcomes.converted_or_outcome(path, onnx_options={"input_format": "none", "batch": 1,
                                                            "default_shape": None})
    path.unlink()
    if isinstance(made, dict):
        return made
    kfm, graph, outputs = made
    fed = {"x": onnx_layout(x, graph.nodes["x"], lambda node: node.get("format") != "none")}
    actual = outcomes.evaluated(kfm, fed)
    if "outcome" in actual:
        return actual
    name = model.graph.output[0].name
    record = graph.nodes[name]
    layout = lambda value: onnx_layout(value, record, lambda node: node.get("format") == "nhwc")  # noqa: E731
    if name not in actual:
        return {"outcome": "wrong", "detail": "output %s is not an output of the file" % name}
    wrong = outcomes.difference(actual[name], expected, [layout], QUANTIZED_STEP if quantized else 0.0)
    return {"outcome": "wrong", "detail": wrong} if wrong else {"outcome": "right"}


def nnef_case(task):
    seed, folder, nnef_format = task["seed"], Path(task["folder"]), task["nnef_format"]
    model, quantized = random_onnx_graphs.graph(seed)
    x = input_value(model, seed)
    expected = reference(onnxruntime_output, model, x)
    if isinstance(expected, dict):
        return expected
    made = outcomes.converted_or_outcome(folder / ("%s.nnef" % seed), nnef_format=nnef_format)
    if isinstance(made, dict):
        return made
    kfm, graph, outputs = made
    name = next(n for n, record in graph.nodes(data=True) if record.get("op") == "external")
    fed = {name: outcomes.channels_last(x) if nnef_format == "nchw" else x}
    actual = outcomes.evaluated(kfm, fed)
    if "outcome" in actual:
        return actual
    result = next(iter(actual.values()))
    wrong = outcomes.difference(result, expected, [outcomes.channels_last, outcomes.as_is],
                                QUANTIZED_STEP if quantized else 0.0)
    return {"outcome": "wrong", "detail": wrong} if wrong else {"outcome": "right"}


def tflite_case(task):
    seed, folder = task["seed"], Path(task["folder"])
    built = random_tflite_graphs.graph(seed)
    path = folder / ("%s.tflite" % seed)
    path.write_bytes(built.model)
    expected = reference(random_tflite_graphs.litert_output, built.model, built.x)
    if isinstance(expected, dict):
        return expected
    made = outcomes.converted_or_outcome(path)
    path.unlink()
    if isinstance(made, dict):
        return made
    kfm, graph, outputs = made
    actual = outcomes.evaluated(kfm, {outputs_input(graph): built.x})
    if "outcome" in actual:
        return actual
    result = next(iter(actual.values()))
    wrong = outcomes.difference(result, expected, [outcomes.as_is], built.slack)
    return {"outcome": "wrong", "detail": wrong} if wrong else {"outcome": "right"}


def outputs_input(graph):
    return next(n for n, record in graph.nodes(data=True) if record.get("op") == "external")


def nnef_from_onnx(seeds, folder):
    """Writes each seed's ONNX graph and has nnef-tools turn it into SEED.nnef in `folder`;
    the seeds it could not convert."""
    for seed in seeds:
        (folder / ("%s.onnx" % seed)).write_bytes(random_onnx_graphs.graph(seed)[0].SerializeToString())
    listed = folder / "models.txt"
    listed.write_text("\n".join(str(folder / ("%s.onnx" % seed)) for seed in seeds))
    subprocess.run([str(NNEF_PYTHON), str(HERE / "nnef_tools_batch.py"), str(listed)], check=True,
                   capture_output=True)
    return [seed for seed in seeds if not (folder / ("%s.nnef" % seed)).is_dir()]


def describe(fmt, seed):
    if fmt == "tflite":
        return random_tflite_graphs.graph(seed).lines
    return random_onnx_graphs.description(random_onnx_graphs.graph(seed)[0])


def keep_case(keep, fmt, seed, result, folder):
    target = Path(keep) / ("%s_%s" % (fmt.replace(" ", "_"), seed))
    target.mkdir(parents=True, exist_ok=True)
    (target / "case.json").write_text(json.dumps(dict(result, seed=seed, format=fmt,
                                                      graph=describe(fmt.split()[0], seed)), indent=1))
    if fmt.startswith("nnef"):
        shutil.copytree(folder / ("%s.nnef" % seed), target / "model.nnef", dirs_exist_ok=True)
    if fmt == "tflite":
        (target / "model.tflite").write_bytes(random_tflite_graphs.graph(seed).model)
    else:
        (target / "model.onnx").write_bytes(random_onnx_graphs.graph(seed)[0].SerializeToString())


def campaign(fmt, seeds, args, folder):
    """Counts and results by outcome kind for one format."""
    runner = {"onnx": onnx_case, "tflite": tflite_case}.get(fmt, nnef_case)
    counts, kinds = collections.Counter(), collections.defaultdict(list)
    tasks = [{"seed": seed, "folder": str(folder), "nnef_format": fmt.split()[-1]} for seed in seeds]
    for task, result in forked_runs(runner, tasks, jobs=args.jobs, timeout=args.timeout):
        counts[result["outcome"]] += 1
        kinds[(result["outcome"], re.sub(r"\d+", "N", result.get("detail", ""))[:100])].append(task["seed"])
        if args.keep and result["outcome"] in ("wrong", "crash"):
            keep_case(args.keep, fmt, task["seed"], result, folder)
        if args.case is not None:
            print(json.dumps(result, indent=1))
            print("\n".join(describe(fmt.split()[0], task["seed"])))
    return counts, kinds


def report(fmt, counts, kinds, extra, show):
    total = sum(counts.values())
    print("| %s | %d | %s |%s" % (fmt, total, " | ".join(str(counts[o]) for o in OUTCOMES),
                                  " %s" % extra if extra else ""), flush=True)
    for (outcome, detail), seeds in sorted(kinds.items(), key=lambda item: (item[0][0], -len(item[1]))):
        if outcome != "right" and (outcome != "refused" or show):
            print("    %-8s %4d  %s  (cases %s)" % (outcome, len(seeds), detail, " ".join(seeds[:4])))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", required=True)
    parser.add_argument("--graphs", type=int, default=500)
    parser.add_argument("--case", type=int, help="run this one case of the seed")
    parser.add_argument("--formats", nargs="+", default=["onnx", "nnef", "tflite"],
                        choices=["onnx", "nnef", "tflite"])
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--show", action="store_true", help="list the kinds of refusals too")
    parser.add_argument("--keep", help="a folder for every wrong or crashed case")
    args = parser.parse_args()
    numbers = [args.case] if args.case is not None else range(args.graphs)
    seeds = [case_seed(args.seed, i) for i in numbers]
    print("| format | graphs | %s |" % " | ".join(OUTCOMES))
    print("| --- | ---: |" + " ---: |" * len(OUTCOMES))
    with tempfile.TemporaryDirectory() as scratch:
        folder = Path(scratch)
        for fmt in args.formats:
            if fmt != "nnef":
                counts, kinds = campaign(fmt, seeds, args, folder)
                report(fmt, counts, kinds, "", args.show)
                continue
            failed = nnef_from_onnx(seeds, folder)
            made = [seed for seed in seeds if seed not in failed]
            for nnef_format in ("nchw", "nhwc"):
                counts, kinds = campaign("nnef " + nnef_format, made, args, folder)
                report("nnef --nnef-format " + nnef_format, counts, kinds,
                       "(%d of %d ONNX graphs: nnef-tools converted the others not)" % (len(made), len(seeds)),
                       args.show)


if __name__ == "__main__":
    main()
