"""Records of the wrong kinds, as a broken reader or a crafted model could leave them: every
emitter answers with a Python exception or a layer, never a crash."""
import random

import numpy as np
import pytest

from emitter_support import export, graph_of
from test_emitters import CASES, PRODUCERS, SHAPE

VALUES = [None, "", "a", "nowhere", 0, -1, 2**40, 2.5, float("nan"), float("inf"), True, [], ["a", "a"], [1, 2],
          [1.5, "a"], [[1]], (3, 3), {"a": 1}, np.array([1, 2]), np.int64(3), np.float32(0.5), b"a",
          np.dtype("float16"), [2**33, 1], [-5, 2**31], "ab"]
TENSORS = [np.zeros(2, np.float32), [1, 2], np.zeros(2, object), None, np.zeros((0, 3), np.int8), 5]


@pytest.mark.parametrize("op, record, tensors", [pytest.param(*case.values[:3], id=case.id) for case in CASES])
def test_spoiled_records_raise_python_errors(request, op, record, tensors):
    rng = random.Random(request.node.name)
    for _ in range(30):
        spoiled = {"output_shape": [1, 2, 2, 8], **record}
        for key in rng.sample(sorted(spoiled) + ["head", "tail", "block", "panel"], rng.randint(1, 2)):
            spoiled[key] = rng.choice(VALUES)
        nodes = [(name, {"op": "external", "output_shape": SHAPE}) for name in PRODUCERS]
        nodes.append(("n", {"op": op, **spoiled}))
        stored = {"n": rng.choice(TENSORS)} if tensors else None
        try:
            export(graph_of(nodes), PRODUCERS, ["n"], stored)
        except Exception:  # a crash or an exit would end the test run instead
            pass


@pytest.mark.parametrize("key, value, message", [
    ("output_shape", "abc", "Record key 'output_shape' holds a value of the wrong type: <class 'str'>"),
    ("output_shape", [1.5, 2], "Record key 'output_shape' holds a value of the wrong type: <class 'list'>"),
    ("block", "x", "Record key 'block' holds a value of the wrong type: <class 'str'>"),
    ("block", 2.0, "Record key 'block' holds a value of the wrong type: <class 'float'>"),
    ("quant_axis", 2**70, "Record key 'quant_axis' holds a value of the wrong type: <class 'int'>"),
    ("quant_axis", [1], "Record key 'quant_axis' holds a value of the wrong type: <class 'list'>"),
])
def test_values_of_the_wrong_type_raise_type_error(key, value, message):
    record = {"op": "leaky_relu", "x": "a", "alpha": 0.2, "output_shape": SHAPE, key: value}
    nodes = [("a", {"op": "external", "output_shape": SHAPE}), ("n", record)]
    with pytest.raises(TypeError) as raised:
        export(graph_of(nodes), ["a"], ["n"])
    assert str(raised.value).startswith(message)
    assert "#define" not in str(raised.value)
