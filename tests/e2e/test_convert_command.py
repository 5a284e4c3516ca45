"""The example caller on the TensorFlow-made corpus: what converts, reads back the
same; what cannot be converted says why."""
import os
import re
import subprocess
from pathlib import Path

import networkx as nx
import numpy as np
import pytest

import convert
from zorvane_kfm.kfm_reader import KFMImporter
from zorvane_kfm.model_writer import ZorvaneExporter
from zorvane_kfm.tflite_reader import TFLiteImporter

ROOT = Path(__file__).resolve().parents[2]
MODELS = ROOT / "tests" / "models" / "tflite"

# Models holding an operation that cannot be converted: the line that says so, and the
# error line naming what was missing and what needed it.
REFUSED = {
    "arithmetic": ("WARNING: unsupported op floor",
                   r"KeyError: '\w+' \(node \w+ has no layer: op \"(floor|cast)\" is not supported by the writer; "
                   r"needed by (a model output|\w+ \(\w+\))\)"),
    "prelu_l2_norm": ("WARNING: unsupported op l2_normalization",
                      r"KeyError: 'Identity' \(node Identity has no layer: op \"l2_normalization\" is not supported "
                      r"by the writer; needed by a model output\)"),
    "const_subexpressions": ("Operation TILE not supported",
                             r"KeyError: 3 \(tensor 3 comes from TILE \(operator 0\), which was not imported; "
                             r"SIN \(operator 1\) needs it\)"),
    "flex_custom": ("Operation CUSTOM not supported",
                    r"KeyError: 3 \(tensor 3 comes from CUSTOM \(operator 0\), which was not imported; "
                    r"ADD \(operator 1\) needs it\)"),
    "unsupported_topk_gather": ("Operation TOPK_V2 not supported",
                                r"KeyError: 6 \(tensor 6 comes from TOPK_V2 \(operator 0\), which was not imported; "
                                r"STRIDED_SLICE \(operator 1\) needs it\)"),
    "space_batch": ("Operation BATCH_TO_SPACE_ND not supported", r"ValueError: "),
    "dense_16x8": (None, r"ValueError: \('Tensor data is unsupported:', <class 'numpy.ndarray'>\) \(node "
                         r"dense_16x8_1/dense_1/BiasAdd holds int64 data, which a KFM file cannot store\)"),
    "softmax_beta_int8": (None, r"ValueError: Softmax PartitionedCall:0 has a beta of 1\.75 on an operand of type "
                                r"int8, which the model file cannot hold"),
}
CORPUS = sorted(MODELS.glob("*.tflite"))


def family(path):
    return re.sub(r"_(float32|float16|int8|int8_floatio|int16x8)$", "", path.stem)


def refusal(path):
    """The refusal listed for the file itself, else for its family."""
    return REFUSED.get(path.stem, REFUSED.get(family(path)))


CONVERTED = [path for path in CORPUS if refusal(path) is None]
NOT_CONVERTED = [path for path in CORPUS if refusal(path) is not None]


@pytest.mark.parametrize("path", CONVERTED, ids=[path.stem for path in CONVERTED])
def test_model_converts_and_reads_back_the_same(path, tmp_path, capsys):
    out = tmp_path / (path.stem + ".kfm")
    assert convert.run_command([str(path), str(out)]) == 0
    printed = capsys.readouterr().out
    assert "unsupported" not in printed and "not supported" not in printed
    assert re.search(r"^Wrote .*: \d+ layers, %d bytes, activation memory \d+ KiB in \d+ blocks, " % out.stat().st_size,
                     printed, re.M)
    assert re.search(r"^Percent Above Min: \d+\.\d\d$", printed, re.M)

    imported, _, _ = TFLiteImporter(input_model=str(path)).run()
    read = KFMImporter(str(out)).run()
    capsys.readouterr()
    assert list(read.nodes) == [name for name in read.nodes if name in imported]
    assert set(read.nodes) == set(imported.nodes)
    for name, record in read.nodes(data=True):
        assert record["op"] == imported.nodes[name]["op"], name
        assert record["output_shape"] == list(imported.nodes[name]["output_shape"]), name


@pytest.mark.parametrize("path", NOT_CONVERTED, ids=[path.stem for path in NOT_CONVERTED])
def test_model_that_cannot_convert_says_why(path, tmp_path, capsys):
    line, error = refusal(path)
    out = tmp_path / "model.kfm"
    assert convert.run_command([str(path), str(out)]) == 1
    captured = capsys.readouterr()
    assert line is None or line in captured.out.splitlines()
    assert re.match("Cannot convert: %s" % error, captured.err), captured.err
    assert len(captured.err.splitlines()) == 1
    assert not out.exists()


def test_unknown_format_is_named(tmp_path):
    model = tmp_path / "model.caffemodel"
    model.write_bytes(b"")
    with pytest.raises(SystemExit) as stop:
        convert.main([str(model), str(tmp_path / "out.kfm")])
    assert "unknown model format '.caffemodel'" in str(stop.value)


def test_readme_command_converts_a_real_model(tmp_path):
    out = tmp_path / "mobilenet.kfm"
    done = subprocess.run([str(ROOT / "scripts" / "convert"), str(MODELS / "mobilenet_v2_int8.tflite"), str(out)],
                          capture_output=True, text=True, env={**os.environ, "PIP_DISABLE_PIP_VERSION_CHECK": "1"})
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1].startswith("Wrote %s: " % out)
    assert out.read_bytes()[4:8] == b"KFMx"


@pytest.mark.parametrize("dtype, message", [
    ("int64", "Tensor data is unsupported"), ("uint16", "Tensor data is unsupported"),
    ("float16", "Numpy NDArray has unsupported type"),
])
def test_stored_data_a_file_cannot_hold_names_the_node(dtype, message):
    # int64 is what the biases of 16x8-quantized models hold
    graph = nx.DiGraph()
    graph.add_node("x", op="external", output_shape=[1, 4])
    graph.add_node("b", op="constant", output_shape=[4], np_tensor=np.arange(4, dtype=dtype))
    graph.add_node("y", op="add", x="x", y="b", output_shape=[1, 4])
    graph.add_edges_from([("x", "y"), ("b", "y")])
    exporter = ZorvaneExporter(convert.ExportGraph(graph, ["x"], ["y"]), "m", mem_map=False)
    with pytest.raises(ValueError, match=message) as raised:
        convert.export_model(exporter)
    assert raised.value.__notes__ == ["node b holds %s data, which a KFM file cannot store" % dtype]


def test_closing_line_times_the_durable_write_apart_from_the_conversion(tmp_path, capsys, monkeypatch):
    # a clock that stands still except while the file is written and synced
    clock = {"now": 100.0}
    synced, write = [], convert.write_atomically

    def slow_fsync(descriptor):
        synced.append(os.fstat(descriptor).st_size)
        clock["now"] += 2.5

    def timed_write(path, data):
        clock["now"] += 0.5
        write(path, data)

    monkeypatch.setattr(convert.time, "perf_counter", lambda: clock["now"])
    monkeypatch.setattr(convert.os, "fsync", slow_fsync)
    monkeypatch.setattr(convert, "write_atomically", timed_write)
    out = tmp_path / "model.kfm"
    assert convert.run_command([str(MODELS / "mobilenet_v2_int8.tflite"), str(out)]) == 0
    assert synced == [out.stat().st_size]
    assert capsys.readouterr().out.splitlines()[-1].endswith(", converted in 0.00 s, written in 3.00 s")
