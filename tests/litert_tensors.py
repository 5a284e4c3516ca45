"""Every tensor of LiteRT's run of a committed TFLite model on its sidecar's input, or on a drawn one."""
import warnings

import numpy as np


def litert_tensors(path, rng=None):
    """Every tensor's value, by name, of LiteRT's run of the model at `path` (a pathlib.Path) on the
    input its .npz sidecar holds, or with `rng` (a numpy Generator) on values drawn from it: normal
    floats, integers over their type's range."""
    from ai_edge_litert.interpreter import Interpreter, OpResolverType
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        interpreter = Interpreter(model_path=str(path), experimental_preserve_all_tensors=True,
                                  experimental_op_resolver_type=OpResolverType.BUILTIN_WITHOUT_DEFAULT_DELEGATES)
    interpreter.allocate_tensors()
    details = interpreter.get_input_details()
    given = np.load(path.with_suffix(".npz")) if rng is None else {
        "input:" + detail["name"]: drawn(rng, detail["shape"], detail["dtype"]) for detail in details}
    for detail in details:
        interpreter.set_tensor(detail["index"], given["input:" + detail["name"]])
    interpreter.invoke()
    return {detail["name"]: interpreter.get_tensor(detail["index"]) for detail in interpreter.get_tensor_details()}


def drawn(rng, shape, dtype):
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        return rng.integers(info.min, info.max, shape, endpoint=True).astype(dtype)
    return rng.standard_normal(shape).astype(dtype)
