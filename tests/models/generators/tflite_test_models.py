"""The TFLite test models: Keras networks and small tf.functions, each with the operators its
float32 file must contain. Used by make_test_models.py (see there for how to run)."""

import zlib
from dataclasses import dataclass, field

import numpy as np
import tensorflow as tf
import keras
from keras import layers
from tensorflow.lite.python import schema_py_generated as schema

ALL_VARIANTS = ("float32", "float16", "int8")


def seed_of(name):
    return zlib.crc32(name.encode()) & 0x7FFFFFFF


@dataclass
class ModelSpec:
    name: str
    build: object            # () -> tf.function with an input signature, or a keras.Model
    inputs: list             # list of (shape, dtype); None in a shape is a dynamic dim fed as 1
    expect: set              # operators the float32 file must contain
    variants: tuple = ALL_VARIANTS
    input_range: tuple = (-1.0, 1.0)
    flex: bool = False       # allow TF select ops (they become CUSTOM "Flex..." operators)
    runnable: bool = True    # False: the interpreter here cannot invoke it (no values, no .npz)
    feed_shapes: list = None  # shapes fed for inputs with dynamic dimensions
    notes: str = ""
    extra_expect: dict = field(default_factory=dict)  # variant -> operators that variant must contain
    edit: object = None      # (schema.ModelT) -> None: changes the converter cannot be asked for


# ---------------------------------------------------------------- model builders

def keras_input(shape):
    return keras.Input(shape=shape[1:], batch_size=shape[0])


def build_mobilenet_v2():
    return keras.applications.MobileNetV2(
        input_shape=(96, 96, 3), alpha=0.35, weights=None, classes=10)


def build_mobilenet_v3_small():
    return keras.applications.MobileNetV3Small(
        input_shape=(96, 96, 3), alpha=0.75, minimalistic=False, weights=None, classes=10,
        include_preprocessing=False)


def build_conv_ops():
    inp = keras_input((1, 32, 32, 3))
    a = layers.Conv2D(8, 3, padding="same", activation="relu", name="conv_same_relu")(inp)
    b = layers.Conv2D(8, 3, strides=2, padding="valid", use_bias=False, activation="relu6",
                      name="conv_valid_s2_nobias_relu6")(a)
    c = layers.Conv2D(8, 3, padding="same", dilation_rate=2, name="conv_dilated")(b)
    d = layers.DepthwiseConv2D(3, padding="same", activation="relu6", name="depthwise")(c)
    e = layers.DepthwiseConv2D(3, strides=2, depth_multiplier=2, padding="valid",
                               name="depthwise_s2_mult2")(d)
    t = layers.Conv2DTranspose(8, 3, strides=2, padding="same", name="transpose_conv")(e)
    p = layers.AveragePooling2D(2, name="avgpool")(t)
    m = layers.MaxPooling2D(3, strides=2, padding="same", name="maxpool")(d)
    up_bilinear = layers.UpSampling2D(2, interpolation="bilinear", name="resize_bilinear")(p)
    # UpSampling2D "nearest" becomes a TILE/repeat; Resizing keeps RESIZE_NEAREST_NEIGHBOR
    up_nearest = layers.Resizing(16, 16, interpolation="nearest", name="resize_nearest")(m)
    flat = layers.Flatten(name="flatten")(m)
    fc2 = layers.Dense(10, name="fc_rank2")(flat)
    seq = layers.Reshape((64, 8), name="to_sequence")(m)
    fc3 = layers.Dense(6, activation="relu", name="fc_rank3")(seq)
    return keras.Model(inp, [fc2, fc3, up_bilinear, up_nearest], name="conv_ops")


def build_activations():
    inp = keras_input((1, 8, 8, 16))
    outs = [
        layers.ReLU(name="relu")(inp),
        layers.ReLU(max_value=6.0, name="relu6")(inp),
        layers.Activation("sigmoid", name="logistic")(inp),
        layers.Activation("tanh", name="tanh")(inp),
        layers.ELU(name="elu")(inp),
        layers.Softmax(name="softmax")(inp),
        layers.Activation("hard_swish", name="hard_swish")(inp),
        layers.LeakyReLU(negative_slope=0.2, name="leaky_relu")(inp),
    ]
    return keras.Model(inp, outs, name="activations")


def build_hard_swish_pattern():
    spec = tf.TensorSpec([1, 8, 8, 16], tf.float32, name="x")

    @tf.function(input_signature=[spec])
    def fn(x):
        return x * tf.nn.relu6(x + 3.0) / 6.0

    return fn


def build_prelu_l2_norm():
    spec = tf.TensorSpec([1, 8, 8, 16], tf.float32, name="x")
    rng = np.random.default_rng(seed_of("prelu_l2_norm"))
    alpha = tf.constant(rng.uniform(0.05, 0.5, (1, 1, 16)).astype(np.float32))

    @tf.function(input_signature=[spec])
    def fn(x):
        # the converter fuses exactly this form into PRELU (Keras 3's PReLU layer is not matched)
        prelu = tf.nn.relu(x) + tf.nn.relu(-x) * (-alpha)
        return {"prelu": prelu, "l2_normalization": tf.math.l2_normalize(x, axis=-1)}

    return fn


def build_arithmetic():
    rng = np.random.default_rng(seed_of("arithmetic"))
    bias = tf.constant(rng.uniform(-1, 1, (8,)).astype(np.float32))
    specs = [tf.TensorSpec([1, 4, 4, 8], tf.float32, name="a"),
             tf.TensorSpec([1, 4, 4, 8], tf.float32, name="b")]

    @tf.function(input_signature=specs)
    def fn(a, b):
        return {
            "add": a + b,
            "add_const": a + bias,
            "sub": a - b,
            "mul": a * b,
            "div": a / (tf.abs(b) + 0.5),
            "neg": -a,
            "sqrt": tf.sqrt(tf.abs(a)),
            "exp": tf.exp(a),
            "floor": tf.floor(a * 3.0),
            "sin": tf.sin(a),
            "cos": tf.cos(b),
            "cast": tf.cast(tf.cast(a * 4.0, tf.int32), tf.float32),
        }

    return fn


def build_space_batch():
    spec = tf.TensorSpec([1, 16, 16, 4], tf.float32, name="x")

    @tf.function(input_signature=[spec])
    def fn(x):
        # a dilated max-pool: no TFLite pool has dilation, so the pattern stays explicit
        y = tf.space_to_batch_nd(x, [2, 2], [[0, 0], [0, 0]])
        y = tf.nn.max_pool2d(y, 2, 1, "SAME")
        return tf.batch_to_space(y, [2, 2], [[0, 0], [0, 0]])

    return fn


def build_transpose_conv():
    inp = keras_input((1, 5, 5, 2))
    # SAME totals of 1 (odd), 2 (even) and -1 (output larger than the full result)
    odd = layers.Conv2DTranspose(3, 3, strides=2, padding="same", name="tconv_k3")(inp)
    even = layers.Conv2DTranspose(3, 4, strides=2, padding="same", name="tconv_k4")(inp)
    short = layers.Conv2DTranspose(3, 1, strides=2, padding="same", name="tconv_k1")(inp)
    valid = layers.Conv2DTranspose(3, 3, strides=2, padding="valid", use_bias=False, name="tconv_valid")(inp)
    return keras.Model(inp, [odd, even, short, valid], name="transpose_conv")


def build_transpose_conv_relu():
    inp = keras_input((1, 5, 5, 2))
    out = layers.Conv2DTranspose(3, 3, strides=2, padding="same", activation="relu", name="tconv_relu")(inp)
    return keras.Model(inp, out, name="transpose_conv_relu")


def build_dilated_conv_valid():
    spec = tf.TensorSpec([1, 16, 16, 4], tf.float32, name="x")
    rng = np.random.default_rng(seed_of("dilated_conv_valid"))
    weights = tf.constant(rng.uniform(-0.5, 0.5, (3, 3, 4, 4)).astype(np.float32))
    depthwise = tf.constant(rng.uniform(-0.5, 0.5, (3, 3, 4, 1)).astype(np.float32))
    bias = tf.constant(rng.uniform(-0.2, 0.2, (4,)).astype(np.float32))

    @tf.function(input_signature=[spec])
    def fn(x):
        # VALID dilated convolutions written out: zero paddings and crops around the batched
        # convolution; the last one adds its bias between the convolution and the batch-to-space
        def dilated(op):
            batched = tf.space_to_batch_nd(x, [2, 2], [[0, 0], [0, 0]])
            return tf.batch_to_space(op(batched), [2, 2], [[0, 0], [0, 0]])
        return {
            "conv": dilated(lambda b: tf.nn.conv2d(b, weights, 1, "VALID")),
            "depthwise": dilated(lambda b: tf.nn.depthwise_conv2d(b, depthwise, [1, 1, 1, 1], "VALID")),
            "conv_add": dilated(lambda b: tf.nn.conv2d(b, weights, 1, "VALID") + bias),
        }

    return fn


def build_depthwise_one_channel():
    # micro-speech style: a depthwise convolution over a single input channel
    inp = keras_input((1, 49, 40, 1))
    out = layers.DepthwiseConv2D((10, 8), strides=2, depth_multiplier=8, padding="same", activation="relu",
                                 name="depthwise_one_channel")(inp)
    return keras.Model(inp, out, name="depthwise_one_channel")


def build_shaping():
    spec = tf.TensorSpec([1, 4, 6, 8], tf.float32, name="x")

    @tf.function(input_signature=[spec])
    def fn(x):
        y = tf.reshape(x, [1, 24, 8])
        s = tf.squeeze(tf.reduce_mean(x, axis=[1, 2], keepdims=True), axis=[1, 2])
        e = tf.expand_dims(s, 1)
        t = tf.transpose(x, [0, 3, 1, 2])
        parts = tf.split(x, 2, axis=3)
        parts_v = tf.split(x, [1, 2, 3], axis=2)
        cat = tf.concat([parts[1], parts[0]], axis=3)
        packed = tf.stack([parts_v[0], parts_v[0] * 2.0], axis=1)
        unpacked = tf.unstack(x, axis=1)
        shrink = x[:, 1, ::2, :]
        reverse = x[:, ::-1, 1:5, :]
        sliced = tf.slice(x, [0, 1, 2, 0], [1, 2, 3, 4])
        padded = tf.pad(x, [[0, 0], [1, 1], [2, 0], [0, 0]])
        padded_v2 = tf.pad(x, [[0, 0], [0, 1], [1, 1], [0, 0]], constant_values=1.5)
        return {
            "reshape": y, "mean_squeeze": s, "expand_dims": e, "transpose": t, "concat": cat,
            "split_v": parts_v[2], "pack": packed, "unpack": unpacked[3],
            "strided_slice_shrink": shrink, "strided_slice_reverse": reverse, "slice": sliced,
            "pad": padded, "padv2": padded_v2,
        }

    return fn


def build_dynamic_shapes():
    spec = tf.TensorSpec([None, 1, None, 3], tf.float32, name="x")

    @tf.function(input_signature=[spec])
    def fn(x):
        # with an unknown batch the converter keeps these instead of turning them into RESHAPE
        shape = tf.shape(x)
        squeezed = tf.squeeze(x, axis=[1])
        return {"scaled": x * tf.fill(shape, 2.0), "shape": shape, "squeeze": squeezed,
                "expand_dims": tf.expand_dims(squeezed, 2)}

    return fn


def build_unsupported_topk_gather():
    spec = tf.TensorSpec([1, 16], tf.float32, name="x")

    @tf.function(input_signature=[spec])
    def fn(x):
        values, indices = tf.math.top_k(x, k=4)
        gathered = tf.gather(x, indices[0], axis=1)
        return {"values": values, "gathered": gathered}

    return fn


def build_flex_custom():
    spec = tf.TensorSpec([1, 8], tf.float32, name="x")

    @tf.function(input_signature=[spec])
    def fn(x):
        return tf.math.cumprod(x, axis=1) + 1.0

    return fn


def build_const_subexpressions():
    spec = tf.TensorSpec([1, 64, 64, 8], tf.float32, name="x")
    row = tf.constant(np.linspace(-1, 1, 8, dtype=np.float32).reshape(1, 1, 1, 8))

    @tf.function(input_signature=[spec])
    def fn(x):
        # a large broadcast result is not folded by the converter, so TILE and SIN run on
        # constants at inference time
        big = tf.tile(row * 2.0, [1, 64, 64, 1])
        return x + tf.sin(big)

    return fn


def build_shape_arithmetic():
    spec = tf.TensorSpec([None, 4, 6], tf.float32, name="x")

    @tf.function(input_signature=[spec])
    def fn(x):
        # shapes computed at run time from a dynamic input: the reader folds SHAPE and
        # everything that follows from it
        s = tf.shape(x)
        batch = s[0]
        flat = tf.reshape(x, tf.stack([batch, -1]))
        both = tf.concat([s, s * 2], 0)
        halves = tf.split(both, 2)
        parts = tf.split(both, [1, -1, 2])
        rows = tf.reshape(both, [2, 3])
        first, second, third = tf.unstack(s)
        return {
            "flat": flat, "reversed": s[::-1], "tail": s[-2:], "stepped": both[5:0:-2],
            "halves": halves[1], "parts": parts[1], "rows_t": tf.transpose(rows),
            "sliced": tf.slice(both, [1], [3]), "stacked": tf.stack([third, first], axis=-1),
            "expanded": tf.squeeze(tf.expand_dims(s, 0), [0]), "second": second,
            "filled": tf.fill(tf.stack([batch, 2]), 0.5), "rank": tf.shape(tf.shape(x)),
        }

    return fn


def build_shaping_edges():
    spec = tf.TensorSpec([None, 4, 1, 6], tf.float32, name="x")

    @tf.function(input_signature=[spec])
    def fn(x):
        # the converter turns the squeeze into a RESHAPE
        return {
            "squeeze_negative": tf.squeeze(x, axis=-2),
            "pack_negative": tf.stack([x, x * 2.0], axis=-1),
            "mean_repeated": tf.reduce_mean(x, axis=[1, -3], keepdims=True),
            "reverse_steps": x[:, ::-2, :, 5:1:-3],
            "shrink_last": x[..., -1],
            "new_axis": x[:, tf.newaxis, 1:3],
            "pad_zero": tf.pad(x, [[0, 0], [1, 1], [0, 0], [2, 0]]),
        }

    return fn


def build_softmax_beta():
    inp = keras_input((1, 4, 12))
    return keras.Model(inp, layers.Softmax(name="softmax")(layers.Dense(10, name="dense")(inp)),
                       name="softmax_beta")


def set_softmax_beta(beta):
    """The converter always writes beta 1: tf.nn.softmax(x * b) stays a MUL and a SOFTMAX."""
    def edit(model):
        for operator in model.subgraphs[0].operators:
            if isinstance(operator.builtinOptions, schema.SoftmaxOptionsT):
                operator.builtinOptions.beta = beta
    return edit


def build_dense_16x8():
    inp = keras_input((1, 8))
    return keras.Model(inp, layers.Dense(4, name="dense")(inp), name="dense_16x8")


MODELS = [
    ModelSpec("mobilenet_v2", build_mobilenet_v2, [((1, 96, 96, 3), np.float32)],
              {"CONV_2D", "DEPTHWISE_CONV_2D", "ADD", "MEAN", "FULLY_CONNECTED", "SOFTMAX"},
              notes="alpha 0.35, 96x96, 10 classes"),
    ModelSpec("mobilenet_v3_small", build_mobilenet_v3_small, [((1, 96, 96, 3), np.float32)],
              {"CONV_2D", "DEPTHWISE_CONV_2D", "HARD_SWISH", "MUL", "ADD", "MEAN"},
              notes="alpha 0.75, 96x96, 10 classes, minimalistic=False, no preprocessing layer"),
    ModelSpec("conv_ops", build_conv_ops, [((1, 32, 32, 3), np.float32)],
              {"CONV_2D", "DEPTHWISE_CONV_2D", "TRANSPOSE_CONV", "AVERAGE_POOL_2D",
               "MAX_POOL_2D", "RESIZE_BILINEAR", "RESIZE_NEAREST_NEIGHBOR", "FULLY_CONNECTED"},
              variants=ALL_VARIANTS + ("int8_floatio",),
              extra_expect={"int8_floatio": {"QUANTIZE", "DEQUANTIZE"},
                            "float16": {"DEQUANTIZE"}}),
    ModelSpec("activations", build_activations, [((1, 8, 8, 16), np.float32)],
              {"RELU", "RELU6", "LOGISTIC", "TANH", "ELU", "SOFTMAX", "HARD_SWISH",
               "LEAKY_RELU"}, input_range=(-4.0, 4.0)),
    ModelSpec("hard_swish_pattern", build_hard_swish_pattern, [((1, 8, 8, 16), np.float32)],
              {"HARD_SWISH"}, input_range=(-4.0, 4.0),
              notes="x * relu6(x + 3) / 6 written out; the converter fuses it"),
    ModelSpec("prelu_l2_norm", build_prelu_l2_norm, [((1, 8, 8, 16), np.float32)],
              {"PRELU", "L2_NORMALIZATION"}),
    ModelSpec("arithmetic", build_arithmetic,
              [((1, 4, 4, 8), np.float32), ((1, 4, 4, 8), np.float32)],
              {"ADD", "SUB", "MUL", "DIV", "ABS", "NEG", "SQRT", "EXP", "FLOOR", "SIN", "COS",
               "CAST"}, input_range=(-2.0, 2.0)),
    ModelSpec("space_batch", build_space_batch, [((1, 16, 16, 4), np.float32)],
              {"SPACE_TO_BATCH_ND", "MAX_POOL_2D", "BATCH_TO_SPACE_ND"},
              notes="dilated max-pool; a conv between the two is fused into a dilated CONV_2D"),
    ModelSpec("transpose_conv", build_transpose_conv, [((1, 5, 5, 2), np.float32)], {"TRANSPOSE_CONV"},
              variants=("float32",),
              notes="SAME with odd, even and negative padding totals, and VALID without bias"),
    ModelSpec("transpose_conv_relu", build_transpose_conv_relu, [((1, 5, 5, 2), np.float32)],
              {"TRANSPOSE_CONV"}, variants=("float32",), notes="fused relu on the transposed convolution"),
    ModelSpec("dilated_conv_valid", build_dilated_conv_valid, [((1, 16, 16, 4), np.float32)],
              {"SPACE_TO_BATCH_ND", "CONV_2D", "DEPTHWISE_CONV_2D", "ADD", "BATCH_TO_SPACE_ND"},
              variants=("float32",),
              notes="VALID dilated convolutions written as space-to-batch, convolution (and ADD), batch-to-space"),
    ModelSpec("depthwise_one_channel", build_depthwise_one_channel, [((1, 49, 40, 1), np.float32)],
              {"DEPTHWISE_CONV_2D"}, variants=("float32", "int8"),
              notes="depthwise convolution over one input channel, depth multiplier 8"),
    ModelSpec("shaping", build_shaping, [((1, 4, 6, 8), np.float32)],
              {"RESHAPE", "TRANSPOSE", "CONCATENATION", "SPLIT",
               "SPLIT_V", "PACK", "UNPACK", "STRIDED_SLICE", "SLICE", "PAD", "PADV2", "MEAN"}),
    ModelSpec("dynamic_shapes", build_dynamic_shapes, [((None, 1, None, 3), np.float32)],
              {"SHAPE", "FILL", "SQUEEZE", "EXPAND_DIMS"},
              feed_shapes=[[1, 1, 4, 3]],
              notes="dynamic dimensions (shape_signature -1), fed as 1x1x4x3"),
    ModelSpec("unsupported_topk_gather", build_unsupported_topk_gather, [((1, 16), np.float32)],
              {"TOPK_V2", "GATHER"}),
    ModelSpec("flex_custom", build_flex_custom, [((1, 8), np.float32)], {"CUSTOM"},
              variants=("float32",), flex=True, runnable=False,
              notes="a TF select op (CUSTOM \"FlexCumprod\"); this interpreter has no Flex delegate, "
                    "so its sidecar has no computed values and there is no .npz"),
    ModelSpec("const_subexpressions", build_const_subexpressions,
              [((1, 64, 64, 8), np.float32)], {"TILE", "SIN", "ADD"}, variants=("float32",),
              notes="TILE and SIN of constants kept by the converter"),
    ModelSpec("shape_arithmetic", build_shape_arithmetic, [((None, 4, 6), np.float32)],
              {"SHAPE", "STRIDED_SLICE", "PACK", "RESHAPE", "CONCATENATION", "SPLIT", "SPLIT_V",
               "TRANSPOSE", "SLICE", "UNPACK", "FILL"},
              variants=("float32",),
              notes="dynamic batch fed as 1: shape arithmetic the reader folds to constants"),
    ModelSpec("shaping_edges", build_shaping_edges, [((None, 4, 1, 6), np.float32)],
              {"RESHAPE", "PACK", "MEAN", "STRIDED_SLICE", "PAD"}, input_range=(0.0, 1.0),
              notes="negative axes, repeated mean axes, negative strides, shrink and new-axis "
                    "masks; the int8 PAD has a non-zero zero point"),
    ModelSpec("softmax_beta", build_softmax_beta, [((1, 4, 12), np.float32)], {"FULLY_CONNECTED", "SOFTMAX"},
              variants=("float32", "int8"), input_range=(-2.0, 2.0), edit=set_softmax_beta(1.75),
              notes="SoftmaxOptions.beta set to 1.75 in the converted file"),
    ModelSpec("dense_16x8", build_dense_16x8, [((1, 8), np.float32)], {"FULLY_CONNECTED"},
              variants=("int16x8",),
              notes="16-bit activations with 8-bit weights: the bias is stored as int64"),
]
