"""Every reader takes a path in each of os.fspath's forms: text, an os.PathLike (giving text or
bytes), and bytes where bytes are not the model itself; each form reads the graph a text path
reads. A path-like whose __fspath__ gives neither text nor bytes is refused saying what a path is."""
import os
import pathlib

import numpy as np
import pytest

from convert import ExportGraph
from zorvane_kfm.kfm_reader import KFMImporter
from zorvane_kfm.mmdnn_reader import MMdnnImporter
from zorvane_kfm.model_writer import ZorvaneExporter
from zorvane_kfm.nnef_reader import NNEFImporter
from zorvane_kfm.onnx_reader import ONNXImporter
from zorvane_kfm.tflite_reader import TFLiteImporter

MODELS = pathlib.Path(__file__).resolve().parents[1] / "models"
TFLITE = MODELS / "tflite" / "activations_float32.tflite"


class FsPath:
    """An os.PathLike that is no pathlib path, giving whatever it is made with."""

    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        return self.value


def kfm_model(tmp_path):
    path = tmp_path / "activations.kfm"
    graph, inputs, outputs = TFLiteImporter(str(TFLITE)).run()
    path.write_bytes(ZorvaneExporter(ExportGraph(graph, inputs, outputs), "activations").run())
    return path


# Reader, how it reads a path to a graph, and the committed model (or how one is made).
READERS = {
    "tflite": (lambda path: TFLiteImporter(path).run()[0], lambda _: TFLITE),
    "onnx": (lambda path: ONNXImporter(path).run()[0], lambda _: MODELS / "onnx" / "layers" / "activations.onnx"),
    "nnef": (lambda path: NNEFImporter(input_model=path).run()[0], lambda _: MODELS / "nnef" / "small_cnn.nnef"),
    "mmdnn": (lambda path: MMdnnImporter(path).run()[0], lambda _: MODELS / "mmdnn" / "caffe_cnn"),
    "kfm": (lambda path: KFMImporter(path).run(), kfm_model),
}

FORMS = {
    "pathlib.Path": lambda path: path,
    "PathLike giving str": lambda path: FsPath(str(path)),
    "PathLike giving bytes": lambda path: FsPath(os.fsencode(path)),
    "bytes": os.fsencode,
}
# Bytes are the model itself to the readers that take a model's bytes.
BYTES_ARE_THE_MODEL = {"tflite", "onnx"}


def same_graph(got, expected):
    assert list(got.nodes) == list(expected.nodes) and list(got.edges) == list(expected.edges)
    for name, record in expected.nodes(data=True):
        assert list(got.nodes[name]) == list(record), name
        for key, value in record.items():
            if isinstance(value, np.ndarray):
                assert np.array_equal(got.nodes[name][key], value), (name, key)
            else:
                assert got.nodes[name][key] == value, (name, key)


@pytest.mark.parametrize("form", sorted(FORMS))
@pytest.mark.parametrize("reader", sorted(READERS))
def test_each_path_form_reads_the_graph_a_text_path_reads(tmp_path, capsys, reader, form):
    if form == "bytes" and reader in BYTES_ARE_THE_MODEL:
        pytest.skip("bytes are the model's content to this reader")
    read, model = READERS[reader]
    path = model(tmp_path)
    expected = read(str(path))
    same_graph(read(FORMS[form](path)), expected)


@pytest.mark.parametrize("reader", sorted(READERS))
def test_path_like_giving_neither_text_nor_bytes_is_refused(tmp_path, reader):
    read, _ = READERS[reader]
    with pytest.raises(TypeError) as refused:
        read(FsPath(7))
    assert str(refused.value) == "expected FsPath.__fspath__() to return str or bytes, not int"


def test_tflite_refusal_of_other_values_names_what_it_takes():
    with pytest.raises(TypeError) as refused:
        TFLiteImporter(7)
    assert str(refused.value) == "input_model must be a file path (str or os.PathLike) or the model's bytes, not int"


@pytest.mark.parametrize("form", sorted(FORMS))
def test_kfm_refusal_names_the_file_as_text(tmp_path, form):
    path = tmp_path / "bad.kfm"
    path.write_bytes(b"not a model")
    with pytest.raises(ValueError) as refused:
        KFMImporter(FORMS[form](path))
    assert str(refused.value) == (f"{path}: not a valid KFM model file "
                                  "(truncated, corrupted or not a FlatBuffers buffer)")
