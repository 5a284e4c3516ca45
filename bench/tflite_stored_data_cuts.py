"""TFLite cuts at stored data: every committed TFLite model with an .npz sidecar cut, by subgraph_names
(or by find_subgraph after run() with --after-run), at each filter, bias and other stored operand of its
convolutions and fully connected layers. Each file is fed LiteRT's values of its inputs (a filter laid
out as its line says) and its outputs compared with LiteRT's.

Counts per outcome: right and fed (the cut tensor is a model input the file reads), right only at the
stored values (the tensor stayed a constant while listed as an input, so feeding it changes nothing),
off (outputs more than 5% of their largest value away), refused (one line).

Run: .venv/bin/python bench/tflite_stored_data_cuts.py [--after-run] [--list]
"""
import argparse
import contextlib
import io
import re
import sys
import warnings
from collections import Counter
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tools")]

from convert import ExportGraph  # noqa: E402
from kfm_eval import evaluate  # noqa: E402
from litert_tensors import litert_tensors  # noqa: E402
from zorvane_kfm.model_writer import ZorvaneExporter  # noqa: E402
from zorvane_kfm.tflite_reader import TFLiteImporter  # noqa: E402

REORDERED = re.compile(r"WARNING: Input (.+) is written with .*: feed it the model's data transposed with perm \[(.*)\]")
LAYERS = ("CONV_2D", "DEPTHWISE_CONV_2D", "TRANSPOSE_CONV", "FULLY_CONNECTED")


def stored_operands(path):
    """The names of the stored tensors the model's layers read past their data input."""
    from ai_edge_litert.interpreter import Interpreter
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        interpreter = Interpreter(model_path=str(path))
    details = interpreter.get_tensor_details()
    names = []
    for layer in interpreter._get_ops_details():
        if layer["op_name"] not in LAYERS:
            continue
        for index in layer["inputs"][1:]:
            if index >= 0 and details[index]["name"] not in names:
                try:
                    interpreter.get_tensor(index)
                except ValueError:
                    continue
                names.append(details[index]["name"])
    return names


def cut(path, start, after_run):
    if not after_run:
        importer = TFLiteImporter(str(path), subgraph_names=[[start], []])
        return importer.run()
    importer = TFLiteImporter(str(path))
    importer.run()
    importer.trim_input_names, importer.trim_output_names = [start], []
    importer.find_subgraph()
    importer.prune_graph()
    return importer.nxgraph, importer.input_names, importer.output_names


def outcome(path, values, start, after_run):
    said = io.StringIO()
    try:
        with contextlib.redirect_stdout(said):
            graph, inputs, outputs = cut(path, start, after_run)
            kfm = ZorvaneExporter(ExportGraph(graph, inputs, outputs), name="cut").run()
    except Exception as error:  # noqa: BLE001 - a refusal is an outcome counted by its type
        return "refused", f"{type(error).__name__}: {str(error)[:120]}"
    perms = {match[1]: [int(axis) for axis in match[2].split(",")]
             for match in map(REORDERED.fullmatch, said.getvalue().splitlines()) if match}
    fed = {name: values[name].transpose(perms[name]) if name in perms else values[name] for name in inputs}
    actual = evaluate(kfm, fed)
    off = max(np.abs(np.float64(actual[name]) - values[name]).max() / max(1e-6, np.abs(values[name]).max())
              for name in outputs)
    if off > 0.05:
        return "off", f"{off:.3g}"
    if start not in inputs or graph.nodes[start]["op"] != "external":
        return "right only at the stored values", ""
    return "right and fed", ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--after-run", action="store_true", help="cut by find_subgraph on the imported graph")
    parser.add_argument("--list", action="store_true", help="print every cut that is not right and fed")
    arguments = parser.parse_args()
    counts = Counter()
    for path in sorted((ROOT / "tests" / "models" / "tflite").glob("*.npz")):
        model = path.with_suffix(".tflite")
        try:
            values = litert_tensors(model)
        except ValueError:
            continue  # a sidecar for open sizes LiteRT will not take as stored
        for start in stored_operands(model):
            kind, detail = outcome(model, values, start, arguments.after_run)
            counts[kind] += 1
            if arguments.list and kind != "right and fed":
                print(f"{model.name} {start}: {kind} {detail}")
    print(", ".join(f"{kind} {count}" for kind, count in sorted(counts.items())), f"(of {sum(counts.values())})")


if __name__ == "__main__":
    main()
