"""Quantized matrix products whose weight has one scale per output column.

    /work/tfvenv/bin/python tests/models/generators/onnx_column_quant_models.py [--out DIR]

Writes tests/models/onnx/quant_columns/<name>.onnx; the tests run onnxruntime on them.
onnxruntime's quantize_static (QOperator, per channel, calibrated on a few random inputs) makes:

- qgemm_<t>_<K>x<N>_transb<0|1>: a Gemm of [1, K] by a weight [K, N] (transB 0, the scales along
  the weight's axis 1) or [N, K] (transB 1, along axis 0), plus a bias, as one QGemm;
- qlinear_matmul_<t>_<K>x<N>: a MatMul of [1, K] by [K, N], as one QLinearMatMul with N scales;

with <t> u8 (activations and weights uint8) or s8 (both int8), for K = N and K != N.

Edited from the quantizer's: qlinear_matmul_s8_12x8_scale_row, the same product with its weight's
scales and zero points given as [1, N]. Written node by node, as no quantizer writes a 3-D weight:
qlinear_matmul_3d_<Bt>_<grid>, A [1, 3, K] by a constant B [Bt, K, N] with scales [Bt, 1, N]:
for Bt = 1; for Bt = 2 with the same scales for both batches ("columns"); and for Bt = 2 with
scales of their own per batch and column ("grid"), which no single axis holds.

A keras model with a Dense head (Conv2D 3 -> 8, global average pooling, Dense 8 -> 16 and 16 -> 16
with biases, Dense 16 -> 10 without), through tf2onnx and quantized per channel by onnxruntime:
keras_dense_head_qoperator (QLinearConv, QGemm, QLinearMatMul) and keras_dense_head_qdq, with uint8
activations and int8 weights.
"""
import argparse
import tempfile
import zlib
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from qdq_fixture_files import write_checked

DEFAULT_OUT = Path(__file__).resolve().parents[3] / "tests" / "models" / "onnx" / "quant_columns"
# activation and weight types
TYPES = {"u8": ("QUInt8", "QUInt8"), "s8": ("QInt8", "QInt8")}


def seeded(name):
    return np.random.default_rng(zlib.crc32(name.encode()))


def quantized(float_model, path, shape, types, quant_format="QOperator"):
    """`float_model` quantized per channel by onnxruntime, calibrated on random inputs named "input"."""
    from onnxruntime.quantization import CalibrationDataReader, QuantFormat, QuantType, quantize_static

    class Reader(CalibrationDataReader):
        def __init__(self):
            rng = seeded(path.stem)
            self.feeds = iter([{"input": rng.standard_normal(shape).astype(np.float32)} for _ in range(8)])

        def get_next(self):
            return next(self.feeds, None)

    with tempfile.TemporaryDirectory() as tmp:
        float_path = Path(tmp) / "float.onnx"
        onnx.save(float_model, str(float_path))
        quantize_static(str(float_path), str(path), Reader(), quant_format=getattr(QuantFormat, quant_format),
                        per_channel=True, activation_type=getattr(QuantType, types[0]),
                        weight_type=getattr(QuantType, types[1]))
    model = onnx.load(str(path))
    write_checked(model, path)
    return model


def product_model(name, k, n, transpose_b=None):
    """[1, K] times a weight [K, N]: a MatMul, or a Gemm with a bias when `transpose_b` is given."""
    rng = seeded(name)
    weight = rng.standard_normal([n, k] if transpose_b else [k, n]).astype(np.float32)
    initializers = [numpy_helper.from_array(weight, "w")]
    if transpose_b is None:
        node = helper.make_node("MatMul", ["input", "w"], ["output"])
    else:
        initializers.append(numpy_helper.from_array(rng.standard_normal([n]).astype(np.float32), "b"))
        node = helper.make_node("Gemm", ["input", "w", "b"], ["output"], transB=transpose_b)
    graph = helper.make_graph([node], name, [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, k])],
                              [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, n])], initializers)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def with_row_scales(model, path):
    """The QLinearMatMul's weight scales and zero points as [1, N]."""
    for initializer in model.graph.initializer:
        if initializer.name in ("w_scale", "w_zero_point"):
            initializer.CopyFrom(numpy_helper.from_array(numpy_helper.to_array(initializer)[None, :], initializer.name))
    write_checked(model, path)


def batched_weight_model(name, batches, shared):
    """QuantizeLinear, QLinearMatMul of A [1, 3, 6] by an int8 B [Bt, 6, 4] with scales [Bt, 1, 4], and
    DequantizeLinear."""
    rng = seeded(name)
    k, n = 6, 4
    grid = [1 if shared else batches, 1, n]
    scales = np.repeat(rng.uniform(0.01, 0.05, grid).astype(np.float32), batches // grid[0], axis=0)
    zeros = np.repeat(rng.integers(-3, 4, grid).astype(np.int8), batches // grid[0], axis=0)
    constants = {"x_scale": np.float32(0.02), "x_zero": np.uint8(128),
                 "b": rng.integers(-127, 128, [batches, k, n]).astype(np.int8), "b_scale": scales, "b_zero": zeros,
                 "y_scale": np.float32(0.05), "y_zero": np.uint8(120)}
    nodes = [helper.make_node("QuantizeLinear", ["input", "x_scale", "x_zero"], ["x"]),
             helper.make_node("QLinearMatMul", ["x", "x_scale", "x_zero", "b", "b_scale", "b_zero", "y_scale",
                                                "y_zero"], ["y"]),
             helper.make_node("DequantizeLinear", ["y", "y_scale", "y_zero"], ["output"])]
    graph = helper.make_graph(nodes, name, [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, k])],
                              [helper.make_tensor_value_info("output", TensorProto.FLOAT, [batches, 3, n])],
                              [numpy_helper.from_array(np.asarray(value), key) for key, value in constants.items()])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 21)])


def keras_dense_head():
    """The keras model through tf2onnx, with random weights and biases."""
    import tensorflow as tf

    image = tf.keras.Input([8, 8, 3], batch_size=1, name="input")
    x = tf.keras.layers.Conv2D(8, 3, activation="relu")(image)
    x = tf.keras.layers.GlobalAveragePooling2D()(x)
    x = tf.keras.layers.Dense(16, activation="relu")(x)
    x = tf.keras.layers.Dense(16, activation="relu")(x)
    x = tf.keras.layers.Dense(10, use_bias=False)(x)
    return keras_onnx("keras_dense_head", image, x)


def keras_onnx(name, image, output):
    """The keras model from the Input `image` (of a fixed batch) to `output` through tf2onnx, its
    weights and biases random from the seed of `name`."""
    import tensorflow as tf
    import tf2onnx

    keras_model = tf.keras.Model(image, output)
    rng = seeded(name)
    for layer in keras_model.layers:  # biases too: zeros would vanish from the export
        layer.set_weights([(rng.standard_normal(w.shape) / np.sqrt(np.prod(w.shape[:-1]))).astype(np.float32)
                           for w in layer.get_weights()])
    signature = (tf.TensorSpec(list(image.shape), tf.float32, name="input"),)
    model, _ = tf2onnx.convert.from_keras(keras_model, input_signature=signature, opset=13)
    return model


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=DEFAULT_OUT)
    args = parser.parse_args(argv)
    args.out.mkdir(parents=True, exist_ok=True)
    for element, types in TYPES.items():
        for k, n in ((8, 8), (12, 8)):
            for transpose_b in (0, 1):
                name = f"qgemm_{element}_{k}x{n}_transb{transpose_b}"
                quantized(product_model(name, k, n, transpose_b), args.out / f"{name}.onnx", [1, k], types)
            name = f"qlinear_matmul_{element}_{k}x{n}"
            model = quantized(product_model(name, k, n), args.out / f"{name}.onnx", [1, k], types)
    with_row_scales(model, args.out / "qlinear_matmul_s8_12x8_scale_row.onnx")
    for batches, grid in ((1, "columns"), (2, "columns"), (2, "grid")):
        name = f"qlinear_matmul_3d_{batches}_{grid}"
        write_checked(batched_weight_model(name, batches, grid == "columns"), args.out / f"{name}.onnx")
    head = keras_dense_head()
    for quant_format in ("QOperator", "QDQ"):
        quantized(head, args.out / f"keras_dense_head_{quant_format.lower()}.onnx", [1, 8, 8, 3], ("QUInt8", "QInt8"),
                  quant_format)


if __name__ == "__main__":
    main()
