"""Crafted ONNX and MMdnn files that once ended in a traceback or in gigabytes, and models
of any reader without outputs: each converts as a plain model would, or ends in one
"Cannot convert" line."""
import re
import sys
from pathlib import Path

import numpy as np
import onnx
import pytest
from google.protobuf.message import DecodeError
from onnx import helper

import convert
from kfm_eval import evaluate
from zorvane_kfm.onnx_reader import ONNXDecodeError, ONNXImporter

sys.path[:0] = [str(Path(__file__).resolve().parents[1] / name) for name in ("onnx_reader", "mmdnn_reader",
                                                                              "tflite_reader")]
from layer_models import import_graph  # noqa: E402
from mmdnn_ir_builder import const as ir_const, data, graph, node, save_model  # noqa: E402
from onnx_models import (MODELS, const, float64_fills, folding_chain, model, shared_external_data,  # noqa: E402
                         shared_outputs, value_info)
from onnx_reference import reference_session  # noqa: E402
from op_models import reshaped_fills  # noqa: E402
import tflite_models  # noqa: E402
from zorvane_kfm.tflite_reader import TFLiteImporter  # noqa: E402


def refusal(tmp_path, capsys, model_path):
    assert convert.run_command([str(model_path), str(tmp_path / "out.kfm")]) == 1
    assert not (tmp_path / "out.kfm").exists()
    lines = capsys.readouterr().err.splitlines()
    assert len(lines) == 1
    return lines[0]


@pytest.mark.parametrize("damage", [
    lambda data: data[:len(data) // 2],
    lambda data: data[:7] + b"\xff" * 12 + data[19:],
    lambda data: b"\x0a\xff\xff\xff\xff\x0f",
    lambda data: b"not a model at all\n",
], ids=["cut short", "overwritten length", "huge length", "text"])
def test_bytes_protobuf_cannot_parse_are_one_line_and_protobufs_decode_error(tmp_path, capsys, damage):
    good = (MODELS / "torch" / "elementwise_legacy.onnx").read_bytes()
    path = tmp_path / "broken.onnx"
    path.write_bytes(damage(good))
    assert refusal(tmp_path, capsys, path).startswith(
        "Cannot convert: %s is not an ONNX model: its bytes do not read as one (a file cut short, or of another kind)" % path)
    for given, source in [(damage(good), "the model bytes are"), (str(path), "%s is" % path)]:
        with pytest.raises(DecodeError, match="^%s not an ONNX model: its bytes do not read as one " % re.escape(source)) as caught:
            ONNXImporter(given)
        assert isinstance(caught.value, ValueError) and isinstance(caught.value, ONNXDecodeError)


def reduce_mean_model(axes):
    return model([helper.make_node("ReduceMean", ["x", "axes"], ["y"])], [value_info("x", [1, 4])],
                 [value_info("y", None)], [const("axes", axes)], opset=18)


def transpose_ir(permutation):
    return graph(data("in", [1, 3, 4, 4]), ir_const("perm", permutation), node("t", "Transpose", ["in", "perm"]),
                 node("u", "Relu", ["t"]))


def onnx_file(folder, onnx_model):
    path = folder / "model.onnx"
    onnx.save(onnx_model, str(path))
    return path


# Integers that give axes or a permutation, stored as numbers no axis can be.
@pytest.mark.parametrize("made, message", [
    (lambda folder: onnx_file(folder, reduce_mean_model(np.array([2 ** 64 - 1], np.uint64))),
     "Node y: the input that gives the axes holds 18446744073709551615, past the 64-bit integer range"),
    (lambda folder: onnx_file(folder, reduce_mean_model(np.array([1.0], np.float32))),
     "Node y: the axes must hold integers"),
    (lambda folder: save_model(folder, transpose_ir(np.float32([0, 2, 3, 1]))),
     "Transpose t: the permutation perm holds float32 values, not integers"),
], ids=["onnx uint64 axes", "onnx float axes", "mmdnn float permutation"])
def test_integers_past_int64_or_not_integers_name_node_and_key(tmp_path, capsys, made, message):
    assert refusal(tmp_path, capsys, made(tmp_path)) == "Cannot convert: " + message


# Three constants of 2 ** 24 float64 values (128 MiB each): the third passes the 256 MiB a small file may fold,
# whether the constant is sparse (a Constant's or an initializer) or a ConstantOfShape.
@pytest.mark.parametrize("form", ["sparse_value", "sparse_initializer", "ConstantOfShape"])
def test_dense_values_of_sparse_constants_share_the_folding_budget(tmp_path, capsys, form):
    path = onnx_file(tmp_path, float64_fills(3, 1 << 24, form))
    assert refusal(tmp_path, capsys, path) == (
        "Cannot convert: Folding node c2 would take the memory that values computed while importing "
        "hold past 268435456 bytes; the model computes too much to convert")


# c and each node of the chain hold 4 MiB of their own (a Cast to float64 and back 8 MiB, then 4; an Expand
# its ones too): the node named passes the 256 MiB a small file may hold.
@pytest.mark.parametrize("kind, refused_at", [("Cast to double and back", "c42"), ("Add", "c63"), ("Concat", "c63"),
                                              ("Expand", "c31")])
def test_folding_chains_making_values_are_refused_at_the_budget(tmp_path, capsys, kind, refused_at):
    path = onnx_file(tmp_path, folding_chain(kind, 300))
    assert refusal(tmp_path, capsys, path) == (
        "Cannot convert: Folding node %s would take the memory that values computed while importing "
        "hold past 268435456 bytes; the model computes too much to convert" % refused_at)


# Each node of the chain gives a view of the value before it, which holds no memory of its own.
@pytest.mark.parametrize("kind", ["Cast", "Identity", "Transpose", "Flatten", "Reshape", "Unsqueeze and Squeeze"])
def test_folding_chains_of_views_hold_no_copies_and_convert(tmp_path, kind):
    path = onnx_file(tmp_path, folding_chain(kind, 300))
    folded, _ = import_graph(str(path))
    assert np.shares_memory(folded.nodes["c299"]["np_tensor"], folded.nodes["c"]["np_tensor"])
    out = tmp_path / "out.kfm"
    assert convert.run_command([str(path), str(out)]) == 0
    [expected] = reference_session(str(path)).run(None, {})
    np.testing.assert_array_equal(evaluate(out.read_bytes(), {})["y"].reshape(expected.shape), expected)


# 70 outputs of 4 MiB that share one value: o0 is written as the value held, each further one again; o64
# passes the 256 MiB a small file may hold.
@pytest.mark.parametrize("made, suffix", [(lambda: shared_outputs("Identity", 70).SerializeToString(), ".onnx"),
                                          (lambda: shared_outputs("Reshape", 70).SerializeToString(), ".onnx"),
                                          (lambda: reshaped_fills(70), ".tflite")],
                         ids=["onnx Identity", "onnx Reshape", "tflite RESHAPE"])
def test_outputs_sharing_one_value_count_each_copy_written(tmp_path, capsys, made, suffix):
    path = tmp_path / ("model" + suffix)
    path.write_bytes(made())
    assert refusal(tmp_path, capsys, path) == (
        "Cannot convert: Node o64 shares its value with another node and is written again; that would "
        "take the values computed while importing past 268435456 bytes: the model shares its values too often to "
        "convert")


def test_a_data_file_that_is_not_there_is_named_missing(tmp_path, capsys):
    onnx_model, _, _ = shared_external_data(1, 4)
    path = onnx_file(tmp_path, onnx_model)
    assert refusal(tmp_path, capsys, path) == (
        'Cannot convert: Tensor w0 names the data file "weights.bin", which does not exist in the '
        "model's folder")


def test_an_option_of_the_wrong_type_is_a_type_error():
    onnx_model = model([helper.make_node("Relu", ["x"], ["y"])], [value_info("x", ["n", "c"])],
                       [value_info("y", None)])
    with pytest.raises(TypeError, match=r"^default_shape\[0\] is str, not a whole number; default_shape takes"):
        ONNXImporter(onnx_model.SerializeToString(), default_shape=["a", 2]).run()


def shared_external_data_file(folder, count, elements=1 << 18):
    onnx_model, data, values = shared_external_data(count, elements)
    (folder / "weights.bin").write_bytes(data)
    return onnx_file(folder, onnx_model), values


def test_external_data_read_too_often_is_refused(tmp_path, capsys):
    # 1 MiB read by 200 initializers: the 65th passes the 64 MiB a small model may read.
    path, _ = shared_external_data_file(tmp_path, 200)
    assert refusal(tmp_path, capsys, path) == (
        "Cannot convert: Tensor w64 brings the external data that the model's tensors read past "
        "67108864 bytes, 8 times the size of the model's files: the model reads its data too often to convert")


def test_external_data_read_by_several_initializers_is_shared_and_converts(tmp_path, capsys):
    path, _ = shared_external_data_file(tmp_path, 6, elements=64)
    importer = ONNXImporter(str(path))
    graph_, inputs, outputs = importer.run()
    arrays = [graph_.nodes["w%d" % index]["np_tensor"] for index in range(6) if "w%d" % index in graph_]
    assert arrays and all(np.shares_memory(arrays[0], array) for array in arrays)
    assert not arrays[0].flags.writeable
    out = tmp_path / "out.kfm"
    assert convert.run_command([str(path), str(out)]) == 0
    x = np.random.default_rng(5).standard_normal((1, 64)).astype(np.float32)
    expected = reference_session(str(path)).run(None, {"x": x})[0]
    np.testing.assert_allclose(evaluate(out.read_bytes(), {"x": x})["s5"], expected, rtol=1e-5, atol=1e-6)


def test_a_model_reading_itself_as_data_counts_once_towards_the_bound(tmp_path, capsys):
    # A 9 MiB model whose initializers read its own first 9 MiB: 8 times its size allows 8 reads.
    onnx_model, _, _ = shared_external_data(12, 9 << 18)
    for tensor in onnx_model.graph.initializer:
        tensor.external_data[0].value = "model.onnx"
    onnx_model.graph.initializer.append(const("padding", np.zeros(9 << 18, np.float32)))
    path = onnx_file(tmp_path, onnx_model)
    assert refusal(tmp_path, capsys, path).startswith("Cannot convert: Tensor w8 brings the external data")


def test_the_bound_counts_every_data_file_whatever_order_tensors_read_them_in(tmp_path):
    # 70 reads of 1 MiB from weights.bin come first; big.bin (9 MiB), read once at the
    # end, lifts the bound to 8 times 10 MiB before any tensor is read.
    onnx_model, data, _ = shared_external_data(70, 1 << 18)
    (tmp_path / "weights.bin").write_bytes(data)
    (tmp_path / "big.bin").write_bytes(np.ones(9 << 18, np.float32).tobytes())
    big = onnx.TensorProto(name="big", data_type=onnx.TensorProto.FLOAT, dims=[1, 9 << 18],
                           data_location=onnx.TensorProto.EXTERNAL)
    big.external_data.add(key="location", value="big.bin")
    onnx_model.graph.initializer.append(big)
    onnx_model.graph.input.append(value_info("x2", [1, 9 << 18]))
    onnx_model.graph.node.append(helper.make_node("Add", ["x2", "big"], ["t"]))
    onnx_model.graph.output.append(value_info("t", None))
    importer = ONNXImporter(str(onnx_file(tmp_path, onnx_model)))
    graph_, _, outputs = importer.run()
    assert outputs == ["s69", "t"]
    assert (graph_.nodes["big"]["np_tensor"] == 1).all()


def empty_file(folder, name):
    (folder / name).write_bytes(b"")
    return folder / name


def tflite_without_outputs(folder, operators):
    """A TFLite model whose subgraph lists no output, with a RELU of x to y or no operator."""
    tensors = [tflite_models.tensor("x", [1, 4]), tflite_models.tensor("y", [1, 4])]
    relu = [tflite_models.operator(0, [0], [1])]
    path = folder / "model.tflite"
    path.write_bytes(tflite_models.model(["RELU"], tensors, [0], [], relu if operators else []))
    return path


# What a truncated download leaves: each reader refuses it by name instead of writing no layers.
@pytest.mark.parametrize("made, given", [
    (lambda folder: onnx_file(folder, helper.make_model(onnx.GraphProto())), "{}"),
    (lambda folder: onnx_file(folder, model([helper.make_node("Relu", ["x"], ["y"])], [value_info("x", [1, 4])], [])),
     "{}"),
    (lambda folder: Path(str(empty_file(folder, "model.pb"))[:-3]), "{}.pb"),
    (lambda folder: tflite_without_outputs(folder, operators=True), "{}"),
    (lambda folder: tflite_without_outputs(folder, operators=False), "{}"),
], ids=["onnx without a graph", "onnx without outputs", "0-byte mmdnn graph", "tflite without outputs",
        "tflite without outputs or operators"])
def test_a_model_without_outputs_is_refused_in_one_line_naming_the_file(tmp_path, capsys, made, given):
    path = made(tmp_path)
    assert refusal(tmp_path, capsys, path) == (
        "Cannot convert: Model %s has no outputs; there is nothing to convert" % given.format(path))
    importer = {".onnx": ONNXImporter, ".tflite": TFLiteImporter}.get(path.suffix)
    if importer is not None:
        with pytest.raises(ValueError, match="^Model given as bytes has no outputs; there is nothing to convert$"):
            importer(path.read_bytes()).run()


def copied(source, name):
    def make(folder):
        (folder / name).write_bytes(Path(source).read_bytes())
        return folder / name
    return make


# Files protobuf reads as an ONNX model of no graph, and files of another format given as an MMdnn
# graph: the line says what the file holds.
@pytest.mark.parametrize("made, line", [
    (lambda folder: empty_file(folder, "model.onnx"), "{} is empty: it holds no ONNX model"),
    (copied(MODELS.parent / "mmdnn" / "caffe_cnn.pb", "model.onnx"),
     "{} is not an ONNX file: it holds an MMdnn IR graph; name it .pb, beside its weights .npy, and give its path "
     "without .pb to convert it"),
    (copied(MODELS / "e2e" / "hard_activations.onnx", "model.pb"),
     "{}.pb is not an MMdnn IR graph: it holds an ONNX model; name it .onnx to convert it"),
    (copied(MODELS.parent / "tflite" / "mobilenet_v2_int8.tflite", "model.pb"),
     "{}.pb is not an MMdnn IR graph: it holds a TFLite model; name it .tflite to convert it"),
], ids=["0-byte onnx", "mmdnn graph named .onnx", "onnx named .pb", "tflite named .pb"])
def test_a_file_of_no_model_or_another_format_says_what_it_holds(tmp_path, capsys, made, line):
    path = made(tmp_path)
    given = path.with_suffix("") if path.suffix == ".pb" else path
    assert refusal(tmp_path, capsys, given) == "Cannot convert: " + line.format(given)
