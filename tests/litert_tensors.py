"""Every tensor of LiteRT's run of a committed TFLite model on its sidecar's input."""
import warnings

import numpy as np


def litert_tensors(path):
    """Every tensor's value, by name, of LiteRT's run of the model at `path` (a pathlib.Path) on the
    input its .npz sidecar holds."""
    from ai_edge_litert.interpreter import Interpreter, OpResolverType
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        interpreter = Interpreter(model_path=str(path), experimental_preserve_all_tensors=True,
                                  experimental_op_resolver_type=OpResolverType.BUILTIN_WITHOUT_DEFAULT_DELEGATES)
    interpreter.allocate_tensors()
    given = np.load(path.with_suffix(".npz"))
    for detail in interpreter.get_input_details():
        interpreter.set_tensor(detail["index"], given["input:" + detail["name"]])
    interpreter.invoke()
    return {detail["name"]: interpreter.get_tensor(detail["index"]) for detail in interpreter.get_tensor_details()}
