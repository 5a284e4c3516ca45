"""TensorFlow's TFLite converter on small Keras models whose input leaves height and width open
(Input(shape=(None, None, 3))), under tests/models/tflite/open_sizes/.

Runs with tensorflow from the TensorFlow venv (runs itself with $TF_TOOLS_PYTHON, default
/work/tfvenv/bin/python, when it is missing):

    python tests/models/generators/keras_open_size_models.py [--out DIR]

The converter writes such an input with shape_signature [-1, -1, -1, 3] and the stored shape
[1, 1, 1, 3], the shape LiteRT allocates until it is resized.

conv_relu: Conv2D 3x3 (3 -> 4, SAME, relu); it runs at the stored 1 x 1.
conv_pool: the same, then MaxPool2D 2x2 (VALID), whose window does not fit a 1 x 1 input.
"""
import sys
from pathlib import Path

from tf_tools import out_folder

DEFAULT_OUT = Path(__file__).resolve().parents[3] / "tests" / "models" / "tflite" / "open_sizes"


def open_size_model(pooled):
    import tensorflow as tf

    tf.keras.utils.set_random_seed(83)
    image = tf.keras.Input((None, None, 3), name="image")
    features = tf.keras.layers.Conv2D(4, 3, padding="same", activation="relu")(image)
    if pooled:
        features = tf.keras.layers.MaxPool2D(2)(features)
    return tf.keras.Model(image, features)


def write_model(model, path):
    import tensorflow as tf

    path.write_bytes(tf.lite.TFLiteConverter.from_keras_model(model).convert())
    print(path.name)


def main(argv=None):
    out = out_folder(__file__, __doc__, DEFAULT_OUT, argv)
    if out is None:
        return
    write_model(open_size_model(pooled=False), out / "conv_relu.tflite")
    write_model(open_size_model(pooled=True), out / "conv_pool.tflite")


if __name__ == "__main__":
    main(sys.argv[1:])
