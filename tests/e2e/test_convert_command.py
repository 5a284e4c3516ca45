"""The example caller on the TensorFlow-made corpus: what converts, reads back the
same; what cannot be converted says why."""
import os
import re
import subprocess
import sys
import threading
from pathlib import Path

import networkx as nx
import numpy as np
import onnx
import pytest
from matplotlib.backend_bases import FigureCanvasBase
from nnef.binary import write_tensor
from onnx import TensorProto, helper, numpy_helper

import convert
from endless_fifo import endless_fifo, zero_device
from kfm_eval import evaluate
from zorvane import kfmx
from zorvane_kfm.kfm_reader import KFMImporter
from zorvane_kfm.model_writer import MOST_LABEL_BYTES, ZorvaneExporter
from zorvane_kfm.tflite_reader import TFLiteImporter

sys.path[:0] = [str(Path(__file__).resolve().parents[1] / name) for name in ("tflite_reader", "nnef_reader")]
from nnef_graphs import write_graph  # noqa: E402
from onnx_reference import reference_session  # noqa: E402
from op_models import build, op, t  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
MODELS = ROOT / "tests" / "models" / "tflite"

# Models holding an operation that cannot be converted: the line that says so, and the
# error line naming what was missing and what needed it.
REFUSED = {
    "arithmetic": ("WARNING: unsupported op floor",
                   r"node \w+ has no layer: op \"floor\" is not supported by the writer; "
                   r"needed by (a model output|\w+ \(\w+\))$"),
    # the float models stop at a cast first
    **{"arithmetic_" + kind: ("WARNING: unsupported op cast",
                              r"Cast node Identity_2 converts int32 to float32 at run time, which no layer "
                              r"of a KFM file does$") for kind in ("float32", "float16")},
    "prelu_l2_norm": ("WARNING: unsupported op l2_normalization",
                      r"node Identity has no layer: op \"l2_normalization\" is not supported "
                      r"by the writer; needed by a model output$"),
    "const_subexpressions": ("Operation TILE not supported",
                             r"tensor Tile was not imported: TILE node Tile has no handler; "
                             r"node Sin \(SIN\) needs it$"),
    "flex_custom": ("Operation CUSTOM not supported",
                    r"tensor Cumprod was not imported: CUSTOM node Cumprod has no handler; "
                    r"node Identity \(ADD\) needs it$"),
    "unsupported_topk_gather": ("Operation TOPK_V2 not supported",
                                r"tensor [\w;]+ was not imported: TOPK_V2 node Identity_1 has no "
                                r"handler; node strided_slice3 \(STRIDED_SLICE\) needs it$"),
    "dense_16x8": (None, r"Node dense_16x8_1/dense_1/BiasAdd holds int64 data, which a KFM file cannot "
                         r"store$"),
    "softmax_beta_int8": (None, r"Softmax PartitionedCall:0 has a beta of 1\.75 on an operand of type "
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
    assert re.match("Cannot convert: %s" % error, captured.err.rstrip("\n")), captured.err
    assert len(captured.err.splitlines()) == 1
    assert not out.exists()


def test_unknown_format_is_named(tmp_path):
    model = tmp_path / "model.caffemodel"
    model.write_bytes(b"")
    with pytest.raises(SystemExit) as stop:
        convert.main([str(model), str(tmp_path / "out.kfm")])
    assert "unknown model format '.caffemodel'" in str(stop.value)


def linked_command(tmp_path):
    os.symlink(ROOT / "scripts" / "convert", tmp_path / "convert")
    return tmp_path / "convert"


@pytest.mark.parametrize("command", [lambda tmp_path: ROOT / "scripts" / "convert", linked_command],
                         ids=["scripts/convert", "a link to it"])
def test_readme_command_converts_a_real_model(tmp_path, command):
    out = tmp_path / "mobilenet.kfm"
    done = subprocess.run([str(command(tmp_path)), str(MODELS / "mobilenet_v2_int8.tflite"), str(out)],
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
    with pytest.raises(ValueError) as raised:
        exporter.run()
    assert str(raised.value) == "Node b holds %s data, which a KFM file cannot store" % dtype
    assert raised.value.args[0] == message + ":"


class StillClock:
    """The command's clock, moved on only by the steps a test times."""

    def __init__(self):
        self.now = 1000.0

    def perf_counter(self):
        return self.now

    def taking(self, seconds, step):
        """`step` as though it took `seconds`."""
        def timed(*arguments, **options):
            result = step(*arguments, **options)
            self.now += seconds
            return result
        return timed


def test_closing_line_states_the_file_written_and_the_time_of_each_step(tmp_path, capsys, monkeypatch):
    clock = StillClock()
    monkeypatch.setattr(convert, "time", clock)
    monkeypatch.setattr(convert, "convert_model", clock.taking(3.0, convert.convert_model))
    monkeypatch.setattr(convert.output_files, "write_output", clock.taking(0.25, convert.output_files.write_output))
    out = tmp_path / "model.kfm"
    assert convert.run_command([str(MODELS / "mobilenet_v2_int8.tflite"), str(out)]) == 0
    model = kfmx.Model.GetRootAsModel(out.read_bytes(), 0)
    assert capsys.readouterr().out.splitlines()[-1] == (
        "Wrote %s: %d layers, %d bytes, activation memory %d KiB in %d blocks, converted in 3.00 s, written in 0.25 s"
        % (out, model.LayersLength(), out.stat().st_size, model.BlockCount() * model.BlockSize() // 1024,
           model.BlockCount()))


# A newcomer's mistakes on the command line: each is refused in one line naming the
# path or option at fault, before anything is read or written.

ONNX_MODEL = ROOT / "tests" / "models" / "onnx" / "torch" / "elementwise_legacy.onnx"
NNEF_MODEL = ROOT / "tests" / "models" / "nnef" / "small_cnn.nnef"
MMDNN_MODEL = ROOT / "tests" / "models" / "mmdnn" / "caffe_cnn"
TFLITE_MODEL = MODELS / "mobilenet_v2_int8.tflite"


def folder_without_graph(tmp_path):
    (tmp_path / "weights").mkdir()
    (tmp_path / "weights" / "variable1.dat").write_bytes(b"")
    return tmp_path / "weights"


# (model, output, options, line); "{tmp}" stands for the test's folder.
COMMAND_LINE_MISTAKES = {
    "output in a missing folder": (TFLITE_MODEL, "{tmp}/missing/out.kfm", [],
                                   "cannot write {tmp}/missing/out.kfm: {tmp}/missing does not exist"),
    "output under a file": (TFLITE_MODEL, "{tmp}/note.txt/out.kfm", [],
                            "cannot write {tmp}/note.txt/out.kfm: {tmp}/note.txt is not a folder"),
    "plan image in a missing folder": (TFLITE_MODEL, "{tmp}/out.kfm", ["--save-map", "{tmp}/missing/plan.png"],
                                       "cannot write {tmp}/missing/plan.png: {tmp}/missing does not exist"),
    "plan image in a missing folder named with a slash": (
        TFLITE_MODEL, "{tmp}/out.kfm", ["--save-map", "{tmp}/missing/"],
        "cannot write {tmp}/missing/mem_map.png: {tmp}/missing does not exist"),
    "missing model without extension": ("{tmp}/model", "{tmp}/out.kfm", [],
                                        "cannot convert {tmp}/model: neither {tmp}/model nor {tmp}/model.pb "
                                        "(an MMdnn IR model) exists"),
    "missing model file": ("{tmp}/model.onnx", "{tmp}/out.kfm", [], "cannot convert {tmp}/model.onnx: no such file"),
    "folder without graph.nnef": ("{tmp}/weights", "{tmp}/out.kfm", [],
                                  "cannot convert {tmp}/weights: the folder holds no graph.nnef"),
    "folder named as an ONNX model": ("{tmp}/folder.onnx", "{tmp}/out.kfm", [],
                                      "cannot convert {tmp}/folder.onnx: it is a folder, not an ONNX file"),
    "folder named as a TFLite model": ("{tmp}/folder.TFLITE", "{tmp}/out.kfm", [],
                                       "cannot convert {tmp}/folder.TFLITE: it is a folder, not a TFLite file"),
    "output that is a folder": (TFLITE_MODEL, "{tmp}/weights", [], "cannot write {tmp}/weights: it is a folder, not a file"),
    "plan image that is a folder": (TFLITE_MODEL, "{tmp}/out.kfm", ["--save-map", "{tmp}/drawn"],
                                    "cannot write {tmp}/drawn/mem_map.png: it is a folder, not a file"),
    "batch on TFLite": (TFLITE_MODEL, "{tmp}/out.kfm", ["--batch", "2"],
                        "cannot convert %s: --batch applies to ONNX models only, not to TFLite models" % TFLITE_MODEL),
    "default shape on NNEF": (NNEF_MODEL, "{tmp}/out.kfm", ["--default-shape", "1", "3", "8", "8"],
                              "cannot convert %s: --default-shape applies to ONNX models only, not to NNEF models"
                              % NNEF_MODEL),
    "batch on MMdnn": (MMDNN_MODEL, "{tmp}/out.kfm", ["--batch", "1"],
                       "cannot convert %s: --batch applies to ONNX models only, not to MMdnn IR models" % MMDNN_MODEL),
    "NNEF layout on ONNX": (ONNX_MODEL, "{tmp}/out.kfm", ["--nnef-format", "nhwc"],
                            "cannot convert %s: --nnef-format applies to NNEF models only, not to ONNX models"
                            % ONNX_MODEL),
    "input layout on NNEF": (NNEF_MODEL, "{tmp}/out.kfm", ["--input-format", "nchw"],
                             "cannot convert %s: --input-format applies to ONNX models only, not to NNEF models"
                             % NNEF_MODEL),
    "batch 0": (ONNX_MODEL, "{tmp}/out.kfm", ["--batch", "0"],
                "cannot convert %s: --batch 0: the batch must be positive" % ONNX_MODEL),
    "negative batch": (ONNX_MODEL, "{tmp}/out.kfm", ["--batch", "-2"],
                       "cannot convert %s: --batch -2: the batch must be positive" % ONNX_MODEL),
    "batch past int64": (ONNX_MODEL, "{tmp}/out.kfm", ["--batch", "99999999999999999999"],
                         "cannot convert %s: --batch 99999999999999999999: the largest batch a model file holds is "
                         "2147483647" % ONNX_MODEL),
    "batch past int32": (ONNX_MODEL, "{tmp}/out.kfm", ["--batch", "2147483648"],
                         "cannot convert %s: --batch 2147483648: the largest batch a model file holds is 2147483647"
                         % ONNX_MODEL),
    "empty default size": (ONNX_MODEL, "{tmp}/out.kfm", ["--default-shape", "1", "0", "8"],
                           "cannot convert %s: --default-shape 1 0 8: every size must be positive" % ONNX_MODEL),
    "default size past int32": (ONNX_MODEL, "{tmp}/out.kfm", ["--default-shape", "1", "2147483648", "8"],
                                "cannot convert %s: --default-shape 1 2147483648 8: the largest size a model file "
                                "holds is 2147483647" % ONNX_MODEL),
    "labels that are not text": (TFLITE_MODEL, "{tmp}/out.kfm", ["--labels", "{tmp}/labels.bin"],
                                 "cannot read --labels {tmp}/labels.bin: it is not UTF-8 text (byte 0xd0 at offset 4)"),
    "empty output path": (TFLITE_MODEL, "", [], 'cannot write "": the path is empty'),
    "empty plan image path": (TFLITE_MODEL, "{tmp}/out.kfm", ["--save-map", ""], 'cannot write "": the path is empty'),
    "plan image in a format matplotlib does not draw": (
        TFLITE_MODEL, "{tmp}/out.kfm", ["--save-map", "{tmp}/map.KFM"],
        "cannot write --save-map {tmp}/map.KFM: matplotlib draws no .KFM images (it draws .%s)" % ", .".join(
            sorted(FigureCanvasBase.get_supported_filetypes()))),
    "MMdnn graph file that is a FIFO": ("{tmp}/piped", "{tmp}/out.kfm", [],
                                        "cannot convert {tmp}/piped: {tmp}/piped.pb is a FIFO, not a regular file"),
    **{"plan image without a plan (%s)" % name: (
        model, "{tmp}/out.kfm", options, "cannot convert %s: --save-map and --no-mem-map exclude each other: the image "
                                         "draws the activation memory plan, which --no-mem-map leaves out" % model)
       for name, model, options in [
           ("TFLite", TFLITE_MODEL, ["--no-mem-map", "--save-map", "{tmp}/plan.png"]),
           ("ONNX, the image first", ONNX_MODEL, ["--save-map", "{tmp}/plan.png", "--no-mem-map"]),
           ("a folder, blocks unshared", NNEF_MODEL, ["--no-opt-map", "--save-map", "{tmp}/drawn", "--no-mem-map"])]},
    "batch against the default shape": (ONNX_MODEL, "{tmp}/out.kfm",
                                        ["--batch", "4", "--default-shape", "1", "3", "8", "8"],
                                        "cannot convert %s: --batch 4 and --default-shape 1 3 8 8 disagree: an input "
                                        "that takes the default shape takes its first size as its batch" % ONNX_MODEL),
}


@pytest.mark.parametrize("model, output, options, line", COMMAND_LINE_MISTAKES.values(), ids=COMMAND_LINE_MISTAKES)
def test_command_line_mistake_is_refused_before_any_work(tmp_path, capsys, model, output, options, line):
    (tmp_path / "note.txt").write_text("a file, not a folder")
    (tmp_path / "labels.bin").write_bytes(b"cat\n\xd0dog\n")
    os.mkfifo(tmp_path / "piped.pb")
    folder_without_graph(tmp_path)
    for folder in ("folder.onnx", "folder.TFLITE", "drawn/mem_map.png"):
        (tmp_path / folder).mkdir(parents=True)
    before = sorted(tmp_path.rglob("*"))
    filled = [str(value).replace("{tmp}", str(tmp_path)) for value in [model, output, *options]]
    with pytest.raises(SystemExit) as stop:
        convert.main(filled)
    assert str(stop.value) == line.replace("{tmp}", str(tmp_path))
    assert capsys.readouterr().out == ""
    assert sorted(tmp_path.rglob("*")) == before


def full_device(tmp_path):
    for name in ("full.kfm", "full.png"):
        os.symlink("/dev/full", tmp_path / name)


def huge_input(tmp_path):
    """A TFLite model whose input of 2^43 values alone takes the plan past 2^32 blocks."""
    shape = [1, 1 << 30, 1 << 13]
    (tmp_path / "huge.tflite").write_bytes(build({"x": t(shape), "y": t(shape)}, [op("RELU", ["x"], ["y"])]))


# Failures past the checks of the command line: the line names the layer or the path.
@pytest.mark.parametrize("model, output, options, line", [
    (ONNX_MODEL, "{tmp}/out.kfm", ["--batch", "1000000000"],
     "Cannot convert: Layer block 2250000002 does not fit int32 (the memory plan places layer "
     "/Mul_output_0 there, past the blocks a model file can address)"),
    ("{tmp}/huge.tflite", "{tmp}/out.kfm", [],
     "Cannot convert: Block count 68719476736 does not fit uint32 (the memory plan places layer x's "
     "34359738368 blocks up to block 34359738368, past the blocks a model file can address)"),
    (TFLITE_MODEL, "{tmp}/full.kfm", [], "Cannot convert: cannot write {tmp}/full.kfm: no space left on the device"),
    (TFLITE_MODEL, "{tmp}/out.kfm", ["--save-map", "{tmp}/full.png"],
     "Cannot convert: cannot write {tmp}/full.png: no space left on the device (writing the --save-map image)"),
], ids=["batch of 10^9", "input of 2^43 values", "output linked to /dev/full", "plan image linked to /dev/full"])
def test_failure_past_the_command_line_names_the_layer_or_path(tmp_path, capsys, model, output, options, line):
    full_device(tmp_path)
    huge_input(tmp_path)
    before = sorted(tmp_path.rglob("*"))
    filled = [str(value).replace("{tmp}", str(tmp_path)) for value in [model, output, *options]]
    assert convert.run_command(filled) == 1
    assert capsys.readouterr().err.splitlines() == [line.replace("{tmp}", str(tmp_path))]
    assert sorted(tmp_path.rglob("*")) == before


# matplotlib adds .png to a name without an extension, in place of the dots it ends in.
@pytest.mark.parametrize("given, drawn, signature", [
    ("plan.PNG", "plan.PNG", b"\x89PNG"), ("plan", "plan.png", b"\x89PNG"), ("plan.svg", "plan.svg", b"<?xml"),
    ("plan.", "plan.png", b"\x89PNG"), ("plan.png.", "plan.png.png", b"\x89PNG"),
    ("plans", "plans/mem_map.png", b"\x89PNG"), ("plans/", "plans/mem_map.png", b"\x89PNG"),
])
def test_plan_image_is_drawn_in_the_format_its_extension_names(tmp_path, capsys, given, drawn, signature):
    (tmp_path / "plans").mkdir()
    assert convert.run_command([str(TFLITE_MODEL), str(tmp_path / "out.kfm"), "--save-map", str(tmp_path / given)]) == 0
    wrote = "Wrote %s and %s: " % (tmp_path / "out.kfm", os.path.join(tmp_path, drawn))
    assert capsys.readouterr().out.splitlines()[-1].startswith(wrote)
    assert (tmp_path / drawn).read_bytes().startswith(signature)
    left = sorted(str(path.relative_to(tmp_path)) for path in tmp_path.rglob("*"))
    assert left == sorted({"out.kfm", "plans", drawn})


def labels_of(path):
    model = kfmx.Model.GetRootAsModel(path.read_bytes(), 0)
    return [model.Labels(i).decode() for i in range(model.LabelsLength())]


@pytest.mark.parametrize("text, read", [
    ("chat\r\nd\u00e9j\u00e0 vu\r\n\nlast", ["chat", "d\u00e9j\u00e0 vu", "last"]),
    # A byte-order mark begins the file, not its first label; one inside a label stays.
    ("\ufeffchat\nchien\n", ["chat", "chien"]),
    ("\ufeff\r\nchat\r\n\ufeffchien", ["chat", "\ufeffchien"]),
], ids=["lines", "byte-order mark", "byte-order mark before an empty line"])
def test_labels_are_read_as_text_lines(tmp_path, capsys, text, read):
    labels = tmp_path / "labels.txt"
    labels.write_bytes(text.encode())
    assert convert.run_command([str(TFLITE_MODEL), str(tmp_path / "out.kfm"), "--labels", str(labels)]) == 0
    assert labels_of(tmp_path / "out.kfm") == read


def sized_file(size):
    def make(path):
        with open(path, "wb") as handle:
            handle.truncate(size)
    return make


# Labels files the command refuses before reading a model: the line names the option and the path.
LABEL_MISTAKES = {
    "an endless character device": (zero_device,
                                    ": {labels} holds more than 16777216 bytes, more than the labels a model file "
                                    "may hold"),
    "a folder": (os.mkdir, " {labels}: it is a folder, not a file"),
    "nothing": (lambda path: None, " {labels}: no such file"),
    "a file past the bound": (sized_file(MOST_LABEL_BYTES + 1),
                              ": {labels} holds more than 16777216 bytes, more than the labels a model file may hold"),
    "an endless FIFO": (endless_fifo,
                        ": {labels} holds more than 16777216 bytes, more than the labels a model file may hold"),
}


@pytest.mark.parametrize("make, refusal", LABEL_MISTAKES.values(), ids=LABEL_MISTAKES)
def test_labels_that_are_no_bounded_file_are_refused_by_option_and_path(tmp_path, make, refusal):
    labels = tmp_path / "labels.txt"
    make(labels)
    with pytest.raises(SystemExit) as stop:
        convert.main([str(TFLITE_MODEL), str(tmp_path / "out.kfm"), "--labels", str(labels)])
    assert str(stop.value) == "cannot read --labels" + refusal.format(labels=labels)
    assert not (tmp_path / "out.kfm").exists()


def test_labels_from_an_empty_device_read_as_an_empty_file(tmp_path, capsys):
    (tmp_path / "empty.txt").write_bytes(b"")
    assert convert.run_command([str(TFLITE_MODEL), str(tmp_path / "null.kfm"), "--labels", "/dev/null"]) == 0
    assert convert.run_command([str(TFLITE_MODEL), str(tmp_path / "empty.kfm"), "--labels", str(tmp_path / "empty.txt")]) == 0
    assert labels_of(tmp_path / "null.kfm") == []
    assert (tmp_path / "null.kfm").read_bytes() == (tmp_path / "empty.kfm").read_bytes()


def test_labels_at_the_bound_and_from_a_fifo_are_read(tmp_path, capsys):
    labels = tmp_path / "labels.txt"
    labels.write_bytes(b"x" * (MOST_LABEL_BYTES - 5) + b"\nlast")
    assert convert.run_command([str(TFLITE_MODEL), str(tmp_path / "out.kfm"), "--labels", str(labels)]) == 0
    assert labels_of(tmp_path / "out.kfm") == ["x" * (MOST_LABEL_BYTES - 5), "last"]
    piped = tmp_path / "piped.txt"
    os.mkfifo(piped)
    writer = threading.Thread(target=lambda: piped.write_bytes(b"cat\ndog\n"))
    writer.start()
    code = convert.run_command([str(TFLITE_MODEL), str(tmp_path / "out.kfm"), "--labels", str(piped)])
    writer.join()
    assert code == 0, capsys.readouterr().err
    assert labels_of(tmp_path / "out.kfm") == ["cat", "dog"]


def test_the_command_refuses_a_mistake_in_one_line(tmp_path):
    out = tmp_path / "missing" / "out.kfm"
    done = subprocess.run([str(ROOT / "scripts" / "convert"), str(TFLITE_MODEL), str(out)],
                          capture_output=True, text=True, env={**os.environ, "PIP_DISABLE_PIP_VERSION_CHECK": "1"})
    assert done.returncode == 1
    assert (done.stdout, done.stderr) == ("", "cannot write %s: %s does not exist\n" % (out, out.parent))


def test_the_command_refuses_a_plan_image_without_a_plan_in_one_line(tmp_path):
    out, image = tmp_path / "out.kfm", tmp_path / "plan.png"
    done = subprocess.run([str(ROOT / "scripts" / "convert"), str(ONNX_MODEL), str(out), "--no-mem-map", "--save-map",
                           str(image)], capture_output=True, text=True,
                          env={**os.environ, "PIP_DISABLE_PIP_VERSION_CHECK": "1"})
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == ("cannot convert %s: --save-map and --no-mem-map exclude each other: the image draws the "
                           "activation memory plan, which --no-mem-map leaves out\n" % ONNX_MODEL)
    assert list(tmp_path.iterdir()) == []


# Characters a terminal would obey, and how the command's lines show them.
OBEYED = "m\x1b[2J\x07\r\u202e\n"
OBEYED_SHOWN = "m\\x1b[2J\\x07\\r\\u202e\\n"
# 25 folders of 200 characters: a path of 5,000 and more.
LONG = "/".join(["d" * 200] * 25)


def cut(name, end=100):
    """A name printing past 256 characters, as the lines show it: its first 100 and its last `end`
    (100, or its file name when longer) around the cut."""
    return name[:100] + "[... %d characters cut ...]" % (len(name) - 100 - end) + name[-end:]


# Mistakes refused before any work, with paths as a script may pass them: (model, output, line).
# "{tmp}" stands for the test's folder; line(model, output) is the line for the paths given.
MISTAKES_WITH_ODD_PATHS = {
    "missing model with control characters": (
        "{tmp}/%s.onnx" % OBEYED, "{tmp}/out.kfm", lambda model, out: "cannot convert %s: no such file" % (
            model.replace(OBEYED, OBEYED_SHOWN))),
    "output in a missing folder with control characters": (
        TFLITE_MODEL, "{tmp}/%s/out.kfm" % OBEYED, lambda model, out: "cannot write %s: %s does not exist" % (
            out.replace(OBEYED, OBEYED_SHOWN), os.path.dirname(out).replace(OBEYED, OBEYED_SHOWN))),
    "long missing model": (
        "{tmp}/%s/model" % LONG, "{tmp}/out.kfm", lambda model, out: "cannot convert %s neither %s nor %s (an MMdnn "
        "IR model) exists" % (cut(model + ":"), cut(model), cut(model + ".pb"))),
    "output in a long missing folder": (
        TFLITE_MODEL, "{tmp}/%s/out.kfm" % LONG, lambda model, out: "cannot write %s %s does not exist" % (
            cut(out + ":"), cut(os.path.dirname(out), end=len("/" + "d" * 200)))),
}


@pytest.mark.parametrize("model, output, line", MISTAKES_WITH_ODD_PATHS.values(), ids=MISTAKES_WITH_ODD_PATHS)
def test_a_mistake_with_an_odd_path_is_refused_in_one_escaped_line(tmp_path, capsys, model, output, line):
    model, output = (str(value).replace("{tmp}", str(tmp_path)) for value in (model, output))
    assert convert.run_command([model, output]) == 1
    assert capsys.readouterr() == ("", line(model, output) + "\n")


def test_an_argument_the_command_does_not_know_is_refused_escaped(tmp_path, capsys):
    with pytest.raises(SystemExit) as stop:
        convert.run_command([str(TFLITE_MODEL), str(tmp_path / "out.kfm"), OBEYED])
    assert stop.value.code == 2
    assert capsys.readouterr().err.splitlines()[-1] == (
        "scripts/convert: error: unrecognized arguments: %s" % OBEYED_SHOWN)


USAGE = "scripts/convert [options] MODEL OUT.kfm"
# Command lines argparse would read other than meant (the option taken for --output-names, or the
# model and output asked for), and the line that answers them; "{tmp}" stands for the test's folder.
MISREAD_COMMAND_LINES = {
    "--output for the output": (["{model}", "--output", "{tmp}/out.kfm"], "there is no --output option: the output "
                                "is the second argument, after the model: " + USAGE),
    "--output= for the output": (["{model}", "--output={tmp}/out.kfm"], "there is no --output option: the output is "
                                 "the second argument, after the model: " + USAGE),
    # argparse would take it for --output-names and rename the model's output
    "--output after the output": (["{model}", "{tmp}/out.kfm", "--output", "y"], "there is no --output option: the "
                                  "output is the second argument, after the model: " + USAGE),
    "--version": (["--version"], "the command has no --version option; scripts/convert --help lists its options"),
    # A dash and a letter asks for an option, though it could name a file.
    **{"%s %s" % (option, where): (arguments, "the command has no %s option; scripts/convert --help lists its options "
                                              "(a model or output named %s goes after --: scripts/convert [options] -- "
                                              "MODEL OUT.kfm)" % (option, option))
       for option in ("-V", "-v") for where, arguments in [("alone", [option]),
                                                           ("after the paths", ["{model}", "{tmp}/out.kfm", option])]},
    "output beginning with -": (["{model}", "-out.kfm"], 'the following arguments are required: output: -out.kfm is '
                                'taken for an option; give a model or output whose name begins with "-" after --: '
                                'scripts/convert [options] -- MODEL OUT.kfm'),
    "model beginning with -": (["-model.tflite", "{tmp}/out.kfm"], 'the following arguments are required: output: '
                               '-model.tflite is taken for an option; give a model or output whose name begins with '
                               '"-" after --: scripts/convert [options] -- MODEL OUT.kfm'),
}


@pytest.mark.parametrize("arguments, line", MISREAD_COMMAND_LINES.values(), ids=MISREAD_COMMAND_LINES)
def test_a_command_line_argparse_would_misread_is_answered_in_the_command_s_words(tmp_path, capsys, arguments, line):
    filled = [argument.format(tmp=tmp_path, model=TFLITE_MODEL) for argument in arguments]
    with pytest.raises(SystemExit) as stop:
        convert.run_command(filled)
    assert stop.value.code == 2
    printed, errors = capsys.readouterr()
    assert printed == ""
    assert errors.startswith("usage: scripts/convert ")
    assert errors.splitlines()[-1] == "scripts/convert: error: " + line
    assert list(tmp_path.iterdir()) == []


def test_options_and_negative_values_are_not_taken_for_names(tmp_path, capsys):
    # An abbreviated option and a negative batch are read as argparse reads them; only the paths are missing.
    with pytest.raises(SystemExit):
        convert.run_command(["--norm", "x", "--batch", "-2"])
    assert capsys.readouterr().err.splitlines()[-1] == (
        "scripts/convert: error: the following arguments are required: model, output")


@pytest.mark.parametrize("output, shown", [
    ("with space.kfm", "with space.kfm"), ("-dash.kfm", "-dash.kfm"),
    ("\u00fcn\u00efc\u00f6de.kfm", "\u00fcn\u00efc\u00f6de.kfm"), (OBEYED + ".kfm", OBEYED_SHOWN + ".kfm"),
], ids=["space", "leading dash", "unicode", "control characters"])
def test_an_odd_output_name_is_written_and_named_in_one_escaped_line(tmp_path, capsys, monkeypatch, output, shown):
    monkeypatch.chdir(tmp_path)
    assert convert.run_command(["--", str(TFLITE_MODEL), output]) == 0
    assert capsys.readouterr().out.splitlines()[-1].startswith("Wrote %s: 172 layers, " % shown)
    assert (tmp_path / output).read_bytes()[4:8] == b"KFMx"
    assert [path.name for path in tmp_path.iterdir()] == [output]


@pytest.mark.parametrize("options, line", [
    (["--input-names", "a", "b"], "--input-names gives 2 names, but the model has 1 input"),
    (["--output-names", "a", "b", "c"], "--output-names gives 3 names, but the model has 1 output"),
], ids=["input names", "output names"])
def test_alternative_names_of_the_wrong_count_are_refused(tmp_path, capsys, options, line):
    out = tmp_path / "out.kfm"
    assert convert.run_command([str(TFLITE_MODEL), str(out), *options]) == 1
    captured = capsys.readouterr()
    assert captured.err == "Cannot convert: %s\n" % line
    assert "Using default." not in captured.out
    assert not out.exists()


LAYER_MODELS = ROOT / "tests" / "models" / "onnx" / "layers"


# Each name becomes one layer's; a file with two layers of one name is one the model reader refuses.
@pytest.mark.parametrize("model, options, line", [
    ("conv.onnx", ["--input-names", "z", "--output-names", "z"],
     "--input-names and --output-names give the name z twice: each layer needs a name of its own"),
    ("activations.onnx", ["--output-names", "a", "b", "a"],
     "--output-names gives the name a twice: each layer needs a name of its own"),
], ids=["input and output", "two outputs"])
def test_a_name_given_to_two_layers_is_refused_before_converting(tmp_path, capsys, model, options, line):
    out = tmp_path / "out.kfm"
    assert convert.run_command([str(LAYER_MODELS / model), str(out), *options]) == 1
    captured = capsys.readouterr()
    assert captured.err == "Cannot convert: %s\n" % line
    assert "Max Blocks" not in captured.out
    assert not out.exists()


def relu_sigmoid_model(tmp_path):
    """x, a model output too, through a Relu r and a Sigmoid to y."""
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="r"), helper.make_node("Sigmoid", ["r"], ["y"], name="y")]
    info = lambda name: helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, 3])  # noqa: E731
    graph = helper.make_graph(nodes, "names", [info("x")], [info("x"), info("y")])
    path = tmp_path / "names.onnx"
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(path))
    return path


# A name the file would give a layer beside another of that name, or no name, or a second name for
# one layer: refused before anything is written, never converted with the own names instead.
@pytest.mark.parametrize("options, line", [
    (["--input-names", "r"],
     "--input-names gives the name r, which another layer of the model bears: each layer needs a name of its own"),
    (["--output-names", "x", "r"],
     "--output-names gives the name r, which another layer of the model bears: each layer needs a name of its own"),
    (["--output-names", "", "z"], "--output-names gives an empty name: each layer needs a name"),
    (["--input-names", "v", "--output-names", "k", "w"],
     "--input-names and --output-names give model input and output x two names, v and k: a layer takes one"),
], ids=["input named as a layer", "output named as a layer", "empty name", "input and output named apart"])
def test_a_name_not_the_layers_own_is_refused_before_converting(tmp_path, capsys, options, line):
    out = tmp_path / "out.kfm"
    assert convert.run_command([str(relu_sigmoid_model(tmp_path)), str(out), *options]) == 1
    captured = capsys.readouterr()
    assert captured.err == "Cannot convert: %s\n" % line
    assert "Using default." not in captured.out and not out.exists()


def test_own_names_given_again_are_kept_beside_new_ones(tmp_path, capsys):
    out = tmp_path / "out.kfm"
    path = relu_sigmoid_model(tmp_path)
    assert convert.run_command([str(path), str(out), "--input-names", "x", "--output-names", "x", "z"]) == 0
    assert "Using default." not in capsys.readouterr().out
    model = kfmx.Model.GetRootAsModel(out.read_bytes(), 0)
    named = lambda vector, count: [model.Layers(vector(i)).Name().decode() for i in range(count)]  # noqa: E731
    assert named(model.Inputs, model.InputsLength()) == ["x"]
    assert named(model.Outputs, model.OutputsLength()) == ["x", "z"]


def open_input_model(tmp_path, dims):
    """One Relu whose input x has the sizes `dims` (text for an open one)."""
    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "open",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, dims)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, dims)])
    path = tmp_path / "open.onnx"
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(path))
    return path


@pytest.mark.parametrize("dims, options, line", [
    (["N", 3, "H", "W"], [], "input x of shape [-1,3,-1,-1] has open sizes: give them with --default-shape"),
    (["N", 3, "L"], [], "input x of shape [-1,3,-1] has open sizes: give them with --default-shape"),
    (["N", 3, "H", "W"], ["--default-shape", "1", "3", "8"],
     "--default-shape 1 3 8 has 3 sizes, but input x of shape [-1,3,-1,-1] has 4"),
    (["N", 3, "H", "W"], ["--default-shape", "1", "4", "8", "8"],
     "--default-shape 1 4 8 8 changes a size of input x of shape [-1,3,-1,-1]"),
    ([3, "N", 4], ["--default-shape", "1", "3"],
     "--default-shape 1 3 applies to no input: none of the same rank leaves a size past the first open "
     "(input x of shape [3,-1,4]); --batch fills the first open size"),
    (["N", 3, 4], ["--default-shape", "1", "3"],
     "--default-shape 1 3 applies to no input: none of the same rank leaves a size past the first open "
     "(input x of shape [-1,3,4]); --batch fills the first open size"),
    (["N", 224, "W", 3], ["--batch", "4"],
     "--batch 4 does not reach input x of shape [-1,224,-1,3]: it takes the default shape 1 224 224 3 whole; "
     "give --default-shape 4 224 224 3"),
    (None, [], "input x has no shape in the model: give it with --default-shape"),
    (None, ["--batch", "2"], "input x has no shape in the model: give it with --default-shape"),
], ids=["no default shape", "no default shape for 3-D", "rank differs", "stated size changed",
        "batch open past the first", "none open past the first", "batch beside the built-in default shape",
        "no shape", "no shape, a batch"])
def test_open_input_needs_a_default_shape_that_fits(tmp_path, capsys, dims, options, line):
    out = tmp_path / "out.kfm"
    assert convert.run_command([str(open_input_model(tmp_path, dims)), str(out), *options]) == 1
    assert capsys.readouterr().err == "Cannot convert: %s\n" % line
    assert not out.exists()


def batch_normalization_model(tmp_path, dims):
    """BatchNormalization of x with the sizes `dims` (None: no shape) over 3 channels."""
    values = [numpy_helper.from_array(np.linspace(0.5, 2, 3, dtype=np.float32) * factor, name)
              for factor, name in [(1, "s"), (-1, "b"), (0.3, "m"), (2, "v")]]
    graph = helper.make_graph([helper.make_node("BatchNormalization", ["x", "s", "b", "m", "v"], ["y"])], "normalized",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, dims)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], values)
    path = tmp_path / "normalized.onnx"
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(path))
    return path


@pytest.mark.parametrize("options", [["--default-shape", "2", "3", "4", "5"],
                                     ["--default-shape", "2", "3", "4", "5", "--batch", "2"]],
                         ids=["default shape", "with the batch it agrees with"])
def test_open_input_takes_the_default_shape_whole(tmp_path, capsys, options):
    path = open_input_model(tmp_path, ["N", 3, "H", "W"])
    out = tmp_path / "out.kfm"
    assert convert.run_command([str(path), str(out), *options]) == 0
    x = np.random.default_rng(5).standard_normal((2, 3, 4, 5)).astype(np.float32)
    expected = reference_session(str(path)).run(None, {"x": x})[0]
    np.testing.assert_array_equal(evaluate(out.read_bytes(), {"x": x})["y"], expected)


@pytest.mark.parametrize("make", [open_input_model, batch_normalization_model], ids=["Relu", "BatchNormalization"])
def test_an_input_without_a_shape_takes_the_default_shape_given(tmp_path, capsys, make):
    path = make(tmp_path, None)
    out = tmp_path / "out.kfm"
    assert convert.run_command([str(path), str(out), "--default-shape", "2", "3", "4", "5"]) == 0
    assert "for input x, using default shape provided of [2,3,4,5]." in capsys.readouterr().out
    x = np.random.default_rng(5).standard_normal((2, 3, 4, 5)).astype(np.float32)
    expected = reference_session(str(path)).run(None, {"x": x})[0]
    kfm_model = kfmx.Model.GetRootAsModel(out.read_bytes(), 0)
    # a BatchNormalization reads its channels last
    held = x if list(kfm_model.Layers(kfm_model.Inputs(0)).ShapeAsNumpy()) == [2, 3, 4, 5] else x.transpose(0, 2, 3, 1)
    actual = evaluate(out.read_bytes(), {"x": held})["y"]
    np.testing.assert_allclose(actual if held is x else actual.transpose(0, 3, 1, 2), expected, rtol=1e-5, atol=1e-5)


def weights_listed_first(tmp_path, dims):
    """A 1x1 Conv of x with `dims`, its filter listed among the graph inputs ahead of x, as older
    exporters list initializers."""
    weight = numpy_helper.from_array(np.ones([4, dims[1], 1, 1], np.float32), "w")
    graph = helper.make_graph([helper.make_node("Conv", ["x", "w"], ["y"])], "listed",
                              [helper.make_tensor_value_info("w", TensorProto.FLOAT, list(weight.dims)),
                               helper.make_tensor_value_info("x", TensorProto.FLOAT, dims)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], [weight])
    path = tmp_path / "listed.onnx"
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(path))
    return path


@pytest.mark.parametrize("make, dims, batch", [(open_input_model, [1, 3, 4], 2), (open_input_model, [2, 3, 8, 8], 1),
                                               (weights_listed_first, [1, 3, 4, 4], 4)],
                         ids=["batch 2 of 1", "batch 1 of 2", "weights listed ahead of the input"])
def test_a_batch_the_model_fixes_converts_without_a_word_and_another_is_refused(tmp_path, capsys, make, dims, batch):
    path = make(tmp_path, dims)
    plain, fixed, other = tmp_path / "plain.kfm", tmp_path / "fixed.kfm", tmp_path / "other.kfm"
    assert convert.run_command([str(path), str(plain)]) == 0
    assert convert.run_command([str(path), str(fixed), "--batch", str(dims[0])]) == 0
    assert capsys.readouterr().err == ""
    assert fixed.read_bytes() == plain.read_bytes()
    assert convert.run_command([str(path), str(other), "--batch", str(batch)]) == 1
    assert capsys.readouterr().err == (
        "Cannot convert: --batch %d does not apply to input x of shape [%s]: the model fixes its batch at "
        "%d\n" % (batch, ",".join(map(str, dims)), dims[0]))
    assert not other.exists()


def listed_without_shapes(model_proto):
    """The model with each of its initializers listed among the graph inputs too, its type stating no
    shape, as IR 3 exporters list them."""
    model_proto.graph.input.extend(helper.make_tensor_value_info(tensor.name, tensor.data_type, None)
                                   for tensor in model_proto.graph.initializer)
    return model_proto


def added_constant(tmp_path):
    """y = xf + k, k a [1, 3, 1, 1] initializer."""
    k = numpy_helper.from_array(np.float32([0.5, -2, 3]).reshape(1, 3, 1, 1), "k")
    graph = helper.make_graph([helper.make_node("Add", ["xf", "k"], ["y"])], "added",
                              [helper.make_tensor_value_info("xf", TensorProto.FLOAT, [1, 3, 4, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], [k])
    path = tmp_path / "added.onnx"
    onnx.save(listed_without_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])), str(path))
    return path, "xf", np.random.default_rng(3).standard_normal((1, 3, 4, 4)).astype(np.float32)


def resnet18_weights_listed(tmp_path):
    source = ROOT / "tests" / "models" / "onnx" / "e2e" / "resnet18.onnx"
    path = tmp_path / "resnet18_listed.onnx"
    onnx.save(listed_without_shapes(onnx.load(str(source))), str(path))
    return path, "input", np.load(source.with_suffix(".npz"))["input"]


@pytest.mark.parametrize("make", [added_constant, resnet18_weights_listed], ids=["y = xf + k", "resnet18"])
def test_weights_listed_as_inputs_without_shapes_convert_as_the_constants_they_are(tmp_path, capsys, make):
    path, name, x = make(tmp_path)
    plain, given = tmp_path / "plain.kfm", tmp_path / "given.kfm"
    assert convert.run_command([str(path), str(plain)]) == 0, capsys.readouterr().err
    # a default shape given for them, as the command once demanded, changes nothing
    assert convert.run_command([str(path), str(given), "--default-shape", *map(str, x.shape)]) == 0
    assert capsys.readouterr().err == ""
    assert given.read_bytes() == plain.read_bytes()
    expected = reference_session(str(path)).run(None, {name: x})[0]
    kfm_model = kfmx.Model.GetRootAsModel(plain.read_bytes(), 0)
    held = x if list(kfm_model.Layers(kfm_model.Inputs(0)).ShapeAsNumpy()) == list(x.shape) else x.transpose(0, 2, 3, 1)
    (actual,) = evaluate(plain.read_bytes(), {name: held}).values()
    actual = actual if held is x or actual.ndim != 4 else actual.transpose(0, 3, 1, 2)
    np.testing.assert_allclose(actual, expected, rtol=1e-4, atol=1e-4)


GRU_LAYERS = ROOT / "tests" / "models" / "onnx" / "layers"


# A GRU reads its sequence as [T, N, I]: the batch the model fixes is N, not the T steps.
@pytest.mark.parametrize("name, fixed, other", [("gru_t3", 1, 3), ("gru_t3_b2", 2, 3)],
                         ids=["3 steps of 1", "3 steps of 2"])
def test_a_gru_model_fixes_the_batch_of_its_sequence_not_its_steps(tmp_path, capsys, name, fixed, other):
    path, reference = GRU_LAYERS / (name + ".onnx"), np.load(GRU_LAYERS / (name + ".npz"))
    plain, fixed_out, other_out = tmp_path / "plain.kfm", tmp_path / "fixed.kfm", tmp_path / "other.kfm"
    assert convert.run_command([str(path), str(plain)]) == 0
    assert convert.run_command([str(path), str(fixed_out), "--batch", str(fixed)]) == 0
    assert capsys.readouterr().err == ""
    assert fixed_out.read_bytes() == plain.read_bytes()
    outputs = evaluate(fixed_out.read_bytes(), {"input_0": reference["X"], "input_1": reference["initial_h"]})
    np.testing.assert_allclose(outputs["67"].reshape(reference["Y_h"].shape), reference["Y_h"], rtol=1e-5, atol=1e-6)
    assert convert.run_command([str(path), str(other_out), "--batch", str(other)]) == 1
    assert capsys.readouterr().err == (
        "Cannot convert: --batch %d does not apply to input input_0 of shape [3,%d,6]: the model fixes "
        "its batch at %d\n" % (other, fixed, fixed))
    assert not other_out.exists()


def test_graph_file_given_alone_says_its_folder_holds_the_weights(tmp_path, capsys):
    out = tmp_path / "out.kfm"
    folder = NNEF_MODEL.with_name("shaping_ops.nnef")
    assert convert.run_command([str(folder / "graph.nnef"), str(out)]) == 0
    printed = capsys.readouterr().out.splitlines()
    # The reader's line speaks of its callers' argument; the command says it in its own words.
    assert "Importing without weights (specify a directory as input-model to import with weights)" not in printed
    command_line = "Importing without weights: the graph file was given alone, so its variables get random values"
    assert printed[printed.index(command_line) + 1] == (
        "The weights are random: %s was given alone; convert its folder %s to use the .dat files beside it"
        % (folder / "graph.nnef", folder))


@pytest.mark.parametrize("content, line", [
    (b"", "failed to open PATH: Parse error in 'PATH' [1:1] expected token 'version', found 'eof'"),
    (b"hello", "failed to open PATH: Parse error in 'PATH' [1:1] expected token 'version', found 'identifier'"),
    ((ROOT / "tests" / "models" / "tflite" / "mobilenet_v2_int8.tflite").read_bytes(),
     "PATH is not an NNEF graph file: it holds a TFLite model; name it .tflite to convert it"),
], ids=["empty", "text of no graph", "TFLite model"])
def test_a_file_named_nnef_that_holds_no_graph_is_refused_without_the_weights_line(tmp_path, capsys, content, line):
    path = tmp_path / "m.nnef"
    path.write_bytes(content)
    assert convert.run_command([str(path), str(tmp_path / "out.kfm")]) == 1
    printed = capsys.readouterr()
    assert "without weights" not in printed.out
    assert printed.err.splitlines() == ["Cannot convert: " + line.replace("PATH", str(path))]


def test_graph_file_alone_without_data_beside_it_gets_no_such_line(tmp_path, capsys):
    (tmp_path / "model").mkdir()
    graph_file = tmp_path / "model" / "graph.nnef"
    graph_file.write_bytes((NNEF_MODEL.with_name("shaping_ops.nnef") / "graph.nnef").read_bytes())
    assert convert.run_command([str(graph_file), str(tmp_path / "out.kfm")]) == 0
    assert "The weights are random" not in capsys.readouterr().out


BOUND_VARIABLES = "x = external(shape = [1, 3, 4, 4]);\nlow = variable(shape = [], label = 'low');\n" \
                  "high = variable(shape = [], label = 'high');\ny = clamp(x, low, high);"
RANDOM = "is a variable given random values, as its .dat file was not read (the graph file was given alone)"


def clamp_model(folder, body, bounds=None):
    """The graph `body` in `folder`, with the variables low and high holding `bounds` beside it."""
    write_graph(folder, body)
    for label, value in zip(("low", "high"), bounds or ()):
        with open(folder / (label + ".dat"), "wb") as file:
            write_tensor(file, np.array(value, np.float32))
    return folder


# A clamp becomes a relu6 layer only with the bounds 0 and 6; with others it becomes a min and a
# max, which no layer computes. The line says why, naming the clamp.
@pytest.mark.parametrize("body,bounds,given,why", [
    (None, None, "graph.nnef", "its upper bound variable10 " + RANDOM),
    (BOUND_VARIABLES, (0, 6), "graph.nnef", "its lower bound low %s and its upper bound high %s" % (RANDOM, RANDOM)),
    (BOUND_VARIABLES, (0, 1), "", "its bounds are 0..1"),
    ("x = external(shape = [1, 3, 4, 4]);\ny = clamp(x, -1.0, 1.5);", None, "graph.nnef", "its bounds are -1..1.5"),
    ("x = external(shape = [1, 3, 4, 4]);\ns = sigmoid(x);\ny = clamp(x, 0.0, s);", None, "graph.nnef",
     "its bounds are 0..s (computed at run time)"),
], ids=["small_cnn's graph file alone", "bounds in variables, the graph file alone", "other bounds in variables",
        "other bounds in the graph", "a bound computed at run time"])
def test_a_clamp_that_becomes_no_relu6_is_refused_saying_why(tmp_path, capsys, body, bounds, given, why):
    model = NNEF_MODEL if body is None else clamp_model(tmp_path, body, bounds)
    out = tmp_path / "out.kfm"
    assert convert.run_command([str(model / given), str(out)]) == 1
    node = "clamp1" if body is None else "y"
    line = "Clamp node %s could not become a relu6 layer: %s; only the bounds 0 and 6 are written" % (node, why)
    err = capsys.readouterr().err
    assert err.startswith("Cannot convert: ") and err.endswith(line + "\n")
    assert not out.exists()


def test_a_clamp_whose_variables_hold_0_and_6_converts_from_its_folder(tmp_path, capsys):
    out = tmp_path / "out.kfm"
    assert convert.run_command([str(clamp_model(tmp_path, BOUND_VARIABLES, (0, 6))), str(out)]) == 0
    x = np.random.default_rng(4).uniform(-9, 9, [1, 4, 4, 3]).astype(np.float32)
    np.testing.assert_array_equal(evaluate(out.read_bytes(), {"x": x})["y"], np.clip(x, 0, 6))


def test_help_names_the_command_and_says_what_the_options_do(capsys):
    with pytest.raises(SystemExit) as stop:
        convert.parse_arguments(["--help"])
    assert stop.value.code == 0
    text = " ".join(capsys.readouterr().out.split())
    assert text.startswith("usage: scripts/convert ")
    assert ("--no-opt-map give every layer's output blocks of its own, stacked in layer order: "
            "no block is reused") in text
    assert '--normalization TEXT image normalization: any text, stored unchecked in the file\'s ' \
           '"image_normalization" resource (default none)' in text


@pytest.mark.parametrize("said", [
    "scripts/convert tests/models/mmdnn/caffe_cnn caffe_cnn.kfm",
    "converts an MMdnn IR model: its path without .pb",
    "nchw marks them channels-first", "nhwc marks them already channels-last", "none (the default) leaves it to",
    "default 1 224 224 3, channels-last: it never fits a channels-first input",
    "scripts/convert tests/models/docs/open_image.onnx open_image.kfm --default-shape 1 3 64 64",
    "ONNX and NNEF image inputs usually come out channels-last: a 4-D input that convolutions or poolings read is "
    "written [N, H, W, C] for the model's [N, C, H, W]",
], ids=["MMdnn example", "MMdnn path", "nchw", "nhwc", "none", "default shape", "channels-first example",
        "image inputs"])
def test_help_says_how_to_give_each_model_and_layout(capsys, said):
    with pytest.raises(SystemExit):
        convert.parse_arguments(["--help"])
    # argparse wraps the lines after a hyphen too
    assert said in " ".join(re.sub(r"-\n\s+", "-", capsys.readouterr().out).split())


def planned_starts(path):
    model = kfmx.Model.GetRootAsModel(path.read_bytes(), 0)
    starts = [model.Layers(i).Block() for i in range(model.LayersLength())]
    return [start for start in starts if start is not None]


def test_without_opt_map_every_layer_has_blocks_of_its_own(tmp_path, capsys):
    out = tmp_path / "out.kfm"
    assert convert.run_command([str(TFLITE_MODEL), str(out)]) == 0
    shared = planned_starts(out)
    assert convert.run_command([str(TFLITE_MODEL), str(out), "--no-opt-map"]) == 0
    stacked = planned_starts(out)
    assert len(set(shared)) < len(shared)
    assert stacked == sorted(set(stacked)) and len(stacked) == len(shared)


def half_of_the_onnx_model(tmp_path):
    path = tmp_path / "half.onnx"
    whole = ONNX_MODEL.read_bytes()
    path.write_bytes(whole[:len(whole) // 2])
    return path


# The command reads an ONNX file with onnx's message classes alone, without the rest of the
# onnx package: the same bytes, or the same refusal, as a conversion in a process that
# imported onnx whole.
@pytest.mark.parametrize("made", [lambda tmp_path: ONNX_MODEL, half_of_the_onnx_model], ids=["model", "cut file"])
def test_command_reads_onnx_as_a_process_with_the_whole_package(tmp_path, capsys, made):
    model = made(tmp_path)
    done = subprocess.run([sys.executable, "-X", "importtime", str(ROOT / "tools" / "convert.py"), str(model),
                           str(tmp_path / "command.kfm")], capture_output=True, text=True)
    imported = [line.split("|")[-1].strip() for line in done.stderr.splitlines() if line.startswith("import time:")]
    refusals = [line for line in done.stderr.splitlines() if not line.startswith("import time:")]
    code = convert.run_command([str(model), str(tmp_path / "process.kfm")])
    assert done.returncode == code
    assert "onnx" not in imported and "onnx.helper" not in imported
    if code == 0:
        assert (tmp_path / "command.kfm").read_bytes() == (tmp_path / "process.kfm").read_bytes()
    else:
        assert refusals == capsys.readouterr().err.splitlines()
        assert refusals[0].startswith("Cannot convert: %s is not an ONNX model: its bytes do not read as one (a file cut short, or of another kind)" % model)
