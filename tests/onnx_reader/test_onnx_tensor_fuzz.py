"""The tensor and shape handlers on random shapes, bounds, axes and attributes (extreme integers
included): a node, or one of Python's own exceptions, never a crash."""
import random

import numpy as np
import pytest

from onnx_handler_graphs import call, importer_with, known, tensor

OPERATORS = ["Reshape", "Flatten", "Squeeze", "Unsqueeze", "Transpose", "Concat", "Slice", "Gather", "Split",
             "Expand", "Shape", "Cast", "Mod", "ConstantOfShape", "Identity"]
EXTREMES = [0, 1, -1, 2, -2, 3, 5, -7, 100, 2**62, -2**62, 2**63 - 1, -2**63]


def random_case(rng):
    ints = lambda: [rng.choice(EXTREMES) for _ in range(rng.randint(0, 6))]  # noqa: E731
    shape = [rng.choice([1, 2, 3, -1, 0, 5]) for _ in range(rng.randint(0, 6))]
    data = rng.choice([tensor(shape, "nchw"), known(np.zeros([max(size, 0) for size in shape], "float32"))])
    if len(shape) >= 5 and shape[0] == 1:
        data = tensor(shape[1:], base_shape=shape)
    records = {"x": data, **{name: known(np.array(ints(), "int64")) for name in "pqrt"}}
    attributes = {key: rng.choice(EXTREMES) for key in ("axis", "start", "end", "fmod", "allowzero")
                  if rng.random() < 0.3}
    attributes.update({key: ints() for key in ("axes", "perm", "split", "starts", "ends") if rng.random() < 0.3})
    inputs = ["x"] + rng.sample(["p", "q", "r", "t", "x"], rng.randint(0, 4))
    outputs = [f"y{i}" for i in range(rng.randint(1, 3))]
    return rng.choice(OPERATORS), records, inputs, outputs, attributes


@pytest.mark.parametrize("seed", range(4))
def test_random_nodes_end_in_a_node_or_a_python_exception(seed, capsys):
    rng = random.Random(seed)
    for _ in range(2000):
        op_type, records, inputs, outputs, attributes = random_case(rng)
        try:
            call(importer_with(**records), op_type, inputs, outputs, **attributes)
        except (ValueError, KeyError, IndexError, TypeError, OverflowError):
            pass
