"""keras Conv1D, DepthwiseConv1D and SeparableConv1D layers with a dilation_rate, through
TensorFlow's TFLite converter, against LiteRT. TensorFlow writes each as SPACE_TO_BATCH_ND ->
EXPAND_DIMS -> convolution -> RESHAPE -> BATCH_TO_SPACE_ND (a "causal" padding puts a PAD first).

    python bench/keras_conv1d_dilations.py --make DIR     # with TensorFlow ($TF_TOOLS_PYTHON when
                                                          # this Python lacks it)
    .venv/bin/python bench/keras_conv1d_dilations.py DIR  # convert each with this build, compare

Cases: the three layers x dilation_rate 2, 3, 4 x kernel 2, 3, 5 x padding valid, same, causal x
input length 16 and 23 (3 channels, 4 filters), float32 and int8 full integer (float input and
output). Prints one line per case that is not right, and the counts: right (LiteRT's numbers,
float32 within 1e-4, int8 within 3 of the output's steps), wrong, refused (with the lines).
"""
import argparse
import collections
import contextlib
import importlib.util
import io
import itertools
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
TF_PYTHON = os.environ.get("TF_TOOLS_PYTHON", "/work/tfvenv/bin/python")
LAYERS = ("conv", "depthwise", "separable")
DILATIONS = (2, 3, 4)
KERNELS = (2, 3, 5)
PADDINGS = ("valid", "same", "causal")
LENGTHS = (16, 23)
KINDS = ("float32", "int8")


def layer(kind, kernel, dilation, padding):
    import tensorflow as tf

    if kind == "conv":
        return tf.keras.layers.Conv1D(4, kernel, dilation_rate=dilation, padding=padding,
                                      bias_initializer="glorot_uniform")
    if kind == "depthwise":
        return tf.keras.layers.DepthwiseConv1D(kernel, dilation_rate=dilation, padding=padding,
                                               bias_initializer="glorot_uniform")
    return tf.keras.layers.SeparableConv1D(4, kernel, dilation_rate=dilation, padding=padding,
                                           bias_initializer="glorot_uniform")


def make(out):
    import numpy as np
    import tensorflow as tf

    out.mkdir(parents=True, exist_ok=True)
    for kind, dilation, kernel, padding, length in itertools.product(LAYERS, DILATIONS, KERNELS, PADDINGS, LENGTHS):
        if kind != "conv" and padding == "causal":
            continue  # keras takes a causal padding for Conv1D alone
        if padding == "valid" and (kernel - 1) * dilation + 1 > length:
            continue
        tf.keras.utils.set_random_seed(dilation * 100 + kernel * 10 + length)
        signal = tf.keras.Input((length, 3))
        model = tf.keras.Model(signal, layer(kind, kernel, dilation, padding)(signal))

        def representative():
            rng = np.random.default_rng(0)
            for _ in range(8):
                yield [rng.standard_normal((1, length, 3)).astype(np.float32)]

        for variant in KINDS:
            converter = tf.lite.TFLiteConverter.from_keras_model(model)
            if variant == "int8":
                converter.optimizations = [tf.lite.Optimize.DEFAULT]
                converter.representative_dataset = representative
                converter.target_spec.supported_ops = [tf.lite.OpsSet.TFLITE_BUILTINS_INT8]
            name = f"{kind}_d{dilation}_k{kernel}_{padding}_n{length}_{variant}.tflite"
            (out / name).write_bytes(converter.convert())


def compare(folder):
    import numpy as np

    sys.path[:0] = [str(ROOT / "tests" / "tflite_reader"), str(ROOT / "tests"), str(ROOT / "tools")]
    from tflite_models import converted_output, interpreter_output

    counts = collections.Counter()
    lines = collections.Counter()
    for path in sorted(folder.glob("*.tflite")):
        model = path.read_bytes()
        x = np.random.default_rng(3).standard_normal((1, int(path.stem.split("_n")[1].split("_")[0]), 3))
        x = x.astype(np.float32)
        expected = interpreter_output(model, x)
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                actual = np.asarray(converted_output(model, x))
        except (ValueError, KeyError) as error:
            counts["refused"] += 1
            lines[str(error).split(" (at ")[0][:160]] += 1
            continue
        tolerance = 1e-4 if path.stem.endswith("float32") else 3 * np.abs(expected).max() / 127
        if actual.shape == expected.shape and np.abs(actual - expected).max() <= tolerance + 1e-4 * np.abs(expected).max():
            counts["right"] += 1
        else:
            counts["wrong"] += 1
            print("wrong", path.name, actual.shape, expected.shape)
    print(dict(counts))
    for line, count in lines.most_common():
        print(f"  {count} x {line}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", type=Path)
    parser.add_argument("--make", action="store_true", help="write the models into the folder")
    args = parser.parse_args(argv)
    if not args.make:
        compare(args.folder)
    elif importlib.util.find_spec("tensorflow") is None:
        subprocess.run([TF_PYTHON, __file__, "--make", str(args.folder)], check=True)
    else:
        os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
        make(args.folder)


if __name__ == "__main__":
    main(sys.argv[1:])
