"""ONNX models with an open input size, converted at a batch (1 included), against onnxruntime.

    .venv/bin/python bench/onnx_open_batch.py [--batch 2] [MODEL.onnx ...]

Without models it takes every committed ONNX model whose inputs leave one size open. Each is
converted twice at the batch: as the reader converts it (the batch fills the inputs' open size
before any node is imported) and with the batch filled only once the graph is cleaned, as every
batch was before; each file runs through the tests' NumPy evaluator on a random input and is
compared with onnxruntime's outputs. A line per model says what each way gave.
"""
import argparse
import contextlib
import glob
import io
import os
import sys

import numpy as np
import onnx

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tools"), os.path.join(ROOT, "tests")]

import convert  # noqa: E402
from kfm_eval import evaluate  # noqa: E402
from onnx_reference import reference_session  # noqa: E402
from zorvane_kfm.model_writer import ZorvaneExporter  # noqa: E402
from zorvane_kfm.onnx_reader import ONNXImporter  # noqa: E402


class BatchFilledLate(ONNXImporter):
    """The inputs keep their open size through the import; set_batch fills it at the end."""

    def import_inputs(self):
        # a batch that is no integer leaves the inputs' open size to set_batch
        batch, self.batch = self.batch, None
        try:
            super().import_inputs()
        finally:
            self.batch = batch


def open_inputs(path):
    """The graph inputs (not initializers) as (name, dims with -1 for an open size)."""
    graph = onnx.load(path, load_external_data=False).graph
    initializers = {tensor.name for tensor in graph.initializer}
    return [(value.name, [dim.dim_value if dim.HasField("dim_value") else -1 for dim in
                          value.type.tensor_type.shape.dim]) for value in graph.input if value.name not in initializers]


def as_held(array, shape):
    """A 4-D array channels-last where the file holds it so."""
    if array.ndim == 4 and list(array.shape) != list(shape):
        return array.transpose(0, 2, 3, 1)
    return array


def outcome(importer_class, path, batch, feeds, expected):
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            graph, inputs, outputs = importer_class(path, batch=batch, input_format="nchw").run()
            kfm_bytes = ZorvaneExporter(convert.ExportGraph(graph, inputs, outputs), name="model").run()
            actual = evaluate(kfm_bytes, {name: as_held(feeds[name], graph.nodes[name]["output_shape"])
                                          for name in inputs})
    except Exception as error:  # every outcome is reported
        return "refused: " + (str(error).splitlines() or [type(error).__name__])[0][:80]
    for name, value in zip(outputs, expected):
        got = np.asarray(actual[name])
        layouts = [value] + ([value.transpose(0, 2, 3, 1)] if value.ndim == 4 else [])
        if not any(got.shape == held.shape and np.allclose(got, held, rtol=1e-3, atol=1e-3 * max(1, np.abs(held).max()))
                   for held in layouts):
            return f"differs from onnxruntime (output {name}: {list(got.shape)} for {list(value.shape)})"
    return "matches onnxruntime"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--batch", type=int, default=2)
    parser.add_argument("models", nargs="*")
    args = parser.parse_args()
    paths = args.models or sorted(glob.glob(os.path.join(ROOT, "tests", "models", "onnx", "**", "*.onnx"),
                                            recursive=True))
    counts = {"now": 0, "late": 0, "models": 0}
    for path in paths:
        inputs = open_inputs(path)
        if not any(-1 in dims for _, dims in inputs) or any(dims.count(-1) > 1 for _, dims in inputs):
            continue
        rng = np.random.default_rng(0)
        feeds = {name: rng.standard_normal([args.batch if size == -1 else size for size in dims]).astype(np.float32)
                 for name, dims in inputs}
        try:
            expected = reference_session(path).run(None, feeds)
        except Exception:  # a model onnxruntime does not run at this batch has nothing to compare with
            continue
        now = outcome(ONNXImporter, path, args.batch, feeds, expected)
        late = outcome(BatchFilledLate, path, args.batch, feeds, expected)
        counts["models"] += 1
        counts["now"] += now == "matches onnxruntime"
        counts["late"] += late == "matches onnxruntime"
        print(f"{os.path.relpath(path, ROOT)}\n    batch at import: {now}\n    batch at the end: {late}", flush=True)
    print(f"{counts['models']} models at batch {args.batch}: {counts['now']} match with the batch given at import, "
          f"{counts['late']} with it filled at the end")


if __name__ == "__main__":
    main()
