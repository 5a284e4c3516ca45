"""The NNEF roads of the random-graph campaign: NNEF folders nnef-tools makes from the ONNX graphs
(against onnxruntime on the ONNX source) and from the TFLite graphs (against LiteRT), and the cut of a
wrong ONNX-made one down to the first cut of its source that nnef-tools turns into a wrong folder."""
import subprocess
from pathlib import Path

import numpy as np
import onnx

import graph_outcomes as outcomes
import random_onnx_graphs
import random_tflite_graphs
from forked_runs import forked_runs
from graph_outcomes import reference
from known_findings import known_nnef
from onnx_cases import QUANTIZED_STEP, input_value, reference_output

HERE = Path(__file__).resolve().parent
NNEF_PYTHON = HERE / ".venv-nnef" / "bin" / "python"


def nnef_case(task):
    seed = task["seed"]
    model, quantized = random_onnx_graphs.graph(seed)
    x = input_value(model, seed)
    return nnef_check(reference(reference_output, model, x), x, Path(task["folder"]) / ("%s.nnef" % seed),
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
            result = nnef_check(reference(reference_output, cut, x), x, nnef_folder, task["nnef_format"],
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
    fed = {outcomes.model_input(graph): outcomes.channels_last(x) if nnef_format == "nchw" else x}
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
