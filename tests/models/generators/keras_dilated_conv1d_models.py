"""TensorFlow's TFLite converter on a keras Conv1D with dilation_rate 2, in the TFLite kinds, under
tests/models/tflite/dilated_conv1d/.

Runs with tensorflow from the TensorFlow venv (runs itself with $TF_TOOLS_PYTHON, default
/work/tfvenv/bin/python, when it is missing):

    python tests/models/generators/keras_dilated_conv1d_models.py [--out DIR]

The converter writes the layer as SPACE_TO_BATCH_ND -> EXPAND_DIMS -> CONV_2D -> RESHAPE ->
BATCH_TO_SPACE_ND, the convolution over the batched images [2, 1, 8, 3] (a "causal" padding puts
a PAD first). <padding>_<kind>.tflite for the paddings valid, same and causal (input [1, 16, 3],
4 filters of 3) and the kinds float32, float16 (weights), dynamic (dynamic-range quantization),
int8 (full integer, float input and output) and int8io (full integer, int8 input and output).
"""
import sys
from pathlib import Path

from tf_tools import keras_converted, out_folder

DEFAULT_OUT = Path(__file__).resolve().parents[3] / "tests" / "models" / "tflite" / "dilated_conv1d"
SHAPE = (16, 3)
PADDINGS = ("valid", "same", "causal")
KINDS = ("float32", "float16", "dynamic", "int8", "int8io")


def conv1d_model(padding):
    import tensorflow as tf

    tf.keras.utils.set_random_seed(29)
    signal = tf.keras.Input(SHAPE, name="signal")
    features = tf.keras.layers.Conv1D(4, 3, dilation_rate=2, padding=padding, bias_initializer="glorot_uniform")(signal)
    return tf.keras.Model(signal, features)


def main(argv=None):
    out = out_folder(__file__, __doc__, DEFAULT_OUT, argv)
    if out is None:
        return
    for padding in PADDINGS:
        model = conv1d_model(padding)
        for kind in KINDS:
            path = out / f"{padding}_{kind}.tflite"
            path.write_bytes(keras_converted(model, kind))
            print(path.name)


if __name__ == "__main__":
    main(sys.argv[1:])
