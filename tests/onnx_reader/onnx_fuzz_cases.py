"""Imports mutated and truncated copies of the committed ONNX models; prints a JSON summary.

Run as a script (python onnx_fuzz_cases.py CASES SEED) so that a crash shows as the process's exit code.
"""
import collections
import contextlib
import io
import json
import random
import sys
from pathlib import Path

from google.protobuf.message import DecodeError
from onnx.onnx_ml_pb2 import ModelProto

from zorvane_kfm.onnx_reader import ONNXImporter

MODELS = Path(__file__).resolve().parent.parent / "models" / "onnx"
EXPECTED = (DecodeError, ValueError, KeyError, IndexError, TypeError)


def mutate_field(data, rng):
    """One field of the parsed model set to a value a writer would not produce."""
    onnx_model = ModelProto()
    onnx_model.ParseFromString(data)
    graph = onnx_model.graph
    tensors = list(graph.initializer)
    nodes = list(graph.node)
    inputs = list(graph.input)
    choices = []
    if tensors:
        tensor = rng.choice(tensors)
        choices += [lambda: setattr(tensor, "data_type", rng.randrange(-2, 30)),
                    lambda: tensor.dims.extend([rng.choice([-1, 0, 1, 2 ** 40, 7])]),
                    lambda: setattr(tensor, "raw_data", tensor.raw_data[:rng.randrange(len(tensor.raw_data) + 1)]),
                    lambda: setattr(tensor, "data_location", 1),
                    lambda: tensor.external_data.add(key="location", value=rng.choice(["../x", "/etc/passwd", ""]))]
    if nodes:
        node = rng.choice(nodes)
        choices += [lambda: setattr(node, "op_type", rng.choice(["inputs", "nodes", "unary", "binary", "", "Add"])),
                    lambda: node.input.append(rng.choice(["", "missing", node.output[0] if node.output else ""])),
                    lambda: node.ClearField("input"), lambda: node.ClearField("output")]
    if inputs:
        value = rng.choice(inputs)
        choices += [lambda: setattr(value.type.tensor_type, "elem_type", rng.randrange(0, 30)),
                    lambda: value.type.tensor_type.shape.dim.add(),
                    lambda: value.type.tensor_type.shape.dim.add(dim_value=-rng.randrange(1, 5))]
    choices.append(lambda: graph.output.add(name=rng.choice(["missing", ""])))
    rng.choice(choices)()
    return onnx_model.SerializeToString()


def mutate(data, rng):
    data = bytearray(data)
    kind = rng.choice(["truncate", "flip", "bytes", "splice", "field", "field"])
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


def main(cases, seed):
    rng = random.Random(seed)
    models = sorted(p for p in MODELS.rglob("*.onnx") if "dynamo" not in p.name)
    outcomes = collections.Counter()
    for _ in range(cases):
        data = mutate(rng.choice(models).read_bytes(), rng)
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                ONNXImporter(data).run()
            outcomes["graph"] += 1
        except EXPECTED as error:
            outcomes[type(error).__name__] += 1
        except Exception as error:  # reported by the test, with its type
            outcomes[f"unexpected {type(error).__name__}: {error}"] += 1
    print(json.dumps({"outcomes": outcomes}))


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]))
