"""LiteRT's tensors of a committed model without an .npz sidecar, run on an input drawn from a
seeded generator: the drawn values are what the model is fed, over the whole range of an integer
input, and the tensors are the interpreter's own outputs of them, the same on every run."""
from pathlib import Path

import numpy as np
import pytest

from litert_tensors import litert_tensors

WAVENET = Path(__file__).resolve().parents[1] / "models" / "tflite" / "wavenet"


def litert_run(path, feeds):
    """The model's outputs of one plain run, with the kernels the helper uses (no delegate)."""
    from ai_edge_litert.interpreter import Interpreter, OpResolverType
    interpreter = Interpreter(model_path=str(path),
                              experimental_op_resolver_type=OpResolverType.BUILTIN_WITHOUT_DEFAULT_DELEGATES)
    interpreter.allocate_tensors()
    for detail in interpreter.get_input_details():
        interpreter.set_tensor(detail["index"], feeds[detail["name"]])
    interpreter.invoke()
    return {detail["name"]: interpreter.get_tensor(detail["index"]) for detail in interpreter.get_output_details()}


@pytest.mark.parametrize("model,dtype", [("one_filter_float32", np.float32), ("one_filter_int8io", np.int8)])
def test_a_model_without_sidecar_runs_on_the_drawn_input(model, dtype):
    path = WAVENET / (model + ".tflite")
    assert not path.with_suffix(".npz").exists()
    values = litert_tensors(path, np.random.default_rng(5))
    again = litert_tensors(path, np.random.default_rng(5))
    assert values.keys() == again.keys() and all(np.array_equal(values[k], again[k]) for k in values)

    from ai_edge_litert.interpreter import Interpreter
    (given,) = Interpreter(model_path=str(path)).get_input_details()
    fed = values[given["name"]]
    assert fed.dtype == dtype and list(fed.shape) == list(given["shape"])
    if dtype == np.int8:  # the whole range, not a small band around zero
        assert fed.min() < -100 and fed.max() > 100
    for name, output in litert_run(path, {given["name"]: fed}).items():
        np.testing.assert_array_equal(values[name], output)
