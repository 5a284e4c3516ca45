"""tf2onnx exports of a small Keras model with a None batch, and its twin with the batch fixed at 1,
under tests/models/onnx/open_batch/.

Runs with tensorflow and tf2onnx from the TensorFlow venv (runs itself with $TF_TOOLS_PYTHON,
default /work/tfvenv/bin/python, when they are missing):

    python tests/models/generators/keras_open_batch_models.py [--out DIR]

crop_tf2onnx: Conv2D 3x3 (3 -> 4, SAME), ZeroPadding2D ((0, 1), (0, 1)), Cropping2D ((1, 0),
(1, 0)) and a strided slice t[:, ::2, ::2, :], both results model outputs. tf2onnx writes the
cropping as a Slice over axes [0, 2, 3, 1] with starts [0, 1, 1, 0] and ends 2147483647 on every
axis, the batch axis among them, and the strided slice as a Slice with steps over all four axes
(ends 1000000000), as it does for every Cropping2D and strided slice of a keras.applications
network (NASNetMobile). crop_fixed_tf2onnx is the same model exported with the batch fixed at 1;
converted at the default batch, both must give the same file. The tests take onnxruntime's outputs
as reference.
"""
import sys
from pathlib import Path

from tf_tools import out_folder

DEFAULT_OUT = Path(__file__).resolve().parents[3] / "tests" / "models" / "onnx" / "open_batch"
SHAPE = (9, 9, 3)


def crop_model():
    import tensorflow as tf

    tf.keras.utils.set_random_seed(61)
    image = tf.keras.Input(SHAPE, name="input")
    features = tf.keras.layers.Conv2D(4, 3, padding="same")(image)
    features = tf.keras.layers.ZeroPadding2D(((0, 1), (0, 1)))(features)
    cropped = tf.keras.layers.Cropping2D(((1, 0), (1, 0)), name="cropped")(features)
    strided = tf.keras.layers.Lambda(lambda t: t[:, ::2, ::2, :], name="strided")(cropped)
    return tf.keras.Model(image, [cropped, strided])


def write_model(model, batch, path):
    import tensorflow as tf
    import tf2onnx

    signature = (tf.TensorSpec((batch, *SHAPE), tf.float32, name="input"),)
    tf2onnx.convert.from_keras(model, input_signature=signature, opset=13, output_path=str(path))
    print(path.name)


def main(argv=None):
    out = out_folder(__file__, __doc__, DEFAULT_OUT, argv, modules=("tensorflow", "tf2onnx"))
    if out is None:
        return
    model = crop_model()
    write_model(model, None, out / "crop_tf2onnx.onnx")
    write_model(model, 1, out / "crop_fixed_tf2onnx.onnx")


if __name__ == "__main__":
    main(sys.argv[1:])
