"""Every committed model through the Python API as the README shows it (a reader, then ZorvaneExporter),
whole and cut at every tensor: does each convert, or is it refused in one line in the system's words,
the same as the command's?

    .venv/bin/python bench/api_refusals.py [--show KIND] [--no-cuts]
    /work/main/.venv/bin/python bench/api_refusals.py --tools /work/main/tools    # another checkout's command

Whole models (bench/layer_listings.py's list: files, NNEF folders, MMdnn prefixes) are read with the
command's reader options, then also converted by the command (tools/convert.py's run_command, in this
process); cuts (bench/input_cuts.py's: each TFLite activation tensor with a sidecar, as the requested
input with the model outputs it leads to; each ONNX node's first output, models of at most 60 nodes
and 3 MB) have no command to compare with. Outcomes:
  converts     the API writes a file (and the command, for a whole model)
  same line    both refuse, and the API's message (its notes in parentheses) is the command's line
  own advice   both refuse in the same words but for the advice at the end, each naming its own
               arguments or options (subgraph_names, --default-shape)
  other line   both refuse, in different words
  bare         the API's message is not a sentence: a bare key, a tuple of a text and a type, or
               more than one line
  api only / command only   one refuses what the other converts
  cut refused  a cut refused by the API in one line (no command to compare with)
Prints the count of each outcome; --show KIND lists the cases of that outcome with both lines.
"""
import argparse
import collections
import contextlib
import io
import json
import os
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
MODELS = ROOT / "tests" / "models"
COMMAND_HEAD = "Cannot convert: "


def load_command(tools):
    sys.path[:0] = [str(tools or ROOT / "tools"), str(ROOT / "bench")]
    import convert  # noqa: F401


def api_line(error):
    """What a caller of the API reads: the message, then each note in parentheses."""
    notes = [str(note) for note in getattr(error, "__notes__", [])]
    return str(error) + "".join(" (%s)" % note for note in notes)


def is_bare(error):
    """A message that is no sentence: a KeyError's bare key, a writer's (text, type) tuple, several lines."""
    message = str(error)
    if "\n" in message or not message.strip():
        return True
    if len(error.args) > 1 and message == str(error.args):
        return True
    return isinstance(error, KeyError) and len(error.args) == 1 and message == repr(error.args[0])


def reader_for(path):
    """The reader class and options the command uses for `path`."""
    import convert
    kind = convert.model_kind(path)
    if kind == "mmdnn":
        return convert.reader_class(*convert.MMDNN_READER), {"graph_prefix": path}
    module, name = convert.READERS[kind]
    options = {"input_model": path}
    if kind == ".nnef":
        options["nnef_format"] = "nchw"
    return convert.reader_class(module, name), options


def through_api(reader, options, name="model"):
    """None when the API writes a file, else its exception."""
    from convert import ExportGraph
    from zorvane_kfm.model_writer import ZorvaneExporter
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            graph, inputs, outputs = reader(**options).run()
            ZorvaneExporter(ExportGraph(graph, inputs, outputs), name=name).run()
    except Exception as error:  # noqa: BLE001 - every refusal is an outcome
        return error
    return None


def through_command(path):
    """None when the command writes a file, else its refusal line without the head."""
    import convert
    with tempfile.TemporaryDirectory() as folder:
        err = io.StringIO()
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(err):
            code = convert.run_command([path, os.path.join(folder, "out.kfm")])
    if code == 0:
        return None
    lines = err.getvalue().splitlines()
    said = [line for line in lines if line.startswith(COMMAND_HEAD)]
    return said[-1][len(COMMAND_HEAD):] if said else (lines[-1] if lines else "")


def whole_models():
    sys.path.insert(0, str(ROOT / "bench"))
    from layer_listings import test_models
    return test_models(str(MODELS))


def whole_outcome(path):
    reader, options = reader_for(path)
    error = through_api(reader, options, name=Path(path.rstrip("/")).stem)
    command = through_command(path)
    if error is None:
        return ("converts" if command is None else "command only"), "", command or ""
    line = api_line(error)
    if command is None:
        return "api only", line, ""
    if is_bare(error):
        return "bare", "%s: %s" % (type(error).__name__, line), command
    if line == command:
        return "same line", line, command
    return ("own advice" if line.rsplit("; ", 1)[0] == command.rsplit("; ", 1)[0] else "other line"), line, command


def cuts():
    """(model, tensor, reader, options) of each input cut."""
    from input_cuts import outputs_after
    from zorvane_kfm.onnx_reader import ONNXImporter
    from zorvane_kfm.tflite_reader import TFLiteImporter
    for path in sorted((MODELS / "tflite").glob("*.tflite")):
        if not path.with_suffix(".npz").exists():
            continue
        sidecar = json.loads(path.with_suffix(".json").read_text())
        for name, tensor in sidecar["tensors"].items():
            ends = outputs_after(sidecar, tensor["index"]) if name and tensor["kind"] == "activation" else []
            if ends:
                yield path.name, name, TFLiteImporter, {"input_model": str(path), "subgraph_names": [[name], ends]}
    import onnx
    for path in sorted((MODELS / "onnx").rglob("*.onnx")):
        if path.stat().st_size > 3_000_000:
            continue
        model = onnx.load(str(path), load_external_data=False)
        if len(model.graph.node) > 60:
            continue
        for node in model.graph.node:
            if node.output and node.output[0]:
                yield (str(path.relative_to(MODELS / "onnx")), node.output[0], ONNXImporter,
                       {"input_model": str(path), "subgraph_names": [[node.output[0]], []]})


def cut_outcome(reader, options):
    error = through_api(reader, options, name="cut")
    if error is None:
        return "converts", ""
    line = "%s: %s" % (type(error).__name__, api_line(error))
    return ("bare" if is_bare(error) else "cut refused"), line


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--show", metavar="KIND")
    parser.add_argument("--no-cuts", action="store_true")
    parser.add_argument("--tools", type=Path, help="the tools/ folder of the checkout whose command to compare with")
    args = parser.parse_args()
    load_command(args.tools)
    counts = collections.Counter()
    for path in whole_models():
        kind, line, command = whole_outcome(path)
        counts[kind] += 1
        if kind == args.show:
            print("  %s\n     API:     %s\n     command: %s" % (os.path.relpath(path, MODELS), line, command))
    print("whole", ", ".join("%s %d" % item for item in sorted(counts.items())))
    if args.no_cuts:
        return
    counts = collections.Counter()
    for model, tensor, reader, options in cuts():
        kind, line = cut_outcome(reader, options)
        counts[kind] += 1
        if kind == args.show:
            print("  %s at %s: %s" % (model, tensor, line[:300]))
    print("cuts", ", ".join("%s %d" % item for item in sorted(counts.items())))


if __name__ == "__main__":
    main()
