"""MMdnn IR models through the example caller: each converts and reads back."""
import os
import pickletools
import re
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import convert
from zorvane_kfm.kfm_reader import KFMImporter
from zorvane_kfm.mmdnn_reader import MMdnnImporter

ROOT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "tests" / "mmdnn_reader"), str(ROOT / "tools")]
from mmdnn_ir_builder import data, graph, node, save_model  # noqa: E402
from python2_weights import python2_npy, with_epsilon  # noqa: E402

MODELS = ROOT / "tests" / "models" / "mmdnn"
IR_MODELS = sorted(path.with_suffix("") for path in MODELS.glob("*.pb"))


@pytest.mark.parametrize("prefix", IR_MODELS, ids=[path.name for path in IR_MODELS])
def test_ir_model_converts_and_reads_back(prefix, tmp_path, capsys):
    out = tmp_path / (prefix.name + ".kfm")
    assert convert.run_command([str(prefix), str(out)]) == 0
    printed = capsys.readouterr().out
    assert "unsupported" not in printed and "Wrote %s" % out in printed

    imported, _, _ = MMdnnImporter(str(prefix)).run()
    read = KFMImporter(str(out)).run()
    capsys.readouterr()
    # The model reader skips gru layers; every other layer comes back with its op and shape.
    expected = {name for name, record in imported.nodes(data=True) if record["op"] != "cudnn_gru"}
    assert {name for name, record in read.nodes(data=True) if record} == expected
    for name in expected:
        assert read.nodes[name]["op"] == imported.nodes[name]["op"], name
        assert read.nodes[name]["output_shape"] == list(imported.nodes[name]["output_shape"]), name


# caffe_cnn's weights as numpy under Python 2 wrote them, and with an epsilon
# for bn1 beside its arrays, a numpy scalar.
PYTHON2 = MODELS / "python2" / "caffe_cnn.npy"
PYTHON2_EPSILON = MODELS / "python2" / "caffe_cnn_epsilon.npy"
AS_WRITTEN = [(PYTHON2, lambda weights: weights), (PYTHON2_EPSILON, with_epsilon)]


def pickle_opcodes(npy):
    return [(op.name, arg) for op, arg, _ in pickletools.genops(npy[10 + struct.unpack("<H", npy[8:10])[0]:])]


def caffe_cnn_weighing(folder, weights):
    """caffe_cnn's graph in `folder` with the weight file `weights` (a path or bytes): its prefix."""
    folder.mkdir()
    shutil.copy(MODELS / "caffe_cnn.pb", folder / "model.pb")
    (folder / "model.npy").write_bytes(weights if isinstance(weights, bytes) else weights.read_bytes())
    return folder / "model"


@pytest.mark.parametrize("written, weights_of", AS_WRITTEN, ids=["caffe_cnn", "with an epsilon"])
def test_python2_weight_file_is_read_as_numpy_reads_it(tmp_path, written, weights_of):
    """The file is as Python 2 wrote it, and the reader holds what numpy's own unpickler reads
    from it: every layer and key, with its type, element type, shape and value."""
    path, written = written, written.read_bytes()
    assert python2_npy(weights_of(np.load(MODELS / "caffe_cnn.npy", allow_pickle=True).item())) == written
    opcodes = pickle_opcodes(written)
    names = {name for name, _ in opcodes}
    # cPickle numbers its memo entries from 1; text and data are byte strings.
    stored = [arg for name, arg in opcodes if name == "BINPUT"]
    assert stored == list(range(1, len(stored) + 1))
    assert {"SHORT_BINSTRING", "BINSTRING"} <= names
    assert not names & {"BINUNICODE", "SHORT_BINUNICODE", "BINBYTES", "SHORT_BINBYTES"}
    assert ("GLOBAL", "numpy.core.multiarray _reconstruct") in opcodes
    # Element types made as dtype('f4', 0, 1).
    at = opcodes.index(("SHORT_BINSTRING", "f4"))
    assert [name for name, _ in opcodes[at + 2:at + 5]] == ["BININT1", "BININT1", "TUPLE3"]
    assert [arg for _, arg in opcodes[at + 2:at + 4]] == [0, 1]

    read = MMdnnImporter(str(caffe_cnn_weighing(tmp_path / "model", path))).weights
    expected = np.load(path, allow_pickle=True, encoding="latin1").item()
    assert {layer: sorted(arrays) for layer, arrays in read.items()} == {
        layer: sorted(arrays) for layer, arrays in expected.items()}
    for layer, arrays in expected.items():
        for key, value in arrays.items():
            held = read[layer][key]
            assert (type(held), held.dtype, held.shape) == (type(value), value.dtype, value.shape), (layer, key)
            assert held.tobytes() == value.tobytes(), (layer, key)


# Scalars as cPickle wrote them, their data a byte string: the committed file's epsilon, and
# others written alike in its place (bytes past ASCII, NUL bytes).
SCALARS = {
    "committed epsilon": (np.float64(1e-5), PYTHON2_EPSILON),
    "bytes 0xbf and 0x9a": (np.float64(-0.1), None),
    "largest, bytes 0xff and 0xef": (np.float64(np.finfo(np.float64).max), None),
    "NUL bytes": (np.float64(0.0), None),
}


@pytest.mark.parametrize("scalar, committed", SCALARS.values(), ids=SCALARS)
def test_python2_scalar_is_read_as_its_bytes_and_converts_as_its_python3_twin(tmp_path, capsys, scalar, committed):
    weights = np.load(MODELS / "caffe_cnn.npy", allow_pickle=True).item()
    weights["bn1"] = dict(weights["bn1"], epsilon=scalar)
    written = python2_npy(weights)
    if committed is not None:
        assert committed.read_bytes() == written
    opcodes = pickle_opcodes(written)
    at = opcodes.index(("GLOBAL", "numpy.core.multiarray scalar"))
    data = opcodes.index(("SHORT_BINSTRING", scalar.tobytes().decode("latin1")), at)
    assert [name for name, _ in opcodes[data + 2:data + 5]] == ["TUPLE2", "BINPUT", "REDUCE"]

    python2 = caffe_cnn_weighing(tmp_path / "python2", written)
    held = MMdnnImporter(str(python2)).weights["bn1"]["epsilon"]
    assert (type(held), held.tobytes()) == (type(scalar), scalar.tobytes())
    python3 = tmp_path / "python3" / "model"
    caffe_cnn_weighing(python3.parent, MODELS / "caffe_cnn.npy")
    np.save(python3.with_suffix(".npy"), weights, allow_pickle=True)
    for prefix in (python2, python3):
        assert convert.run_command([str(prefix), str(prefix) + ".kfm"]) == 0, capsys.readouterr().err
    assert Path(str(python2) + ".kfm").read_bytes() == Path(str(python3) + ".kfm").read_bytes()


@pytest.mark.parametrize("written, weights_of", AS_WRITTEN, ids=["caffe_cnn", "with an epsilon"])
def test_python2_weight_file_converts_to_the_same_model(tmp_path, written, weights_of):
    """The Python 2 file converts to the bytes of its Python 3 twin, as numpy.save writes it today."""
    (tmp_path / "python2").mkdir()
    (tmp_path / "python3").mkdir()
    for folder in ("python2", "python3"):
        shutil.copy(MODELS / "caffe_cnn.pb", tmp_path / folder / "model.pb")
    shutil.copy(written, tmp_path / "python2" / "model.npy")
    np.save(tmp_path / "python3" / "model.npy", weights_of(np.load(MODELS / "caffe_cnn.npy", allow_pickle=True).item()),
            allow_pickle=True)
    read = {folder: MMdnnImporter(str(tmp_path / folder / "model")).weights for folder in ("python2", "python3")}
    for layer, arrays in read["python3"].items():
        for key, value in arrays.items():
            twin = read["python2"][layer][key]
            assert (type(twin), twin.dtype, twin.shape) == (type(value), value.dtype, value.shape), (layer, key)
            np.testing.assert_array_equal(twin, value)
    for folder in ("python2", "python3"):
        assert convert.run_command([str(tmp_path / folder / "model"), str(tmp_path / (folder + ".kfm"))]) == 0
    assert (tmp_path / "python2.kfm").read_bytes() == (tmp_path / "python3.kfm").read_bytes()


def test_readme_command_converts_an_ir_model(tmp_path):
    out = tmp_path / "cnn.kfm"
    done = subprocess.run([str(ROOT / "scripts" / "convert"), str(MODELS / "caffe_cnn"), str(out)],
                          capture_output=True, text=True, env={**os.environ, "PIP_DISABLE_PIP_VERSION_CHECK": "1"})
    assert done.returncode == 0, done.stderr
    assert "Model imported successfully" in done.stdout and out.stat().st_size > 0


def test_passed_through_operation_refuses_the_model(tmp_path, capsys):
    prefix = save_model(tmp_path, graph(data("in", [-1, 4, 4, 3]), node("dw", "DepthwiseConv", ["in"]),
                                        node("act", "Relu", ["dw"])))
    out = tmp_path / "model.kfm"
    assert convert.run_command([prefix, str(out)]) == 1
    captured = capsys.readouterr()
    assert re.search(r"^Model imported with unsupported operations passed through: DepthwiseConv\. Log is located at ",
                     captured.out, re.M)
    assert re.fullmatch(r"Cannot convert: unsupported operations passed through: DepthwiseConv "
                        r"\(the model would compute wrong numbers; the log is at \S+\)\n", captured.err)
    assert not out.exists()
