"""A seeded campaign of random graphs: ONNX against onnxruntime, NNEF made from the same ONNX
graphs by nnef-tools (both --nnef-format values) against onnxruntime on the ONNX source, TFLite
(a third int8) against LiteRT, and NNEF made by nnef-tools from the float TFLite graphs against
LiteRT.

    bench/setup_peers                          # once: nnef-tools in bench/.venv-nnef
    .venv/bin/python bench/random_graphs.py --seed 1 [--graphs 500] [--formats onnx nnef tflite nnef-tflite]
        [--jobs 2] [--timeout 60] [--show] [--keep DIR]
    .venv/bin/python bench/random_graphs.py --seed 1 --formats onnx --case 17   # one case, with its graph

Case i of seed S is drawn from the seed "S-i", so any case is rebuilt alone. Every case runs in
a forked child with a time limit (bench/forked_runs.py). Counts are printed per format (right,
refused, wrong, unchecked, crash, invalid: a graph the reference runtime does not run, or whose
NNEF form nnef-tools wrote with another output shape), then the kinds of wrong results and
crashes (--show: refusals too) with their first cases. A wrong or crashed graph is cut to the
first node whose output is already wrong ("reduced"), and named after the known fault it shows
(bench/known_findings.py) or "new"; --keep writes each such case's model, its NNEF folder and
its description into DIR.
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
import onnx  # noqa: E402

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import graph_outcomes as outcomes  # noqa: E402
import random_onnx_graphs  # noqa: E402
import random_tflite_graphs  # noqa: E402
from forked_runs import forked_runs  # noqa: E402
from known_findings import known_nnef, known_onnx  # noqa: E402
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


# Two steps of the coarsest grid a QuantizeLinear of the ONNX graphs puts on the way (each quantized
# operator rounds once, and a quantized chain carries the steps).
QUANTIZED_STEP = 0.25


def onnx_case(task):
    seed = task["seed"]
    model, quantized = random_onnx_graphs.graph(seed)
    x = input_value(model, seed)
    result = onnx_check(model, quantized, x, Path(task["folder"]) / ("%s.onnx" % seed))
    if result["outcome"] in ("wrong", "crash"):
        reduced = onnx_reduced(model, quantized, x, seed, task["folder"])
        result["reduced"] = random_onnx_graphs.description(reduced)
        result["known"] = known_onnx(reduced) or "new"
    return result


def onnx_reduced(model, quantized, x, seed, folder):
    """The graph cut at the first node whose output is already wrong (or crashes), or the graph itself."""
    for node in model.graph.node:
        for output in node.output:
            cut = random_onnx_graphs.truncated(model, output)
            if cut is None:
                continue
            try:
                result = onnx_check(cut, quantized, x, Path(folder) / ("%s_cut.onnx" % seed))
            except Exception:  # noqa: BLE001 - a crash of the cut graph is what is looked for
                return cut
            if result["outcome"] in ("wrong", "crash"):
                return cut
    return model


def onnx_check(model, quantized, x, path):
    """The outcome of one ONNX model written at `path` and converted as the command does."""
    expected = reference(onnxruntime_output, model, x)
    if isinstance(expected, dict):
        return expected
    path.write_bytes(model.SerializeToString())
    made = outcomes.converted_or_outcome(path, onnx_options={"input_format": "none", "batch": 1,
                                                            "default_shape": None})
    path.unlink()
    if isinstance(made, dict):
        return made
    kfm, graph, outputs = made
    fed = {"x": input_fed(model, x, graph)}
    actual = outcomes.evaluated(kfm, fed)
    if "outcome" in actual:
        return actual
    name = model.graph.output[0].name
    if name not in actual:
        return {"outcome": "wrong", "detail": "output %s is not an output of the file" % name}
    record = graph.nodes[name]
    layout = lambda value: onnx_layout(value, record, lambda node: node.get("format") == "nhwc")  # noqa: E731
    wrong = outcomes.difference(actual[name], expected, [layout], QUANTIZED_STEP if quantized else 0.0)
    return {"outcome": "wrong", "detail": wrong} if wrong else {"outcome": "right"}


def input_fed(model, x, graph):
    """The input as the file takes it: permuted where every node reading it is one Transpose (the reader
    folds that into the input), else channels-last where the file's input shape is the channels-last one."""
    record = graph.nodes["x"]
    readers = [node for node in model.graph.node if "x" in node.input]
    perms = {tuple(attribute.ints) for node in readers for attribute in node.attribute
             if node.op_type == "Transpose" and attribute.name == "perm"}
    if len(perms) == 1 and all(node.op_type == "Transpose" for node in readers):
        permuted = np.transpose(x, next(iter(perms)))
        if list(record["output_shape"]) == list(permuted.shape):
            return permuted
    if x.ndim != 4 or list(record["output_shape"]) != list(outcomes.channels_last(x).shape):
        return x
    if list(x.shape) != list(outcomes.channels_last(x).shape):
        return outcomes.channels_last(x)
    # A square input: channels-last where converted layers read it without a transpose of their own.
    readers = [graph.nodes[n] for n in graph.successors("x")]
    converted = any(r.get("format") == "nhwc" and r.get("op") != "transpose" for r in readers)
    return outcomes.channels_last(x) if converted else x


def nnef_case(task):
    seed = task["seed"]
    model, quantized = random_onnx_graphs.graph(seed)
    x = input_value(model, seed)
    return nnef_check(reference(onnxruntime_output, model, x), x, Path(task["folder"]) / ("%s.nnef" % seed),
                      task["nnef_format"], QUANTIZED_STEP if quantized else 0.0)


def nnef_tflite_case(task):
    """An NNEF folder nnef-tools made from a float TFLite graph, against LiteRT on the TFLite graph."""
    seed = task["seed"]
    built = random_tflite_graphs.graph(seed)
    nnef_folder = Path(task["folder"]) / "tflite" / ("%s.nnef" % seed)
    result = nnef_check(reference(random_tflite_graphs.litert_output, built.model, built.x), built.x, nnef_folder,
                        task["nnef_format"], 0.0)
    if result["outcome"] in ("wrong", "crash"):
        result["reduced"] = built.lines
        result["known"] = known_nnef(None, (nnef_folder / "graph.nnef").read_text()) or "new"
    return result


def nnef_reduced(task):
    """The first cut of the case's ONNX graph whose NNEF form (made by nnef-tools) is wrong or crashes."""
    seed = task["seed"]
    model, quantized = random_onnx_graphs.graph(seed)
    x = input_value(model, seed)
    for cut_path in task["cuts"]:
        cut = onnx.load(cut_path)
        nnef_folder = Path(cut_path[:-len(".onnx")] + ".nnef")
        if not nnef_folder.is_dir():
            continue
        try:
            result = nnef_check(reference(onnxruntime_output, cut, x), x, nnef_folder, task["nnef_format"],
                                QUANTIZED_STEP if quantized else 0.0)
        except Exception:  # noqa: BLE001 - a crash of the cut graph is what is looked for
            result = {"outcome": "crash"}
        if result["outcome"] in ("wrong", "crash"):
            return {"reduced": random_onnx_graphs.description(cut),
                    "known": known_nnef(cut, (nnef_folder / "graph.nnef").read_text()) or "new"}
    whole = Path(task["folder"]) / ("%s.nnef" % seed) / "graph.nnef"
    return {"reduced": random_onnx_graphs.description(model), "known": known_nnef(model, whole.read_text()) or "new"}


def nnef_check(expected, x, nnef_folder, nnef_format, step):
    """The outcome of an NNEF folder nnef-tools made, against the reference's output on its source."""
    if isinstance(expected, dict):
        return expected
    declared = nnef_output_shape(nnef_folder)
    if declared is not None and declared != list(np.shape(expected)):
        return {"outcome": "invalid", "detail": "nnef-tools wrote an output of shape %s for the source's %s"
                % (declared, list(np.shape(expected)))}
    made = outcomes.converted_or_outcome(nnef_folder, nnef_format=nnef_format)
    if isinstance(made, dict):
        return made
    kfm, graph, outputs = made
    name = next(n for n, record in graph.nodes(data=True) if record.get("op") == "external")
    fed = {name: outcomes.channels_last(x) if nnef_format == "nchw" else x}
    actual = outcomes.evaluated(kfm, fed)
    if "outcome" in actual:
        return actual
    result = next(iter(actual.values()))
    wrong = outcomes.difference(result, expected, [outcomes.channels_last, outcomes.as_is], step)
    if wrong and np.size(result) == np.size(expected) and not outcomes.difference(
            np.reshape(result, np.shape(expected)), expected, [outcomes.as_is], step):
        wrong = "shape %s, expected %s, the values in order right" % (list(np.shape(result)), list(np.shape(expected)))
    return {"outcome": "wrong", "detail": wrong} if wrong else {"outcome": "right"}


def nnef_output_shape(nnef_folder):
    """The output shape the NNEF parser infers for nnef-tools' graph (None where it cannot): where it
    differs from ONNX's, nnef-tools wrote another graph (a Flatten of axis 2 as reshape [0, 0, -1])."""
    import nnef
    try:
        graph = nnef.load_graph(str(nnef_folder))
        nnef.infer_shapes(graph)
        return list(graph.tensors[graph.outputs[0]].shape)
    except Exception:  # noqa: BLE001 - the conversion itself then says what is wrong with the file
        return None


def nnef_reductions(results, nnef_format, args, folder):
    """Adds to each wrong or crashed NNEF result the first cut of its graph that shows the fault."""
    cuts = {}
    for seed, result in results.items():
        if result["outcome"] in ("wrong", "crash"):
            model = random_onnx_graphs.graph(seed)[0]
            cut_models = [random_onnx_graphs.truncated(model, out) for node in model.graph.node for out in node.output]
            cuts[seed] = []
            for number, cut in enumerate(c for c in cut_models if c is not None):
                path = folder / ("%s~%d.onnx" % (seed, number))
                if not path.exists():
                    path.write_bytes(cut.SerializeToString())
                cuts[seed].append(str(path))
    nnef_tools([path for paths in cuts.values() for path in paths if not Path(path[:-5] + ".nnef").exists()], folder)
    tasks = [{"seed": seed, "cuts": paths, "nnef_format": nnef_format, "folder": str(folder)}
             for seed, paths in cuts.items()]
    for task, reduced in forked_runs(nnef_reduced, tasks, jobs=args.jobs, timeout=args.timeout * 4):
        results[task["seed"]].update(reduced)


def tflite_case(task):
    seed, folder = task["seed"], Path(task["folder"])
    built = random_tflite_graphs.graph(seed)
    result = tflite_check(built, folder / ("%s.tflite" % seed))
    if result["outcome"] in ("wrong", "crash"):
        result["reduced"] = tflite_reduced(seed, folder).lines
        off = re.match(r"off by up to (\d+) on", result["detail"])
        if built.lines[0] == "int8" and off and int(off.group(1)) <= INT8_DRIFT:
            result["known"] = "int8 drift: a few steps beyond the slack (one operator alone is within one step)"
    return result


# Steps of an int8 output's grid past which a difference is no longer counted as drift.
INT8_DRIFT = 8


def tflite_reduced(seed, folder):
    """The graph cut at the first tensor whose value is already wrong (or crashes), or the graph itself."""
    for cut in random_tflite_graphs.cuts(seed):
        built = random_tflite_graphs.graph(seed, cut)
        try:
            result = tflite_check(built, folder / ("%s_cut.tflite" % seed))
        except Exception:  # noqa: BLE001 - a crash of the cut graph is what is looked for
            return built
        if result["outcome"] in ("wrong", "crash"):
            return built
    return random_tflite_graphs.graph(seed)


def tflite_check(built, path):
    """The outcome of one TFLite model written at `path`, against LiteRT."""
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


def nnef_sources(fmt, seeds, folder):
    """The seeds whose graph nnef-tools turned into an NNEF folder, and what the graphs were: ONNX graphs
    for "nnef", TFLite graphs whose meaning nnef-tools keeps (in folder/tflite) for "nnef-tflite"."""
    if fmt == "nnef":
        paths = {seed: folder / ("%s.onnx" % seed) for seed in seeds}
        for seed, path in paths.items():
            path.write_bytes(random_onnx_graphs.graph(seed)[0].SerializeToString())
        source = "ONNX graphs"
    else:
        (folder / "tflite").mkdir(exist_ok=True)
        paths = {}
        for seed in seeds:
            if random_tflite_graphs.nnef_tools_reads_right(seed):
                paths[seed] = folder / "tflite" / ("%s.tflite" % seed)
                paths[seed].write_bytes(random_tflite_graphs.graph(seed).model)
        source = "TFLite graphs (float, no fused activation on element-wise operators or pooling)"
    nnef_tools([str(path) for path in paths.values()], folder)
    return [seed for seed, path in paths.items() if path.with_suffix(".nnef").is_dir()], source


def nnef_tools(paths, folder):
    """nnef-tools' NNEF folder beside each ONNX file, where it converts it; one process for all."""
    listed = folder / "models.txt"
    listed.write_text("\n".join(paths))
    subprocess.run([str(NNEF_PYTHON), str(HERE / "nnef_tools_batch.py"), str(listed)], check=True,
                   capture_output=True)


def source_kind(fmt):
    """Which generator a format's graphs come from: "tflite" or "onnx"."""
    return "tflite" if fmt.split()[0] in ("tflite", "nnef-tflite") else "onnx"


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
    runner = {"onnx": onnx_case, "tflite": tflite_case}.get(fmt) or (
        nnef_tflite_case if fmt.startswith("nnef-tflite") else nnef_case)
    tasks = [{"seed": seed, "folder": str(folder), "nnef_format": fmt.split()[-1]} for seed in seeds]
    results = {task["seed"]: result for task, result in forked_runs(runner, tasks, jobs=args.jobs,
                                                                    timeout=args.timeout)}
    if fmt.startswith("nnef "):
        nnef_reductions(results, fmt.split()[-1], args, folder)
    counts, kinds = collections.Counter(), collections.defaultdict(list)
    for seed in seeds:
        result = results[seed]
        counts[result["outcome"]] += 1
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
    total = sum(counts.values())
    print("| %s | %d | %s |%s" % (fmt, total, " | ".join(str(counts[o]) for o in OUTCOMES),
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
                        choices=["onnx", "nnef", "tflite", "nnef-tflite"])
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
            if not fmt.startswith("nnef"):
                counts, kinds = campaign(fmt, seeds, args, folder)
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
