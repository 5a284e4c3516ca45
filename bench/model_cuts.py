"""Every committed ONNX and TFLite model cut at every tensor, in each way docs/python-api.md shows,
each file fed the reference runtime's values of the tensors it asks for.

    .venv/bin/python bench/model_cuts.py [--formats onnx tflite] [--models TEXT ...] [--limit N]
                                         [--jobs 2] [--timeout 60] [--model-timeout 1800]
                                         [--limit-gib 4] [--json FILE] [--show OUTCOME ...]

Ways: "input" (subgraph_names at the tensor, the outputs it leads to kept), "output" (subgraph_names
with the tensor the output), "both" (the tensor the input and the output of its first reader the
output, where that reader reads nothing else the cut leaves out), and for TFLite "find input" and
"find output" (run(), then trim_input_names or trim_output_names, find_subgraph(), prune_graph()).
Input cuts are made at every tensor an operator reads, constants too; output cuts at every operator
output. Each file is fed, by name, the reference's values of its inputs (LiteRT's tensors, or
onnxruntime's with every node output made a model output, of a run on the model's .npz sidecar or,
where it has none or one at another size, a seeded random input), laid out as the cut's lines say
(a line's perm; else as the model holds it, without a leading 1 or channels-last where the file's
shape says so), and its outputs are compared with the reference's values of the requested outputs
(integers, and floats on a DEQUANTIZE's grid, within three steps; other floats 1e-3, NaN equal to
NaN; "one step" where outputs on a grid are one step of it apart; a scalar may be held as [1]; an
output the reader says it cut at the node it folded the tensor into stands for that tensor). Outcomes:

  right, one step
  refused naming the tensor   one line naming a requested tensor (reader or exporter)
  left whole naming the tensor  the side requested left as the model's, a line naming it (as the
                                docs say of a tensor the import folded)
  left whole: not in the graph  the same, the line saying the model's tensor is not in the graph
  requested input dropped     the requested input left out "not needed by any output" though an
                              output reads it
  refused as the whole model  the line the whole model's conversion ends in (naming no requested tensor)
  refused otherwise           a bare key, several lines, or a line naming no requested tensor
  traceback                   an error of Python's own kinds (AttributeError, TypeError, ...)
  made elsewhere              the file's inputs or outputs not the requested names or shapes, or a
                              listed input with no input layer in the file
  listed without a node       a listed input or output the graph holds no node of (the docs'
                              graph.nodes[name] ends in a bare KeyError)
  fed value ignored           right, but an output the requested input leads to is bit for bit the
                              same when that input is fed another value
  wrong                       numbers off
  not evaluated               a layer tests/kfm_eval.py does not evaluate
  timeout, memory             a cut past --timeout seconds or --limit-gib

Each model runs in a forked child under the memory cap, a few at a time (--jobs); --limit N cuts at
the first N tensors of each model. Prints the counts per format and way, then each other cut (and
those of the --show outcomes) as "outcome | model | way | tensor | line": all but right, one step,
refused naming the tensor or as the whole model, and left whole naming the tensor.
"""
import argparse
import collections
import contextlib
import io
import itertools
import json
import pathlib
import re
import resource
import signal
import sys

import numpy as np

BENCH = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))

from forked_runs import forked_runs  # noqa: E402
from input_cuts import (ROOT, close, fed_ways, one_step_apart, random_value,  # noqa: E402
                        reordered_inputs, written_ways)

MODELS = ROOT / "tests" / "models"
# Each cut of these converts and evaluates the whole network (a second or more), at hundreds of tensors.
TOO_LARGE = "too large: hundreds of tensors, each cut a second or more of evaluation"
SKIPPED = {
    "tflite/mobilenet_v2_float16.tflite": TOO_LARGE, "tflite/mobilenet_v2_float32.tflite": TOO_LARGE,
    "tflite/mobilenet_v2_int8.tflite": TOO_LARGE, "tflite/mobilenet_v3_small_float16.tflite": TOO_LARGE,
    "tflite/mobilenet_v3_small_float32.tflite": TOO_LARGE, "tflite/mobilenet_v3_small_int8.tflite": TOO_LARGE,
    "onnx/e2e/efficientnet_b0.onnx": TOO_LARGE, "onnx/e2e/mobilenet_v2.onnx": TOO_LARGE,
    "onnx/e2e/resnet18.onnx": TOO_LARGE, "onnx/e2e/resnet18_dynamo.onnx": TOO_LARGE,
}
# outcomes not listed unless --show asks: the cut is right, or refused or left whole as the docs say
GOOD = {"right", "one step", "refused naming the tensor", "left whole naming the tensor", "refused as the whole model"}
PYTHONS_OWN = (AttributeError, TypeError, IndexError, AssertionError, ZeroDivisionError, NameError,
               UnboundLocalError, RecursionError, OverflowError)


class CutTimeout(Exception):
    """A cut past its time."""


class Refused(Exception):
    """A cut the bench judges before comparing numbers: the outcome and its line."""

    def __init__(self, outcome, line):
        super().__init__(line)
        self.outcome = outcome


# -- the models' tensors and the reference's values -------------------------------------------------

class Operators:
    """The model's operators as (inputs, outputs) name lists, and what reads each tensor."""

    def __init__(self, operators):
        self.operators = [([i for i in inputs if i], [o for o in outputs if o]) for inputs, outputs in operators]
        self.readers = collections.defaultdict(list)
        for operator in self.operators:
            for name in operator[0]:
                self.readers[name].append(operator)

    def reached(self, name):
        """Every tensor computed from `name`."""
        reached, todo = set(), [name]
        while todo:
            for _, outputs in self.readers[todo.pop()]:
                todo.extend(o for o in outputs if o not in reached)
                reached.update(outputs)
        return reached


class Model:
    """A model's path, format, every tensor's reference value, its inputs, outputs, constants and
    operators; `step(name)` the grid an output lies on, if any."""

    def __init__(self, path, fmt, values, inputs, outputs, constants, operators, step=lambda name: None):
        self.path, self.format, self.values = path, fmt, values
        self.inputs, self.outputs, self.constants = list(inputs), list(outputs), set(constants)
        self.operators, self.step = Operators(operators), step


def tflite_model(path):
    from ai_edge_litert.interpreter import Interpreter
    from litert_tensors import litert_tensors
    values = None
    if path.with_suffix(".npz").exists():
        with contextlib.suppress(ValueError):  # a sidecar input at another size than the file states
            values = litert_tensors(path)
    try:
        values = values or litert_tensors(path, np.random.default_rng(7))
    except RuntimeError as error:  # an operator LiteRT lacks
        raise Refused("skipped", "LiteRT does not run it: %s" % str(error).splitlines()[0][:160])
    interpreter = Interpreter(model_path=str(path))
    tensors = interpreter.get_tensor_details()
    name = lambda index: tensors[index]["name"] if index >= 0 else None  # noqa: E731
    details = interpreter._get_ops_details()
    operators = [([name(i) for i in op["inputs"]], [name(o) for o in op["outputs"]]) for op in details]
    inputs = [detail["name"] for detail in interpreter.get_input_details()]
    computed = {o for _, outputs in operators for o in outputs}
    constants = [t["name"] for t in tensors if t["name"] not in computed and t["name"] not in inputs]
    # the grid a DEQUANTIZE output lies on: its input's largest scale
    steps = {name(op["outputs"][0]): max(tensors[op["inputs"][0]]["quantization_parameters"]["scales"], default=None)
             for op in details if op["op_name"] == "DEQUANTIZE"}
    return Model(path, "tflite", values, inputs, [detail["name"] for detail in interpreter.get_output_details()],
                 constants, operators, lambda output: steps.get(output))


def onnx_model(path):
    import onnx
    from onnx import numpy_helper
    from onnx_reference import reference_session
    model = onnx.load(str(path))
    initializers = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    given = [v for v in model.graph.input if v.name not in initializers]
    computed = [o for node in model.graph.node for o in node.output if o]
    typed = {v.name: v for v in onnx.shape_inference.infer_shapes(model).graph.value_info}
    typed.update({v.name: v for v in model.graph.output})
    widened = onnx.ModelProto()
    widened.CopyFrom(model)
    del widened.graph.output[:]
    widened.graph.output.extend(typed.get(name) or onnx.ValueInfoProto(name=name) for name in computed)
    sidecar = np.load(path.with_suffix(".npz")) if path.with_suffix(".npz").exists() else {}
    rng = np.random.default_rng(7)
    feeds = {}
    for value in given:
        dims = [d.dim_value if d.HasField("dim_value") else 1 for d in value.type.tensor_type.shape.dim]
        kept = sidecar.get("input:" + value.name, sidecar.get("input") if len(given) == 1 else None)
        feeds[value.name] = kept if kept is not None else random_value(dims, value.type.tensor_type.elem_type, rng)
    try:
        session = reference_session(widened)
        values = dict(zip(computed, session.run(computed, feeds)))
    except Exception as error:  # a model the reference cannot run with every tensor an output is left out
        raise Refused("skipped", "the reference does not run it: %s" % str(error).splitlines()[0][:160])
    values.update(initializers)
    values.update(feeds)
    constants = set(initializers) | {o for node in model.graph.node if node.op_type == "Constant" for o in node.output}
    operators = [(list(node.input), list(node.output)) for node in model.graph.node]
    return Model(path, "onnx", values, list(feeds), [v.name for v in model.graph.output], constants, operators)


# -- the cuts ----------------------------------------------------------------------------------------

def ways(model):
    """Each cut of the model: (way, tensor, requested inputs, requested outputs)."""
    computed = [o for _, outputs in model.operators.operators for o in outputs]
    read = [i for inputs, _ in model.operators.operators for i in inputs]
    tensors = list(dict.fromkeys(read + computed))
    for tensor in tensors:
        ends = [o for o in model.outputs if o in model.operators.reached(tensor)]
        if tensor in read and tensor not in model.inputs and ends:
            yield "input", tensor, [tensor], ends if model.format == "tflite" else []
            if model.format == "tflite":
                yield "find input", tensor, [tensor], []
            reader = model.operators.readers[tensor][0]
            if all(i == tensor or i in model.constants or i in model.inputs for i in reader[0]) and reader[1]:
                yield "both", tensor, [tensor], reader[1][:1]
        if tensor in computed and tensor not in model.constants:
            yield "output", tensor, [], [tensor]
            if model.format == "tflite":
                yield "find output", tensor, [], [tensor]


def imported(model, way, requested_inputs, requested_outputs):
    """The reader's graph, inputs and outputs for the cut, and the lines it printed."""
    said = io.StringIO()
    with contextlib.redirect_stdout(said):
        if way.startswith("find"):
            from zorvane_kfm.tflite_reader import TFLiteImporter
            importer = TFLiteImporter(str(model.path))
            importer.run()
            importer.trim_input_names, importer.trim_output_names = requested_inputs, requested_outputs
            importer.find_subgraph()
            importer.prune_graph()
            graph, inputs, outputs = importer.nxgraph, importer.input_names, importer.output_names
        elif model.format == "tflite":
            from zorvane_kfm.tflite_reader import TFLiteImporter
            graph, inputs, outputs = TFLiteImporter(
                str(model.path), subgraph_names=[requested_inputs, requested_outputs]).run()
        else:
            from zorvane_kfm.onnx_reader import ONNXImporter
            graph, inputs, outputs = ONNXImporter(
                str(model.path), subgraph_names=[requested_inputs, requested_outputs]).run()
    return graph, list(inputs), list(outputs), said.getvalue()


def folded_outputs(requested_outputs, outputs, said):
    """The requested outputs the reader says it cut at the node it folded them into, by the output
    it lists for each (the docs' "Requested output r_q is node r's output: ...")."""
    folded = [name for name in requested_outputs if name not in outputs and any(
        line.startswith("Requested output %s is node " % name) and "folded it into that node" in line
        for line in said.splitlines())]
    given = [name for name in outputs if name not in requested_outputs]
    return dict(zip(given, folded)) if len(given) == len(folded) else {}


def placed_elsewhere(model, requested_inputs, requested_outputs, graph, inputs, outputs, said, folded):
    """Why the cut is not made at the requested tensors (a folded output taken as the one it stands
    for), or None; a Refused outcome for a side left whole or a requested input dropped, with the
    line that said so."""
    for name in inputs + outputs:
        if name not in graph.nodes:
            raise Refused("listed without a node", "%s is listed but the graph has no node of that name" % name)
    outputs = [folded.get(name, name) for name in outputs]
    sides = ((requested_inputs, inputs, model.inputs), (requested_outputs, outputs, model.outputs))
    for requested, made, whole in sides:
        named = [line for line in said.splitlines() if requested and all(names(name, line) for name in requested)]
        if not requested or set(requested) & set(made) or not set(made) <= set(whole) or not named:
            continue
        if "not needed by any output" in named[0]:
            raise Refused("requested input dropped", named[0][:300])
        if "not in the graph" in named[0]:
            raise Refused("left whole: not in the graph", named[0][:300])
        raise Refused("left whole naming the tensor", named[0][:300])
    missing = [name for name in requested_inputs if name not in inputs]
    others = [name for name in inputs if name not in requested_inputs and name not in model.inputs]
    if missing or others:
        return "inputs %s, requested %s" % (inputs, requested_inputs)
    if requested_outputs and outputs != requested_outputs or not set(outputs) <= set(model.outputs) | set(
            requested_outputs):
        return "outputs %s, requested %s" % (outputs, requested_outputs or model.outputs)
    return None


def file_inputs(kfm):
    from zorvane import kfmx
    file = kfmx.Model.GetRootAsModel(bytearray(kfm), 0)
    return {file.Layers(file.Inputs(i)).Name().decode() for i in range(file.InputsLength())}


def perturbed(value, rng):
    """Another value of the same type, or None for one that is not data (indices, shapes, booleans)."""
    if np.issubdtype(value.dtype, np.floating):
        return (value + rng.standard_normal(value.shape) * (np.abs(value).mean() + 0.1)).astype(value.dtype)
    if value.dtype in (np.int8, np.uint8, np.int16, np.uint16):
        info = np.iinfo(value.dtype)
        moved = value.astype(np.int64) + rng.integers(-20, 21, value.shape)
        return np.clip(moved, info.min, info.max).astype(value.dtype)
    return None


def evaluations(kfm, graph, feeds, perms):
    """The file's outputs for each way of laying out the feeds the cut's lines allow."""
    from kfm_eval import FedShapeError, evaluate
    shape = lambda name: graph.nodes[name]["output_shape"]  # noqa: E731
    for held in itertools.product(*[fed_ways(value, shape(name), perms.get(name)) for name, value in feeds.items()]):
        try:
            yield evaluate(kfm, dict(zip(feeds, held)))
        except FedShapeError as error:
            raise Refused("made elsewhere", str(error))


def judged(model, graph, kfm, feeds, outputs, perms, requested_inputs, folded):
    """right / one step / wrong / fed value ignored, or a Refused outcome for a file of other shapes;
    an output in `folded` is judged as the requested tensor it stands for."""
    expected = {name: model.values[folded.get(name, name)] for name in outputs}
    best, chosen = "wrong", None
    for actual in evaluations(kfm, graph, feeds, perms):
        held = {name: [w for w in written_ways(value, graph.nodes[name]["output_shape"]) if w.shape == np.shape(
            actual[name])] or ([value.reshape(1)] if value.ndim == 0 and np.shape(actual[name]) == (1,) else [])
                for name, value in expected.items()}
        for name, value in held.items():
            if not value:
                raise Refused("made elsewhere", "output %s has shape %s, the reference %s"
                              % (name, list(np.shape(actual[name])), list(expected[name].shape)))
        if all(any(close(actual[n], w, model.step(n)) for w in held[n]) for n in expected):
            best, chosen = "right", actual
            break
        if all(any(close(actual[n], w, model.step(n)) or one_step_apart(actual[n], w) for w in held[n])
               for n in expected):
            best, chosen = "one step", actual
    if chosen is None:
        return best, ""
    rng = np.random.default_rng(3)
    for name in requested_inputs:
        other = perturbed(feeds[name], rng)
        readers = [o for o in outputs if folded.get(o, o) in model.operators.reached(name)]
        if other is None or not readers or not np.any(other != feeds[name]):
            continue
        changed = [next(evaluations(kfm, graph, {**feeds, name: other}, perms))[o] for o in readers]
        same = [o for o, value in zip(readers, changed) if np.array_equal(value, chosen[o])]
        if same:
            return "fed value ignored", "outputs %s do not change when %s does" % (same, name)
    return best, ""


def names(name, line):
    """Whether `line` names the tensor `name` itself, not a longer name holding it ("x" in "x_scale")."""
    return re.search(r"(?<![\w./:;-])%s(?![\w/;-]|[.:]\w)" % re.escape(name), line) is not None


def refusal(error, requested, whole):
    """The outcome of a refusal and its line; `whole` the line the whole model's conversion ends in."""
    line = str(error)
    if isinstance(error, KeyError) and line in (repr(key) for key in error.args):
        return "refused otherwise", "bare key %s" % line
    if isinstance(error, PYTHONS_OWN):
        return "traceback", "%s: %s" % (type(error).__name__, line.splitlines()[0][:200] if line else "")
    lines = line.splitlines()
    if len(lines) == 1 and any(names(name, line) for name in requested):
        return "refused naming the tensor", line[:300]
    if line == whole:
        return "refused as the whole model", line[:300]
    return "refused otherwise", "%s: %s" % (type(error).__name__, " | ".join(lines)[:300])


def exported(graph, inputs, outputs):
    from convert import ExportGraph
    from zorvane_kfm.model_writer import ZorvaneExporter
    with contextlib.redirect_stdout(io.StringIO()):
        return ZorvaneExporter(ExportGraph(graph, inputs, outputs), name="cut").run()


def whole_refusal(model):
    """The line the conversion of the whole model ends in, or None where it converts."""
    try:
        exported(*imported(model, "whole", [], [])[:3])
    except Exception as error:  # the model's own refusal, to tell the cuts' apart from it
        return str(error)
    return None


def cut(model, way, tensor, requested_inputs, requested_outputs):
    """The outcome of one cut and its line."""
    stage, said = "reader", ""
    try:
        graph, inputs, outputs, said = imported(model, way, requested_inputs, requested_outputs)
        folded = folded_outputs(requested_outputs, outputs, said)
        elsewhere = placed_elsewhere(model, requested_inputs, requested_outputs, graph, inputs, outputs, said, folded)
        if elsewhere:
            raise Refused("made elsewhere", elsewhere)
        stage = "exporter"
        kfm = exported(graph, inputs, outputs)
        stage = "evaluation"
        without = [name for name in inputs if name not in file_inputs(kfm)]
        if without:
            return "made elsewhere", "the file has no input layer %s" % without
        outcome, line = judged(model, graph, kfm, {name: model.values[name] for name in inputs}, outputs,
                               reordered_inputs(said), requested_inputs, folded)
        whole = set(inputs) == set(model.inputs) and set(outputs) == set(model.outputs)
        return outcome, line or ("the whole model's file" if whole and outcome == "wrong" else "")
    except Refused as judgement:
        if judgement.outcome != "made elsewhere":
            return judgement.outcome, str(judgement)
        requested = requested_inputs + requested_outputs
        lines = [line for line in said.splitlines() if any(names(name, line) for name in requested)]
        return judgement.outcome, str(judgement) + ("; said: " + lines[0][:200] if lines else "; nothing said")
    except CutTimeout:
        return "timeout", stage
    except MemoryError:
        return "memory", stage
    except NotImplementedError as error:
        if stage == "evaluation":
            return "not evaluated", str(error)[:200]
        outcome, line = refusal(error, requested_inputs + requested_outputs, model.whole)
        return outcome, "%s: %s" % (stage, line)
    except Exception as error:  # each refusal judged by its line
        if stage == "evaluation":
            return "traceback", "evaluation: %s: %s" % (type(error).__name__, str(error)[:200])
        outcome, line = refusal(error, requested_inputs + requested_outputs, model.whole)
        return outcome, "%s: %s" % (stage, line)


def on_alarm(signum, frame):
    raise CutTimeout()


def model_cuts(task):
    """Every cut of one model, in a child: [[way, tensor, outcome, line], ...] or {"skipped": why}."""
    relative, limit, limit_gib, timeout = task
    resource.setrlimit(resource.RLIMIT_AS, (limit_gib << 30, limit_gib << 30))
    signal.signal(signal.SIGALRM, on_alarm)
    path = MODELS / relative
    try:
        model = (tflite_model if path.suffix == ".tflite" else onnx_model)(path)
    except Refused as why:
        return {"skipped": str(why)}
    model.whole = whole_refusal(model)
    results, tensors = [], []
    for way, tensor, requested_inputs, requested_outputs in ways(model):
        if tensor not in tensors:
            tensors.append(tensor)
        if limit and len(tensors) > limit:
            break
        signal.alarm(timeout)
        try:
            outcome, line = cut(model, way, tensor, requested_inputs, requested_outputs)
        except CutTimeout:
            outcome, line = "timeout", ""
        finally:
            signal.alarm(0)
        results.append([way, tensor, outcome, line])
    return {"cuts": results}


def committed(formats, filters):
    suffixes = {"onnx": ".onnx", "tflite": ".tflite"}
    for path in sorted(p for fmt in formats for p in MODELS.rglob("*" + suffixes[fmt])):
        relative = str(path.relative_to(MODELS))
        if not filters or any(text in relative for text in filters):
            yield relative


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--formats", nargs="+", choices=["onnx", "tflite"], default=["tflite", "onnx"])
    parser.add_argument("--models", nargs="+", metavar="TEXT", help="only the models whose path holds one of these")
    parser.add_argument("--limit", type=int, default=0, help="cut each model at its first N tensors only")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--timeout", type=int, default=60, help="seconds a cut may take")
    parser.add_argument("--model-timeout", type=int, default=1800, help="seconds a model's cuts may take")
    parser.add_argument("--limit-gib", type=int, default=4)
    parser.add_argument("--show", nargs="+", default=[], metavar="OUTCOME", help="list these outcomes too")
    parser.add_argument("--json", help="write every cut's outcome to this file")
    args = parser.parse_args()
    counts, listed, everything = collections.Counter(), [], []
    tasks = []
    for relative in committed(args.formats, args.models):
        if relative in SKIPPED:
            print("skipped %s: %s" % (relative, SKIPPED[relative]))
        else:
            tasks.append((relative, args.limit, args.limit_gib, args.timeout))
    for task, result in sorted(forked_runs(model_cuts, tasks, jobs=args.jobs, timeout=args.model_timeout)):
        relative = task[0]
        if "skipped" in result:
            print("skipped %s: %s" % (relative, result["skipped"]))
            continue
        if "cuts" not in result:
            result = {"cuts": [["model", "", "timeout" if result.get("detail") == "timeout" else "crash",
                                result.get("detail", "")]]}
        fmt = "TFLite" if relative.endswith(".tflite") else "ONNX"
        for way, tensor, outcome, line in result["cuts"]:
            counts[fmt, way, outcome] += 1
            everything.append([relative, way, tensor, outcome, line])
            if outcome not in GOOD or outcome in args.show:
                listed.append("  %s | %s | %s | %s | %s" % (outcome, relative, way, tensor, line))
    for (fmt, way), group in itertools.groupby(sorted(counts), key=lambda key: key[:2]):
        print("%s %s: %s" % (fmt, way, ", ".join("%s %d" % (key[2], counts[key]) for key in group)))
    for line in sorted(listed):
        print(line)
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(everything, indent=0))


if __name__ == "__main__":
    main()
