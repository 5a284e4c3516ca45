"""Small models whose refusal once named what the model does not (a node the converter made, an op
word) or spoke a library's words (numpy's, Python's), one maker each: `CASES[name](folder)` writes the
model into `folder` and gives the path the command converts. The tests check each line; the refusal
line campaign (bench/refusal_lines.py) counts the foreign words in them."""
import shutil
import sys
from pathlib import Path

import numpy as np
from onnx import TensorProto, helper

TESTS = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(TESTS / name) for name in ("tflite_reader", "onnx_reader", "nnef_reader", "mmdnn_reader")]
from mmdnn_ir_builder import const as const_node  # noqa: E402
from mmdnn_ir_builder import data, graph, node, save_model  # noqa: E402
from nnef_graphs import write_graph  # noqa: E402
from onnx_models import const, model, value_info  # noqa: E402
from op_models import build, op, t  # noqa: E402
from tflite_models import model as tflite_model  # noqa: E402
from tflite_models import operator, tensor  # noqa: E402

import weight_pickles  # noqa: E402


def written(folder, name, content):
    path = Path(folder) / name
    path.write_bytes(content if isinstance(content, bytes) else content.SerializeToString())
    return path


def tflite(tensors, operators):
    return lambda folder: written(folder, "m.tflite", build(tensors, operators))


def onnx(nodes, initializers=(), shape=(1, 4)):
    """x of `shape` through `nodes` to y."""
    return lambda folder: written(folder, "m.onnx", model(nodes, [value_info("x", list(shape))],
                                                          [value_info("y", None)], list(initializers)))


def nnef(body):
    def make(folder):
        graph_folder = Path(folder) / "m.nnef"
        graph_folder.mkdir()
        write_graph(graph_folder, body)
        return graph_folder
    return make


# TFLite: what a layer without a bias or a fused activation is given, tensors without a name of their own.

def conv_without_bias(output_type):
    return tflite({"x": t([1, 4, 4, 1]), "f": t([1, 1, 1, 1], data=[1.0]), "y": t([1, 4, 4, 1], output_type)},
                  [op("CONV_2D", ["x", "f", None], ["y"], "Conv2DOptions", padding=1, stride_w=1, stride_h=1)])


def fully_connected(weights_shape, output_type="FLOAT32", activation=0, output="y"):
    """A FULLY_CONNECTED without bias into `output` (TensorFlow's names hold ";" and "/")."""
    weights = np.ones(weights_shape, np.float32)
    return tflite({"x": t([1, 4]), "f": t(weights_shape, data=weights.ravel()), output: t([1, weights_shape[0]],
                                                                                         output_type)},
                  [op("FULLY_CONNECTED", ["x", "f", None], [output], "FullyConnectedOptions",
                      fused_activation_function=activation)])


def unnamed_complex_output(folder):
    """A RELU into tensor 1, stored without a name, of complex64."""
    return written(folder, "m.tflite", tflite_model(["RELU"], [tensor("x", [1, 4]), tensor("", [1, 4], "COMPLEX64")],
                                                    [0], [1], [operator(0, [0], [1])]))


def repeated_name_int64_constant(folder):
    """Tensors 0 and 2 are both named c; tensor 2, an int64 constant, is added to x."""
    values = list(np.arange(4, dtype="<i8").tobytes())
    tensors = [tensor("c", [1, 4], "INT64"), tensor("x", [1, 4], "INT64"), tensor("c", [1, 4], "INT64", buffer=1),
               tensor("y", [1, 4], "INT64")]
    return written(folder, "m.tflite", tflite_model(
        ["ADD"], tensors, [1], [3], [operator(0, [1, 2], [3], builtin_options_type="AddOptions", builtin_options={})],
        buffers=[values]))


INPUT_OF_NAN_SCALE = tflite({"x": t([1, 4], "UINT8", quant=([float("nan")], [0], 0)),
                             "y": t([1, 4], "UINT8", quant=([0.5], [0], 0))}, [op("RELU", ["x"], ["y"])])
SPACE_TO_BATCH_OF_RUN_TIME_BLOCK = tflite(
    {"x": t([1, 4, 4, 1]), "b": t([2], "INT32"), "p": t([2, 2], "INT32", data=[0, 0, 0, 0]), "y": t([4, 2, 2, 1])},
    [op("SPACE_TO_BATCH_ND", ["x", "b", "p"], ["y"])])


def batch_to_space(block, crops=(0, 0, 0, 0)):
    """Four batches of 2 x 2 laid into one image by `block`, cut by `crops`."""
    return tflite({"x": t([4, 2, 2, 1]), "b": t([2], "INT32", data=list(block)),
                   "c": t([2, 2], "INT32", data=list(crops)), "y": t([1, 4, 4, 1])},
                  [op("BATCH_TO_SPACE_ND", ["x", "b", "c"], ["y"])])


SPACE_TO_BATCH_OF_A_ZERO_BLOCK = tflite(
    {"x": t([1, 4, 4, 1]), "b": t([2], "INT32", data=[0, 2]), "p": t([2, 2], "INT32", data=[0, 0, 0, 0]),
     "y": t([4, 2, 2, 1])}, [op("SPACE_TO_BATCH_ND", ["x", "b", "p"], ["y"])])
# Operators reading a value that a model input gives, at run time.
RUN_TIME_OPERANDS = {
    "TRANSPOSE": ({"x": t([1, 2, 3]), "p": t([3], "INT32"), "y": t([3, 2, 1])}, [op("TRANSPOSE", ["x", "p"], ["y"])]),
    "MEAN": ({"x": t([1, 2, 3]), "a": t([1], "INT32"), "y": t([1, 2])},
             [op("MEAN", ["x", "a"], ["y"], "ReducerOptions")]),
    "PAD": ({"x": t([1, 2]), "p": t([2, 2], "INT32"), "y": t([1, 4])}, [op("PAD", ["x", "p"], ["y"])]),
    "SPLIT": ({"a": t([], "INT32"), "x": t([2, 4]), "y": t([1, 4]), "z": t([1, 4])},
              [op("SPLIT", ["a", "x"], ["y", "z"], "SplitOptions", num_splits=2)]),
    "SPLIT_V": ({"x": t([2, 4]), "s": t([2], "INT32"), "a": t([], "INT32", data=[0]), "y": t([1, 4]),
                 "z": t([1, 4])}, [op("SPLIT_V", ["x", "s", "a"], ["y", "z"], "SplitVOptions", num_splits=2)]),
    "SLICE": ({"x": t([2, 4]), "b": t([2], "INT32"), "s": t([2], "INT32", data=[1, 2]), "y": t([1, 2])},
              [op("SLICE", ["x", "b", "s"], ["y"])]),
    "STRIDED_SLICE": ({"x": t([2, 4]), "b": t([2], "INT32"), "e": t([2], "INT32", data=[1, 2]),
                       "s": t([2], "INT32", data=[1, 1]), "y": t([1, 2])},
                      [op("STRIDED_SLICE", ["x", "b", "e", "s"], ["y"], "StridedSliceOptions")]),
    "RESIZE_BILINEAR": ({"x": t([1, 2, 2, 1]), "s": t([2], "INT32"), "y": t([1, 4, 4, 1])},
                        [op("RESIZE_BILINEAR", ["x", "s"], ["y"], "ResizeBilinearOptions")]),
}
FILL_PAST_64_DIMENSIONS = tflite({"s": t([65], "INT32", data=[1] * 65), "v": t([], data=[1.0]), "c": t([1] * 65)},
                                 [op("FILL", ["s", "v"], ["c"])])
FILL_OF_NEGATIVE_SIZE = tflite(
    {"d": t([2], "INT32", data=[1, -3]), "v": t([], data=[1.0]), "f": t([1, 3]), "x": t([1, 3]), "y": t([1, 3])},
    [op("FILL", ["d", "v"], ["f"]), op("ADD", ["x", "f"], ["y"], "AddOptions")])
# A constant [1, 4] through weights taking rows of 5 values: the fold has no rows to make.
FULLY_CONNECTED_OF_ROWS_APART = tflite(
    {"a": t([1, 4], data=[1.0, 2.0, 3.0, 4.0]), "f": t([2, 5], data=[1.0] * 10), "x": t([1, 2]), "c": t([1, 2]),
     "y": t([1, 2])},
    [op("FULLY_CONNECTED", ["a", "f", None], ["c"], "FullyConnectedOptions"), op("ADD", ["x", "c"], ["y"],
                                                                                   "AddOptions")])
EXPAND_DIMS_OF_EMPTY_AXIS = tflite({"x": t([1, 4]), "a": t([0], "INT32", data=[]), "y": t([1, 1, 4])},
                                   [op("EXPAND_DIMS", ["x", "a"], ["y"])])


# ONNX

def reflect_pad(output):
    """A reflect Pad (which no layer computes) whose output, the model's, is named `output`."""
    return onnx([helper.make_node("Pad", ["x", "p"], [output], mode="reflect", name=output)],
                [const("p", np.int64([0, 0, 1, 1, 0, 0, 1, 1]))], shape=[1, 2, 4, 4])


def external_location(location):
    def make(folder):
        initializer = TensorProto(name="w", dims=[1, 4], data_type=TensorProto.FLOAT,
                                  data_location=TensorProto.EXTERNAL)
        initializer.external_data.add(key="location", value=location)
        return onnx([helper.make_node("Add", ["x", "w"], ["y"])], [initializer])(folder)
    return make


GATHER_PAST_THE_END = onnx([helper.make_node("Gather", ["c", "i"], ["g"], name="gather"),
                            helper.make_node("Add", ["x", "g"], ["y"])],
                           [const("c", np.arange(4, dtype=np.float32)), const("i", np.int64([7]))], shape=[1])
EXPAND_NOT_BROADCASTING = onnx([helper.make_node("Expand", ["c", "s"], ["e"], name="expand"),
                                helper.make_node("Add", ["x", "e"], ["y"])],
                               [const("c", np.arange(2, dtype=np.float32)), const("s", np.int64([3]))], shape=[3])
# Sizes that multiply past 2^63 beside a 0: numpy counts them before it makes an array of no values.
SIZES_PAST_ANY_ARRAY = [0, 2 ** 31 - 1, 2 ** 31 - 1, 2 ** 31 - 1]
CONSTANT_OF_SHAPE_PAST_ANY_ARRAY = onnx([helper.make_node("ConstantOfShape", ["s"], ["c"], name="fill"),
                                         helper.make_node("Add", ["x", "c"], ["y"])],
                                        [const("s", np.int64(SIZES_PAST_ANY_ARRAY))])
TENSOR_PAST_ANY_ARRAY = onnx([helper.make_node("Add", ["x", "w"], ["y"])],
                             [TensorProto(name="w", data_type=TensorProto.FLOAT, dims=SIZES_PAST_ANY_ARRAY)])
# A tensor of no dims holds one value; c holds none (onnxruntime refuses it).
UNSQUEEZE_OF_A_SCALAR_OF_NO_VALUE = onnx([helper.make_node("Unsqueeze", ["c", "a"], ["u"], name="unsqueeze"),
                                          helper.make_node("Add", ["x", "u"], ["y"])],
                                         [TensorProto(name="c", data_type=TensorProto.FLOAT, dims=[]),
                                          const("a", np.int64([0]))])


def onnx_model(nodes, inputs, outputs, initializers=(), opset=17):
    return lambda folder: written(folder, "m.onnx", model(nodes, inputs, outputs, list(initializers), opset=opset))


# An initializer listed as a model input of type STRING (onnxruntime refuses the other type).
FLOAT_INITIALIZER_LISTED_AS_A_STRING_INPUT = onnx_model(
    [helper.make_node("Identity", ["s"], ["y"])], [value_info("s", [4], TensorProto.STRING)],
    [value_info("y", None)], [const("s", np.float32([1, 2, 3, 4]))])
STRING_CONSTANT_READ_BY_A_LAYER = onnx([helper.make_node("Add", ["x", "s"], ["y"])],
                                       [helper.make_tensor("s", TensorProto.STRING, [4], [b"a"] * 4)])


def quantize_to(code):
    return onnx_model([helper.make_node("QuantizeLinear", ["x", "s"], ["y"], name="q", output_dtype=code)],
                      [value_info("x", [1, 4])], [value_info("y", None, TensorProto.UINT8)],
                      [const("s", np.float32(0.5))], opset=21)


PAD_FILL_OF_NO_VALUE = onnx([helper.make_node("DequantizeLinear", ["q", "s"], ["v"]),
                             helper.make_node("Pad", ["x", "p", "v"], ["y"], name="pad_x")],
                            [const("q", np.zeros([0], np.uint8)), const("s", np.float32(0.5)),
                             const("p", np.int64([0, 1, 0, 1]))])

CAST_OF_QUANTIZED = {to: onnx([helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"], name="quant"),
                               helper.make_node("Cast", ["q"], ["y"], name="castq", to=to)],
                              [const("s", np.float32(0.1)), const("z", np.uint8(3))])
                     for to in (TensorProto.FLOAT, TensorProto.INT32)}
# B computed at run time gives more output columns than any array holds.
HUGE_B = 2 ** 63 - 1


def product_of_a_huge_b(op_type, bias=()):
    """A Gemm, or a QGemm of uint8 with one bias value, of A [1, 10] and a model input B [10, 2^63 - 1]."""
    quantized = op_type == "QGemm"
    element = TensorProto.UINT8 if quantized else TensorProto.FLOAT
    parameters = [const(name, value) for name, value in [("as", np.float32(0.1)), ("az", np.uint8(0)),
                                                         ("bs", np.float32(0.1)), ("bz", np.uint8(0))]]
    inputs = ["a", "as", "az", "b", "bs", "bz", *[c.name for c in bias]] if quantized else ["a", "b"]
    onnx_model = model([helper.make_node(op_type, inputs, ["y"], name="g", domain="com.microsoft" if quantized else "")],
                       [value_info("a", [1, 10], element), value_info("b", [10, HUGE_B], element)],
                       [value_info("y", None)], (parameters if quantized else []) + list(bias))
    onnx_model.opset_import.append(helper.make_opsetid("com.microsoft", 1))
    return lambda folder: written(folder, "m.onnx", onnx_model)


def onnx_named_nnef(folder):
    """An ONNX model (with a float of bytes that are not UTF-8) saved as m.nnef."""
    saved = model([helper.make_node("Add", ["x", "c"], ["y"])], [value_info("x", [1, 4])],
                       [value_info("y", None)], [const("c", np.float32([[0.1, -3e9, 7.7, 1e-30]]))])
    return written(folder, "m.nnef", saved)


# NNEF

NEGATIVE_CONSTANT = nnef("x = external(shape = [1, 2]);\nc = constant(shape = [-2], value = [1.0]);\ny = add(x, c);")




def negative_variable(folder):
    """A variable of a negative size, a model output, in a graph file given alone, which gives it random values."""
    graph_folder = Path(folder) / "m.nnef"
    graph_folder.mkdir()
    return write_graph(graph_folder, "x = external(shape = [1, 2]);\ny = relu(x);\n"
                                     "w = variable(shape = [1, -2], label = 'w');", outputs="y, w")



def data_file_cut_in_its_header(folder):
    graph_folder = nnef("x = external(shape = [1, 2]);\nw = variable(shape = [1, 2], label = 'w');\n"
                        "y = add(x, w);")(folder)
    (graph_folder / "w.dat").write_bytes(b"\x4e\xef\x01\x00" + bytes(4))
    return graph_folder


# MMdnn

def mmdnn_graph(*nodes):
    return lambda folder: Path(save_model(Path(folder), graph(*nodes), name="m"))


FILL_OF_CONSTANT_DIMS = mmdnn_graph(data("x", [1, 2]), const_node("dims", np.int32([1, 2])),
                                    const_node("value", np.float32([1.0])),
                                    node("f", "Fill", ["dims", "value"], [1, 2]), node("y", "Add", ["x", "f"], [1, 2]))
# No weight file: the convolution's weights are made up in its kernel_shape, which has a negative size.
CONV_OF_A_NEGATIVE_KERNEL_SIZE = mmdnn_graph(data("x", [1, 4, 4, 2]),
                                             node("conv", "Conv", ["x"], [1, 4, 4, 2], kernel_shape=[3, -2, 2, 2],
                                                  strides=[1, 1, 1, 1], pads=[0] * 8, group=1, use_bias=False))
GRU_OF_A_RUN_TIME_BLOB = mmdnn_graph(data("seq", [5, 1, 4]), data("blob", [336]),
                                     node("g", "CudnnRNN", ["seq", "missing", "missing", "blob"], rnn_mode=b"gru"))
TRANSPOSE_BY_AN_INPUT = mmdnn_graph(data("x", [1, 2, 3]), data("perm", [3]), node("y", "Transpose", ["x", "perm"]))


# MMdnn: weight files that hold no dictionary of layer weights.

def mmdnn_weights(write):
    def make(folder):
        shutil.copy(TESTS / "models" / "mmdnn" / "caffe_cnn.pb", Path(folder) / "m.pb")
        write(Path(folder) / "m.npy")
        return Path(folder) / "m"
    return make


def pickle_naming(module, name):
    """A weight file whose pickle names the class `module`.`name`."""
    def write(path):
        import numpy.lib.format as npy

        with open(path, "wb") as out:
            npy.write_array_header_1_0(out, {"descr": "|O", "fortran_order": False, "shape": ()})
            out.write(b"\x80\x02c%s\n%s\n." % (module.encode(), name.encode()))
    return mmdnn_weights(write)


def weights_of_a_function_type(path):
    """conv1's weights as numpy's array reconstruction, whose element type is a function (numpy's own
    _reconstruct) instead of a numpy.dtype."""
    with open(path, "wb") as out:
        np.lib.format.write_array_header_1_0(out, {"descr": "|O", "fortran_order": False, "shape": ()})
        out.write(weight_pickles.array(b"K\x01", b"K\x02\x85", b"cnumpy.core.multiarray\n_reconstruct\n", b"\x89",
                                       b"C\x08" + bytes(8), layer="conv1"))


CASES = {
    "tflite conv without bias into bool": conv_without_bias("BOOL"),
    "tflite fully connected without bias into bool": fully_connected([2, 4], "BOOL"),
    "tflite fully connected with relu of weights [1, 0]": fully_connected([1, 0], activation=1,
                                                                          output="fc/MatMul;fc/Relu"),
    "tflite unnamed complex64 tensor": unnamed_complex_output,
    "tflite int64 constant of a repeated name": repeated_name_int64_constant,
    "tflite input of a NaN scale": INPUT_OF_NAN_SCALE,
    "tflite space-to-batch of a run-time block": SPACE_TO_BATCH_OF_RUN_TIME_BLOCK,
    "tflite space-to-batch of a block of 0": SPACE_TO_BATCH_OF_A_ZERO_BLOCK,
    "tflite batch-to-space of a negative block": batch_to_space([-2, 2]),
    "tflite batch-to-space of a block of 0": batch_to_space([0, 2]),
    "tflite batch-to-space of a block past its batch": batch_to_space([2 ** 31 - 1, 2]),
    "tflite batch-to-space of a negative crop": batch_to_space([2, 2], [-1, 0, 0, 0]),
    "tflite batch-to-space cropping past its image": batch_to_space([2, 2], [0, 5, 0, 0]),
    **{"tflite %s of a run-time operand" % code: tflite(*made) for code, made in RUN_TIME_OPERANDS.items()},
    "tflite fill of a negative size": FILL_OF_NEGATIVE_SIZE,
    "tflite fill past 64 dimensions": FILL_PAST_64_DIMENSIONS,
    "tflite expand-dims of an empty axis": EXPAND_DIMS_OF_EMPTY_AXIS,
    "tflite fully connected of rows its weights do not take": FULLY_CONNECTED_OF_ROWS_APART,
    # A node named like words of the message, a capitalised one before it, a dot or a space in it.
    **{"onnx reflect pad named %s" % name: reflect_pad(name)
       for name in ("pad", "type", "support", "to", "reflect.", "to support", "Unable")},
    "onnx ConstantOfShape past any array": CONSTANT_OF_SHAPE_PAST_ANY_ARRAY,
    "onnx tensor past any array": TENSOR_PAST_ANY_ARRAY,
    "onnx unsqueeze of a scalar of no value": UNSQUEEZE_OF_A_SCALAR_OF_NO_VALUE,
    "onnx float initializer listed as a string input": FLOAT_INITIALIZER_LISTED_AS_A_STRING_INPUT,
    "onnx string constant read by a layer": STRING_CONSTANT_READ_BY_A_LAYER,
    "onnx quantize to string": quantize_to(TensorProto.STRING),
    # protobuf's table of element types wraps 2^40 to 0, UNDEFINED.
    "onnx quantize to type code 2^40": quantize_to(1 << 40),
    "onnx external data location with a NUL byte": external_location("w\0.bin"),
    "onnx gather of a constant past its end": GATHER_PAST_THE_END,
    "onnx expand not broadcasting": EXPAND_NOT_BROADCASTING,
    "onnx pad fill of no value": PAD_FILL_OF_NO_VALUE,
    "onnx cast of quantized integers to float": CAST_OF_QUANTIZED[TensorProto.FLOAT],
    "onnx cast of quantized integers to int32": CAST_OF_QUANTIZED[TensorProto.INT32],
    "onnx gemm of a run-time B past any array": product_of_a_huge_b("Gemm"),
    "onnx qgemm of a run-time B past any array": product_of_a_huge_b("QGemm"),
    "onnx qgemm of a run-time B past any array with a bias": product_of_a_huge_b("QGemm", [const("c", np.int32([7]))]),
    "onnx model named .nnef": onnx_named_nnef,
    "nnef constant of a negative size": NEGATIVE_CONSTANT,
    "nnef variable of a negative size": negative_variable,
    "nnef data file cut in its header": data_file_cut_in_its_header,
    "mmdnn conv of a negative kernel size": CONV_OF_A_NEGATIVE_KERNEL_SIZE,
    "mmdnn transpose by a run-time permutation": TRANSPOSE_BY_AN_INPUT,
    "mmdnn gru of a run-time weight blob": GRU_OF_A_RUN_TIME_BLOB,
    "mmdnn fill of constant dims": FILL_OF_CONSTANT_DIMS,
    "mmdnn weights of None": mmdnn_weights(lambda path: np.save(path, None, allow_pickle=True)),
    "mmdnn weights of an object array": mmdnn_weights(
        lambda path: np.save(path, np.array([1, 2], dtype=object), allow_pickle=True)),
    "mmdnn weights naming a class": pickle_naming("numpy", "ndarra_"),
    "mmdnn weights of a function's element type": mmdnn_weights(weights_of_a_function_type),
}
