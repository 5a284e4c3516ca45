"""Imports seeded mutations of TensorFlow-made models; run as a script so that a
crash shows as the process's exit status. Prints one JSON summary line."""

import collections
import contextlib
import io
import json
import random
import sys

from tflite_models import model_path
from zorvane_kfm.tflite_reader import TFLiteImporter

BASES = [
    "conv_ops_int8", "conv_ops_float16", "shaping_float32", "shaping_int8", "activations_int8", "arithmetic_float32",
    "dynamic_shapes_float32", "const_subexpressions_float32", "flex_custom_float32", "unsupported_topk_gather_int8",
    "space_batch_float32", "prelu_l2_norm_int8",
]
WORDS = [0, 1, 2, 3, 4, 8, 0x7F, 0x80, 0xFF, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE]


def mutate(data, rng):
    data = bytearray(data)
    kind = rng.choice(["truncate", "bytes", "words", "words", "splice"])
    if kind == "truncate":
        return bytes(data[: rng.randrange(len(data))]), kind
    if kind == "bytes":
        for _ in range(rng.randint(1, 16)):
            data[rng.randrange(len(data))] = rng.randrange(256)
    elif kind == "words":
        # Offsets, lengths and indices live in the first part of these files.
        limit = min(len(data), 4096)
        for _ in range(rng.randint(1, 4)):
            at = rng.randrange(0, limit - 4) & ~3
            data[at:at + 4] = rng.choice(WORDS).to_bytes(4, "little")
    else:
        start = rng.randrange(len(data))
        end = min(len(data), start + rng.randint(1, 64))
        del data[start:end]
    return bytes(data), kind


def main(count, seed):
    rng = random.Random(seed)
    bases = {name: open(model_path(name), "rb").read() for name in BASES}
    outcomes = collections.Counter()
    for case in range(count):
        data, kind = mutate(bases[rng.choice(BASES)], rng)
        with contextlib.redirect_stdout(io.StringIO()):
            try:
                graph, inputs, outputs = TFLiteImporter(data).run()
                outcome = "triple"
            except Exception as error:  # any Python exception is a handled outcome
                outcome = type(error).__name__
        outcomes[outcome] += 1
    print(json.dumps({"cases": count, "outcomes": dict(outcomes)}))


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]))
