"""Input cuts of subgraph_names over the committed models, with the build of the Python running it.

    .venv/bin/python bench/input_cuts.py [--show KIND]

TFLite (every tests/models/tflite model with an .npz sidecar): each operator output in turn is the
requested input and the model outputs it leads to the requested outputs; the KFM file, fed LiteRT's
value of that tensor (and of any model input still read), is compared with LiteRT's outputs of the
same run (int8 a few steps apart, floats 1e-3). ONNX (every tests/models/onnx model of at most 60
nodes and 3 MB): each node's first output is the requested input, the outputs left whole; the
import alone is counted. Prints the counts of each outcome: "right", "wrong", or the class of the
exception; --show KIND lists the cuts of that outcome with their first line.
"""
import argparse
import collections
import contextlib
import io
import json
import pathlib
import sys

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tools")]

from convert import ExportGraph  # noqa: E402
from kfm_eval import evaluate  # noqa: E402
from litert_tensors import litert_tensors  # noqa: E402


def outputs_after(sidecar, index):
    """The model outputs that the tensor `index` leads to, by name."""
    reached, grown = {index}, True
    while grown:
        grown = False
        for operator in sidecar["operators"]:
            if reached & set(operator["inputs"]) and not set(operator["outputs"]) <= reached:
                reached |= set(operator["outputs"])
                grown = True
    names = {tensor["index"]: name for name, tensor in sidecar["tensors"].items()}
    return [names[i] for i in sidecar["outputs"] if i in reached and i != index]


def close(actual, expected):
    actual = np.asarray(actual, np.float64).reshape(expected.shape)
    if np.issubdtype(expected.dtype, np.integer):
        return np.abs(actual - expected).max(initial=0) <= 3
    return np.allclose(actual, expected, rtol=1e-3, atol=1e-3)


def tflite_cuts():
    from zorvane_kfm.model_writer import ZorvaneExporter
    from zorvane_kfm.tflite_reader import TFLiteImporter
    for path in sorted((ROOT / "tests" / "models" / "tflite").glob("*.tflite")):
        if not path.with_suffix(".npz").exists():
            continue
        sidecar = json.loads(path.with_suffix(".json").read_text())
        try:
            values = litert_tensors(path)
        except ValueError:  # an input the sidecar holds at another size than the file states
            continue
        for name, tensor in sidecar["tensors"].items():
            ends = outputs_after(sidecar, tensor["index"]) if name and tensor["kind"] == "activation" else []
            if not ends:
                continue

            def check(path=path, name=name, ends=ends, values=values):
                graph, inputs, outputs = TFLiteImporter(str(path), subgraph_names=[[name], ends]).run()
                kfm = ZorvaneExporter(ExportGraph(graph, inputs, outputs), name="cut").run()
                actual = evaluate(kfm, {given: values[given] for given in inputs})
                return "right" if all(close(actual[node], values[end]) for end, node in zip(ends, outputs)) else "wrong"

            yield path.name, name, check


def onnx_cuts():
    import onnx
    from zorvane_kfm.onnx_reader import ONNXImporter
    for path in sorted((ROOT / "tests" / "models" / "onnx").rglob("*.onnx")):
        if path.stat().st_size > 3_000_000:
            continue
        model = onnx.load(str(path), load_external_data=False)
        if len(model.graph.node) > 60:
            continue
        for node in model.graph.node:
            if node.output and node.output[0]:

                def check(path=path, start=node.output[0]):
                    ONNXImporter(str(path), subgraph_names=[[start], []]).run()
                    return "right"

                yield str(path.relative_to(ROOT / "tests" / "models" / "onnx")), node.output[0], check


def run(cuts, show):
    counts = collections.Counter()
    for model, name, check in cuts:
        said = ""
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                kind = check()
        except Exception as error:  # each outcome counted by its class
            kind, said = type(error).__name__, str(error).splitlines()[0][:300] if str(error) else ""
        counts[kind] += 1
        if kind == show:
            print("  ", model, name, said)
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--show", metavar="KIND")
    args = parser.parse_args()
    for label, cuts in (("TFLite", tflite_cuts), ("ONNX", onnx_cuts)):
        counts = run(cuts(), args.show)
        print(label, ", ".join("%s %d" % item for item in sorted(counts.items())))


if __name__ == "__main__":
    main()
