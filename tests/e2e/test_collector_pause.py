"""Python's cyclic garbage collector stays off while a reader or the writer runs, and comes back
as the caller left it: on, off, or after the run raised."""
import contextlib
import gc
import io
from pathlib import Path

import pytest

import convert
from zorvane_kfm.kfm_reader import KFMImporter
from zorvane_kfm.mmdnn_reader import MMdnnImporter
from zorvane_kfm.model_writer import ZorvaneExporter
from zorvane_kfm.nnef_reader import NNEFImporter
from zorvane_kfm.onnx_reader import ONNXImporter
from zorvane_kfm.tflite_reader import TFLiteImporter

MODELS = Path(__file__).resolve().parents[1] / "models"
TFLITE = MODELS / "tflite" / "mobilenet_v2_int8.tflite"


class Seen(Exception):
    pass


def watched(cls, step, raises):
    """`cls` with `step` noting whether the collector runs, then raising or going on."""
    def note(self, *args):
        self.collector_on.append(gc.isenabled())
        if raises:
            raise Seen()
        return getattr(super(subclass, self), step)(*args)
    subclass = type("Watched" + cls.__name__, (cls,), {step: note, "collector_on": []})
    return subclass


def kfm_file(folder):
    graph, inputs, outputs = convert.import_model(str(TFLITE))
    path = folder / "model.kfm"
    path.write_bytes(ZorvaneExporter(convert.ExportGraph(graph, inputs, outputs), "m").run())
    return str(path)


def export(graph_class):
    graph, inputs, outputs = convert.import_model(str(TFLITE))
    return ZorvaneExporter(graph_class(graph, inputs, outputs), "m")


CASES = {
    "tflite": (TFLiteImporter, "import_CONV_2D", lambda cls, _: cls(str(TFLITE))),
    "onnx": (ONNXImporter, "clean_graph", lambda cls, _: cls(str(MODELS / "onnx" / "e2e" / "small_unet.onnx"))),
    "nnef": (NNEFImporter, "create_nodes", lambda cls, _: cls(str(MODELS / "nnef" / "small_cnn.nnef"), "nchw")),
    "mmdnn": (MMdnnImporter, "create_nodes", lambda cls, _: cls(str(MODELS / "mmdnn" / "caffe_cnn"))),
    "kfm": (KFMImporter, "create_nodes", lambda cls, folder: cls(kfm_file(folder))),
    "writer": (convert.ExportGraph, "optimize", lambda cls, _: export(cls)),
}


@pytest.fixture
def caller_collector():
    was = gc.isenabled()
    yield
    (gc.enable if was else gc.disable)()


@pytest.mark.parametrize("caller_on", [True, False], ids=["caller's on", "caller's off"])
@pytest.mark.parametrize("raises", [False, True], ids=["runs", "raises"])
@pytest.mark.parametrize("case", list(CASES))
def test_collector_is_off_during_the_run_and_as_the_caller_left_it_after(case, raises, caller_on, tmp_path,
                                                                         caller_collector):
    cls, step, make = CASES[case]
    subclass = watched(cls, step, raises)
    with contextlib.redirect_stdout(io.StringIO()):
        runner = make(subclass, tmp_path)
        (gc.enable if caller_on else gc.disable)()
        with pytest.raises(Seen) if raises else contextlib.nullcontext():
            runner.run()
    assert subclass.collector_on[:1] == [False]
    assert gc.isenabled() == caller_on
