"""The IR test models made by MMdnn's own Caffe parser and through the IR message:
what they import to, and the numbers the imported graph computes."""
import collections
import io
import pickle
import pickletools
import shutil
import warnings
from pathlib import Path

import networkx as nx
import numpy as np
import pytest

import convert
from mmdnn_graph_numpy import evaluate
from python2_weights import python2_npy
from zorvane_kfm.cudnn_weights_converter import GRUWeightsConverter
from zorvane_kfm.mmdnn_reader import MMdnnImporter

MODELS = Path(__file__).resolve().parents[1] / "models" / "mmdnn"


def imported(name):
    return MMdnnImporter(str(MODELS / name)).run()


@pytest.mark.parametrize("name, output", [("caffe_cnn", "prob"), ("caffe_flatten", "fc2_1")])
def test_caffe_network_computes_what_caffe_computes(name, output):
    graph, inputs, outputs = imported(name)
    assert (inputs, outputs) == (["data"], [output])
    stored = np.load(MODELS / (name + ".npz"))
    values = evaluate(graph, {"data": stored["input"]})
    np.testing.assert_allclose(values[output], stored["output"].reshape(values[output].shape), rtol=1e-4, atol=1e-5)


def older_numpy_pickle(pickled):
    """`pickled` with its element types made as older numpy pickled them, dtype(name, 0, 1):
    BININT1 0 and BININT1 1 where numpy now writes NEWFALSE and NEWTRUE."""
    ops = list(pickletools.genops(pickled))
    flags = [pos for (op, _, pos), (after, _, _), (made, _, _) in zip(ops, ops[1:], ops[2:])
             if (op.name, after.name, made.name) == ("NEWFALSE", "NEWTRUE", "TUPLE3")]
    assert flags
    for pos in reversed(flags):
        pickled = pickled[:pos] + b"K\x00K\x01" + pickled[pos + 2:]
    return pickled


def older_numpy_weight_file(name, protocol, folder):
    """The committed model under its own name in `folder`, its weight file written as older
    numpy wrote it, at `protocol`."""
    committed = MODELS / (name + ".npy")
    with open(committed, "rb") as handle:
        assert np.lib.format.read_magic(handle) == (1, 0)
        np.lib.format.read_array_header_1_0(handle)
        header, pickled = committed.read_bytes()[:handle.tell()], handle.read()
    if protocol != 3:
        pickled = pickle.dumps(np.load(committed, allow_pickle=True), protocol=protocol)
    shutil.copyfile(MODELS / (name + ".pb"), folder / (name + ".pb"))
    (folder / (name + ".npy")).write_bytes(header + older_numpy_pickle(pickled))
    return str(folder / name)


@pytest.mark.parametrize("protocol", [2, 3])
@pytest.mark.parametrize("name", ["caffe_cnn", "caffe_flatten"])
def test_weights_pickled_by_older_numpy_convert_as_the_committed_ones(tmp_path, name, protocol):
    (tmp_path / "older").mkdir()
    older = older_numpy_weight_file(name, protocol, tmp_path / "older")
    assert b"K\x00K\x01\x87" in Path(older + ".npy").read_bytes()
    for prefix, out in ((str(MODELS / name), tmp_path / "committed.kfm"), (older, tmp_path / "older.kfm")):
        assert convert.run_command([prefix, str(out)]) == 0
    assert (tmp_path / "older.kfm").read_bytes() == (tmp_path / "committed.kfm").read_bytes()


@pytest.mark.parametrize("pickler", [pickle.Pickler, pickle._Pickler], ids=["C pickler", "Python pickler"])
@pytest.mark.parametrize("protocol", range(5))
@pytest.mark.parametrize("name", ["caffe_cnn", "caffe_flatten"])
def test_weights_pickled_by_either_pickler_convert_as_the_committed_ones(tmp_path, name, protocol, pickler):
    committed = MODELS / (name + ".npy")
    with open(committed, "rb") as handle:
        np.lib.format.read_magic(handle)
        np.lib.format.read_array_header_1_0(handle)
        header = committed.read_bytes()[:handle.tell()]
    pickled = io.BytesIO()
    pickler(pickled, protocol=protocol).dump(np.load(committed, allow_pickle=True))
    (tmp_path / "again").mkdir()
    again = tmp_path / "again" / name
    shutil.copyfile(MODELS / (name + ".pb"), str(again) + ".pb")
    Path(str(again) + ".npy").write_bytes(header + pickled.getvalue())
    for prefix, out in ((str(MODELS / name), tmp_path / "committed.kfm"), (str(again), tmp_path / "again.kfm")):
        assert convert.run_command([prefix, str(out)]) == 0
    assert (tmp_path / "again.kfm").read_bytes() == (tmp_path / "committed.kfm").read_bytes()


def npy_of(weights, protocol):
    """The .npy file numpy.save writes for the dictionary `weights`, its pickle at `protocol`."""
    held = np.empty((), dtype=object)
    held[()] = weights
    written = io.BytesIO()
    np.lib.format.write_array_header_1_0(written, np.lib.format.header_data_from_array_1_0(held))
    pickle.dump(held, written, protocol=protocol)
    return written.getvalue()


# An array that many entries of the dictionary name is one object in the pickle and in
# the weights read: 40 entries of 8 MB each would be 320 MB past the import's bound, were
# they counted apart (and four times that where protocols 0 to 2 keep the data as text).
SHARED = np.full(2_000_000, 1.2345, np.float32)  # no byte that protocol 0's text escapes
WRITERS = {
    "protocol 0": lambda weights: npy_of(weights, 0),
    "protocol 2": lambda weights: npy_of(weights, 2),
    "numpy.save": lambda weights: npy_of(weights, 3),
    "Python 2": python2_npy,
    "Python 2, ordered": lambda weights: python2_npy(collections.OrderedDict(weights)),
}


@pytest.mark.parametrize("write", WRITERS.values(), ids=WRITERS)
def test_array_that_entries_of_the_weights_share_is_read_once(tmp_path, write):
    weights = np.load(MODELS / "caffe_cnn.npy", allow_pickle=True).item()
    weights.update({"unused_%d" % i: {"weights": SHARED} for i in range(40)})
    (tmp_path / "shared").mkdir()
    shared = tmp_path / "shared" / "caffe_cnn"
    shutil.copyfile(MODELS / "caffe_cnn.pb", str(shared) + ".pb")
    Path(str(shared) + ".npy").write_bytes(write(weights))
    for prefix, out in ((str(MODELS / "caffe_cnn"), tmp_path / "committed.kfm"), (str(shared), tmp_path / "shared.kfm")):
        assert convert.run_command([prefix, str(out)]) == 0
    assert (tmp_path / "shared.kfm").read_bytes() == (tmp_path / "committed.kfm").read_bytes()


def test_dilated_convolution_gets_a_spread_filter_and_no_second_dilation():
    graph, _, _ = imported("caffe_cnn")
    conv = graph.nodes["conv2a"]
    assert conv["dilation"] == [1, 1]
    spread = graph.nodes[conv["filter"]]["np_tensor"]
    assert spread.shape == (5, 5, 8, 8) and graph.nodes[conv["filter"]]["output_shape"] == [5, 5, 8, 8]
    stored = np.load(MODELS / "caffe_cnn.npy", allow_pickle=True).item()["conv2a"]["weights"]
    np.testing.assert_array_equal(spread[::2, ::2], stored)
    assert not spread[1::2].any() and not spread[:, 1::2].any()


def unrolled_gru(record, graph, sequence):
    """The cudnn_gru node over a [time, batch, inputs] sequence, step by step from its weight constants."""
    weights = {key: graph.nodes[record[key]]["np_tensor"].astype(np.float64)
               for key in ("w_ir", "b_ir", "w_h", "b_wh", "r_h", "b_rh")}
    units = record["output_shape"][2]
    h = graph.nodes[record["h"]]["np_tensor"].astype(np.float64).reshape(1, units)
    outputs = []
    for x in sequence.astype(np.float64):
        gates = 1 / (1 + np.exp(-(np.concatenate([x, np.broadcast_to(h, (x.shape[0], units))], axis=1)
                                  @ weights["w_ir"] + weights["b_ir"])))
        reset, update = gates[:, :units], gates[:, units:]
        new = np.tanh(x @ weights["w_h"] + weights["b_wh"] + reset * (h @ weights["r_h"] + weights["b_rh"]))
        h = (1 - update) * new + update * h
        outputs.append(h)
    return np.stack(outputs)


def test_gru_layer_computes_the_cudnn_gru_of_its_blob():
    graph, inputs, outputs = imported("gru")
    assert (inputs, outputs) == (["sequence"], ["gru"])
    record = graph.nodes["gru"]
    assert record["op"] == "cudnn_gru" and record["output_shape"] == [5, 1, 6]
    assert graph.nodes[record["h"]]["op"] == "variable"
    assert "gru/params" not in graph and "initial_cell" not in graph
    assert sorted(graph.predecessors("gru")) == sorted(
        ["sequence", record["h"]] + [record[key] for key in ("w_ir", "b_ir", "w_h", "b_wh", "r_h", "b_rh")])
    stored = np.load(MODELS / "gru.npz")
    np.testing.assert_allclose(unrolled_gru(record, graph, stored["input"]), stored["output"], rtol=1e-5, atol=1e-6)


def test_gru_converter_refuses_a_blob_of_the_wrong_size():
    with pytest.raises(ValueError, match="GRU weight blob holds 10 values; 6 units over 4 inputs need 216"):
        GRUWeightsConverter(4, 6).convert_cudnn_memblob_to_tf(np.zeros(10, np.float32), 6, 4)


def blob_with(position, value, dtype=np.float64):
    blob = np.zeros(216, dtype)
    blob[position] = value
    return blob


@pytest.mark.parametrize("blob, message", [
    (blob_with(0, 1e300), "GRU weight blob holds 1e\\+300: only finite float32 values convert"),
    (blob_with(5, np.inf, np.float32), "GRU weight blob holds inf: only finite float32 values convert"),
    (blob_with(7, np.nan, np.float32), "GRU weight blob holds nan: only finite float32 values convert"),
    # The input and recurrent biases of the reset gate, each within float32, summed past it.
    (blob_with([180, 198], 3e38, np.float32),
     "GRU reset and update biases summed holds 6e\\+38: only finite float32 values convert"),
    (blob_with(0, 1j, np.complex64), "GRU weight blob holds complex values"),
], ids=["past float32", "infinite", "nan", "bias sum past float32", "complex"])
def test_gru_converter_refuses_values_float32_cannot_hold_without_a_warning(blob, message):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match="^%s$" % message):
            GRUWeightsConverter(4, 6).convert_cudnn_memblob_to_tf(blob, 6, 4)


def test_gru_converter_keeps_float32_extremes_exactly():
    blob = blob_with([0, 180], np.finfo(np.float32).max, np.float32)
    converted = GRUWeightsConverter(4, 6).convert_cudnn_memblob_to_tf(blob, 6, 4)
    assert converted["W_ir"][0, 0] == converted["b_ir"][0] == np.finfo(np.float32).max
    assert all(array.dtype == np.float32 for array in converted.values())


def test_detection_head_decodes_boxes_into_corners():
    graph, inputs, outputs = imported("ssd_head")
    assert inputs == ["box_encodings", "class_logits"]
    assert outputs == ["class_scores", "ssd_post_process_corner_concat"]
    assert "anchors" not in graph and "TFLite_Detection_PostProcess" not in graph
    corners = "ssd_post_process_corner_concat"
    assert nx.has_path(graph, "box_encodings", corners)
    assert {graph.nodes[name]["op"] for name in nx.ancestors(graph, corners)} >= {"slice", "mul", "exp", "add", "sub"}
    stored = np.load(MODELS / "ssd_head.npz")
    values = evaluate(graph, {"box_encodings": stored["input"], "class_logits": np.zeros((1, 12, 3))})
    np.testing.assert_allclose(values[corners], stored["output"], rtol=1e-5, atol=1e-6)
