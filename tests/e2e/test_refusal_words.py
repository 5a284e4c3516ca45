"""The command's refusal says what is wrong and where in the model's or the command's words: no
exception's class, no bare key or index in front of the words that explain it, the system's error
numbers said as words. One refusal of each kind of error the package or the system raises; the
package's own exception stays as it was for code that calls it."""
import contextlib
import errno
import os
import re
import shutil
import sys
from pathlib import Path

import numpy as np
import pytest
from onnx import helper

import convert
import output_files
import refusal_line
from convert import ExportGraph
from zorvane_kfm.model_writer import ZorvaneExporter
from zorvane_kfm.onnx_reader import ONNXDecodeError
from zorvane_kfm.tflite_reader import TFLiteImporter

TESTS = Path(__file__).resolve().parents[1]
MODELS = TESTS / "models"
sys.path[:0] = [str(TESTS / "onnx_reader"), str(TESTS / "nnef_reader")]
from file_systems import immutable  # noqa: E402
from nnef_graphs import write_graph  # noqa: E402
from onnx_models import const, model, value_info  # noqa: E402

TFLITE_MODEL = MODELS / "tflite" / "mobilenet_v2_int8.tflite"
# What the line no longer holds: a class name, an error number, a key or index in front.
NOT_WORDS = re.compile(r"\b[A-Z]\w*(?:Error|Exception)\b|\[Errno|^Cannot convert: (?:'[^' ]*'|\d+)(?: \(|$)")


def onnx_file(tmp_path, content):
    path = tmp_path / "m.onnx"
    path.write_bytes(content if isinstance(content, bytes) else content.SerializeToString())
    return path


def transpose_with_a_repeated_axis(tmp_path, kept, monkeypatch):
    nodes = [helper.make_node("Relu", ["x"], ["h"]), helper.make_node("Transpose", ["h"], ["y"], perm=[0, 1, 1, 3])]
    return [onnx_file(tmp_path, model(nodes, [value_info("x", [1, 2, 3, 4])], [value_info("y", None)])),
            tmp_path / "out.kfm"]


def grouped_convolution(tmp_path, kept, monkeypatch):
    """Two groups of three channels each: no depthwise convolution."""
    return [write_graph(tmp_path, "x = external(shape = [1, 6, 7, 9]);\nf = variable(shape = [6, 3, 3, 3], label = "
                                  "'f');\ny = conv(x, f, 0.0, groups = 2);"), tmp_path / "out.kfm"]


def tflite_named_onnx(tmp_path, kept, monkeypatch):
    return [onnx_file(tmp_path, TFLITE_MODEL.read_bytes()), tmp_path / "out.kfm"]


def tflite_file(tmp_path, content):
    path = tmp_path / "m.tflite"
    path.write_bytes(content)
    return path


def onnx_named_tflite(tmp_path, kept, monkeypatch):
    return [tflite_file(tmp_path, (MODELS / "onnx" / "layers" / "activations.onnx").read_bytes()), tmp_path / "out.kfm"]


def kfm_named_tflite(tmp_path, kept, monkeypatch):
    kfm = ZorvaneExporter(ExportGraph(*TFLiteImporter(str(MODELS / "tflite" / "activations_float32.tflite")).run()),
                          name="m").run()
    return [tflite_file(tmp_path, bytes(kfm)), tmp_path / "out.kfm"]


def initializer_name_not_utf8(tmp_path, kept, monkeypatch):
    onnx_model = model([helper.make_node("Add", ["x", "c_1"], ["y"])], [value_info("x", [1, 2])],
                       [value_info("y", None)], [const("c_1", np.float32([1, 2]))])
    content = onnx_model.SerializeToString()
    assert content.count(b"\x42\x03c_1") == 1  # the initializer's name: field 8 of TensorProto, 3 bytes
    return [onnx_file(tmp_path, content.replace(b"\x42\x03c_1", b"\x42\x03c\x801")), tmp_path / "out.kfm"]


def variable_without_its_data_file(tmp_path, kept, monkeypatch):
    """The NNEF reader quotes the system's failure to open w.dat."""
    folder = tmp_path / "m.nnef"
    folder.mkdir()
    write_graph(folder, "x = external(shape = [1, 2]);\nw = variable(shape = [1, 2], label = 'w');\ny = add(x, w);")
    return [folder, tmp_path / "out.kfm"]


def weights_with_a_cut_header(tmp_path, kept, monkeypatch):
    """numpy's reading of the header fails in Python's tokenizer."""
    shutil.copy(MODELS / "mmdnn" / "caffe_cnn.pb", tmp_path / "m.pb")
    (tmp_path / "m.npy").write_bytes(b'\x93NUMPY\x01\x00\x10\x00{"descr": "<f4",\n')
    return [tmp_path / "m", tmp_path / "out.kfm"]


def long_output_name(tmp_path, kept, monkeypatch):
    """A name of 256 bytes, one past what the folder takes."""
    monkeypatch.chdir(tmp_path)
    return [TFLITE_MODEL, "o" * 252 + ".kfm"]


def output_on_a_full_device(tmp_path, kept, monkeypatch):
    (tmp_path / "full.kfm").symlink_to("/dev/full")
    return [TFLITE_MODEL, tmp_path / "full.kfm"]


def immutable_output(tmp_path, kept, monkeypatch):
    out = tmp_path / "out.kfm"
    out.write_bytes(b"earlier output")
    kept(out)
    return [TFLITE_MODEL, out]


def immutable_output_found_late(tmp_path, kept, monkeypatch):
    monkeypatch.setattr(output_files, "why_not_replaceable", lambda path: None)
    return immutable_output(tmp_path, kept, monkeypatch)


def another_user_s_file_in_a_sticky_folder(tmp_path, kept, monkeypatch):
    """The command run by user 4242: the file and the sticky folder are root's."""
    folder = tmp_path / "shared"
    folder.mkdir()
    folder.chmod(0o1777)
    (folder / "out.kfm").write_bytes(b"earlier output")
    monkeypatch.setattr(os, "geteuid", lambda: 4242)
    return [TFLITE_MODEL, folder / "out.kfm"]


# The refusal, the line (PATH the folder of the test), and the error the package raises for its callers
# (None for a mistake the command refuses before converting).
REFUSALS = {
    "ValueError": (lambda tmp_path, kept, monkeypatch: [MODELS / "docs" / "open_image.onnx", tmp_path / "o.kfm"],
                   "Cannot convert: input x of shape [-1,3,-1,-1] has open sizes: give them with --default-shape",
                   ValueError),
    "KeyError": (lambda tmp_path, kept, monkeypatch: [MODELS / "onnx" / "e2e" / "hard_activations.onnx",
                                                      tmp_path / "o.kfm"],
                 "Cannot convert: tensor /HardSwish_output_0 was not imported: HardSwish node /HardSwish (output "
                 "/HardSwish_output_0) has no handler; node /Mul (Mul, output output) needs it", KeyError),
    "IndexError": (transpose_with_a_repeated_axis,
                   "Cannot convert: Transpose node y: perm [0, 1, 1, 3] names axis 1 twice; it is not a permutation of "
                   "its input's 4 dimensions", IndexError),
    "AssertionError": (grouped_convolution,
                       "Cannot convert: Zorvane does not support grouped convolutions that are not depthwise. "
                       "(at node y (conv))", AssertionError),
    "ONNXDecodeError": (tflite_named_onnx,
                        "Cannot convert: PATH/m.onnx is not an ONNX file: it holds a TFLite model; name it .tflite to "
                        "convert it", ONNXDecodeError),
    "ValueError of an ONNX model named .tflite": (
        onnx_named_tflite, "Cannot convert: PATH/m.tflite is not a TFLite file: it holds an ONNX model; name it .onnx "
                           "to convert it", ValueError),
    "ValueError of a KFM model named .tflite": (
        kfm_named_tflite, "Cannot convert: PATH/m.tflite is not a TFLite file: it holds a KFM model, as the command "
                          "writes", ValueError),
    "UnicodeDecodeError": (initializer_name_not_utf8,
                           "Cannot convert: Initializer 0's name is not UTF-8 text (byte 0x80 at position 1: "
                           "invalid start byte)", UnicodeDecodeError),
    "OSError quoted by a reader": (
        variable_without_its_data_file,
        "Cannot convert: failed to open PATH/m.nnef: cannot open PATH/m.nnef/w.dat: no such file or directory",
        ValueError),
    "TokenError of a cut header": (
        weights_with_a_cut_header,
        "Cannot convert: Weight file PATH/m.npy is not a numpy .npy file: its header is not a dictionary of descr, "
        "fortran_order and shape that describes an array", ValueError),
    "OSError, file name too long": (
        long_output_name, refusal_line.shown("cannot write %s.kfm: the file name is too long (256 bytes; the folder "
                                             "takes names of at most 255)" % ("o" * 252)), None),
    "OSError, no space left": (output_on_a_full_device,
                               "Cannot convert: cannot write PATH/full.kfm: no space left on the device", OSError),
    "PermissionError, immutable output": (
        immutable_output, "cannot replace the existing file PATH/out.kfm: permission denied (it is marked immutable)",
        None),
    "PermissionError, immutable output found by the rename": (
        immutable_output_found_late, "Cannot convert: cannot replace the existing file PATH/out.kfm: permission denied",
        PermissionError),
    "PermissionError, sticky folder": (
        another_user_s_file_in_a_sticky_folder,
        "cannot replace the existing file PATH/shared/out.kfm: permission denied (the folder PATH/shared is sticky: "
        "only the file's owner replaces it)", None),
}


@pytest.fixture
def kept():
    """Marks files immutable (skipping where this user or the file system cannot), until the test ends."""
    with contextlib.ExitStack() as marks:
        yield lambda path: marks.enter_context(immutable(path))


@pytest.mark.parametrize("made, line, raised", REFUSALS.values(), ids=REFUSALS)
def test_the_refusal_reads_in_the_model_s_words(tmp_path, capsys, monkeypatch, kept, made, line, raised):
    arguments = [str(argument) for argument in made(tmp_path, kept, monkeypatch)]
    earlier = Path(arguments[1]).read_bytes() if os.path.isfile(arguments[1]) else None
    assert convert.run_command(arguments) == 1
    printed = capsys.readouterr()
    assert printed.err.splitlines() == [line.replace("PATH", str(tmp_path))]
    assert not NOT_WORDS.search(printed.err)
    if raised is None:  # refused before converting: nothing of the conversion was said
        assert printed.out == ""
    else:  # the package's own error, for its callers
        with pytest.raises(convert.REFUSALS) as caught:
            convert.main(arguments)
        assert isinstance(caught.value, raised) or isinstance(caught.value.__cause__, raised)
    if earlier is not None:
        assert Path(arguments[1]).read_bytes() == earlier


def output_error(code, path, doing):
    """An output's failure, as the command's write raises it."""
    error = OSError(code, os.strerror(code), path)
    error.doing = doing
    return error


@pytest.mark.parametrize("error, line", [
    (output_error(errno.ENAMETOOLONG, "o.kfm", "write"), "cannot write o.kfm: the file name is too long"),
    (output_error(errno.EACCES, "o.kfm", "replace the existing file"),
     "cannot replace the existing file o.kfm: permission denied"),
    (output_error(errno.EXDEV, "o.kfm", "write"), "cannot write o.kfm: invalid cross-device link"),
    (PermissionError(errno.EACCES, "Permission denied", "m.tflite"), "cannot open m.tflite: permission denied"),
    (OSError(errno.EIO, "Input/output error"), "the device reported an input/output error"),
    (KeyError("IR node dk_Input records no _output_shapes"), "IR node dk_Input records no _output_shapes"),
    (UnicodeDecodeError("utf-8", b"a\xffb", 1, 2, "invalid start byte"),
     "a text is not UTF-8 (byte 0xff at position 1: invalid start byte)"),
    (AssertionError(), "the conversion stopped without saying why"),
], ids=["name too long", "replace denied", "other error number", "model unreadable", "no path", "sentence as key",
        "undecodable without a note", "nothing said"])
def test_errors_without_a_model_said_in_words(error, line):
    assert convert.failure_line(error) == "Cannot convert: " + line
