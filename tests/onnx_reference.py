"""The reference a converted ONNX model is judged by, the same on every CPU.

    reference_session(model).run(output_names, feeds) -> [array, ...]

`model` is a path, serialized bytes or a ModelProto. onnxruntime's uint8 x int8 kernels add pairs
of products in 16 bits with saturation on x86 CPUs without VNNI. A model whose integers may meet
in such a product (QLinearConv, QLinearMatMul, QGemm, ConvInteger, MatMulInteger, or a
DequantizeLinear in a model with a Conv, ConvTranspose, MatMul or Gemm, which onnxruntime fuses
into one of those) therefore runs on onnx.reference's evaluator: the products are exact integer
arithmetic, requantized as onnxruntime requantizes them (the float32 product of the sum and the
float32 multiplier, rounded half to even), and every other node runs alone on onnxruntime, whose
kernels for it compute the same on every CPU. Every other model runs on onnxruntime as it is.
"""
import numpy as np
import onnx
from onnx import helper, numpy_helper
from onnx.reference import ReferenceEvaluator
from onnx.reference.op_run import OpRun
from onnx.reference.ops.op_conv import _conv_implementation

MICROSOFT = "com.microsoft"
# operators whose uint8 x int8 products onnxruntime may saturate, by domain
PRODUCTS = {"": {"QLinearConv", "QLinearMatMul", "ConvInteger", "MatMulInteger"}, MICROSOFT: {"QGemm"}}
# com.microsoft operators with such products that this reference does not compute
WITHOUT_EXACT_PRODUCTS = {"MatMulIntegerToFloat", "DynamicQuantizeMatMul", "QAttention", "DynamicQuantizeLSTM",
                          "QLinearConvTranspose"}
# float operators onnxruntime computes on integers when a DequantizeLinear feeds them
FUSED = {"Conv", "ConvTranspose", "MatMul", "Gemm"}


def as_model(model):
    if isinstance(model, onnx.ModelProto):
        return model
    if isinstance(model, bytes):
        return onnx.load_from_string(model)
    return onnx.load(str(model))


def has_integer_products(model):
    """Whether onnxruntime may compute a product of 8-bit integers in `model`."""
    ops = {(node.domain or "", node.op_type) for node in model.graph.node}
    if any(op in PRODUCTS.get(domain, ()) for domain, op in ops):
        return True
    types = {op for _, op in ops}
    return ("DequantizeLinear" in types and bool(types & FUSED)) or bool(types & WITHOUT_EXACT_PRODUCTS)


def reference_session(model, options=None):
    """A session of `model` with onnxruntime's `run`, `get_inputs` and `get_outputs`: the exact
    evaluator for a model with integer products, onnxruntime for any other (with `options`, as
    is the onnxruntime session that checks the model runs)."""
    loaded = as_model(model)
    if has_integer_products(loaded):
        return ExactSession(loaded, options)
    import onnxruntime
    # a path stays a path: onnxruntime finds external data beside it
    source = loaded.SerializeToString() if isinstance(model, onnx.ModelProto) else \
        model if isinstance(model, bytes) else str(model)
    return onnxruntime.InferenceSession(source, options, providers=["CPUExecutionProvider"])


class ExactSession:
    """onnx.reference's evaluator with exact integer products. onnxruntime still runs the model
    first, so that a model it refuses (at load or at run time) is refused here too."""

    def __init__(self, model, options=None):
        import onnxruntime
        self.onnxruntime = onnxruntime.InferenceSession(model.SerializeToString(), options,
                                                        providers=["CPUExecutionProvider"])
        self.evaluator = ReferenceEvaluator(model, new_ops=operators(model))

    def get_inputs(self):
        return self.onnxruntime.get_inputs()

    def get_outputs(self):
        return self.onnxruntime.get_outputs()

    def run(self, output_names, feeds):
        self.onnxruntime.run(output_names, feeds)
        return list(self.evaluator.run(output_names, feeds))


def requantized(total, multiplier, zero_point):
    """onnxruntime's requantization of int64 sums: float32 sum times the float32 multiplier,
    rounded half to even, plus the zero point, clamped to the zero point's type."""
    scaled = np.rint(total.astype(np.float32) * np.asarray(multiplier, np.float32))
    limits = np.iinfo(zero_point.dtype)
    return np.clip(scaled + zero_point.astype(np.float32), limits.min, limits.max).astype(zero_point.dtype)


def multiplier(*factors, divisor=None):
    """The product of the scales in float32, left to right, divided by `divisor`, as onnxruntime
    computes it once per output channel."""
    value = np.float32(1)
    for factor in factors:
        value = np.asarray(value * np.asarray(factor, np.float32), np.float32)
    return value if divisor is None else np.asarray(value / np.float32(divisor), np.float32)


def centered(values, zero_point, axis=None):
    """int64 values less their zero point (a vector of them: one per position of `axis`)."""
    values = values.astype(np.int64)
    if zero_point is None:
        return values
    zero_point = np.asarray(zero_point, np.int64)
    if zero_point.ndim == 1 and zero_point.size > 1:
        shape = [1] * values.ndim
        shape[axis] = -1
        zero_point = zero_point.reshape(shape)
    return values - zero_point


class QLinearConv(OpRun):
    """x and w less their zero points convolved in int64, plus the int32 bias; requantized with one
    multiplier per output channel."""
    op_domain = ""

    def _run(self, x, x_scale, x_zero_point, w, w_scale, w_zero_point, y_scale, y_zero_point, B=None,
             auto_pad=None, dilations=None, group=None, kernel_shape=None, pads=None, strides=None):
        total = _conv_implementation(centered(x, x_zero_point), centered(w, w_zero_point, 0),
                                     None if B is None else B.astype(np.int64), auto_pad, dilations, group,
                                     kernel_shape, pads, strides)
        scale = multiplier(x_scale, w_scale, divisor=y_scale).reshape([1, -1] + [1] * (total.ndim - 2))
        return (requantized(total, scale, y_zero_point),)


class QLinearMatMul(OpRun):
    """A and B less their zero points (B's one per column) multiplied in int64; requantized."""
    op_domain = ""

    def _run(self, a, a_scale, a_zero_point, b, b_scale, b_zero_point, y_scale, y_zero_point):
        total = centered(a, a_zero_point) @ centered(b, b_zero_point, -1)
        return (requantized(total, multiplier(a_scale, b_scale, divisor=y_scale), y_zero_point),)


class QGemm(OpRun):
    """A (transposed when transA) times B (when transB) plus the int32 C, in the scale of
    alpha * a_scale * b_scale: requantized by y's pair, or in float32 without one."""
    op_domain = MICROSOFT

    def _run(self, a, a_scale, a_zero_point, b, b_scale, b_zero_point, c=None, y_scale=None, y_zero_point=None,
             alpha=1.0, transA=0, transB=0):
        a = a.T if transA else a
        b = b.T if transB else b
        total = centered(a, a_zero_point) @ centered(b, b_zero_point, -1)
        if c is not None:
            total = total + c.astype(np.int64)
        if y_scale is None:
            return (total.astype(np.float32) * multiplier(alpha, a_scale, b_scale),)
        zero_point = np.uint8(0) if y_zero_point is None else y_zero_point
        return (requantized(total, multiplier(alpha, a_scale, b_scale, divisor=y_scale), zero_point),)


class OnnxruntimeNode(OpRun):
    """A node without integer products, run alone on onnxruntime without graph optimizations, its
    inputs given as constants."""
    op_schema = None  # onnxruntime reads the node's attributes itself

    def _run(self, *inputs, **_attributes):
        import onnxruntime
        given = {name: value for name, value in zip(self.onnx_node.input, inputs) if name and value is not None}
        constants = [numpy_helper.from_array(np.asarray(value), name) for name, value in given.items()]
        written = [name for name in self.onnx_node.output if name]
        graph = helper.make_graph([self.onnx_node], "node", [], [helper.make_empty_tensor_value_info(name)
                                                                  for name in written], constants)
        options = onnxruntime.SessionOptions()
        options.graph_optimization_level = onnxruntime.GraphOptimizationLevel.ORT_DISABLE_ALL
        session = onnxruntime.InferenceSession(helper.make_model(graph, opset_imports=self.opsets).SerializeToString(),
                                               options, providers=["CPUExecutionProvider"])
        values = dict(zip(written, session.run(None, {})))
        return tuple(values.get(name) for name in self.onnx_node.output)


EXACT = [QLinearConv, QLinearMatMul, QGemm]
# run by onnx.reference itself: its exact integer products, constants, and nodes holding graphs
EVALUATED = {"Constant", "ConvInteger", "MatMulInteger", "If", "Loop", "Scan"}


def operators(model):
    """The evaluator's operators for `model`: exact products, and onnxruntime alone for each other
    operator the model holds."""
    ops = {(node.domain or "", node.op_type) for node in model.graph.node}
    without = sorted(op for domain, op in ops if domain == MICROSOFT and op in WITHOUT_EXACT_PRODUCTS)
    if without:
        raise NotImplementedError("no exact reference for %s" % ", ".join(without))
    opsets = list(model.opset_import)
    exact = {(cls.op_domain, cls.__name__) for cls in EXACT}
    alone = sorted(ops - exact - {("", op) for op in EVALUATED})
    return EXACT + [type(op, (OnnxruntimeNode,), {"op_domain": domain, "opsets": opsets}) for domain, op in alone]
