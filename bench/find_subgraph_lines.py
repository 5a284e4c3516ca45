"""find_subgraph (the docs' run, trim names, find_subgraph, prune_graph) on the committed keras
dilated Conv1D and WaveNet models, with each operator output in turn the requested input (the
outputs left whole) and then the requested output (the inputs left whole): what each cut does,
and how many of its lines (the refusal, the warnings it prints) name a node the reader made for its
own steps ("_zq" in the name) or, for a requested batch-to-space output, another tensor than the
one requested. With --all, every committed TFLite model (the keras Conv1D ones among them).

    .venv/bin/python bench/find_subgraph_lines.py [--all] [--show]

Prints the count of each outcome per side ("cut", or the class of the refusal) and of the lines
naming a made node or another tensor; --show lists those lines.
"""
import argparse
import collections
import contextlib
import io
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[1]
FOLDERS = ["wavenet", "dilated_conv1d"]


def operator_outputs(model):
    """The first output tensor of each of the model's operators, and the opcode giving it."""
    from ai_edge_litert.interpreter import Interpreter
    interpreter = Interpreter(model_content=model)
    names = [detail["name"] for detail in interpreter.get_tensor_details()]
    return [(names[o["outputs"][0]], o["op_name"]) for o in interpreter._get_ops_details()]


def cut(model, inputs, outputs):
    """The outcome of the cut and the lines it gave: its printed lines, then the refusal's."""
    from zorvane_kfm.tflite_reader import TFLiteImporter
    importer = TFLiteImporter(model)
    with contextlib.redirect_stdout(io.StringIO()):
        importer.run()
    said = io.StringIO()
    try:
        with contextlib.redirect_stdout(said):
            importer.trim_input_names, importer.trim_output_names = inputs, outputs
            importer.find_subgraph()
            importer.prune_graph()
    except Exception as error:  # each refusal counted by its class
        return type(error).__name__, said.getvalue().splitlines() + [str(error)]
    return "cut", said.getvalue().splitlines()


def imports(model):
    """Whether the reader imports the whole model (with --all, some are refused whole)."""
    from zorvane_kfm.tflite_reader import TFLiteImporter
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            TFLiteImporter(model).run()
    except Exception:  # a model refused whole has no cuts to look at
        return False
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--all", action="store_true", help="every committed TFLite model")
    parser.add_argument("--show", action="store_true")
    args = parser.parse_args()
    counts = collections.Counter()
    models = ROOT / "tests" / "models" / "tflite"
    paths = sorted(models.rglob("*.tflite")) if args.all else [
        path for folder in FOLDERS for path in sorted((models / folder).glob("*.tflite"))]
    for path in paths:
        model = path.read_bytes()
        folder = path.parent.name
        if not imports(model):
            counts["models", "refused whole"] += 1
            continue
        for name, opcode in operator_outputs(model):
            for side, request in (("input", ([name], [])), ("output", ([], [name]))):
                kind, lines = cut(model, *request)
                counts[side, kind] += 1
                wrong = [line for line in lines if "_zq" in line or (
                    opcode == "BATCH_TO_SPACE_ND" and side == "input" and kind != "cut" and name not in line)]
                counts[side, "lines naming a made node or another tensor"] += len(wrong)
                if args.show:
                    for line in wrong:
                        print("  %s/%s %s %s: %s" % (folder, path.stem, side, name, line))
    for (side, kind), count in sorted(counts.items()):
        print("%s %s: %d" % (side, kind, count))


if __name__ == "__main__":
    main()
