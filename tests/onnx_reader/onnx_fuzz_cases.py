"""Converts mutated and truncated copies of ONNX models as the caller does; prints a JSON summary.

Run as a script (python onnx_fuzz_cases.py CASES SEED [MOST_BYTES]) so that a crash shows as the
process's exit code. Seeds are the committed ONNX models of at most MOST_BYTES (their external
data files beside them). Outcomes: "converted", the refusal's type name, or "unexpected ..."
for an error outside the caller's refusals (MemoryError included: a small file must not exhaust
memory).
"""
import collections
import contextlib
import io
import json
import random
import shutil
import sys
import tempfile
import time
from pathlib import Path

from onnx.onnx_ml_pb2 import ModelProto, TensorProto

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
import convert  # noqa: E402
from zorvane_kfm.model_writer import ZorvaneExporter  # noqa: E402

MODELS = ROOT / "tests" / "models" / "onnx"
EXTREME_INTS = [0, 1, -1, 2, 3, -3, 7, 255, 65536, 2 ** 31, -2 ** 31, 2 ** 40, 2 ** 62, -2 ** 62, 2 ** 63 - 1, -2 ** 63]
EXTREME_FLOATS = [0.0, -0.0, 1e-45, -1.0, 1e38, -1e38, float("inf"), float("-inf"), float("nan")]
OP_TYPES = ["Conv", "Add", "Reshape", "Transpose", "Concat", "Slice", "Gather", "ReduceMean", "Resize", "Pad",
            "MatMul", "Gemm", "QuantizeLinear", "DequantizeLinear", "GRU", "Split", "Constant", "Identity", "",
            "import_inputs", "run"]
REFUSALS = tuple(kind for kind in convert.REFUSALS if kind is not MemoryError)


def seed_models(most_bytes):
    """(model bytes, external data files beside it) of every committed ONNX model up to most_bytes."""
    seeds = []
    for path in sorted(MODELS.rglob("*.onnx")):
        if path.stat().st_size <= most_bytes:
            seeds.append((path.read_bytes(), sorted(path.parent.glob(path.name + ".data"))))
    return seeds


def mutate_attribute(node, rng):
    if not node.attribute:
        return node.attribute.add(name=rng.choice(["axes", "axis", "perm", "pads", "strides"]),
                                  ints=[rng.choice(EXTREME_INTS)], type=7)
    attribute = rng.choice(node.attribute)
    change = rng.randrange(6)
    if change == 0:
        attribute.i = rng.choice(EXTREME_INTS)
    elif change == 1:
        attribute.ints[:] = [rng.choice(EXTREME_INTS) for _ in range(rng.randrange(0, 9))]
    elif change == 2:
        attribute.f = rng.choice(EXTREME_FLOATS)
    elif change == 3:
        attribute.type = rng.randrange(0, 15)
    elif change == 4:
        attribute.name = rng.choice(["axes", "axis", "perm", "kernel_shape", "dilations", "group", "mode", "to"])
    else:
        attribute.t.dims[:] = [rng.choice([0, 1, 3, 2 ** 20, 2 ** 40, -1]) for _ in range(rng.randrange(0, 5))]
    return attribute


def mutate_tensor(tensor, rng):
    change = rng.randrange(9)
    if change == 0:
        tensor.data_type = rng.randrange(-2, 30)
    elif change == 8:
        # Every element at its type's largest bit pattern (uint64 2^64-1, NaN, -1).
        tensor.raw_data = b"\xff" * len(tensor.raw_data)
    elif change == 1:
        tensor.dims.append(rng.choice([-1, 0, 1, 2 ** 40, 7]))
    elif change == 2:
        tensor.dims[:] = [rng.choice([0, 1, 2, 2 ** 16, 2 ** 31]) for _ in range(rng.randrange(0, 6))]
    elif change == 3:
        tensor.raw_data = tensor.raw_data[:rng.randrange(len(tensor.raw_data) + 1)]
    elif change == 4:
        tensor.data_location = TensorProto.EXTERNAL
        tensor.external_data.add(key="location", value=rng.choice(["../x", "/etc/passwd", "", "model.onnx.data",
                                                                   "model.onnx", ".", "\x00"]))
    elif change == 5:
        tensor.external_data.add(key=rng.choice(["offset", "length"]),
                                 value=rng.choice(["0", "-1", "4", "x", str(2 ** 63), str(2 ** 70)]))
    elif change == 6:
        tensor.int64_data[:] = [rng.choice(EXTREME_INTS) for _ in range(rng.randrange(0, 5))]
        tensor.raw_data = b""
    else:
        tensor.float_data[:] = [rng.choice(EXTREME_FLOATS) for _ in range(rng.randrange(0, 5))]
        tensor.raw_data = b""


def mutate_field(data, rng):
    """One field of the parsed model set to a value a writer would not produce."""
    onnx_model = ModelProto()
    onnx_model.ParseFromString(data)
    graph = onnx_model.graph
    tensors = list(graph.initializer)
    nodes = list(graph.node)
    inputs = list(graph.input)
    names = [name for node in nodes for name in node.output] + [t.name for t in tensors] + ["", "missing"]
    choices = [lambda: graph.output.add(name=rng.choice(names)),
               lambda: setattr(onnx_model.opset_import[0] if onnx_model.opset_import else onnx_model.opset_import.add(),
                               "version", rng.choice([0, 1, 7, 11, 13, 18, 23, 2 ** 40]))]
    if tensors:
        choices.append(lambda: mutate_tensor(rng.choice(tensors), rng))
        choices.append(lambda: graph.initializer.append(rng.choice(tensors)))
    if nodes:
        node = rng.choice(nodes)
        choices += [lambda: setattr(node, "op_type", rng.choice(OP_TYPES)),
                    lambda: node.input.append(rng.choice(names)),
                    lambda: node.input.__setitem__(rng.randrange(len(node.input)), rng.choice(names))
                    if node.input else None,
                    lambda: node.output.append(rng.choice(names)),
                    lambda: node.ClearField("input"), lambda: node.ClearField("output"),
                    lambda: mutate_attribute(node, rng), lambda: mutate_attribute(node, rng),
                    lambda: graph.node.append(node)]
    if inputs:
        value = rng.choice(inputs)
        choices += [lambda: setattr(value.type.tensor_type, "elem_type", rng.randrange(0, 30)),
                    lambda: value.type.tensor_type.shape.dim.add(),
                    lambda: value.type.tensor_type.shape.dim.add(dim_value=rng.choice([-3, 0, 2 ** 20, 2 ** 40])),
                    lambda: value.type.tensor_type.shape.dim[rng.randrange(len(value.type.tensor_type.shape.dim))]
                    .__setattr__("dim_value", rng.choice([0, 1, 3, 4096, 2 ** 31]))
                    if value.type.tensor_type.shape.dim else None]
    for _ in range(rng.choice([1, 1, 1, 2, 3, 5])):
        rng.choice(choices)()
    return onnx_model.SerializeToString()


def mutate(data, rng):
    data = bytearray(data)
    kind = rng.choice(["truncate", "flip", "bytes", "splice", "field", "field", "field", "field"])
    if kind == "field":
        return mutate_field(bytes(data), rng)
    if kind == "truncate":
        return bytes(data[:rng.randrange(len(data))])
    if kind == "splice":
        start = rng.randrange(len(data))
        return bytes(data[:start] + data[start + rng.randrange(1, 64):])
    for _ in range(rng.randrange(1, 8)):
        position = rng.randrange(len(data))
        data[position] = data[position] ^ (1 << rng.randrange(8)) if kind == "flip" else rng.randrange(256)
    return bytes(data)


def write_case(folder, data, data_files):
    """The mutated model as model.onnx in `folder`, beside copies of its seed's data files
    under the name the seed gives them and the name model.onnx.data."""
    for data_file in data_files:
        shutil.copy(data_file, folder / data_file.name)
        shutil.copy(data_file, folder / "model.onnx.data")
    path = folder / "model.onnx"
    path.write_bytes(data)
    return path


def outcome_of(path):
    """What converting the file as the caller does ends in."""
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            graph, inputs, outputs = convert.import_model(str(path))
            ZorvaneExporter(convert.ExportGraph(graph, inputs, outputs), name="model").run()
        return "converted"
    except REFUSALS as error:
        return type(error).__name__
    except Exception as error:  # reported by the test, with its type
        return f"unexpected {type(error).__name__}: {str(error)[:300]}"


def main(cases, seed, most_bytes=200_000):
    rng = random.Random(seed)
    seeds = seed_models(most_bytes)
    outcomes = collections.Counter()
    slowest = 0.0
    for _ in range(cases):
        data, data_files = rng.choice(seeds)
        with tempfile.TemporaryDirectory() as folder:
            path = write_case(Path(folder), mutate(data, rng), data_files)
            started = time.perf_counter()
            outcomes[outcome_of(path)] += 1
            slowest = max(slowest, time.perf_counter() - started)
    print(json.dumps({"outcomes": outcomes, "slowest": slowest}))


if __name__ == "__main__":
    main(*map(int, sys.argv[1:]))
