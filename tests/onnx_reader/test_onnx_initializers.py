"""Initializers: every element type from raw bytes and from the typed fields, shapes, external data."""
import os
import re

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from zorvane_kfm.onnx_reader import ONNXImporter

from onnx_models import MODELS, const, model, value_info

VALUES = {
    TensorProto.FLOAT: np.array([[1.5, -2.0, 3.25]], np.float32),
    TensorProto.UINT8: np.array([[0, 7, 255]], np.uint8),
    TensorProto.INT8: np.array([[-128, 0, 127]], np.int8),
    TensorProto.UINT16: np.array([[0, 300, 65535]], np.uint16),
    TensorProto.INT16: np.array([[-32768, 5, 32767]], np.int16),
    TensorProto.INT32: np.array([[-(2 ** 31), 9, 2 ** 31 - 1]], np.int32),
    TensorProto.INT64: np.array([[-(2 ** 63), 11, 2 ** 63 - 1]], np.int64),
    TensorProto.BOOL: np.array([[True, False, True]]),
    TensorProto.FLOAT16: np.array([[0.5, -1.0, 65504.0]], np.float16),
    TensorProto.DOUBLE: np.array([[1e-300, 2.0, -3.5]], np.float64),
    TensorProto.COMPLEX64: np.array([[1 + 2j, -3j, 4]], np.complex64),
    TensorProto.COMPLEX128: np.array([[1e200 + 2j, -3j, 4]], np.complex128),
    TensorProto.UINT32: np.array([[0, 12, 2 ** 32 - 1]], np.uint32),
    TensorProto.UINT64: np.array([[0, 13, 2 ** 64 - 1]], np.uint64),
}


def typed(name, array):
    """The tensor with its values in the typed field, as onnx's helper writes them."""
    tensor = numpy_helper.from_array(array, name)
    values = numpy_helper.to_array(tensor)
    return helper.make_tensor(name, tensor.data_type, array.shape, values.ravel().tolist(), raw=False)


def import_constants(initializers, path=None, onnx_model=None):
    onnx_model = onnx_model or model([], [], [value_info("y", None)], initializers)
    if path is not None:
        onnx.save(onnx_model, str(path))
    importer = ONNXImporter(str(path) if path is not None else onnx_model.SerializeToString())
    importer.generate_import_graph()
    importer.import_inputs()
    importer.import_constants()
    return importer.nxgraph


@pytest.mark.parametrize("code", list(VALUES), ids=[TensorProto.DataType.Name(c) for c in VALUES])
@pytest.mark.parametrize("field", ["raw", "typed"])
def test_every_element_type_of_the_table(code, field):
    array = VALUES[code]
    tensor = numpy_helper.from_array(array, "c") if field == "raw" else typed("c", array)
    assert tensor.data_type == code and bool(tensor.raw_data) == (field == "raw")
    record = import_constants([tensor]).nodes["c"]
    assert list(record) == ["op", "datatype", "format", "output_shape", "np_tensor"]
    assert (record["op"], record["format"], record["output_shape"]) == ("constant", "none", [1, 3])
    assert record["datatype"] == array.dtype and record["np_tensor"].dtype == array.dtype
    np.testing.assert_array_equal(record["np_tensor"], array)


def strings_read_by(nodes, outputs):
    """x [3] in; a string initializer c beside `nodes`."""
    tensor = helper.make_tensor("c", TensorProto.STRING, [1, 3], [b"a", b"bc", b""])
    return model(nodes, [value_info("x", [3])], [value_info(name, None) for name in outputs], [tensor])


# string_data holds them; a KFM file has no type for them
@pytest.mark.parametrize("nodes,outputs", [
    ([helper.make_node("Identity", ["c"], ["y"])], ["y"]),
    ([helper.make_node("Relu", ["x"], ["y"])], ["y", "c"]),
], ids=["read by a node", "a model output"])
def test_strings_that_something_reads_are_refused_before_they_are_read(nodes, outputs):
    importer = ONNXImporter(strings_read_by(nodes, outputs).SerializeToString())
    with pytest.raises(ValueError, match="^Node c holds string data, which a KFM file cannot store$"):
        importer.run()
    assert "c" not in importer.nxgraph


def test_strings_that_nothing_reads_are_dropped():
    graph = import_constants([], onnx_model=strings_read_by([helper.make_node("Relu", ["x"], ["y"])], ["y"]))
    assert "c" not in graph and "x" in graph


def test_raw_values_are_read_in_place():
    record = import_constants([const("c", np.arange(12, dtype=np.float32).reshape(3, 4))]).nodes["c"]
    value = record["np_tensor"]
    assert not value.flags.owndata and not value.flags.writeable


@pytest.mark.parametrize("array,shape,base", [
    (np.float32(2.5), [1], None),
    (np.arange(120, dtype=np.float32).reshape(1, 2, 3, 4, 5), [2, 3, 4, 5], [1, 2, 3, 4, 5]),
    (np.arange(720, dtype=np.int64).reshape(1, 2, 3, 4, 5, 6), [2, 3, 4, 5, 6], [1, 2, 3, 4, 5, 6]),
    (np.ones((1, 2, 3, 4), np.float32), [1, 2, 3, 4], None),
], ids=["scalar", "five dims", "six dims", "four dims"])
def test_shapes_and_the_five_dim_rule(array, shape, base):
    record = import_constants([const("c", array)]).nodes["c"]
    assert record["output_shape"] == shape and record.get("base_shape") == base
    np.testing.assert_array_equal(record["np_tensor"], np.reshape(array, shape))


def bad_tensor(kind):
    tensor = const("c", np.ones((2, 3), np.float32))
    if kind == "count":
        tensor.dims[:] = [4, 3]
    elif kind == "bytes":
        tensor.raw_data = b"\0" * 7
    elif kind == "type":
        tensor.data_type = TensorProto.BFLOAT16
    elif kind == "five dims":
        tensor.dims[:] = [2, 1, 3, 1, 1]
    elif kind == "no data":
        tensor.raw_data = b""
    return tensor


@pytest.mark.parametrize("kind,error,message", [
    ("count", ValueError, "Tensor c holds 6 values, which do not fill its dims"),
    ("bytes", ValueError, "Tensor c holds 7 bytes, not a whole number of float32 elements"),
    ("type", KeyError, "16"),
    ("five dims", ValueError, "Unable to handle, 5-dim layer c, please trim the model before this node."),
    ("no data", ValueError, "Tensor c holds 0 values"),
])
def test_initializers_that_cannot_be_read(kind, error, message):
    with pytest.raises(error, match=message):
        import_constants([bad_tensor(kind)])


def test_an_initializer_listed_as_an_input_becomes_a_constant():
    onnx_model = model([helper.make_node("Add", ["x", "c"], ["y"])], [value_info("x", [3]), value_info("c", [3])],
                       [value_info("y", None)], [const("c", np.ones(3, np.float32))])
    graph = import_constants([], onnx_model=onnx_model)
    assert graph.nodes["c"]["op"] == "constant" and "np_tensor" in graph.nodes["c"]


def test_external_data_of_a_torch_model_is_read_from_its_folder():
    path = MODELS / "torch" / "small_cnn_dynamo.onnx"
    onnx_model = onnx.load(str(path))
    expected = {t.name: numpy_helper.to_array(t) for t in onnx_model.graph.initializer}
    assert any(t.data_location == TensorProto.EXTERNAL
               for t in onnx.load(str(path), load_external_data=False).graph.initializer)
    importer = ONNXImporter(str(path))
    importer.generate_import_graph()
    importer.import_inputs()
    importer.import_constants()
    for name, value in expected.items():
        np.testing.assert_array_equal(importer.nxgraph.nodes[name]["np_tensor"].reshape(value.shape), value)


def external_model(folder, location="weights.bin", offset=None, length=None):
    """A model whose one initializer is stored in a file beside it by onnx's own writer."""
    array = np.arange(64, dtype=np.float32).reshape(8, 8)
    onnx_model = model([helper.make_node("Add", ["x", "w"], ["y"])], [value_info("x", [8, 8])],
                       [value_info("y", None)], [const("w", array)])
    path = folder / "model.onnx"
    onnx.save(onnx_model, str(path), save_as_external_data=True, location="weights.bin", size_threshold=0)
    saved = onnx.load(str(path), load_external_data=False)
    entries = {e.key: e for e in saved.graph.initializer[0].external_data}
    entries["location"].value = location
    for key, value in (("offset", offset), ("length", length)):
        if value is not None:
            if key in entries:
                entries[key].value = str(value)
            else:
                saved.graph.initializer[0].external_data.add(key=key, value=str(value))
    onnx.save(saved, str(path))
    return path, array


def imported(path_or_bytes):
    importer = ONNXImporter(path_or_bytes)
    importer.run()
    return importer.nxgraph


def test_external_data_by_path(tmp_path):
    path, array = external_model(tmp_path)
    np.testing.assert_array_equal(imported(str(path)).nodes["w"]["np_tensor"], array)


@pytest.mark.parametrize("location,offset,length,message", [
    ("../weights.bin", None, None, "not a file inside the model's folder"),
    ("/etc/hostname", None, None, "not a file inside the model's folder"),
    ("link.bin", None, None, "not a file inside the model's folder"),
    ("missing.bin", None, None, "does not exist in the model's folder"),
    ("data/missing.bin", None, None, "does not exist in the model's folder"),
    ("dangling.bin", None, None, "does not exist in the model's folder"),
    ("../missing.bin", None, None, "not a file inside the model's folder"),
    ("data", None, None, "not a file inside the model's folder"),
    ("weights.bin", 300, None, "reads past the end of its data file"),
    ("weights.bin", 0, 1000, "reads past the end of its data file"),
    ("weights.bin", 4, 256, "reads past the end of its data file"),
    ("weights.bin", "-4", None, "offset that is not a non-negative integer"),
    ("weights.bin", 0, 6, "not a whole number of float32 elements"),
], ids=["parent", "absolute", "link out", "missing", "missing in a missing folder", "link to nothing inside",
        "missing outside", "a folder", "offset", "length", "offset and length", "negative", "partial"])
def test_external_data_outside_the_folder_or_the_file_is_refused(tmp_path, location, offset, length, message):
    folder = tmp_path / "model"
    folder.mkdir()
    outside = tmp_path / "weights.bin"
    outside.write_bytes(np.zeros(64, np.float32).tobytes())
    os.symlink(outside, folder / "link.bin")
    os.symlink(folder / "gone.bin", folder / "dangling.bin")
    (folder / "data").mkdir()
    path, _ = external_model(folder, location, offset, length)
    with pytest.raises(ValueError, match=f"^Tensor w .*{message}"):
        imported(str(path))


def test_external_data_of_a_model_given_as_bytes_is_refused(tmp_path):
    path, _ = external_model(tmp_path)
    with pytest.raises(ValueError, match='Tensor w keeps its data in the file "weights.bin" beside the model'):
        imported(path.read_bytes())


def test_merged_messages_read_the_values_protobuf_reads():
    # Protobuf merges a graph given twice; the bytes then hold no single place per tensor.
    first = model([], [], [value_info("y", None)], [const("a", np.arange(4, dtype=np.float32))])
    second = model([], [], [], [const("b", np.arange(6, dtype=np.int64)), const("c", np.ones(2, np.float32))])
    merged = onnx.ModelProto.FromString(first.SerializeToString() + second.SerializeToString())
    importer = ONNXImporter(first.SerializeToString() + second.SerializeToString())
    importer.generate_import_graph()
    importer.import_constants()
    for tensor in merged.graph.initializer:
        np.testing.assert_array_equal(importer.nxgraph.nodes[tensor.name]["np_tensor"], numpy_helper.to_array(tensor))


def written_out_of_order():
    """Each message's fields in an order onnx never writes: raw_data before the tensor's name,
    nodes between the initializers, model fields on both sides of the graph."""
    a, b = np.arange(6, dtype=np.float32).reshape(2, 3), np.array([7, -8], np.int64)
    tensor_a = (TensorProto(raw_data=a.tobytes()).SerializeToString() +
                TensorProto(name="a", dims=[2, 3], data_type=TensorProto.FLOAT).SerializeToString())
    graph = (onnx.GraphProto(initializer=[TensorProto.FromString(tensor_a)]).SerializeToString() +
             onnx.GraphProto(node=[helper.make_node("Relu", ["a"], ["y"])], output=[value_info("y", None)])
             .SerializeToString() +
             onnx.GraphProto(initializer=[numpy_helper.from_array(b, "b")], name="g").SerializeToString())
    return (onnx.ModelProto(opset_import=[helper.make_opsetid("", 17)]).SerializeToString() +
            onnx.ModelProto(graph=onnx.GraphProto.FromString(graph)).SerializeToString() +
            onnx.ModelProto(ir_version=8, producer_name="p").SerializeToString())


def merged_graphs():
    first = model([], [], [value_info("y", None)], [const("a", np.arange(4, dtype=np.float32))])
    return first.SerializeToString() + model([], [], [], [const("b", np.ones(2, np.float32))]).SerializeToString()


TORCH_MODELS = sorted((MODELS / "torch").glob("*.onnx")) + sorted((MODELS / "e2e").glob("*.onnx")) + [
    MODELS / "layers" / "cnn_qdq.onnx", MODELS / "layers" / "cnn_qoperator.onnx"]


@pytest.mark.parametrize("source", TORCH_MODELS + [
    written_out_of_order,
    lambda: model([], [], [value_info("y", None)], [typed("t", VALUES[TensorProto.FLOAT])]).SerializeToString(),
    lambda: b"",
    merged_graphs,  # a graph given twice is merged by protobuf: no single place per tensor
    # read from the file into memory of its own that starts on a huge page boundary
    lambda: model([], [], [value_info("y", None)], [const("big", np.arange(3 << 19, dtype=np.float32))]).SerializeToString(),
], ids=[path.stem for path in TORCH_MODELS] + ["out of order", "typed fields", "empty", "merged graphs", "6 MB tensor"])
@pytest.mark.parametrize("graph_read", ["before the import", "after it", "never"])
def test_the_whole_graph_for_callers_and_the_same_arrays_from_bytes_and_file(source, graph_read, tmp_path):
    given = str(source) if isinstance(source, os.PathLike) else source()
    data = open(given, "rb").read() if isinstance(given, str) else given
    parsed = onnx.ModelProto.FromString(data)
    for model_given in [given] + ([] if isinstance(given, str) else [str(tmp_path / "model.onnx")]):
        if model_given != given:
            open(model_given, "wb").write(data)
        importer = ONNXImporter(model_given)
        if graph_read == "before the import":
            assert importer.onnx_graph == parsed.graph
        importer.generate_import_graph()
        importer.import_inputs()
        importer.import_constants()
        folder = os.path.dirname(model_given) if isinstance(given, str) else ""
        for tensor in parsed.graph.initializer:
            value = numpy_helper.to_array(tensor, folder)
            np.testing.assert_array_equal(importer.nxgraph.nodes[tensor.name]["np_tensor"].reshape(value.shape), value)
        if graph_read == "after it":
            assert importer.onnx_graph == parsed.graph


def test_the_graph_without_weights_leaves_the_raw_bytes_in_the_file(tmp_path):
    path = tmp_path / "model.onnx"
    weights = np.arange(6, dtype=np.float32)
    onnx.save(model([], [], [value_info("y", None)], [const("w", weights)]), str(path))
    importer = ONNXImporter(str(path))
    assert importer.graph_without_weights.initializer[0].raw_data == b""
    assert importer.onnx_graph.initializer[0].raw_data == weights.tobytes()
    assert importer.graph_without_weights.initializer[0].raw_data == weights.tobytes()


def weights_model(value):
    return model([helper.make_node("MatMul", ["x", "w"], ["y"])], [value_info("x", [1, 64])], [value_info("y", None)],
                 [const("w", np.full((64, 64), value, np.float32))])


def replaced(path):
    onnx.save(weights_model(2.0), str(path) + ".new")
    os.replace(str(path) + ".new", path)


def truncated(path):
    with open(path, "r+b") as handle:
        handle.truncate(os.path.getsize(path) // 2)


# An editor or a download puts a new file in place; a failed copy cuts it short.
@pytest.mark.parametrize("change", [replaced, truncated])
def test_weights_are_read_from_the_file_the_importer_opened(change, tmp_path):
    path = tmp_path / "model.onnx"
    onnx.save(weights_model(1.0), str(path))
    importer = ONNXImporter(str(path))
    change(path)
    message = ("^%s changed after the importer opened it, so tensor w is not read from it; make a new importer to read "
               "the file as it is now$" % re.escape(str(path)))
    if change is truncated:
        with pytest.raises(ValueError, match=message):
            importer.run()
        return
    graph, _, _ = importer.run()
    np.testing.assert_array_equal(graph.nodes["w"]["np_tensor"], np.full((64, 64), 1.0, np.float32))
    # The parsed graph asked for afterwards cannot take its weights from the new file either.
    with pytest.raises(ValueError, match=message):
        importer.onnx_graph


def sparse(name, values, indices, dims):
    """A sparse initializer of `values` (an array) at `indices` in a tensor of `dims`."""
    indices = np.asarray(indices, np.int64)
    return helper.make_sparse_tensor(numpy_helper.from_array(values, name),
                                     numpy_helper.from_array(indices, name + "_indices"), dims)


# A sparse initializer is the constant of its dense value: the record a dense initializer of that
# value gives, the 5-D rule and a scalar's vector of one included.
@pytest.mark.parametrize("made, dense", [
    (sparse("c", np.float32([1.5, -2]), [1, 3], [2, 2]), np.float32([[0, 1.5], [0, -2]])),
    (sparse("c", np.int64([7]), [[0, 2]], [1, 3]), np.int64([[0, 0, 7]])),
    (sparse("c", np.float32([4]), [0], [1, 1, 1, 1, 2]), np.float32([[[[[4, 0]]]]])),
    (sparse("c", np.float32([4]), [0], []), np.float32(4)),
], ids=["offsets", "coordinates", "five dimensions", "scalar"])
def test_a_sparse_initializer_is_the_constant_of_its_dense_value(made, dense):
    onnx_model = model([], [], [value_info("y", None)])
    onnx_model.graph.sparse_initializer.append(made)
    record = import_constants([], onnx_model=onnx_model).nodes["c"]
    expected = import_constants([const("c", dense)]).nodes["c"]
    assert {key: value for key, value in record.items() if key != "np_tensor"} == {
        key: value for key, value in expected.items() if key != "np_tensor"}
    assert record["np_tensor"].dtype == expected["np_tensor"].dtype
    np.testing.assert_array_equal(record["np_tensor"], expected["np_tensor"])
