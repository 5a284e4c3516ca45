"""A refusal names what the model names, in the system's words: no name the converter made for its
own steps, no class or object of Python or of a library, no library's own wording (numpy's reshape,
protobuf's parser, the tokenizer of a header, pybind11's casts). One small model of each kind."""
import shutil
import struct
import sys
from pathlib import Path

import numpy as np
import pytest
from onnx import TensorProto, helper

import convert
import model_word_cases

TESTS = Path(__file__).resolve().parents[1]
MODELS = TESTS / "models"
sys.path[:0] = [str(TESTS / "tflite_reader"), str(TESTS / "onnx_reader"), str(TESTS / "nnef_reader")]
from nnef_graphs import write_graph  # noqa: E402
from onnx_models import const, model, value_info  # noqa: E402
from op_models import build, op, t  # noqa: E402
from tflite_models import float_bytes, operator, tensor  # noqa: E402
from tflite_models import model as tflite_model  # noqa: E402


def written(tmp_path, name, content):
    path = tmp_path / name
    path.write_bytes(content)
    return path


def repeated_names(tmp_path):
    """Tensors 0, 2 and 3 are all named t1 (as the format allows); t1 (tensor 3), the output, is a
    MINIMUM's."""
    tensors = [tensor("t1", [1, 4]), tensor("c", [1, 4], buffer=1), tensor("t1", [1, 4]), tensor("t1", [1, 4])]
    return written(tmp_path, "m.tflite", tflite_model(["RELU", "MINIMUM"], tensors, [0], [3], [
        operator(0, [0], [2]), operator(1, [2, 1], [3])], buffers=[float_bytes(1, 2, 3, 4)]))


def unnamed_tensor_without_a_layer(tmp_path):
    """An L2_NORMALIZATION, which the writer has no layer for, into an output stored without a name."""
    return written(tmp_path, "m.tflite", tflite_model(["L2_NORMALIZATION"], [tensor("x", [1, 4]), tensor("", [1, 4])],
                                                      [0], [1], [operator(0, [0], [1])]))


def qlinear_matmul_of_inner_sizes_apart(tmp_path):
    """A [1, 4] times a [8, 8]: the reader's product layer is what the writer finds them apart in."""
    scale = lambda name: const(name, np.float32(0.1))  # noqa: E731
    zero = lambda name: const(name, np.uint8(0))  # noqa: E731
    node = helper.make_node("QLinearMatMul", ["a", "as", "az", "b", "bs", "bz", "ys", "yz"], ["y"], name="qm")
    initializers = [scale("as"), zero("az"), const("b", np.ones((8, 8), np.uint8)), scale("bs"), zero("bz"),
                    scale("ys"), zero("yz")]
    onnx_model = model([node], [value_info("a", [1, 4], TensorProto.UINT8)], [value_info("y", None, TensorProto.UINT8)],
                       initializers)
    return written(tmp_path, "m.onnx", onnx_model.SerializeToString())


def cut_mmdnn_graph(tmp_path):
    content = (MODELS / "mmdnn" / "caffe_cnn.pb").read_bytes()
    written(tmp_path, "m.pb", content[:len(content) // 2])
    shutil.copy(MODELS / "mmdnn" / "caffe_cnn.npy", tmp_path / "m.npy")
    return tmp_path / "m"


def tflite_input_of(shape):
    def make(tmp_path):
        return written(tmp_path, "m.tflite", build({"x": t(shape), "y": t(shape)}, [op("RELU", ["x"], ["y"])]))
    return make


def nnef_input_without_values(tmp_path):
    folder = tmp_path / "m.nnef"
    folder.mkdir()
    write_graph(folder, "x = external(shape = [1, 0, 4, 4]);\ny = relu(x);")
    return folder


def short_constant(tmp_path):
    model_bytes = build({"x": t([1, 4]), "c": t([1, 4], data=[1, 2, 3]), "y": t([1, 4])}, [op("ADD", ["x", "c"], ["y"])])
    return written(tmp_path, "m.tflite", model_bytes)


def empty_constant_of_a_negative_size(tmp_path):
    model_bytes = build({"x": t([1, 4]), "c": t([0, -1], data=[]), "y": t([1, 4])},
                        [op("CONCATENATION", ["x", "c"], ["y"], "ConcatenationOptions", axis=0)])
    return written(tmp_path, "m.tflite", model_bytes)


def pack_without_inputs(tmp_path):
    model_bytes = build({"x": t([1, 4]), "y": t([2, 1, 4])}, [op("PACK", [], ["y"], "PackOptions", axis=0)])
    return written(tmp_path, "m.tflite", model_bytes)


def concatenation_without_inputs(tmp_path):
    model_bytes = build({"x": t([1, 4]), "y": t([2, 4])},
                        [op("CONCATENATION", [], ["y"], "ConcatenationOptions", axis=0)])
    return written(tmp_path, "m.tflite", model_bytes)


def qlinear_conv_with_a_bias_no_node_makes(tmp_path):
    scale = lambda name: const(name, np.float32(0.1))  # noqa: E731
    zero = lambda name: const(name, np.uint8(0))  # noqa: E731
    node = helper.make_node("QLinearConv", ["x", "xs", "xz", "w", "ws", "wz", "ys", "yz", "nope"], ["y"], name="qc")
    initializers = [scale("xs"), zero("xz"), const("w", np.ones((2, 3, 1, 1), np.uint8)), scale("ws"), zero("wz"),
                    scale("ys"), zero("yz")]
    onnx_model = model([node], [value_info("x", [1, 3, 4, 4], TensorProto.UINT8)],
                       [value_info("y", None, TensorProto.UINT8)], initializers)
    return written(tmp_path, "m.onnx", onnx_model.SerializeToString())


def cut_onnx(tmp_path):
    content = (MODELS / "onnx" / "e2e" / "hard_activations.onnx").read_bytes()
    return written(tmp_path, "m.onnx", content[:len(content) // 2])


def nnef_data(header_shape, data):
    """An NNEF folder adding w, of shape [1, 2], to x: w.dat's header gives `header_shape` of
    float32 items and the length of `data`, which follows it."""
    def make(tmp_path):
        folder = tmp_path / "m.nnef"
        folder.mkdir()
        write_graph(folder, "x = external(shape = [1, 2]);\nw = variable(shape = [1, 2], label = 'w');\n"
                            "y = add(x, w);")
        header = bytearray(128)
        header[:4] = b"\x4e\xef\x01\x00"
        struct.pack_into("<2I", header, 4, len(data), len(header_shape))
        struct.pack_into("<%dI" % len(header_shape), header, 12, *header_shape)
        struct.pack_into("<2I", header, 44, 32, 0)
        (folder / "w.dat").write_bytes(bytes(header) + data)
        return folder
    return make


def nnef_padding_past_int32(tmp_path):
    folder = nnef_data([2, 3, 1, 1], np.arange(6, dtype=np.float32).tobytes())(tmp_path)
    write_graph(folder, "x = external(shape = [1, 3, 4, 4]);\nw = variable(shape = [2, 3, 1, 1], label = 'w');\n"
                        "y = conv(x, w, 0.0, padding = [(0, 2147483647), (0, 0)]);")
    return folder


def mmdnn_weight_header(header):
    def make(tmp_path):
        shutil.copy(MODELS / "mmdnn" / "caffe_cnn.pb", tmp_path / "m.pb")
        header_line = header.ljust(118) + b"\n"
        (tmp_path / "m.npy").write_bytes(b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header_line)) + header_line)
        return tmp_path / "m"
    return make


# Each model, and its line after "Cannot convert: " (PATH the test's folder).
LINES = {
    "tflite output of a repeated name": (
        repeated_names,
        "Model output t1 (tensor 3) was not imported (its operator is not supported); the command converts every "
        "output the model lists: give it a model cut to outputs it can import (MINIMUM node t1 (tensor 3) has no "
        "handler)"),
    "tflite tensor without a name": (
        unnamed_tensor_without_a_layer,
        'node #1 has no layer: op "l2_normalization" is not supported by the writer; needed by a model output'),
    "onnx layer made for a node": (
        qlinear_matmul_of_inner_sizes_apart,
        "The matmul layer the conversion makes for node y: inputs [1, 4] and [8, 8] do not multiply: inner sizes 4 and "
        "8 differ"),
    "mmdnn graph cut short": (
        cut_mmdnn_graph,
        "Cannot parse file PATH/m.pb as an MMdnn IR graph: it reads neither as the binary message nor as its text form"),
    "tflite input without values": (
        tflite_input_of([1, 0, 4, 3]),
        "Node x (external) has the output shape [1, 0, 4, 3]: a layer without values is not written"),
    "tflite input of a negative size": (
        tflite_input_of([1, -2, 4, 3]),
        "Node x (external) has the output shape [1, -2, 4, 3]: a size below 0 makes no layer"),
    "nnef input without values": (
        nnef_input_without_values,
        "Node x (external) has the output shape [1, 4, 4, 0]: a layer without values is not written"),
    "tflite constant shorter than its shape": (short_constant,
                                               "Tensor c stores 3 values, which do not make its shape [1, 4]"),
    "tflite empty constant of a negative size": (empty_constant_of_a_negative_size,
                                                 "Tensor c has the shape [0, -1] and no data: a size below 0 makes "
                                                 "no tensor"),
    "tflite pack without inputs": (pack_without_inputs,
                                   "PACK has no inputs: there is nothing to pack (at operator 0 (PACK), output tensor y)"),
    "tflite concatenation without inputs": (
        concatenation_without_inputs,
        "CONCATENATION has no inputs: there is nothing to join (at operator 0 (CONCATENATION), output tensor y)"),
    "onnx qlinearconv bias no node makes": (
        qlinear_conv_with_a_bias_no_node_makes,
        "tensor nope was not imported: no node of the model produces it; node qc (QLinearConv, output y) needs it"),
    "onnx file cut short": (
        cut_onnx, "PATH/m.onnx is not an ONNX model: its bytes do not read as one (a file cut short, or of another "
                  "kind)"),
    "nnef data header larger than its file": (
        nnef_data([1 << 16, 1 << 18], np.float32([1, 2]).tobytes()),
        "failed to open PATH/m.nnef: its header gives the shape [65536, 262144] of 32-bit items, more than the 8 "
        "bytes of data the file holds (reading data file w.dat of variable w)"),
    "nnef data header whose item count wraps 128 bits": (
        nnef_data([1 << 16] * 8, np.float32([1, 2]).tobytes()),
        "failed to open PATH/m.nnef: its header gives the shape [" + ", ".join(["65536"] * 8) + "] of 32-bit "
        "items, more than the 8 bytes of data the file holds (reading data file w.dat of variable w)"),
    "nnef padding past int32": (nnef_padding_past_int32,
                                "The shape of layer y: value 2147483651 does not fit int32"),
    "mmdnn weight header of a bare name": (
        mmdnn_weight_header(b"{descr: 3}"),
        "Weight file PATH/m.npy is not a numpy .npy file: its header is not a dictionary of descr, fortran_order "
        "and shape that describes an array"),
    "mmdnn weight header cut in a statement": (
        mmdnn_weight_header(b"{'descr': '<f4',\n\n\n\n\n\n\n"),
        "Weight file PATH/m.npy is not a numpy .npy file: its header is not a dictionary of descr, fortran_order "
        "and shape that describes an array"),
}


@pytest.mark.parametrize("made, line", LINES.values(), ids=LINES)
def test_the_refusal_names_what_the_model_names(tmp_path, capsys, made, line):
    assert convert.run_command([str(made(tmp_path)), str(tmp_path / "out.kfm")]) == 1
    assert capsys.readouterr().err.splitlines() == ["Cannot convert: " + line.replace("PATH", str(tmp_path))]


def test_a_node_without_a_handler_is_printed_on_one_line_with_long_names_kept_short(tmp_path, capsys):
    node = helper.make_node("Mystery", ["x"], ["y"], name="n" * 400, alpha=1.0)
    onnx_model = model([node], [value_info("x", [1, 3])], [value_info("y", None)])
    path = written(tmp_path, "m.onnx", onnx_model.SerializeToString())
    assert convert.run_command([str(path), str(tmp_path / "out.kfm")]) == 1
    assert capsys.readouterr().out.splitlines() == [
        'name: "%s[... 200 characters cut ...]%s" op_type: "Mystery" input: "x" output: "y" attribute: "alpha"'
        % ("n" * 100, "n" * 100), "Unsupported Op Type: Mystery"]


def test_a_layer_without_values_that_a_reader_made_is_named_by_the_model_s_node():
    """c -> y_preact_zq (the layer a reader split off a fused activation) -> y, all of no values."""
    import networkx as nx
    from zorvane_kfm.model_writer import ZorvaneExporter

    graph = nx.DiGraph()
    graph.add_node("c", op="constant", output_shape=[1, 0], datatype=np.dtype("float32"))
    graph.add_node("y_preact_zq", op="relu", x="c", output_shape=[1, 0], datatype=np.dtype("float32"))
    graph.add_node("y", op="relu", x="y_preact_zq", output_shape=[1, 0], datatype=np.dtype("float32"))
    graph.add_edges_from([("c", "y_preact_zq"), ("y_preact_zq", "y")])
    exporter = ZorvaneExporter(convert.ExportGraph(graph, [], ["y"], {"c": np.zeros((1, 0), np.float32)}), name="m")
    with pytest.raises(ValueError) as refused:
        exporter.run()
    assert convert.failure_line(refused.value) == (
        "Cannot convert: Node y (relu) has the output shape [1, 0]: a layer without values is not written")


def dense_head_cut_at_its_second_product(tmp_path):
    """The committed dense head of QLinear operators cut at its second product's input, given a default shape
    that the product's weights [16, 10] do not multiply."""
    from zorvane_kfm.onnx_reader import ONNXImporter
    path = MODELS / "onnx" / "quant_columns" / "keras_dense_head_qoperator.onnx"
    return ONNXImporter(str(path), default_shape=[1, 8],
                        subgraph_names=[["functional/dense_1/MatMul_Gemm__7:0_quantized"], []]).run()


def whole_qlinear_matmul_of_inner_sizes_apart(tmp_path):
    from zorvane_kfm.onnx_reader import ONNXImporter
    return ONNXImporter(str(qlinear_matmul_of_inner_sizes_apart(tmp_path))).run()


def tflite_run(model):
    def imported(tmp_path):
        from zorvane_kfm.tflite_reader import TFLiteImporter
        return TFLiteImporter(str(model(tmp_path))).run()
    return imported


def bool_constant(name):
    """m = ADD(x, `name`), a constant of bool data."""
    def imported(tmp_path):
        import networkx as nx
        graph = nx.DiGraph()
        graph.add_node("x", op="external", output_shape=[1, 4], datatype=np.dtype("float32"))
        graph.add_node(name, op="constant", output_shape=[1, 4], datatype=np.dtype("bool"),
                       np_tensor=np.ones((1, 4), bool))
        graph.add_node("m", op="add", a="x", b=name, output_shape=[1, 4], datatype=np.dtype("float32"))
        graph.add_edges_from([("x", "m"), (name, "m")])
        return graph, ["x"], ["m"]
    return imported


# The refusal to a caller of the Python API, the reader's or the exporter's, naming a node a reader
# made (the layer the TFLite reader splits off a fused activation, the product layer the ONNX reader
# makes for a QLinearMatMul, a constant, a TFLite tensor of a repeated name or of none): named by
# the model's node or tensor, as the command names it.
API_LINES = {
    "tflite reader": (
        tflite_run(model_word_cases.CASES["tflite fully connected with relu of weights [1, 0]"]),
        "Constant f holds no entries (shape [1, 0]) and the linear layer the conversion makes for node "
        "fc/MatMul;fc/Relu reads it as data: a tensor without entries is not converted."),
    "onnx cut": (dense_head_cut_at_its_second_product,
                 "The matmul layer the conversion makes for node dense_2_quantized: inputs [1, 8] and [16, 10] do not "
                 "multiply: inner sizes 8 and 16 differ"),
    "onnx model": (whole_qlinear_matmul_of_inner_sizes_apart,
                   "The matmul layer the conversion makes for node y: inputs [1, 4] and [8, 8] do not multiply: inner "
                   "sizes 4 and 8 differ"),
    "made constant": (bool_constant("m_zq_bias"),
                      "The constant the conversion makes for node m holds bool data, which a KFM file cannot store"),
    "tensor of a repeated name": (bool_constant("c_zq_dup2"),
                                  "Node c (tensor 2) holds bool data, which a KFM file cannot store"),
    "tensor without a name": (bool_constant("tensor_zq_3"), "Node #3 holds bool data, which a KFM file cannot store"),
}


@pytest.mark.parametrize("imported, line", API_LINES.values(), ids=API_LINES)
def test_the_refusal_to_an_api_caller_names_what_the_model_names(tmp_path, imported, line):
    from zorvane_kfm.model_writer import ZorvaneExporter
    with pytest.raises(ValueError) as refused:
        graph, inputs, outputs = imported(tmp_path)
        ZorvaneExporter(convert.ExportGraph(graph, inputs, outputs), name="m").run()
    assert str(refused.value) == line


# A refusal naming nodes a reader made for m (a layer and a constant before it), and the line the
# command says: where the line calls one a node, it is the layer or constant made for m; elsewhere m,
# with a note of what was made for it. A TFLite tensor of a made name the graph lacks (not imported
# yet) is said as the model shows it.
MADE_FOR_M = [
    ("Node m_zq_matmul (matmul): inputs [1, 4] and [8, 8] do not multiply",
     "The matmul layer the conversion makes for node m: inputs [1, 4] and [8, 8] do not multiply"),
    ("Node m_zq_bias holds bool data, which a KFM file cannot store",
     "The constant the conversion makes for node m holds bool data, which a KFM file cannot store"),
    ("Constant f holds no entries and node m_zq_matmul (matmul) reads it",
     "Constant f holds no entries and the matmul layer the conversion makes for node m reads it"),
    ("the entry 'm_zq_bias' that the conversion reads is missing",
     "the entry 'm' that the conversion reads is missing (a constant the conversion makes for m)"),
    ("tensor t_zq_dup4 was not imported: node m needs it", "tensor t (tensor 4) was not imported: node m needs it"),
    ("tensor tensor_zq_7 was not imported: model output tensor_zq_7.", "tensor #7 was not imported: model output #7."),
]


@pytest.mark.parametrize("message, line", MADE_FOR_M)
def test_a_node_a_reader_made_is_said_as_what_the_conversion_makes_for_the_model_s_node(message, line):
    import networkx as nx
    from zorvane_kfm.model_writer import _say_made_names

    graph = nx.DiGraph()
    graph.add_node("m_zq_bias", op="constant")
    graph.add_node("m_zq_matmul", op="matmul")
    graph.add_node("m", op="add")
    graph.add_edges_from([("m_zq_bias", "m_zq_matmul"), ("m_zq_matmul", "m")])
    error = ValueError(message)
    _say_made_names(error, graph)
    assert convert.failure_line(error) == "Cannot convert: " + line


def test_a_warning_names_a_tensor_of_a_repeated_name_with_its_index(tmp_path, capsys):
    """Inputs 0 and 1 are both named t; only the second reaches the output."""
    path = written(tmp_path, "m.tflite", tflite_model(["RELU"], [tensor("t", [1, 4]), tensor("t", [1, 4]),
                                                                 tensor("y", [1, 4])], [0, 1], [2],
                                                      [operator(0, [1], [2])]))
    assert convert.run_command([str(path), str(tmp_path / "out.kfm")]) == 0
    assert "WARNING: Model input t (tensor 0) is not needed by any output and was left out" in (
        capsys.readouterr().out.splitlines())


# Each of model_word_cases' models, and its line after "Cannot convert: " (PATH the test's folder): a
# node a reader made said as the model's node it serves, a tensor as the model shows it, a model input
# by the model's word, numpy's and Python's words by what the model holds.
MODEL_WORDS = {
    "tflite conv without bias into bool":
        "The constant the conversion makes for node y holds bool data, which a KFM file cannot store",
    "tflite fully connected without bias into bool":
        "The constant the conversion makes for node y holds bool data, which a KFM file cannot store",
    "tflite fully connected with relu of weights [1, 0]":
        "Constant f holds no entries (shape [1, 0]) and the linear layer the conversion makes for node "
        "fc/MatMul;fc/Relu reads it as data: a tensor without entries is not converted.",
    "tflite unnamed complex64 tensor": "Node #1 has element type complex64, which a KFM file has no type for",
    "tflite int64 constant of a repeated name": "Node c (tensor 2) holds int64 data, which a KFM file cannot store",
    "tflite input of a NaN scale": "Model contains NaN/Inf scale values (at model input x)",
    "tflite space-to-batch of a run-time block":
        "SPACE_TO_BATCH_ND node y reads its block shape from b, which is computed at run time; converting it needs "
        "a known value",
    "tflite space-to-batch of a block of 0":
        "SPACE_TO_BATCH_ND node y has the block shape [0, 2]: each entry must be 1 or more",
    "tflite batch-to-space of a negative block":
        "BATCH_TO_SPACE_ND node y has the block shape [-2, 2]: each entry must be 1 or more",
    "tflite batch-to-space of a block of 0":
        "BATCH_TO_SPACE_ND node y has the block shape [0, 2]: each entry must be 1 or more",
    "tflite batch-to-space of a block past its batch":
        "BATCH_TO_SPACE_ND node y reads x of shape [4, 2, 2, 1]: its block shape [2147483647, 2] joins 4294967294 "
        "batches into each image, more than the 4 it has",
    "tflite batch-to-space of a negative crop":
        "BATCH_TO_SPACE_ND node y has the crops [-1, 0, 0, 0]: a crop cuts pixels off, so each must be 0 or more",
    "tflite batch-to-space cropping past its image":
        "BATCH_TO_SPACE_ND node y has the crops [0, 5, 0, 0]: they cut more than the [1, 4, 4, 1] its input x of "
        "shape [4, 2, 2, 1] joins into",
    **{"tflite %s of a run-time operand" % code: "%s node y reads its %s, which is computed at run time; converting it "
                                                  "needs a known value" % (code, read)
       for code, read in [("MEAN", "axes from a"), ("PAD", "paddings from p"), ("SPLIT", "axis from a"),
                          ("SPLIT_V", "sizes from s"), ("SLICE", "begin from b"), ("STRIDED_SLICE", "begin from b"),
                          ("RESIZE_BILINEAR", "size from s")]},
    # The reader keeps its own text, which the command says in its words.
    "tflite TRANSPOSE of a run-time operand":
        "TRANSPOSE reads its permutation from p, which is computed at run time; converting it needs a known value (at "
        "operator 0 (TRANSPOSE), output tensor y)",
    "tflite fill of a negative size": "FILL node f: its shape [1, -3] has a negative size",
    "tflite fill past 64 dimensions": "Tensor c has a shape of 65 entries, more than 64",
    "tflite expand-dims of an empty axis": "The axis a of EXPAND_DIMS node y holds no value",
    "tflite fully connected of rows its weights do not take":
        "FULLY_CONNECTED node c: its input a holds 4 values, which make no rows of the 5 its weights f take",
    # A node named like words of the message is still named.
    **{"onnx reflect pad named %s" % name: "Unable to support pad type reflect. (at Pad node %s)" % name
       for name in ("pad", "type", "support", "to", "reflect.", "to support", "Unable")},
    "onnx ConstantOfShape past any array":
        "ConstantOfShape fill (output c): its shape [0, 2147483647, 2147483647, 2147483647] has sizes that multiply "
        "past what any array can hold",
    "onnx tensor past any array":
        "Tensor w: its shape [0, 2147483647, 2147483647, 2147483647] has sizes that multiply past what any array can "
        "hold",
    "onnx unsqueeze of a scalar of no value":
        "Node unsqueeze (output u): its input c is a tensor of no dims holding 0 values, not one",
    "onnx float initializer listed as a string input":
        "Input s is declared string of shape [4], but its initializer holds float32 of shape [4]",
    "onnx string constant read by a layer": "Node s holds string data, which a KFM file cannot store",
    "onnx quantize to string":
        "Node q (output y): QuantizeLinear gives integers of uint8, int8, uint16 or int16, not string",
    "onnx quantize to type code 2^40":
        "QuantizeLinear q (output y) has element type code 1099511627776, which a KFM model cannot hold",
    "onnx external data location with a NUL byte":
        'Tensor w names the data file "w\\x00.bin", which holds a NUL byte: no file name does',
    "onnx gather of a constant past its end":
        "Node gather (output g): its index 7 (in i) is outside the 4 entries along axis 0",
    "onnx expand not broadcasting":
        "Node expand (output e): its input c of shape [2] does not broadcast with the shape [3]",
    "onnx pad fill of no value": "Node pad_x (output y): the fill value v holds 0 values; a Pad fills with one",
    **{"onnx cast of quantized integers to %s" % to:
       "Node castq (output y): Cast converts q, integers that carry a scale and zero point, from uint8 to %s at run "
       "time, which no layer of a KFM file does" % datatype for to, datatype in [("float", "float32"), ("int32", "int32")]},
    # numpy is not asked for the zero bias of columns no array holds, nor for the bias spread over them.
    **{"onnx %s of a run-time B past any array%s" % (op_type, bias):
       "Folding node g (output y) would take the memory that values computed while importing hold past 268435456 "
       "bytes; the model computes too much to convert"
       for op_type, bias in [("gemm", ""), ("qgemm", ""), ("qgemm", " with a bias")]},
    "onnx model named .nnef":
        "PATH/m.nnef is not an NNEF graph file: it holds an ONNX model; name it .onnx to convert it",
    "nnef constant of a negative size": "Constant c: its shape [-2] has a negative size",
    "nnef variable of a negative size": "Variable w: its shape [1, -2] has a negative size",
    "nnef data file cut in its header":
        "failed to open PATH/m.nnef: its header is cut short: the file holds 8 of the 128 bytes a data file's header "
        "takes (reading data file w.dat of variable w)",
    "mmdnn conv of a negative kernel size":
        "IR node conv asks for an array of shape [3, -2, 2, 2], which has a negative size",
    "mmdnn transpose by a run-time permutation":
        "Transpose y reads its permutation from perm, which is computed at run time; converting it needs a known value",
    "mmdnn gru of a run-time weight blob":
        "CudnnRNN g reads its weight blob from blob, which is computed at run time; converting it needs a known value",
    "mmdnn fill of constant dims":
        "Fill f reads its dims from dims, which no Pack gives; only dims a Pack gives convert",
    "mmdnn weights of None": "Weight file PATH/m.npy holds None, not a dictionary of layer weights",
    "mmdnn weights of an object array": "Weight file PATH/m.npy holds an array, not a dictionary of layer weights",
    "mmdnn weights naming a class":
        "Weight file PATH/m.npy cannot be read: GLOBAL at byte 130: it names numpy.ndarra_, which no weight file "
        "holds: only arrays and plain containers are read",
    "mmdnn weights of a function's element type":
        "Weight file PATH/m.npy cannot be read: layer 'conv1', weight 'weights': the array's element type is a "
        "function, not one made by numpy.dtype",
}


@pytest.mark.parametrize("case", model_word_cases.CASES)
def test_the_refusal_speaks_the_model_s_words(tmp_path, capsys, case):
    model_path = model_word_cases.CASES[case](tmp_path)
    assert convert.run_command([str(model_path), str(tmp_path / "out.kfm")]) == 1
    assert capsys.readouterr().err.splitlines() == [
        "Cannot convert: " + MODEL_WORDS[case].replace("PATH", str(tmp_path))]
