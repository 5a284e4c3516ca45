"""Layer listings of every committed test model, to compare two builds.

    .venv/bin/python bench/layer_listings.py OUT.json            # list with this checkout's build
    .venv/bin/python bench/layer_listings.py --compare A.json B.json
    .venv/bin/python bench/layer_listings.py OUT.json --models FOLDER   # the models under FOLDER

Each model is converted with the command's defaults in a process of its own; the listing holds
the import graph's nodes (name, op, output shape) in order and the sha256 of the KFM bytes, or
the refusal line, and the sha256 of the graph KFMImporter reads back from those bytes (each
node's keys and values in order, arrays by their type, shape and bytes; the edges), or the line
it refuses them in. A graph.nnef given alone gets random weights: its bytes differ from run to run.
"""
import argparse
import hashlib
import json
import multiprocessing
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
MODELS = os.path.join(ROOT, "tests", "models")


def test_models(models=MODELS):
    """Model paths under `models`: files by extension, NNEF folders, MMdnn prefixes."""
    found = []
    for root, folders, names in os.walk(models):
        if "graph.nnef" in names:
            found.append(root)
        for name in names:
            path = os.path.join(root, name)
            if name.endswith((".tflite", ".onnx")) or name.endswith(".graph.nnef"):
                found.append(path)
            elif name.endswith(".pb"):
                found.append(path[:-3])
    return sorted(found)


def read_back(model_bytes):
    """The sha256 of the graph KFMImporter reads from the bytes, or its refusal."""
    import tempfile

    import numpy as np
    from zorvane_kfm.kfm_reader import KFMImporter

    def value(item):
        if isinstance(item, np.ndarray):
            return "%s %s %s" % (item.dtype, item.shape, hashlib.sha256(item.tobytes()).hexdigest())
        return repr(item)

    with tempfile.NamedTemporaryFile(suffix=".kfm") as file:
        file.write(bytes(model_bytes))
        file.flush()
        try:
            graph = KFMImporter(file.name).run()
        except Exception as error:  # compared between builds like any outcome
            return "refused: %s: %s" % (type(error).__name__, str(error).replace(file.name, "FILE"))
    text = repr([(node, [(key, value(item)) for key, item in record.items()]) for node, record in graph.nodes(data=True)])
    return hashlib.sha256((text + repr(list(graph.edges))).encode()).hexdigest()


def listing(path):
    """The model's listing, or the line it is refused in."""
    import contextlib
    import io
    import convert
    from zorvane_kfm.model_writer import ZorvaneExporter

    try:
        with contextlib.redirect_stdout(io.StringIO()):
            graph, inputs, outputs = convert.import_model(path)
            name = os.path.splitext(os.path.basename(path.rstrip("/")))[0]
            model_bytes = ZorvaneExporter(convert.ExportGraph(graph, inputs, outputs), name=name).run()
    except BaseException as error:  # every outcome is recorded, to be compared
        # The passed-through log's name differs from run to run, the checkout from build to build.
        line = re.sub(r"zorvane_kfm_\w+\.log", "zorvane_kfm_*.log", convert.failure_line(error))
        return {"refused": line.replace(ROOT + os.sep, "")}
    layers = [[node, str(record.get("op")), str(record.get("output_shape"))] for node, record in graph.nodes(data=True)]
    return {"sha256": hashlib.sha256(bytes(model_bytes)).hexdigest(), "layers": layers,
            "read_back": read_back(model_bytes)}


def run_one(path):
    return os.path.relpath(path, ROOT), listing(path)


def list_models(out_path, jobs, models):
    with multiprocessing.get_context("fork").Pool(jobs, maxtasksperchild=1) as pool:
        results = dict(pool.map(run_one, test_models(models), chunksize=1))
    with open(out_path, "w") as out:
        json.dump(results, out, indent=0, sort_keys=True)
    refused = sum("refused" in result for result in results.values())
    print("%d models, %d converted, %d refused -> %s" % (len(results), len(results) - refused, refused, out_path))


def read_listings(*paths):
    """The listings written to each path, in order."""
    listings = []
    for path in paths:
        with open(path) as f:
            listings.append(json.load(f))
    return listings


def compare(before_path, after_path):
    before, after = read_listings(before_path, after_path)
    changed = 0
    for model in sorted(set(before) | set(after)):
        a, b = before.get(model), after.get(model)
        if a == b:
            continue
        changed += 1
        print("== %s" % model)
        if a is None or b is None:
            print("   only in %s" % (after_path if a is None else before_path))
        elif "refused" in a or "refused" in b:
            print("   before: %s\n   after:  %s" % (a.get("refused", "converted"), b.get("refused", "converted")))
        else:
            old, new = [tuple(x) for x in a["layers"]], [tuple(x) for x in b["layers"]]
            for layer in old:
                if layer not in new:
                    print("   - %s" % (layer,))
            for layer in new:
                if layer not in old:
                    print("   + %s" % (layer,))
            if old == new:
                print("   same layers, other bytes" if a["sha256"] != b["sha256"] else "   read back otherwise")
    print("%d of %d models differ" % (changed, len(set(before) | set(after))))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("paths", nargs="+")
    parser.add_argument("--compare", action="store_true")
    parser.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2))
    parser.add_argument("--models", default=MODELS, help="the folder of models to list (tests/models)")
    args = parser.parse_args()
    if args.compare:
        compare(*args.paths)
    else:
        list_models(args.paths[0], args.jobs, os.path.abspath(args.models))


if __name__ == "__main__":
    main()
