"""Loading an IR model: the graph file, the weight file and what neither may do."""
import pickle
import struct

import numpy as np
import pytest

from mmdnn_ir_builder import data, graph, node, save_model
from zorvane_kfm import mmdnn_reader
from zorvane_kfm.mmdnn_reader import MMdnnImporter


def conv_graph():
    return graph(data("in", [-1, 4, 4, 2]),
                 node("conv", "Conv", ["in"], [-1, 4, 4, 3], kernel_shape=[1, 1, 2, 3], strides=[1, 1, 1, 1],
                      pads=[0] * 8, group=1, use_bias=True))


def test_model_files_load_by_prefix(tmp_path):
    weights = {"conv": {"weights": np.ones((1, 1, 2, 3), np.float32), "bias": np.arange(3, dtype=np.float32)}}
    prefix = save_model(tmp_path, conv_graph(), weights)
    importer = MMdnnImporter(prefix)
    assert [n.name for n in importer.graph.node] == ["in", "conv"]
    assert set(importer.weights) == {"conv"}
    import_graph, _, _ = importer.run()
    np.testing.assert_array_equal(import_graph.nodes["conv_bias"]["np_tensor"], [0, 1, 2])


def test_without_weight_file_random_values_are_announced(tmp_path, capsys):
    importer = MMdnnImporter(save_model(tmp_path, conv_graph()))
    assert importer.weights == {}
    import_graph, _, _ = importer.run()
    assert "WARNING: no weight file: layer conv gets random values" in capsys.readouterr().out.splitlines()
    filter_values = import_graph.nodes["conv_filter"]["np_tensor"]
    assert filter_values.shape == (1, 1, 2, 3) and ((0 <= filter_values) & (filter_values < 1)).all()


class WritesAFile:
    """A pickle payload that would create a file when unpickled."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (open, (self.path, "w"))


def npy_with_payload(path, payload, protocol=3):
    header = "{'descr': '|O', 'fortran_order': False, 'shape': (), }"
    header = header + " " * (63 - len(header) % 64) + "\n"
    with open(path, "wb") as handle:
        handle.write(b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header.encode())
        handle.write(pickle.dumps(payload, protocol=protocol))


def test_weight_file_that_would_run_code_is_refused_without_running(tmp_path):
    planted = tmp_path / "planted"
    prefix = save_model(tmp_path, conv_graph())
    npy_with_payload(prefix + ".npy", {"conv": {"weights": WritesAFile(str(planted))}})
    with pytest.raises(ValueError, match=r"names (io|builtins)\.open, which no weight file holds: only arrays and plain containers"):
        MMdnnImporter(prefix)
    assert not planted.exists()


@pytest.mark.parametrize("payload, message", [
    (np.zeros(3), "holds a plain array, not a dictionary of layer weights"),
    (np.array([1, 2], dtype=object), "holds an array, not a dictionary of layer weights"),
    ({"conv": [1.0, 2.0]}, "entry 'conv' is not a dictionary of arrays"),
    ({"conv": {"weights": "text"}}, "layer conv holds 'weights', which is not an array"),
])
def test_weight_file_that_is_not_a_dictionary_of_arrays_is_named(tmp_path, payload, message):
    prefix = save_model(tmp_path, conv_graph())
    np.save(prefix + ".npy", payload, allow_pickle=True)
    with pytest.raises(ValueError, match=message):
        MMdnnImporter(prefix)


@pytest.mark.parametrize("content, message", [
    (b"not numpy at all", "is not a numpy .npy file"),
    (None, "cannot be read"),
])
def test_broken_weight_file_is_named(tmp_path, content, message):
    prefix = save_model(tmp_path, conv_graph(), {"conv": {"weights": np.ones((1, 1, 2, 3))}})
    if content is None:
        content = open(prefix + ".npy", "rb").read()[:-20]
    open(prefix + ".npy", "wb").write(content)
    with pytest.raises(ValueError, match=message):
        MMdnnImporter(prefix)


@pytest.mark.parametrize("content", [
    conv_graph().SerializeToString()[:-7],                      # truncated
    b"TFL3" + bytes(range(256)) * 4,                             # another format
    b"\x0a\x02\x08",                                             # a node cut in its first field
], ids=["truncated", "foreign", "cut"])
def test_graph_file_that_is_no_ir_graph_is_named(tmp_path, content):
    (tmp_path / "model.pb").write_bytes(content)
    with pytest.raises(ValueError, match="Cannot parse file .*model.pb as an MMdnn IR graph"):
        MMdnnImporter(str(tmp_path / "model"))


def test_missing_graph_file_is_the_interpreters_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        MMdnnImporter(str(tmp_path / "absent"))


@pytest.mark.parametrize("layer, weights, message", [
    ("conv", {"weights": np.ones((1, 1, 2, 3)), "bias": np.ones(4)},
     "Layer conv: weight 'bias' holds 4 values, 3 expected"),
    ("conv", {"weights": np.ones((2, 3)), "bias": np.ones(3)},
     "Layer conv: weight 'weights' must be an array of 4 dimensions"),
])
def test_weights_of_the_wrong_size_are_named(tmp_path, layer, weights, message):
    prefix = save_model(tmp_path, conv_graph(), {layer: weights})
    with pytest.raises(ValueError, match=message):
        MMdnnImporter(prefix).run()


def test_module_binds_its_services():
    assert mmdnn_reader.graph_mmdnn.GraphDef.__name__ == "GraphDef"
    assert callable(mmdnn_reader.load_protobuf_from_file)
    for name in ("setup_logger", "pad_kernel", "gen_ssd_output"):
        assert callable(getattr(mmdnn_reader, name))
    assert mmdnn_reader.rt.errors.ShapePropagationError


def test_graph_file_in_text_form_loads(tmp_path):
    from google.protobuf import text_format
    (tmp_path / "model.pb").write_text(text_format.MessageToString(conv_graph()))
    assert [n.op for n in MMdnnImporter(str(tmp_path / "model")).graph.node] == ["DataInput", "Conv"]
