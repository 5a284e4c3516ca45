"""Imports seeded mutations of the fields of TensorFlow-made models (element
types, shapes, options, operands, stored data, quantization), rebuilt by flatc;
run as a script so that a crash shows as the process's exit status. Prints one
JSON summary line."""

import collections
import contextlib
import copy
import io
import json
import random
import subprocess
import sys
import tempfile

from tflite_models import compile_model, decoded
from zorvane_kfm.tflite_reader import TFLiteImporter

BASES = ["shaping_float32", "shaping_int8", "dynamic_shapes_float32", "const_subexpressions_float32",
         "space_batch_float32", "arithmetic_int8", "conv_ops_int8", "transpose_conv_float32",
         "shape_arithmetic_float32"]
TYPES = ["FLOAT32", "INT32", "INT8", "UINT8", "INT64", "FLOAT16", "BOOL", "INT16", "FLOAT64", "COMPLEX64", "STRING"]
VALUES = [0, -1, 1, 2, 3, 4, 7, -2, 2 ** 31 - 1, -(2 ** 31), 100000]
# Exceptions a bad file may end in; anything else (a failed cast shows as RuntimeError) is a fault.
EXPECTED = {"ValueError", "KeyError", "IndexError", "ZeroDivisionError", "TypeError", "UnicodeDecodeError"}


def mutate(model, rng):
    graph = model["subgraphs"][0]
    tensors, operators = graph["tensors"], graph.get("operators", [])
    kind = rng.choice(["type", "shape", "option", "operand", "data", "quantization"])
    if kind == "type":
        rng.choice(tensors)["type"] = rng.choice(TYPES)
    elif kind == "shape":
        rng.choice(tensors)["shape"] = [rng.choice(VALUES) for _ in range(rng.randint(0, 5))]
    elif kind == "option":
        options = rng.choice(operators).get("builtin_options") or {}
        for key, value in options.items():
            if isinstance(value, bool):
                options[key] = not value
            elif isinstance(value, int) and rng.random() < 0.5:
                options[key] = rng.choice(VALUES)
            elif isinstance(value, list):
                options[key] = [rng.choice(VALUES) for _ in range(rng.randint(0, 5))]
    elif kind == "operand":
        operands = rng.choice(operators).setdefault("inputs", [])
        if operands:
            operands[rng.randrange(len(operands))] = rng.randrange(-1, len(tensors))
    elif kind == "data":
        stored = [buffer for buffer in model["buffers"] if buffer.get("data")]
        if stored:
            buffer = rng.choice(stored)
            buffer["data"] = [rng.choice([0, 1, 2, 127, 128, 255]) for _ in range(rng.choice([1, 4, 8, 16]))]
    else:
        rng.choice(tensors)["quantization"] = {
            "scale": [rng.choice([0.0, 0.5, 1.0, -1.0]) for _ in range(rng.randint(0, 3))],
            "zero_point": [rng.choice(VALUES) for _ in range(rng.randint(0, 3))],
            "quantized_dimension": rng.choice(VALUES)}


def main(count, seed):
    rng = random.Random(seed)
    with tempfile.TemporaryDirectory() as folder:
        bases = {name: decoded(name, folder) for name in BASES}
    outcomes = collections.Counter()
    for _ in range(count):
        model = copy.deepcopy(bases[rng.choice(BASES)])
        for _ in range(rng.randint(1, 3)):
            mutate(model, rng)
        try:
            data = compile_model(model)
        except subprocess.CalledProcessError:  # a value the schema's field cannot hold
            outcomes["unbuilt"] += 1
            continue
        with contextlib.redirect_stdout(io.StringIO()):
            try:
                TFLiteImporter(data).run()
                outcome = "triple"
            except Exception as error:
                # The system's own errors keep the plain type they derive from (PlacedKeyError, a KeyError).
                outcome = next((kind.__name__ for kind in type(error).__mro__ if kind.__name__ in EXPECTED),
                               type(error).__name__)
        outcomes[outcome if outcome in EXPECTED or outcome == "triple" else "unexpected " + outcome] += 1
    print(json.dumps({"cases": count, "outcomes": dict(outcomes)}))


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]))
