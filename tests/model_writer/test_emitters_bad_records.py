"""Records of the wrong kinds, as a broken reader or a crafted model could leave them: every
emitter answers with the Python exception that names what is wrong, or with a layer."""
import random

import numpy as np
import pytest

from emitter_support import export, graph_of, producer_shapes
from test_emitters import CASES, PRODUCERS, SHAPE

VALUES = [None, "", "a", "nowhere", 0, -1, 2**40, 2.5, float("nan"), float("inf"), True, [], ["a", "a"], [1, 2],
          [1.5, "a"], [[1]], (3, 3), {"a": 1}, np.array([1, 2]), np.int64(3), np.float32(0.5), b"a",
          np.dtype("float16"), [2**33, 1], [-5, 2**31], "ab"]
TENSORS = [np.zeros(2, np.float32), [1, 2], np.zeros(2, object), None, np.zeros((0, 3), np.int8), 5]
CASE_PARAMS = [pytest.param(*case.values[:3], id=case.id) for case in CASES]
# Integer lists that travel unchanged in a parameter's shape vector.
LIST_KEYS = {"axes", "size", "head", "tail", "begin", "end", "strides"}
# A bias that names no node (no key, a number) is dropped: the layer reads data and filter only.
OPTIONAL_BIAS = {"conv", "transpose_conv"}
# The integer fields of the Layer table, by the emitters that write them from the record.
INTEGER_FIELDS = {"constant": {"panel", "quant_axis"}, "copy": {"block"}, "cudnn_gru": {"block"}}


def export_spoiled(op, record, tensors):
    shape_of = producer_shapes(op, record, SHAPE)
    nodes = [(name, {"op": "external", "output_shape": shape_of(name)}) for name in PRODUCERS]
    nodes.append(("n", {"op": op, **record}))
    return export(graph_of(nodes), PRODUCERS, ["n"], tensors)


def spoiled(record, key, value):
    changed = {"output_shape": [1, 2, 2, 8], **record}
    if value is None:
        del changed[key]
    else:
        changed[key] = value
    return changed


def keys_of(record, kinds):
    return sorted(key for key in record if key in kinds)


@pytest.mark.parametrize("op, record, tensors", CASE_PARAMS)
def test_operand_naming_no_layer_is_a_key_error_naming_it(op, record, tensors):
    operands = sorted(key for key, value in record.items() if value in PRODUCERS)
    for key in operands:
        for value, missing in ((None, key), ("nowhere", "nowhere"), (5, 5)):
            if key == "bias" and op in OPTIONAL_BIAS and value != "nowhere":
                assert export_spoiled(op, spoiled(record, key, value), tensors)[4:8] == b"KFMx"
                continue
            with pytest.raises(KeyError) as raised:
                export_spoiled(op, spoiled(record, key, value), tensors)
            assert raised.value.args == (missing,), (key, value)
    for names in keys_of(record, {"values"}):
        with pytest.raises(KeyError, match="'nowhere'"):
            export_spoiled(op, spoiled(record, names, ["a", "nowhere"]), tensors)


@pytest.mark.parametrize("op, record, tensors", CASE_PARAMS)
@pytest.mark.parametrize("value", ["abc", 3, {"a": 1}, [1.5, 2]])
def test_integer_list_of_the_wrong_type_is_a_type_error_naming_the_key(op, record, tensors, value):
    for key in ["output_shape"] + keys_of(record, LIST_KEYS):
        with pytest.raises(TypeError, match="^Record key '%s' holds a value of the wrong type" % key):
            export_spoiled(op, spoiled(record, key, value), tensors)
    with pytest.raises(KeyError) as raised:
        export_spoiled(op, spoiled(record, "output_shape", None), tensors)
    assert raised.value.args == ("output_shape",)


@pytest.mark.parametrize("op, record, tensors", CASE_PARAMS)
@pytest.mark.parametrize("value", ["x", 2.0, 2**70, [1]])
def test_integer_field_of_the_wrong_type_is_a_type_error_naming_the_key(op, record, tensors, value):
    read = INTEGER_FIELDS.get(op, {"block", "quant_axis"})
    for key in ("block", "panel", "quant_axis"):
        if key not in read:
            assert export_spoiled(op, spoiled(record, key, value), tensors)[4:8] == b"KFMx"
            continue
        with pytest.raises(TypeError, match="^Record key '%s' holds a value of the wrong type" % key):
            export_spoiled(op, spoiled(record, key, value), tensors)


@pytest.mark.parametrize("op, record, tensors", CASE_PARAMS)
def test_spoiled_records_raise_ordinary_python_errors(request, op, record, tensors):
    rng = random.Random(request.node.name)
    for _ in range(30):
        changed = {"output_shape": [1, 2, 2, 8], **record}
        for key in rng.sample(sorted(changed) + ["head", "tail", "block", "panel"], rng.randint(1, 2)):
            changed[key] = rng.choice(VALUES)
        stored = {"n": rng.choice(TENSORS)} if tensors else None
        try:
            written = export_spoiled(op, changed, stored)
        except (KeyError, TypeError, ValueError, IndexError, AttributeError, OverflowError) as error:
            assert "#define" not in str(error) and "C++ type" not in str(error), error
        else:
            assert written[4:8] == b"KFMx"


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
