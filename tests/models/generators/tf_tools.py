"""What the generators that need TensorFlow share: their --out option, and running them again
under a Python that has TensorFlow (TF_TOOLS_PYTHON) when this one has not."""
import argparse
import importlib.util
import os
import subprocess
from pathlib import Path

TF_PYTHON = os.environ.get("TF_TOOLS_PYTHON", "/work/tfvenv/bin/python")


def out_folder(script, description, default_out, argv=None, modules=("tensorflow",)):
    """The folder to write into, or None when `script` ran again under TF_PYTHON instead, for
    want of one of `modules` here."""
    parser = argparse.ArgumentParser(description=description.splitlines()[0])
    parser.add_argument("--out", type=Path, default=default_out)
    out = parser.parse_args(argv).out
    if not all(importlib.util.find_spec(module) for module in modules):
        subprocess.run([TF_PYTHON, script, "--out", str(out)], check=True)
        return None
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
    out.mkdir(parents=True, exist_ok=True)
    return out


def keras_converted(model, kind):
    """TensorFlow's TFLite converter on a keras `model`, as `kind`: float32, float16 (weights),
    dynamic (dynamic-range quantization), int8 (full integer, float input and output) or int8io
    (full integer, int8 input and output); int8 calibrates on 16 seeded normal samples of one."""
    import numpy as np
    import tensorflow as tf

    shape = (1, *model.input_shape[1:])

    def representative():
        rng = np.random.default_rng(0)
        for _ in range(16):
            yield [rng.standard_normal(shape).astype(np.float32)]

    converter = tf.lite.TFLiteConverter.from_keras_model(model)
    if kind != "float32":
        converter.optimizations = [tf.lite.Optimize.DEFAULT]
    if kind == "float16":
        converter.target_spec.supported_types = [tf.float16]
    if kind.startswith("int8"):
        converter.representative_dataset = representative
        converter.target_spec.supported_ops = [tf.lite.OpsSet.TFLITE_BUILTINS_INT8]
    if kind == "int8io":
        converter.inference_input_type = converter.inference_output_type = tf.int8
    return converter.convert()
