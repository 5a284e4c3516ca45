"""TensorFlow's TFLite converter on keras WaveNet gated units exported at a fixed batch, and on a
one-filter dilated Conv1D whose phases hold one step, under tests/models/tflite/wavenet/.

Runs with tensorflow from the TensorFlow venv (runs itself with $TF_TOOLS_PYTHON, default
/work/tfvenv/bin/python, when it is missing):

    python tests/models/generators/keras_wavenet_models.py [--out DIR]

gated_<kind>.tflite: keras Input (32, 16) with batch_size=1, read by two Conv1D(16, 2,
dilation_rate=2, padding="causal"), one with tanh, one with sigmoid, multiplied. At a fixed batch
the converter shares one SPACE_TO_BATCH_ND between both convolutions and adds the size-1 axis with
a RESHAPE, not EXPAND_DIMS. one_filter_<kind>.tflite: Input (5, 3) at an open batch, Conv1D(1, 1,
dilation_rate=6, padding="causal"): each batched phase is [6, 1, 1, 1]. The kinds: float32, int8
(full integer, float input and output) and int8io (full integer, int8 input and output).
"""
import sys
from pathlib import Path

from tf_tools import keras_converted, out_folder

DEFAULT_OUT = Path(__file__).resolve().parents[3] / "tests" / "models" / "tflite" / "wavenet"
KINDS = ("float32", "int8", "int8io")


def gated_unit():
    import tensorflow as tf

    tf.keras.utils.set_random_seed(7)
    signal = tf.keras.Input((32, 16), batch_size=1, name="signal")
    tanh = tf.keras.layers.Conv1D(16, 2, dilation_rate=2, padding="causal", activation="tanh")(signal)
    sigmoid = tf.keras.layers.Conv1D(16, 2, dilation_rate=2, padding="causal", activation="sigmoid")(signal)
    return tf.keras.Model(signal, tf.keras.layers.Multiply()([tanh, sigmoid]))


def one_filter():
    import tensorflow as tf

    tf.keras.utils.set_random_seed(11)
    signal = tf.keras.Input((5, 3), name="signal")
    features = tf.keras.layers.Conv1D(1, 1, dilation_rate=6, padding="causal", bias_initializer="glorot_uniform")
    return tf.keras.Model(signal, features(signal))


def main(argv=None):
    out = out_folder(__file__, __doc__, DEFAULT_OUT, argv)
    if out is None:
        return
    for name, make in (("gated", gated_unit), ("one_filter", one_filter)):
        model = make()
        for kind in KINDS:
            path = out / f"{name}_{kind}.tflite"
            path.write_bytes(keras_converted(model, kind))
            print(path.name)


if __name__ == "__main__":
    main(sys.argv[1:])
