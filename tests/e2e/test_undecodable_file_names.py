"""File names that are not UTF-8 (a byte 0xff, valid on Linux, which Python gives as the
surrogate escape \\udcff): the command reads and writes every file under such a name and
shows the name escaped."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

import convert

ROOT = Path(__file__).resolve().parents[2]
MODELS = ROOT / "tests" / "models"
# The byte 0xff of a file name as Python gives it, and as the command's lines show it.
BYTE_FF = "\udcff"
BYTE_FF_SHOWN = "\\udcff"
# The file the ONNX model keeps its weights in, named in the model.
ONNX_DATA = "small_cnn_dynamo.onnx.data"


def tflite_model(folder, name):
    return Path(shutil.copy(MODELS / "tflite" / "mobilenet_v2_int8.tflite", folder / (name + ".tflite")))


def onnx_model_with_data(folder, name):
    # The data file's name is written in the model: its folder holds the byte.
    shutil.copy(MODELS / "onnx" / "torch" / ONNX_DATA, folder)
    return Path(shutil.copy(MODELS / "onnx" / "torch" / "small_cnn_dynamo.onnx", folder / (name + ".onnx")))


def nnef_folder(folder, name):
    return Path(shutil.copytree(MODELS / "nnef" / "small_cnn.nnef", folder / (name + ".nnef")))


def mmdnn_model(folder, name):
    for extension in (".pb", ".npy"):
        shutil.copy(MODELS / "mmdnn" / ("caffe_cnn" + extension), folder / (name + extension))
    return folder / name


MODEL_KINDS = {"tflite": tflite_model, "onnx with external data": onnx_model_with_data, "nnef folder": nnef_folder,
               "mmdnn": mmdnn_model}


def converted(folder, make, name, options=()):
    """The command's arguments for the model made under `name` in `folder`, written beside it."""
    folder.mkdir()
    (folder / ("labels" + name + ".txt")).write_text("cat\ndog\n")
    return [str(make(folder, "m" + name)), str(folder / ("out" + name + ".kfm")), *options,
            "--labels", str(folder / ("labels" + name + ".txt")), "--save-map", str(folder / ("plan" + name + ".png"))]


@pytest.mark.parametrize("make", MODEL_KINDS.values(), ids=MODEL_KINDS)
def test_every_file_of_a_conversion_may_have_a_name_that_is_not_utf8(tmp_path, capsys, make):
    # The model's name, taken from its file name, holds U+FFFD for the byte: the file holds UTF-8 text.
    plain_folder = tmp_path / "plain"
    plain = converted(plain_folder, make, "", ["--name", "m\ufffd"])
    assert convert.run_command(plain) == 0, capsys.readouterr().err
    odd = converted(tmp_path / ("d" + BYTE_FF), make, BYTE_FF)
    done = subprocess.run([str(ROOT / "scripts" / "convert"), *map(os.fsencode, odd)], capture_output=True,
                          env={**os.environ, "PIP_DISABLE_PIP_VERSION_CHECK": "1"})
    assert (done.returncode, done.stderr) == (0, b"")
    out, image = odd[1], odd[-1]
    wrote = done.stdout.decode().splitlines()[-1]
    assert wrote.startswith("Wrote %s and %s: " % (out.replace(BYTE_FF, BYTE_FF_SHOWN),
                                                   image.replace(BYTE_FF, BYTE_FF_SHOWN)))
    assert Path(out).read_bytes() == Path(plain[1]).read_bytes()
    assert Path(image).read_bytes() == Path(plain[-1]).read_bytes()
    # Nothing else: no image under a name with an extension added, nothing hidden left.
    assert sorted(os.listdir(tmp_path / ("d" + BYTE_FF))) == sorted(with_byte(name) for name in os.listdir(plain_folder))


def with_byte(name):
    """The plain run's file `name` as the other run names it: the byte before the extension (the
    data file keeps the name its model gives it)."""
    if name == ONNX_DATA:
        return name
    stem, dot, extension = name.partition(".")
    return stem + BYTE_FF + dot + extension


def garbage(extension):
    """Makes a file of 7 bytes that are no model, named `name` + `extension` in `folder`: its path."""
    def make(folder, name):
        path = folder / (name + extension)
        path.write_bytes(b"garbage")
        return path
    return make


def mmdnn_model_with_bad_weights(folder, name):
    shutil.copy(MODELS / "mmdnn" / "caffe_cnn.pb", folder / (name + ".pb"))
    return garbage(".npy")(folder, name).with_suffix("")


# Models that cannot be converted, under a name holding the byte: the line names the file escaped.
DAMAGED = {
    "tflite": (garbage(".tflite"),
               "The model is not a valid TFLite flatbuffer (7 bytes) (reading file {model})"),
    "onnx": (garbage(".onnx"),
             "{model} is not an ONNX model: its bytes do not read as one (a file cut short, or of another kind)"),
    "mmdnn weights": (mmdnn_model_with_bad_weights,
                      "Weight file {model}.npy is not a numpy .npy file: it does not begin with the bytes "
                      "\\x93NUMPY and a version"),
}


@pytest.mark.parametrize("made, line", DAMAGED.values(), ids=DAMAGED)
def test_a_model_named_with_a_byte_that_is_not_utf8_is_refused_naming_it_escaped(tmp_path, capsys, made, line):
    folder = tmp_path / ("d" + BYTE_FF)
    folder.mkdir()
    model = made(folder, "m" + BYTE_FF)
    assert convert.run_command([str(model), str(tmp_path / "out.kfm")]) == 1
    shown = str(model).replace(BYTE_FF, BYTE_FF_SHOWN)
    assert capsys.readouterr().err == "Cannot convert: " + line.format(model=shown) + "\n"
    assert not (tmp_path / "out.kfm").exists()
