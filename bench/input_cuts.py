"""Input cuts of subgraph_names over the committed models, with the build of the Python running it.

    .venv/bin/python bench/input_cuts.py [--show KIND] [--formats tflite onnx]

TFLite (every tests/models/tflite model with an .npz sidecar): each operator output in turn is the
requested input and the model outputs it leads to the requested outputs; the KFM file, fed LiteRT's
value of that tensor (and of any model input still read), is compared with LiteRT's outputs of the
same run (int8, and the floats a DEQUANTIZE gives, within three steps of their grid; other floats
1e-3). ONNX (every .onnx model under tests/models of at most 60 nodes and 3 MB): each node's output in turn is the requested input, the outputs left whole; the
KFM file, fed a random value of each input it lists (in the layout it writes; both where the
written shape does not tell; in the order the reader's line asks for where it says one), is compared with onnxruntime on the model cut at those inputs by
onnx's own extraction ("no reference" where onnx cannot cut it or onnxruntime cannot run the
cut; "one step" where outputs on a quantization grid are one step of it apart). Prints the
counts of each outcome: "right", "wrong", or the class of the exception; --show KIND lists the
cuts of that outcome with their first line.
"""
import argparse
import collections
import contextlib
import io
import itertools
import json
import pathlib
import re
import sys

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tests" / "e2e"), str(ROOT / "tools")]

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


def close(actual, expected, step=None):
    """Integers (or floats on a grid of `step`) within three steps, other floats within 1e-3."""
    actual = np.asarray(actual, np.float64).reshape(expected.shape)
    if np.issubdtype(expected.dtype, np.integer):
        return np.abs(actual - expected).max(initial=0) <= 3
    if step:
        return np.abs(actual - expected).max(initial=0) <= 3 * step * (1 + 1e-6)
    return np.allclose(actual, expected, rtol=1e-3, atol=1e-3, equal_nan=True)


def grid_step(sidecar, name):
    """The step of the quantization grid the DEQUANTIZE output `name` lies on, else None."""
    by_index = {tensor["index"]: tensor for tensor in sidecar["tensors"].values()}
    index = sidecar["tensors"][name]["index"]
    for operator in sidecar["operators"]:
        if operator["opcode"] == "DEQUANTIZE" and operator["outputs"] == [index]:
            return max(by_index[operator["inputs"][0]]["quantization"]["scales"], default=None)
    return None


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

            def check(path=path, name=name, ends=ends, values=values, sidecar=sidecar):
                graph, inputs, outputs = TFLiteImporter(str(path), subgraph_names=[[name], ends]).run()
                kfm = ZorvaneExporter(ExportGraph(graph, inputs, outputs), name="cut").run()
                actual = evaluate(kfm, {given: values[given] for given in inputs})
                return "right" if all(close(actual[node], values[end], grid_step(sidecar, end))
                                      for end, node in zip(ends, outputs)) else "wrong"

            yield path.name, name, check


NCHW_OF_NHWC = [0, 3, 1, 2]
NHWC_OF_NCHW = [0, 2, 3, 1]


def onnx_shape(written, dims):
    """The model's shape of an input the file writes as `written`: the written one, its leading 1
    given back (more than four dimensions are held without it) or, for a 4-D input written
    channels-last, its channels-first turn, whichever keeps the model's known sizes (`dims`, None
    where open); None when none does."""
    turns = [list(written), [1] + list(written)]
    if len(written) == 4:
        turns.append([written[i] for i in NCHW_OF_NHWC])
    for shape in turns:
        if len(shape) == len(dims) and all(d is None or d == s for d, s in zip(dims, shape)):
            return shape
    return None


def written_ways(value, written):
    """The ways the file may hold an ONNX value at its written shape: as it is, without a leading
    1, or channels-last. Where two fit (a [1, 8, 8, 8] tensor) the shape does not tell, and both
    are tried; where none does, the value as it is."""
    ways = [value] if list(value.shape) == list(written) else []
    if value.ndim == len(written) + 1 and value.shape[0] == 1 and list(value.shape[1:]) == list(written):
        ways.append(value[0])
    if value.ndim == 4 and list(value.transpose(NHWC_OF_NCHW).shape) == list(written):
        ways.append(value.transpose(NHWC_OF_NCHW))
    return ways or [value]


def one_step_apart(actual, expected):
    """Float outputs on a grid (dequantized integers) at most one step of it apart."""
    grid = np.diff(np.unique(expected.astype(np.float64)))
    step = grid.min() if grid.size else 0.0
    actual = np.asarray(actual, np.float64).reshape(expected.shape)
    return step > 1e-3 and np.abs(actual - expected).max(initial=0) <= step * 1.01


def random_value(shape, elem_type, rng):
    import onnx
    dtype = onnx.helper.tensor_dtype_to_np_dtype(elem_type)
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        return rng.integers(max(info.min, -100), min(info.max, 100), shape, endpoint=True).astype(dtype)
    return rng.standard_normal(shape).astype(dtype)


def unpermuted(written, perm):
    """The model's shape of an input written in the order `perm` (which counts a leading 1 held
    without it)."""
    written = [1] + list(written) if len(perm) == len(written) + 1 else list(written)
    shape = [0] * len(perm)
    for position, axis in enumerate(perm):
        shape[axis] = written[position]
    return shape


def onnxruntime_of_cut(model, inputs, outputs, graph, perms):
    """The model cut at `inputs` by onnx's extraction, the values it is fed (by name) and
    onnxruntime's outputs of them; None for the values where the file writes an input at a shape
    that is not the model's."""
    import onnx
    from onnx_reference import reference_session
    cut = onnx.utils.Extractor(model).extract_model(list(inputs), list(outputs))
    session = reference_session(cut.SerializeToString())
    rng = np.random.default_rng(7)
    feeds = {}
    for value in cut.graph.input:
        dims = [d.dim_value if d.HasField("dim_value") else None for d in value.type.tensor_type.shape.dim]
        written = graph.nodes[value.name]["output_shape"]
        perm = perms.get(value.name)
        shape = onnx_shape(written if perm is None else unpermuted(written, perm), dims)
        if shape is None:
            return None, None
        feeds[value.name] = random_value(shape, value.type.tensor_type.elem_type, rng)
    return feeds, dict(zip(outputs, session.run(list(outputs), feeds)))


REORDERED = re.compile(r"WARNING: Input (.+) is written with .*: feed it the model's data transposed with perm \[(.*)\]")


def reordered_inputs(said):
    """The permutation the reader's lines ask each reordered input to be fed in, by name."""
    found = (REORDERED.fullmatch(line) for line in said.splitlines())
    return {match[1]: [int(axis) for axis in match[2].split(",")] for match in found if match}


def fed_ways(value, written, perm):
    """The ways to feed an input: in the order the reader's line asks for, or as it may be held."""
    if perm is None:
        return written_ways(value, written)
    value = value.transpose(perm)
    return [value[0] if value.ndim == len(written) + 1 else value]


def onnx_outcome(kfm, graph, feeds, expected, perms):
    """"right" when some way of holding the inputs gives every output in some way it may be held,
    "one step" when the closest are one step of a quantization grid apart, else "wrong"."""
    shape = lambda name: graph.nodes[name]["output_shape"]  # noqa: E731
    best = "wrong"
    for held in itertools.product(*[fed_ways(value, shape(name), perms.get(name)) for name, value in feeds.items()]):
        actual = evaluate(kfm, dict(zip(feeds, held)))
        ways = {name: written_ways(value, shape(name)) for name, value in expected.items()}
        if all(any(close(actual[name], way) for way in ways[name]) for name in expected):
            return "right"
        if all(any(close(actual[name], way) or one_step_apart(actual[name], way) for way in ways[name])
               for name in expected):
            best = "one step"
    return best


def onnx_cuts():
    import onnx
    from zorvane_kfm.model_writer import ZorvaneExporter
    from zorvane_kfm.onnx_reader import ONNXImporter
    for path in sorted((ROOT / "tests" / "models").rglob("*.onnx")):
        if path.stat().st_size > 3_000_000:
            continue
        model = onnx.load(str(path), load_external_data=False)
        if len(model.graph.node) > 60:
            continue
        model = onnx.shape_inference.infer_shapes(onnx.load(str(path)))
        for node in model.graph.node:
            for start in [name for name in node.output if name]:

                def check(path=path, start=start, model=model):
                    said = io.StringIO()
                    with contextlib.redirect_stdout(said):
                        graph, inputs, outputs = ONNXImporter(str(path), subgraph_names=[[start], []]).run()
                    kfm = ZorvaneExporter(ExportGraph(graph, inputs, outputs), name="cut").run()
                    perms = reordered_inputs(said.getvalue())
                    try:
                        feeds, expected = onnxruntime_of_cut(model, inputs, outputs, graph, perms)
                    except Exception as error:  # a cut onnx or onnxruntime cannot make is no fault of the conversion
                        said = "%s: %s" % (type(error).__name__, str(error).splitlines()[0][:200])
                        if "is not a graph input, initializer, or output of a previous node" in said:
                            return "model input read but not listed", said
                        return "no reference", said
                    if feeds is None:
                        return "input shape not the model's"
                    return onnx_outcome(kfm, graph, feeds, expected, perms)

                yield str(path.relative_to(ROOT / "tests" / "models")), start, check


def run(cuts, show):
    counts = collections.Counter()
    for model, name, check in cuts:
        said = ""
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                kind = check()
            if isinstance(kind, tuple):
                kind, said = kind
        except Exception as error:  # each outcome counted by its class
            kind, said = type(error).__name__, str(error).splitlines()[0][:300] if str(error) else ""
        counts[kind] += 1
        if kind == show:
            print("  ", model, name, said)
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--show", metavar="KIND")
    parser.add_argument("--formats", nargs="+", choices=["tflite", "onnx"], default=["tflite", "onnx"])
    args = parser.parse_args()
    for label, cuts in (("TFLite", tflite_cuts), ("ONNX", onnx_cuts)):
        if label.lower() not in args.formats:
            continue
        counts = run(cuts(), args.show)
        print(label, ", ".join("%s %d" % item for item in sorted(counts.items())))


if __name__ == "__main__":
    main()
