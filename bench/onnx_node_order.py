"""Import time of ONNX graphs of many nodes, listed in the model's order and last to first: what
reading each node after the nodes that make its inputs costs.

    .venv/bin/python bench/onnx_node_order.py [--nodes 20000] [--repeat 5] [--python PYTHON ...]

A chain of --nodes Relu and Sigmoid nodes over x [1, 64], and the same chain listed backwards,
each `ONNXImporter(bytes).run()` in a fresh process of each --python (this checkout's venv by
default; main's /work/main/.venv/bin/python gives the build before), --repeat times, interleaved;
medians of the import alone (the process's start and imports left out).
"""
import argparse
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

TIMED = """
import sys, time, io, contextlib
from zorvane_kfm.onnx_reader import ONNXImporter
data = open(sys.argv[1], "rb").read()
started = time.perf_counter()
with contextlib.redirect_stdout(io.StringIO()):
    ONNXImporter(data).run()
print(time.perf_counter() - started)
"""


def chain(nodes, backwards):
    """x through `nodes` Relu and Sigmoid nodes to y, listed in order or last to first."""
    from onnx import TensorProto, helper

    names = ["x"] + ["t%d" % i for i in range(nodes - 1)] + ["y"]
    listed = [helper.make_node("Relu" if i % 2 else "Sigmoid", [names[i]], [names[i + 1]]) for i in range(nodes)]
    graph = helper.make_graph(listed[::-1] if backwards else listed, "chain",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 64])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]).SerializeToString()


def timed(python, path):
    ran = subprocess.run([python, "-c", TIMED, str(path)], capture_output=True, text=True, check=False)
    return float(ran.stdout.strip().splitlines()[-1]) if ran.returncode == 0 else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=20000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--python", nargs="+", default=[str(ROOT / ".venv" / "bin" / "python")])
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        models = {}
        for order, backwards in (("in order", False), ("backwards", True)):
            models[order] = Path(folder) / ("%s.onnx" % order.replace(" ", "_"))
            models[order].write_bytes(chain(args.nodes, backwards))
        times = {(python, order): [] for python in args.python for order in models}
        for _ in range(args.repeat):
            for python in args.python:
                for order, path in models.items():
                    times[python, order].append(timed(python, path))
    for (python, order), runs in times.items():
        done = [run for run in runs if run is not None]
        median = "%.3f s" % statistics.median(done) if done else "refused"
        print("%s, %d nodes %s: %s" % (python, args.nodes, order, median))


if __name__ == "__main__":
    sys.exit(main())
