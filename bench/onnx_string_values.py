"""ONNX string values that no model output needs: N string initializers beside N model outputs
(each string asks whether it reaches an output), and one string read by a chain of N dead
Identity nodes (dropped with the whole chain). Each import runs in a process of its own; the
lines give its time, the process's peak resident memory and whether it imported.

    .venv/bin/python bench/onnx_string_values.py [N]
"""
import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

IMPORT = """
import contextlib, io, resource, sys, time
from zorvane_kfm.onnx_reader import ONNXImporter
start = time.perf_counter()
try:
    with contextlib.redirect_stdout(io.StringIO()):
        ONNXImporter(sys.argv[1]).run()
    outcome = "imported"
except ValueError as error:
    outcome = "refused (%s)" % error
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print("%.2f s, peak %.0f MiB, %s" % (time.perf_counter() - start, peak, outcome))
"""


def beside_outputs(count):
    from onnx import TensorProto, helper

    nodes = [helper.make_node("Relu", ["x"], [f"y{i}"]) for i in range(count)]
    strings = [helper.make_tensor(f"s{i}", TensorProto.STRING, [1], [b"a"]) for i in range(count)]
    outputs = [helper.make_tensor_value_info(f"y{i}", TensorProto.FLOAT, None) for i in range(count)]
    return nodes, strings, outputs


def dead_chain(count):
    from onnx import TensorProto, helper

    nodes = [helper.make_node("Relu", ["x"], ["y"])]
    nodes += [helper.make_node("Identity", [f"s{i}" if i else "labels"], [f"s{i + 1}"]) for i in range(count)]
    strings = [helper.make_tensor("labels", TensorProto.STRING, [1], [b"a"])]
    return nodes, strings, [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)]


def measure(path):
    return subprocess.run([sys.executable, "-c", IMPORT, str(path)], capture_output=True, text=True,
                          check=True).stdout.strip()


def main(count):
    import onnx
    from onnx import TensorProto, helper

    with tempfile.TemporaryDirectory() as folder:
        for name, make in (("beside outputs", beside_outputs), ("dead chain", dead_chain)):
            nodes, strings, outputs = make(count)
            graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                                      outputs, strings)
            path = Path(folder) / "model.onnx"
            onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(path))
            print(f"{name:15s} N={count}: {measure(path)}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("count", type=int, nargs="?", default=20000, help="string values of each model (default 20000)")
    main(parser.parse_args().count)
