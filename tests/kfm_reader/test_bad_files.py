"""Files that are cut short, corrupted or not model files at all end in a Python
exception naming the file, never in a crash or a read out of bounds."""
import json
import random
import subprocess
import sys
from pathlib import Path

import pytest

from convert import ExportGraph
from kfm_files import Layer, Param, model_bytes, small_layers, write_model
from zorvane_kfm.kfm_reader import KFMImporter
from zorvane_kfm.model_writer import ZorvaneExporter
from zorvane_kfm.tflite_reader import TFLiteImporter

FUZZ_FILES = 600
TFLITE_MODELS = Path(__file__).parents[1] / "models" / "tflite"


def read(path):
    return KFMImporter(str(path)).run()


@pytest.fixture(scope="module")
def good_model():
    return model_bytes(small_layers())


@pytest.mark.parametrize("content", [b"", b"KFMx", b"\x00" * 8, b"\xff\xff\xff\x7fKFMx" + b"\x00" * 32,
                                     b"not a model, just some text\n" * 4, random.Random(5).randbytes(4096),
                                     b"\x89PNG\r\n\x1a\n" + bytes(64)],
                         ids=["empty", "identifier-only", "zeros", "root-past-end", "text", "random", "png"])
def test_not_a_model_file(tmp_path, content):
    path = tmp_path / "bad.kfm"
    path.write_bytes(content)
    with pytest.raises(ValueError, match=f"{path}: not a valid KFM model file"):
        KFMImporter(str(path))


def snapshot(graph):
    return repr(list(graph.nodes(data=True))), list(graph.edges)


def test_every_truncation_is_rejected_or_reads_whole(tmp_path, good_model):
    path = tmp_path / "cut.kfm"
    path.write_bytes(good_model)
    whole = snapshot(read(path))
    rejected = 0
    for size in range(len(good_model)):
        path.write_bytes(good_model[:size])
        try:
            graph = read(path)
        except ValueError as error:
            assert str(path) in str(error)
            rejected += 1
        else:  # only trailing padding was cut
            assert snapshot(graph) == whole
    assert rejected >= len(good_model) - 8


def test_corrupted_length_is_rejected(tmp_path, good_model):
    # The layer vector's length (the word the root table's first field points at) made huge.
    data = bytearray(good_model)
    root = int.from_bytes(data[0:4], "little")
    vtable = root - int.from_bytes(data[root:root + 4], "little", signed=True)
    layers_field = root + int.from_bytes(data[vtable + 4:vtable + 6], "little")
    layers = layers_field + int.from_bytes(data[layers_field:layers_field + 4], "little")
    data[layers:layers + 4] = (0x3FFFFFFF).to_bytes(4, "little")
    path = tmp_path / "long.kfm"
    path.write_bytes(bytes(data))
    with pytest.raises(ValueError, match="not a valid KFM model file"):
        read(path)


def word(data, at, size=4, signed=False):
    return int.from_bytes(data[at:at + size], "little", signed=signed)


def vtable_of(data, table):
    return table - word(data, table, signed=True)


def referred(data, at):
    """The table or vector that the offset stored at `at` refers to."""
    return at + word(data, at)


def field_target(data, table, field):
    return referred(data, table + word(data, vtable_of(data, table) + 4 + 2 * field, 2))


def first_layer(data):
    """Table of the model's first layer (Model field 0: layers)."""
    return referred(data, field_target(data, word(data, 0), 0) + 4)


def first_parameter(data):
    """Table of the first layer's first parameter tensor (Layer field 4: params)."""
    return referred(data, field_target(data, first_layer(data), 4) + 4)


def with_half_word(data, at, value):
    return data[:at] + value.to_bytes(2, "little") + data[at + 2:]


def converted(stem):
    """What the exporter writes for a committed TFLite model, its memory planned as the command plans it."""
    graph, inputs, outputs = TFLiteImporter(str(TFLITE_MODELS / f"{stem}.tflite")).run()
    return ZorvaneExporter(ExportGraph(graph, inputs, outputs), stem).run()


# Buffers that the FlatBuffers verifier passes but no builder writes: a vtable too short for its own
# two-entry header (which reads as a table without fields), a table too short for its vtable offset.
MISBUILT = {
    "20 bytes taken out after the identifier's first half": ("small", lambda data: data[:6] + data[26:]),
    "same cut in a converted model": ("dynamic_shapes_float32", lambda data: data[:6] + data[26:]),
    "root vtable of 0 bytes": ("small", lambda data: with_half_word(data, vtable_of(data, word(data, 0)), 0)),
    "root vtable of 2 bytes": ("small", lambda data: with_half_word(data, vtable_of(data, word(data, 0)), 2)),
    "root table of 2 bytes": ("small", lambda data: with_half_word(data, vtable_of(data, word(data, 0)) + 2, 2)),
    "layer table of 2 bytes": ("small", lambda data: with_half_word(data, vtable_of(data, first_layer(data)) + 2, 2)),
    "parameter table of 2 bytes": ("small", lambda data: with_half_word(
        data, vtable_of(data, first_parameter(data)) + 2, 2)),
}


@pytest.mark.parametrize("name", sorted(MISBUILT))
def test_buffer_no_builder_writes_is_refused(tmp_path, good_model, name):
    source, damage = MISBUILT[name]
    data = good_model if source == "small" else converted(source)
    path = tmp_path / "model.kfm"
    path.write_bytes(data)
    assert len(read(path)) > 0
    path.write_bytes(damage(data))
    with pytest.raises(ValueError) as refused:
        read(path)
    assert str(refused.value) == f"{path}: not a valid KFM model file (truncated, corrupted or not a FlatBuffers buffer)"


def rank_layers(rank):
    """An input of [1, 4], then a reshape, a constant and an add of `rank` dimensions."""
    shape = [1] * (rank - 1) + [4]
    return [Layer(1, "in", [1, 4], params=[Param("shape", shape=[1, 4])]),
            Layer(101, "reshaped", shape, inputs=[0], params=[Param("shape", shape=shape)]),
            Layer(2, "w", shape, params=[Param("data", shape=shape, f32=[1, 2, 3, 4])]),
            Layer(20, "sum", shape, inputs=[1, 2])]


@pytest.mark.parametrize("layer", [0, 1, 2, 3], ids=["input", "reshape", "constant", "add"])
def test_layer_shape_past_64_entries_is_refused(tmp_path, layer):
    layers = rank_layers(64)
    graph = read(write_model(tmp_path / "rank.kfm", layers))
    assert [len(record["output_shape"]) for _, record in graph.nodes(data=True)] == [2, 64, 64, 64]
    layers[layer].shape = [1] * 64 + [4]
    with pytest.raises(ValueError, match="^Node %s has a shape of 65 entries, more than 64$" % layers[layer].name):
        read(write_model(tmp_path / "rank.kfm", layers))


def relus(count):
    """An input and `count` - 1 relus in a chain: layers 0 to count - 1."""
    return [Layer(1, "in", [1, 4], params=[Param("shape", shape=[1, 4])])] + [
        Layer(42, "r%d" % i, [1, 4], inputs=[i - 1]) for i in range(1, count)]


def conv(name, inputs, params=()):
    return Layer(60, name, [1, 4], inputs=inputs, params=list(params))


# A field a failure is found in, the error's class and arguments (a key error carries the key
# alone), and its message: the whole sentence, naming the layer.
PLACED_FAILURES = {
    "input of a later layer": (relus(15) + [conv("conv1", [14, 999])], KeyError, (999,),
                               "layer 15 (conv1) reads layer 999, which is not an earlier layer"),
    "input of the layer itself": (relus(3) + [Layer(20, "add", [1, 4], inputs=[0, 3])], KeyError, (3,),
                                  "layer 3 (add) reads layer 3, which is not an earlier layer"),
    "type code": (relus(2) + [Layer(99, "odd", [1, 4], inputs=[0])], KeyError, (99,),
                  "layer 2 (odd) has the type code 99, which names no layer type the reader knows"),
    "layer name": (relus(2) + [Layer(20, b"ad\xffd", [1, 4], inputs=[0, 1])], UnicodeDecodeError,
                   ("utf-8", b"ad\xffd", 2, 3, "invalid start byte"),
                   "The name of layer 2 is not UTF-8 text (byte 0xff at position 2: invalid start byte)"),
    "parameter name": (relus(2) + [conv("c", [0, 1], [Param(b"stri\xfedes", shape=[4])])], UnicodeDecodeError,
                       ("utf-8", b"stri\xfedes", 4, 5, "invalid start byte"),
                       "The name of parameter 0 of layer 2 is not UTF-8 text "
                       "(byte 0xfe at position 4: invalid start byte)"),
    "parameter text": (relus(2) + [conv("c", [0, 1], [Param("activation", shape=[1], text=[b"rel\xc3"])])],
                       UnicodeDecodeError, ("utf-8", b"rel\xc3", 3, 4, "unexpected end of data"),
                       "The text of parameter 0 of layer 2 is not UTF-8 text "
                       "(byte 0xc3 at position 3: unexpected end of data)"),
}


@pytest.mark.parametrize("name", list(PLACED_FAILURES))
def test_failure_names_its_layer_in_its_message(tmp_path, name):
    layers, error, args, message = PLACED_FAILURES[name]
    with pytest.raises(error) as raised:
        read(write_model(tmp_path / "m.kfm", layers))
    assert raised.value.args == args and str(raised.value) == message
    assert getattr(raised.value, "__notes__", []) == []


def test_mutated_files_end_in_exceptions_or_graphs():
    script = Path(__file__).with_name("fuzz_reader.py")
    result = subprocess.run([sys.executable, str(script), str(FUZZ_FILES), "2024"], cwd=script.parent,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    summary = json.loads(result.stdout.splitlines()[-1])
    outcomes = summary["outcomes"]
    assert summary["files"] == sum(outcomes.values()) == FUZZ_FILES
    assert set(outcomes) <= {"graph", "ValueError", "PlacedKeyError", "PlacedDecodeError"}
    # Both ends are exercised: mutations the verifier rejects and ones the handlers read.
    assert outcomes.get("graph", 0) > 0 and outcomes.get("ValueError", 0) > 0


def test_file_descriptor_number_is_no_filename(tmp_path, good_model):
    # io.open would read the caller's open file behind that number, then close it.
    path = tmp_path / "m.kfm"
    path.write_bytes(good_model)
    with open(path, "rb") as held:
        with pytest.raises(TypeError) as refused:
            KFMImporter(held.fileno())
        assert str(refused.value) == "filename must be the path of a KFM model file (str, bytes or os.PathLike), not int"
        assert held.read(4) == good_model[:4]
