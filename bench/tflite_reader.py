"""Import time of the TFLite reader: the committed MobileNets and long synthetic
operator chains, best of three runs.

    .venv/bin/python bench/tflite_reader.py
"""

import contextlib
import io
import json
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from zorvane_kfm.tflite_reader import TFLiteImporter

ROOT = Path(__file__).resolve().parents[1]
MODELS = ROOT / "tests" / "models" / "tflite"


def flatc_binary(model):
    with tempfile.TemporaryDirectory() as folder:
        source = Path(folder) / "model.json"
        source.write_text(json.dumps(model))
        flatc = Path(sys.executable).parent / "flatc"
        subprocess.run([str(flatc), "-b", "-o", folder, str(ROOT / "schema" / "tflite.fbs"), str(source)], check=True)
        return (Path(folder) / "model.bin").read_bytes()


def chain(operators):
    """x -> ADD(c) -> ADD(c) -> ... with one shared constant."""
    tensors = [{"name": "x", "shape": [1, 8, 8, 16], "buffer": 0}, {"name": "c", "shape": [16], "buffer": 1}]
    tensors += [{"name": f"t{i}", "shape": [1, 8, 8, 16], "buffer": 0} for i in range(operators)]
    ops = [{"opcode_index": 0, "inputs": [0 if i == 0 else i + 1, 1], "outputs": [i + 2],
            "builtin_options_type": "AddOptions", "builtin_options": {}} for i in range(operators)]
    return flatc_binary({
        "operator_codes": [{"builtin_code": "ADD"}],
        "subgraphs": [{"tensors": tensors, "inputs": [0], "outputs": [operators + 1], "operators": ops}],
        "buffers": [{}, {"data": [0] * 64}],
    })


def best_of_three(source, subgraph_names=None):
    times = []
    for _ in range(3):
        start = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):
            graph, _, _ = TFLiteImporter(source, subgraph_names=subgraph_names).run()
        times.append(time.perf_counter() - start)
    return min(times), len(graph)


def main():
    rows = []
    for name in ["mobilenet_v2_float32", "mobilenet_v2_int8", "mobilenet_v3_small_float32", "mobilenet_v3_small_int8"]:
        path = MODELS / f"{name}.tflite"
        try:
            seconds, nodes = best_of_three(str(path))
        except Exception as error:  # a handler family not yet present
            rows.append((name, path.stat().st_size, "-", f"{type(error).__name__}"))
            continue
        rows.append((name, path.stat().st_size, nodes, f"{seconds * 1000:.1f} ms"))
    for operators in (1000, 5000):
        data = chain(operators)
        seconds, nodes = best_of_three(data)
        rows.append((f"ADD chain, {operators} operators", len(data), nodes, f"{seconds * 1000:.1f} ms"))
    print("| model | bytes | nodes | time |\n| --- | ---: | ---: | ---: |")
    for row in rows:
        print("| %s | %s | %s | %s |" % row)


if __name__ == "__main__":
    main()
