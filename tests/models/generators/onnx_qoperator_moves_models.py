"""Keras models whose quantized values pass through layers that only move them.

    /work/tfvenv/bin/python tests/models/generators/onnx_qoperator_moves_models.py [--out DIR]

Writes tests/models/onnx/qoperator_moves/<name>_<qoperator|qdq>.onnx; the tests run onnxruntime on
them. Each keras model (random weights and biases) goes through tf2onnx and is quantized per channel
by onnxruntime's quantize_static (activations uint8, weights int8). As QOperator, the layers that
move values (Pad, MaxPool, Reshape, Transpose, Resize, ...) stay plain operators on the uint8 data
between the QLinear ones; as QDQ, they are float between DequantizeLinear and QuantizeLinear.

- pad_pool: Conv2D, ZeroPadding2D, MaxPooling2D, Conv2D, ZeroPadding2D, AveragePooling2D, Flatten,
  Dense;
- moves: Conv2D, Resizing (nearest, 10 to 20), MaxPooling2D, Permute, Reshape, Conv2D, Flatten, Dense.
"""
import argparse
from pathlib import Path

from onnx_column_quant_models import keras_onnx, quantized

DEFAULT_OUT = Path(__file__).resolve().parents[3] / "tests" / "models" / "onnx" / "qoperator_moves"
SHAPE = [1, 12, 12, 3]


def pad_pool(layers):
    return [layers.Conv2D(8, 3, activation="relu"), layers.ZeroPadding2D(1), layers.MaxPooling2D(3, 2),
            layers.Conv2D(8, 3, activation="relu"), layers.ZeroPadding2D(((1, 0), (0, 1))),
            layers.AveragePooling2D(2), layers.Flatten(), layers.Dense(10)]


def moves(layers):
    return [layers.Conv2D(4, 3, activation="relu"), layers.Resizing(20, 20, "nearest"), layers.MaxPooling2D(2),
            layers.Permute((2, 1, 3)), layers.Reshape((10, 5, 8)), layers.Conv2D(6, 3, activation="relu"),
            layers.Flatten(), layers.Dense(10)]


MODELS = {"pad_pool": pad_pool, "moves": moves}


def keras_model(name):
    """The keras model through tf2onnx."""
    import tensorflow as tf

    x = image = tf.keras.Input(SHAPE[1:], batch_size=1, name="input")
    for layer in MODELS[name](tf.keras.layers):
        x = layer(x)
    return keras_onnx(name, image, x)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=DEFAULT_OUT)
    args = parser.parse_args(argv)
    args.out.mkdir(parents=True, exist_ok=True)
    for name in MODELS:
        model = keras_model(name)
        for quant_format in ("QOperator", "QDQ"):
            quantized(model, args.out / f"{name}_{quant_format.lower()}.onnx", SHAPE, ("QUInt8", "QInt8"), quant_format)


if __name__ == "__main__":
    main()
