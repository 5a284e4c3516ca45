"""Crafted files that once crashed, hung or took gigabytes: a weight pickle
nested too deep to hash, data files that are FIFOs or folders, and tensors of
huge rank. Each ends in one "Cannot convert" line naming the file or tensor.
Conversions that could hang or crash run in a process of their own."""
import os
import pickle
import pickletools
import random
import re
import resource
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import onnx
import pytest
from onnx import helper, numpy_helper

import convert
from zorvane_kfm import mmdnn_ir as ir
from zorvane_kfm.mmdnn_reader import MMdnnImporter

TESTS = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(TESTS / "mmdnn_reader"), str(TESTS / "nnef_reader"), str(TESTS / "onnx_reader")]
from mmdnn_ir_builder import data, graph, node, save_model, tensor_shape  # noqa: E402
from nnef_graphs import write_graph  # noqa: E402
from onnx_models import model, value_info  # noqa: E402
from weight_pickles import (EMPTY_ARRAY, FLOAT32, OBJECT, PLAIN_STATE, array, element_type, encoded,  # noqa: E402
                            frame_crossed, hexed, layer_weight, nested_key, shared_lists, shared_tuples, text,
                            tuple_of)

CONVERT = TESTS.parent / "tools" / "convert.py"
# Room for the interpreter and its libraries, and well below what a small file once took.
ADDRESS_SPACE = 3 << 30


def limited_memory():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))


def convert_apart(model_path, out):
    """stderr lines of tools/convert.py run in a child of bounded memory; a crash or a hang fails the test."""
    run = subprocess.run([sys.executable, str(CONVERT), str(model_path), str(out)], capture_output=True, text=True,
                         timeout=120, preexec_fn=limited_memory)
    assert run.returncode == 1, (run.returncode, run.stderr[-2000:])
    return run.stderr.splitlines()


def refusal(tmp_path, capsys, model_path):
    assert convert.run_command([str(model_path), str(tmp_path / "out.kfm")]) == 1
    return capsys.readouterr().err.splitlines()


# The weight pickle's nesting

def npy_with(path, pickled):
    header = "{'descr': '|O', 'fortran_order': False, 'shape': (), }"
    header = header + " " * (63 - len(header) % 64) + "\n"
    Path(path).write_bytes(b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header.encode() + pickled)


def remembered_then_wrapped(inner, outer):
    """A tuple `inner` deep, memoized, fetched back and wrapped `outer` more
    times, inside the layer dictionary of layer "c"."""
    return (b"\x80\x02}X\x01\x00\x00\x00c}X\x07\x00\x00\x00weightsK\x00" + b"\x85" * inner + b"q\x000h\x00" +
            b"\x85" * outer + b"ss.")


def nested_list(depth):
    """{"c": {"weights": [[...[1.0]...]]}} with lists `depth` levels deep."""
    return (b"\x80\x02}X\x01\x00\x00\x00c}X\x07\x00\x00\x00weights" + b"]" * depth + b"G?\xf0\x00\x00\x00\x00\x00\x00" +
            b"a" * depth + b"ss.")


def mmdnn_model(tmp_path):
    return save_model(tmp_path, graph(data("in", [1, 8, 8, 1]), node("r", "Relu", ["in"], [1, 8, 8, 1])))


# Opcodes that the unpickler reads otherwise than a plain reading would: a text
# memo key goes through int() (underscores, blanks and signs), and POP takes a
# MARK that lies on top.
@pytest.mark.parametrize("pickled", [
    nested_key(300000), remembered_then_wrapped(90, 20),
    nested_key(300000, b"K\x00p2_0_0\n0h\xc8"), nested_key(300000, b"K\x00p200\n0g +2_00 \n"),
    nested_key(300000, b"(0K\x00"),
], ids=["key 300,000 deep", "deep through the memo", "PUT 2_0_0 then BINGET 200", "PUT 200 then GET ' +2_00 '",
        "MARK then POP"])
def test_weight_pickle_nested_too_deep_is_refused_before_it_is_read(tmp_path, pickled):
    prefix = mmdnn_model(tmp_path)
    npy_with(prefix + ".npy", pickled)
    assert convert_apart(prefix, tmp_path / "out.kfm") == [
        "Cannot convert: Weight file %s.npy nests its containers deeper than 100 levels: no weight file "
        "needs that, so it is not read" % prefix]


LAYER_HEAD = b"}" + text("c") + b"}" + text("weights")


def framed(inside, after=b""):
    """Protocol 4: a frame holding the opcodes `inside`, then `after`."""
    return b"\x80\x04\x95" + struct.pack("<Q", len(inside)) + inside + after


# What the scan cannot follow to its STOP, the unpickler never sees. A memo key
# sizes the unpickler's memo array (8 bytes an entry, doubled): a key past the
# number of entries the pickle stores is refused before the unpickler takes
# gigabytes for it. The pickle starts at byte 74, after the .npy header.
@pytest.mark.parametrize("pickled, what", [
    (b"\x80\x02}X\x01\x00\x00\x00c}X\x07\x00\x00\x00weightsK\x01r\x00\x00\x00\x08ss.",
     "layer 'c', weight 'weights': LONG_BINPUT at byte 98 stores memo entry 134217728, past the number of entries the "
     "pickle stores (1)"),
    (b"}K\x01p134_217_728\n0K\x02q\x00.",
     "PUT at byte 77 stores memo entry 134217728, past the number of entries the pickle stores (2)"),
    (b"\x80\x02}" + text("k") + b"K\x02s", "its pickle ends at byte 86 without its STOP opcode"),
    (b"\x80\x02\xff.", "byte 76 holds 255, which is no pickle opcode"),
    (b"\x80\x02X\xff\xff\xff\x00ab.", "BINUNICODE at byte 76 reads past the end of the file"),
    (b"\x80\x04\x95\x00\x00\x00\x00\x01\x00\x00\x00}.", "FRAME at byte 76 reads past the end of the file"),
    (b"\x80\x02T\xff\xff\xff\xff.", "BINSTRING at byte 76 has a negative length"),
    (b"}K\x01p1", "PUT at byte 77 reads past the end of the file"),
    (b"}p-1\n.", "PUT at byte 75 takes a memo key that is no number of 0 or more"),
    (layer_weight(b"I\n"), "layer 'c', weight 'weights': INT at byte 96 has an empty line for its argument"),
    (layer_weight(b"cnumpy\n\n"), "layer 'c', weight 'weights': GLOBAL at byte 96 has an empty line for its argument"),
    (b"\x80\x02}(K\x01s.", "SETITEM at byte 80 finds too few objects on the stack"),
    (b"\x80\x02}(K\x01u.", "SETITEMS at byte 80 finds a key without its value above its MARK"),
    (b"\x80\x02K\x01t.", "TUPLE at byte 78 finds no MARK on the stack"),
    (b"\x80\x02(.", "STOP at byte 77 finds too few objects on the stack"),
    (b"\x80\x02}q\x05h\x06.", "BINGET at byte 79 fetches memo entry 6, which no opcode stored"),
    (layer_weight(b"q\x01h\x00"), "layer 'c', weight 'weights': BINGET at byte 98 fetches memo entry 0, which no "
                                   "opcode stored"),
    (layer_weight(b"K\x01q\x01q\x03"), "layer 'c', weight 'weights': BINPUT at byte 100 stores memo entry 3, past "
                                        "the number of entries the pickle stores (2)"),
    # A frame's data starts at byte 85; an opcode must end inside the frame it starts in.
    (framed(LAYER_HEAD + b"X\x05\x00", b"\x00\x00hello" + b"ss."),
     "layer 'c', weight 'weights': BINUNICODE at byte 105 runs past byte 107, the last of the frame that FRAME at "
     "byte 76 opens"),
    (framed(LAYER_HEAD + b"cnum", b"py\ndtype\nss."),
     "layer 'c', weight 'weights': GLOBAL at byte 105 runs past byte 108, the last of the frame that FRAME at byte 76 "
     "opens"),
    (framed(b"}" + b"\x95" + struct.pack("<Q", 6) + b"K\x01K\x02s."),
     "FRAME at byte 86 opens a frame inside the frame that FRAME at byte 76 opens"),
    (layer_weight(b"cnumpy\xff\ndtype\n"), "layer 'c', weight 'weights': GLOBAL at byte 96 names its module in text "
                                         "that does not decode as utf-8 at byte 102 (0xff): invalid start byte"),
    (layer_weight(b"inumpy\nd\xe9\n"), "layer 'c', weight 'weights': INST at byte 96 names its global in text that "
                                     "does not decode as utf-8 at byte 104 (0xe9): unexpected end of data"),
], ids=["LONG_BINPUT 2^27", "PUT 2^27", "no STOP", "no opcode", "length past the end", "frame past the end",
        "negative length", "cut line", "negative key", "empty number", "empty name", "SETITEM on a mark", "SETITEMS of a key alone",
        "TUPLE without MARK", "STOP on a mark",
        "memo entry never stored", "memo from 1, entry 0 fetched", "memo from 1, one past",
        "length across a frame's end", "line across a frame's end", "frame inside a frame", "module not UTF-8",
        "name not UTF-8"])
def test_weight_pickle_the_scan_cannot_follow_is_refused_before_it_is_read(tmp_path, capsys, pickled, what):
    prefix = mmdnn_model(tmp_path)
    npy_with(prefix + ".npy", pickled)
    assert refusal(tmp_path, capsys, prefix) == [
        "Cannot convert: Weight file %s.npy cannot be read: %s" % (prefix, what)]
    assert not (tmp_path / "out.kfm").exists()


def test_string_across_a_frame_end_is_read_two_ways_by_python(tmp_path):
    # What the next test's files hide: read whole, the pickle makes weights 1;
    # read from a file, the unpickler runs the opcodes that make 2.
    pickled = frame_crossed(b"K\x02")
    (tmp_path / "weights.pickle").write_bytes(pickled)
    with open(tmp_path / "weights.pickle", "rb") as file:
        assert (pickle.loads(pickled), pickle.Unpickler(file).load()) == ({"c": {"weights": 1}}, {"c": {"weights": 2}})


# Opcodes hidden from a plain reading behind a string that runs past its frame's
# end once crashed the process (a key nested 300,000 levels deep), took 2 GiB
# (a memo key of 2^27) or more, or failed in the unpickler.
DEEP_KEY = b"}K\x00" + b"\x85" * 300000 + b"K\x01s"


@pytest.mark.parametrize("hidden, frame", [
    (DEEP_KEY, 140000), (b"K\x01r" + struct.pack("<I", 1 << 27), 140000),
    (b"K\x01r" + struct.pack("<I", 1 << 28), 140000), (b"h\x63", 140000), (DEEP_KEY, 1000),
], ids=["key 300,000 deep", "LONG_BINPUT 2^27", "LONG_BINPUT 2^28", "BINGET never stored", "small frame"])
def test_opcode_across_a_frame_end_is_refused_before_it_is_read(tmp_path, hidden, frame):
    prefix = mmdnn_model(tmp_path)
    npy_with(prefix + ".npy", frame_crossed(hidden, frame))
    # The frame's data starts at byte 85 and ends in the string's first 5 bytes.
    assert convert_apart(prefix, tmp_path / "out.kfm") == [
        "Cannot convert: Weight file %s.npy cannot be read: layer 'c', weight 'weights': BINUNICODE at "
        "byte %d runs past byte %d, the last of the frame that FRAME at byte 76 opens" % (
            prefix, 75 + frame, 84 + frame)]


# Containers the pickle shares through its memo: numpy and repr walk one at
# every place it is used, 2^40 values from a 3 KB file. The scan counts the
# values so, against the import budget, before anything is unpickled or walked;
# a container that holds itself has no count and is refused. conv1 reads its
# filter from "weights".
def conv_model(tmp_path):
    return save_model(tmp_path, graph(data("in", [1, 8, 8, 1]), node(
        "conv1", "Conv", ["in"], [1, 6, 6, 1], kernel_shape=[3, 3, 1, 1], strides=[1, 1, 1, 1],
        dilations=[1, 1, 1, 1], pads=[0] * 8, group=1)))


BUDGET = (r" would bring the data this import makes past 268435456 bytes \(8 times the model files' \d+, at least "
          r"268435456\): the model asks for too much data to convert")
# The list or tuple 22 levels up holds 3 * 2^22 - 1 values: 32 bytes each pass the bound.
COUNTED = re.escape("an array of the 12582911 values its containers hold (a shared one counted at each use)") + BUDGET
HOLDS_ITSELF = ("adds to an object already put inside another (as an object that holds itself is made), so the values "
                "it holds cannot be counted")


@pytest.mark.parametrize("value, what", [
    (shared_lists(40), COUNTED),
    (shared_lists(22), COUNTED),
    (b"}" + shared_tuples(40) + b"K\x01s", COUNTED),
    (b"]q\x00h\x00a", re.escape("APPEND at byte 105 " + HOLDS_ITSELF)),
    (b"]q\x00(h\x00h\x00e", re.escape("APPENDS at byte 108 " + HOLDS_ITSELF)),
], ids=["lists, 40 levels", "lists, 22 levels", "tuples as a key, 40 levels", "list holding itself",
        "list holding itself twice"])
def test_weight_whose_walk_has_no_bound_is_refused_before_it_is_read(tmp_path, value, what):
    prefix = conv_model(tmp_path)
    npy_with(prefix + ".npy", layer_weight(value, layer="conv1"))
    (line,) = convert_apart(prefix, tmp_path / "out.kfm")
    assert re.fullmatch(re.escape("Cannot convert: Weight file %s.npy cannot be read: layer 'conv1', "
                                  "weight 'weights': " % prefix) + what, line), line


def test_weight_of_shared_lists_within_the_bound_is_named_not_printed(tmp_path):
    # 3 * 2^21 - 1 values pass the count; the layer names the weight without walking it.
    prefix = conv_model(tmp_path)
    npy_with(prefix + ".npy", layer_weight(shared_lists(21), layer="conv1"))
    assert convert_apart(prefix, tmp_path / "out.kfm") == [
        "Cannot convert: Layer conv1: weight 'weights' must be an array of 4 dimensions, got a list"]


ONE = b"K\x01"
EIGHT_BYTES = b"C\x08" + bytes(8)
STATE = "numpy's (version 1, shape, element type, Fortran order, data)"
LONG4_MB = b"\x8b" + struct.pack("<i", 1 << 20) + b"\x01" * (1 << 20)
LONG_2_62 = b"\x8a\x08" + struct.pack("<q", 1 << 62)
CUT = "'" + "x" * 80 + "' (cut: 1000 characters)"
FIELDS = "which numpy reads as fields or a shape, where its pickles name one plain type"
LONG_SHAPE = "(" + "1," * 500000 + ")f4"


# Each piece of numpy's two steps, its element types and the bytes protocol 2
# makes through _codecs.encode, as numpy writes it or refused, naming the layer
# and weight, before numpy or the codec sees it.
@pytest.mark.parametrize("pickled, what", [
    # numpy's dtype.__setstate__ ends the process on this state (six entries, not eight).
    (element_type(text("f4") + b"\x89\x88", b"K\x03X\x01\x00\x00\x00<NJ\xff\xff\xff\xffJ\xff\xff\xff\xffK\x00"),
     "an element type is rebuilt from a state that is not that of a plain numpy type"),
    # numpy warns of an align that is no boolean.
    (element_type(text("f4") + b"K\xc8\x88", PLAIN_STATE), "an element type is made otherwise than numpy pickles one"),
    (element_type(text("f4") + b"K\x00\x88", PLAIN_STATE), "an element type is made otherwise than numpy pickles one"),
    (element_type(text("f4") + b"K\x01K\x00", PLAIN_STATE), "an element type is made otherwise than numpy pickles one"),
    (layer_weight(EMPTY_ARRAY % b"K\x00\x85" + b"K\x01\x85b"), "the array's state is a tuple of 1 entry, not " + STATE),
    (array(ONE, tuple_of(b"K\x02"), FLOAT32), "the array's state is a tuple of 3 entries, not " + STATE),
    (array(b"K\x07", tuple_of(b"K\x02"), FLOAT32, b"\x89", EIGHT_BYTES),
     "the array's state starts with an integer other than 1, not " + STATE),
    (array(ONE, text("a"), FLOAT32, b"\x89", EIGHT_BYTES), "the shape of the array is a text, not a tuple"),
    (array(ONE, tuple_of(LONG4_MB), FLOAT32, b"\x89", EIGHT_BYTES),
     "LONG4 at byte 160 holds an integer wider than 64 bits, which no weight file holds"),
    (array(ONE, tuple_of(b"K\x02", b"J\xfe\xff\xff\xff"), FLOAT32, b"\x89", EIGHT_BYTES),
     "the shape of the array holds -2 at entry 1, not a dimension"),
    (array(ONE, tuple_of(b"K\x02", text("1")), FLOAT32, b"\x89", EIGHT_BYTES),
     "the shape of the array holds a text at entry 1, not a dimension"),
    (array(ONE, tuple_of(*[ONE] * 10000), FLOAT32, b"\x89", EIGHT_BYTES),
     "the array has a shape of 10000 entries, more than 64"),
    (array(ONE, tuple_of(*[ONE] * 65), FLOAT32, b"\x89", EIGHT_BYTES), "the array has a shape of 65 entries, more than 64"),
    (array(ONE, tuple_of(b"K\x02"), text("f4"), b"\x89", EIGHT_BYTES),
     "the array's element type is a text, not one made by numpy.dtype"),
    (array(ONE, tuple_of(b"K\x02"), FLOAT32, b"K\x05", EIGHT_BYTES), "the array's Fortran order is an integer, not a boolean"),
    (array(ONE, tuple_of(b"K\x02"), FLOAT32, b"\x89", b"]G?\xf0\x00\x00\x00\x00\x00\x00a"),
     "the array's data is a list, not bytes"),
    (array(ONE, tuple_of(b"K\x02"), FLOAT32, b"\x89", b"\x96" + struct.pack("<Q", 8) + bytes(8)),
     "the array's data is a byte array, not bytes"),
    (array(ONE, tuple_of(b"K\x02"), FLOAT32, b"\x89", text("\u0100" * 4)),
     "the array's data is a text of characters past latin-1, not bytes"),
    (array(ONE, tuple_of(b"K\x03"), FLOAT32, b"\x89", EIGHT_BYTES),
     "the array's data holds 8 bytes where its shape and element type take 12"),
    # numpy reads a list too short for an object array past its end (SIGSEGV).
    (array(ONE, tuple_of(b"K\x04", b"K\x04"), OBJECT, b"\x89", b"]K\x01a"),
     "the array's data lists 1 objects where its shape holds 16"),
    (array(ONE, tuple_of(b"K\x02"), OBJECT, b"\x89", b"C\x10" + bytes(16)),
     "the array's data is bytes, not the list of objects its element type holds"),
    (array(made=b"(" + LONG4_MB + b"t"), "LONG4 at byte 149 holds an integer wider than 64 bits, which no weight file "
                                         "holds"),
    (array(ONE, tuple_of(b"K\x00", LONG_2_62), FLOAT32, b"\x89", b"C\x00"),
     "the shape of the array (0, 4611686018427387904) spans more than 9223372036854775807 bytes of 4-byte elements "
     "in its extents other than 0, past what any array can describe"),
    (array(ONE, tuple_of(b"K\x00"), FLOAT32, b"\x89", b"C\x00", made=tuple_of(b"K\x00", LONG_2_62, b"K\x02")),
     "the shape of the empty array numpy first makes (0, 4611686018427387904, 2) spans more than "
     "9223372036854775807 bytes of 1-byte elements in its extents other than 0, past what any array can describe"),
    (layer_weight(b"cnumpy.core.multiarray\n_reconstruct\n(cnumpy\nndarray\nK\x00\x85" + text("f8") + b"tR"),
     "the empty array numpy first makes is given a text for its element type, where numpy pickles b'b'"),
    (layer_weight(b"(" + hexed(24) + b"l"),
     "bytes are made as _codecs.encode(bytes, 'hex'), where pickles make them only as _codecs.encode(text, 'latin1')"),
    (layer_weight(encoded(text("ab"), text("x" * 1000))),
     "bytes are made as _codecs.encode(a text, %s), where pickles make them only as _codecs.encode(text, 'latin1')" % CUT),
    (layer_weight(encoded(text("ab"), text("latin1"), text("strict"))),
     "bytes are made as _codecs.encode(a text, 'latin1', a text), where pickles make them only as "
     "_codecs.encode(text, 'latin1')"),
    (layer_weight(encoded(text("\u0100"), text("latin1"))), "bytes are made from text holding characters past latin-1"),
    (layer_weight(b"c__builtin__\nbytes\n(K\x05tR"), "bytes are made from arguments, where pickles make only empty ones"),
    (layer_weight(b"cnumpy.core.multiarray\nscalar\n(" + text("f4") + b"C\x04\x00\x00\x00\x00tR"),
     "a scalar's element type is a text, not one made by numpy.dtype"),
    (element_type(text("f4\x1b") + b"\x89\x88", PLAIN_STATE),
     "an element type is named 'f4\\x1b', which names no numpy type"),
    (element_type(text("f4,f4") + b"\x89\x88", PLAIN_STATE), "an element type is named 'f4,f4', " + FIELDS),
    # numpy takes seconds and some 500 MB to read this name.
    (element_type(text(LONG_SHAPE) + b"\x89\x88", PLAIN_STATE),
     "an element type is named '%s' (cut: %d characters), %s" % (LONG_SHAPE[:80], len(LONG_SHAPE), FIELDS)),
], ids=["six-entry state", "align 200", "flags 0 and True", "flags 1 and 0", "state of one entry",
        "state of three entries", "version 7", "shape a text", "1 MB dimension", "negative dimension",
        "dimension a text", "rank 10,000", "rank 65", "element type a text", "Fortran order 5", "data a list",
        "data a bytearray", "data text past latin-1", "data short", "object list short", "objects as bytes",
        "1 MB dimension made empty", "empty, past 2^63 bytes", "made empty, past 2^63 bytes", "made with float64",
        "hex 24 times", "long codec name", "codec with errors",
        "text past latin-1", "bytes(5)", "scalar of a text type", "element type of no name", "element type of fields",
        "element type of a 1 MB shape"])
def test_weight_pickle_made_otherwise_than_numpy_writes_is_refused_naming_its_weight(tmp_path, pickled, what):
    prefix = mmdnn_model(tmp_path)
    npy_with(prefix + ".npy", pickled)
    assert convert_apart(prefix, tmp_path / "out.kfm") == [
        "Cannot convert: Weight file %s.npy cannot be read: layer 'c', weight 'weights': %s" % (prefix, what)]
    assert not (tmp_path / "out.kfm").exists()


@pytest.mark.parametrize("pickled, expected", [
    (array(ONE, tuple_of(*[ONE] * 63 + [b"K\x02"]), FLOAT32, b"\x89", EIGHT_BYTES), np.zeros([1] * 63 + [2], np.float32)),
    # Python 2 pickles of older numpy, read as latin-1: element types made with 0 and 1, data as text.
    (array(ONE, tuple_of(b"K\x02"), b"cnumpy\ndtype\n(U\x02f4K\x00K\x01tR(" + PLAIN_STATE + b"tb", b"\x89",
           b"U\x08\x00\x00\x80?\x00\x00\x00@"), np.array([1, 2], np.float32)),
    # Protocol 2 makes empty bytes as bytes(), as an empty array's data.
    (array(ONE, tuple_of(b"K\x00"), FLOAT32, b"\x89", b"c__builtin__\nbytes\n)R"), np.zeros(0, np.float32)),
    (array(ONE, tuple_of(b"K\x02"), FLOAT32, b"\x89", encoded(text("\x00\x00\x80?\x00\x00\x00@"), text("latin1"))),
     np.array([1, 2], np.float32)),
], ids=["rank 64", "Python 2, latin-1", "empty bytes", "bytes through latin1"])
def test_weight_pickle_as_numpy_writes_it_is_read(tmp_path, pickled, expected):
    prefix = mmdnn_model(tmp_path)
    npy_with(prefix + ".npy", pickled)
    read = MMdnnImporter(prefix).weights["c"]["weights"]
    assert read.dtype == expected.dtype and read.shape == expected.shape
    np.testing.assert_array_equal(read, expected)


class Reduced:
    """Pickles as the call of `function` with `arguments`, then `state`."""

    def __init__(self, function, arguments, state):
        self.function, self.arguments, self.state = function, arguments, state

    def __reduce__(self):
        return self.function, self.arguments, self.state


LIST_DATA = Reduced(np.ndarray.__reduce__(np.zeros(1))[0], (np.ndarray, (0,), b"b"),
                    (1, (2,), np.dtype("float32"), False, [1.0, 2.0]))
# numpy.ndarray called directly: the unpickler itself fails, not a function of the reader.
CALLED = Reduced(np.ndarray, ((2,), "f4"), None)


@pytest.mark.parametrize("payload, place", [
    (lambda bad: {"conv0": {"weights": np.ones(3, np.float32), "bias": np.ones(2)},
                  "conv1": {"weights": np.ones(3, np.float32), "bias": bad, "meta": 1}}, "layer 'conv1', weight 'bias'"),
    (lambda bad: {"conv1": {"bias": bad}}, "layer 'conv1', weight 'bias'"),
    (lambda bad: {"c": {"meta": {"inner": [bad]}}}, "layer 'c', weight 'meta', entry 'inner'"),
    (lambda bad: np.array({"conv1": {"weights": np.ones(2), "bias": bad}}, dtype=object),
     "layer 'conv1', weight 'bias'"),
    (lambda bad: {"c\x1b[2J" + "x" * 200: {"bias": bad}},
     "layer 'c\\x1b[2J%s' (cut: 205 characters), weight 'bias'" % ("x" * 75)),
], ids=["second layer", "one entry each", "nested", "as numpy.save pickles a dictionary", "long name"])
@pytest.mark.parametrize("bad, failure", [
    (LIST_DATA, "the array's data is a list, not bytes"), (CALLED, "'object' object is not callable"),
], ids=["refused by the reader", "failing in the unpickler"])
@pytest.mark.parametrize("protocol", range(5))
def test_weight_pickle_refusal_names_the_weight_in_every_protocol(tmp_path, payload, place, bad, failure, protocol,
                                                                 capsys):
    prefix = mmdnn_model(tmp_path)
    npy_with(prefix + ".npy", pickle.dumps(payload(bad), protocol=protocol))
    assert refusal(tmp_path, capsys, prefix) == [
        "Cannot convert: Weight file %s.npy cannot be read: %s: %s" % (prefix, place, failure)]


STATELESS = "gives a state to an object that takes none (only numpy's arrays and element types are rebuilt from one)"


# Where the unpickler itself fails: the layer and weight it was making, else the
# opcode and its byte; text that does not decode and a state given to a plain
# object said in the reader's words.
@pytest.mark.parametrize("pickled, what", [
    (b"\x80\x02]K\x01b.", "BUILD at byte 79 " + STATELESS),
    (layer_weight(b"}}b"), "layer 'c', weight 'weights': BUILD at byte 98 " + STATELESS),
    (layer_weight(b"X\x02\x00\x00\x00a\xff"), "layer 'c', weight 'weights': BINUNICODE at byte 96 holds text that does "
                                             "not decode as utf-8 at byte 102 (0xff): invalid start byte"),
    (layer_weight(b"Vab\\u12\n"), "layer 'c', weight 'weights': UNICODE at byte 96 holds text that does not decode as "
                                 "rawunicodeescape at byte 99 (0x5c): truncated \\uXXXX escape"),
    (b"\x80\x02cnumpy\ndtype\n(X\x01\x00\x00\x00\x7f\x89\x88tR.",
     "REDUCE at byte 99: an element type is named '\\x7f', which names no numpy type"),
    (b"\x80\x02cnumpy\nndarray\n)R.", "REDUCE at byte 92: 'object' object is not callable"),
], ids=["state of a list", "state of a dictionary", "BINUNICODE not UTF-8", "UNICODE cut escape",
        "element type of no name, before a layer", "failing in the unpickler before a layer"])
def test_weight_pickle_the_unpickler_fails_on_is_refused_naming_where(tmp_path, capsys, pickled, what):
    prefix = mmdnn_model(tmp_path)
    npy_with(prefix + ".npy", pickled)
    assert refusal(tmp_path, capsys, prefix) == [
        "Cannot convert: Weight file %s.npy cannot be read: %s" % (prefix, what)]


def weight_payload(protocol):
    """Layer weights as numpy.save pickles them; protocol 5 pickles arrays
    through a function the reader does not admit, so it brings plain values."""
    weights = np.arange(6, dtype=np.float32).reshape(2, 3)
    layer = {"meta": [1, (2.5, "x"), {"k": None}], "scale": -1.5 * 2 ** 70}
    if protocol < 5:
        layer.update(weights=weights, again=weights)
    return {"c": layer}


@pytest.mark.parametrize("protocol", range(6))
def test_weight_pickle_of_every_protocol_is_followed_and_read(tmp_path, protocol):
    prefix = mmdnn_model(tmp_path)
    npy_with(prefix + ".npy", pickle.dumps(weight_payload(protocol), protocol=protocol))
    read = MMdnnImporter(prefix).weights["c"]
    expected = weight_payload(protocol)["c"]
    assert read["meta"] == expected["meta"] and read["scale"] == expected["scale"]
    if protocol < 5:
        assert read["weights"] is read["again"] and read["weights"].tolist() == expected["weights"].tolist()


def test_weight_file_of_many_frames_is_read_as_numpy_reads_it(tmp_path):
    # numpy.save writes protocol 4: frames of some 64 KiB, and larger data
    # between them, outside any frame.
    weights = {"l%d" % i: {"weights": np.full((2, 2), i, np.float32)} for i in range(2000)}
    weights["large"] = {"weights": np.arange(50000, dtype=np.float32)}
    prefix = mmdnn_model(tmp_path)
    np.save(prefix + ".npy", weights, allow_pickle=True)
    with open(prefix + ".npy", "rb") as file:
        assert np.lib.format.read_magic(file) == (1, 0)
        np.lib.format.read_array_header_1_0(file)
        opcodes = [opcode.name for opcode, _, _ in pickletools.genops(file)]
    assert opcodes.count("FRAME") > 2 and "BINBYTES" in opcodes
    read = MMdnnImporter(prefix).weights
    assert sorted(read) == sorted(weights)
    for layer, arrays in weights.items():
        np.testing.assert_array_equal(read[layer]["weights"], arrays["weights"], err_msg=layer)


def mutated(pickled, rng):
    """`pickled` with a few bytes changed, cut out, or opcodes that move the stack or the memo put in."""
    changed = bytearray(pickled)
    for _ in range(rng.randint(1, 3)):
        at, kind = rng.randrange(len(changed)), rng.randrange(3)
        if kind == 0:
            changed[at] = rng.randrange(256)
        elif kind == 1:
            del changed[at:at + rng.randint(1, 4)]
        else:
            changed[at:at] = bytes([rng.choice(b"()0125hjgpqr\x94\x95\x85tlds.")])
    return bytes(changed)


# How Python's unpickler fails at a stack, mark, memo entry, opcode or end it does not have.
STRUCTURAL = re.compile(r"unpickling stack underflow|could not find MARK|Memo value not found|pickle data was truncated|"
                        r"invalid load key|EOFError")


def lost_in_the_unpickler(folder, seed, count):
    """The unpickler's failures at a stack, mark, memo entry or opcode, over `count`
    seeded mutations of weight pickles of every protocol that the scan let through."""
    rng = random.Random(seed)
    prefix = mmdnn_model(Path(folder))
    bases = [pickle.dumps(weight_payload(protocol), protocol=protocol) for protocol in range(6)]
    lost = []
    for _ in range(count):
        pickled = mutated(rng.choice(bases), rng)
        npy_with(prefix + ".npy", pickled)
        try:
            MMdnnImporter(prefix)
        except ValueError as error:
            if STRUCTURAL.search(str(error)):
                lost.append(str(error))
    return lost


def test_weight_pickle_the_scan_lets_through_never_loses_the_unpickler(tmp_path):
    # Whatever the scan admits, the unpickler follows to the same opcodes: it may
    # refuse a value, never a stack, mark, memo entry or opcode the scan did not
    # see. In a child: a mutation once reached a numpy call that ends the process.
    code = ("import sys; sys.path[:0] = sys.argv[1:3]; import test_hostile_data_files as t; "
            "print(t.lost_in_the_unpickler(sys.argv[3], 35, 2000))")
    run = subprocess.run([sys.executable, "-c", code, str(Path(__file__).parent), str(CONVERT.parent), str(tmp_path)],
                         capture_output=True, text=True, timeout=600)
    assert (run.returncode, run.stdout.strip()) == (0, "[]"), run.stderr[-2000:]


def test_weight_pickle_within_the_bound_is_read(tmp_path):
    prefix = mmdnn_model(tmp_path)
    npy_with(prefix + ".npy", nested_list(60))
    weights = MMdnnImporter(prefix).weights["c"]["weights"]
    for _ in range(59):
        (weights,) = weights
    assert weights == [1.0]


@pytest.mark.parametrize("name, encoding", [("caffe_cnn", "ASCII"), ("caffe_flatten", "ASCII"),
                                            ("python2/caffe_cnn", "latin1"), ("python2/caffe_cnn_epsilon", "latin1")])
def test_committed_weight_files_pass_the_nesting_bound(tmp_path, name, encoding):
    """The scan lets real weight files through as they are: the reader holds what numpy's own
    unpickler reads from the committed file, every layer, key, shape, type and value; a
    file of Python 2 as numpy reads it with encoding='latin1'."""
    weight_file = TESTS / "models" / "mmdnn" / (name + ".npy")
    shutil.copy(weight_file, tmp_path / "model.npy")
    prefix = mmdnn_model(tmp_path)
    expected = np.load(weight_file, allow_pickle=True, encoding=encoding).item()
    weights = MMdnnImporter(prefix).weights
    assert {layer: sorted(arrays) for layer, arrays in weights.items()} == {
        layer: sorted(arrays) for layer, arrays in expected.items()}
    for layer, arrays in expected.items():
        for key, value in arrays.items():
            read = weights[layer][key]
            assert (read.dtype, read.shape) == (value.dtype, value.shape), (layer, key)
            np.testing.assert_array_equal(read, value, err_msg="%s %s" % (layer, key))


# Data files that are not regular files

def fifo(path):
    os.mkfifo(path)


def link_to_fifo(path):
    os.mkfifo(str(path) + ".fifo")
    os.symlink(os.path.basename(str(path)) + ".fifo", path)


def folder(path):
    os.mkdir(path)


KINDS = [(fifo, "a FIFO"), (link_to_fifo, "a FIFO"), (folder, "a folder")]
KIND_IDS = ["fifo", "link to a fifo", "folder"]


@pytest.mark.parametrize("make, kind", KINDS, ids=KIND_IDS)
def test_nnef_data_file_that_is_not_a_regular_file_is_refused_by_name(tmp_path, make, kind):
    model_folder = tmp_path / "model"
    model_folder.mkdir()
    write_graph(model_folder, "x = external(shape = [1, 4]);\nw = variable(shape = [1, 4], label = 'w');\n"
                              "y = add(x, w);")
    make(model_folder / "w.dat")
    assert convert_apart(model_folder, tmp_path / "out.kfm") == [
        "Cannot convert: failed to open %s: variable label 'w': data file %s/w.dat is %s, not a regular "
        "file" % (model_folder, model_folder, kind)]


@pytest.mark.parametrize("in_folder", [False, True], ids=["graph file", "graph folder"])
def test_nnef_graph_file_that_is_a_fifo_is_refused(tmp_path, in_folder):
    model = tmp_path / "model.nnef"
    graph_file = model / "graph.nnef" if in_folder else model
    if in_folder:
        model.mkdir()
    fifo(graph_file)
    assert convert_apart(model, tmp_path / "out.kfm") == [
        "Cannot convert: failed to open %s: Graph file %s is a FIFO, not a regular file" % (
            model, graph_file)]


@pytest.mark.parametrize("make, kind", KINDS, ids=KIND_IDS)
def test_mmdnn_weight_file_that_is_not_a_regular_file_is_refused_by_name(tmp_path, make, kind):
    prefix = mmdnn_model(tmp_path)
    make(prefix + ".npy")
    assert convert_apart(prefix, tmp_path / "out.kfm") == [
        "Cannot convert: Weight file %s.npy is %s, not a regular file" % (prefix, kind)]


def test_mmdnn_graph_file_that_is_a_link_to_a_fifo_is_refused(tmp_path):
    prefix = str(tmp_path / "model")
    link_to_fifo(prefix + ".pb")
    # In a child: were the file opened, the open would wait for a writer.
    run = subprocess.run([sys.executable, "-c", "import sys\nfrom zorvane_kfm.mmdnn_reader import MMdnnImporter\n"
                          "MMdnnImporter(sys.argv[1])", prefix], capture_output=True, text=True, timeout=120)
    assert run.stderr.splitlines()[-1] == "ValueError: Graph file %s.pb is a FIFO, not a regular file" % prefix


# Ranks past 64 on every road

def onnx_input_of_rank(tmp_path, rank):
    path = tmp_path / "model.onnx"
    onnx.save(model([helper.make_node("Relu", ["x"], ["y"])], [value_info("x", [1] * rank)],
                    [value_info("y", None)]), str(path))
    return path


def onnx_reshape_to_rank(tmp_path, rank):
    """A Reshape of a 2-D input into `rank` dimensions: the bound holds for what a node computes too."""
    path = tmp_path / "model.onnx"
    target = numpy_helper.from_array(np.array([1] * (rank - 1) + [4], np.int64), "shape")
    onnx.save(model([helper.make_node("Reshape", ["x", "shape"], ["y"])], [value_info("x", [1, 4])],
                    [value_info("y", None)], [target]), str(path))
    return path


def nnef_input_of_rank(tmp_path, rank):
    return write_graph(tmp_path, "x = external(shape = [%s]);\ny = relu(x);" % ", ".join(["1"] * rank))


def mmdnn_input_of_rank(tmp_path, rank):
    return save_model(tmp_path, graph(data("in", [1] * rank), node("r", "Relu", ["in"], [1] * rank)))


def mmdnn_constant_of_rank(tmp_path, rank):
    one = ir.LiteralTensor(dtype=ir.DataType["DT_FLOAT32"], tensor_shape=tensor_shape([1] * rank),
                           tensor_content=np.ones(1, "<f4").tobytes())
    return save_model(tmp_path, graph(data("in", [1, 4]), node("k", "Const", shape=[1] * rank,
                                                               value=ir.AttrValue(tensor=one)),
                                      node("a", "Add", ["in", "k"], [1, 4])))


SHAPE_OF = "%s has a shape of {rank} entries, more than 64"
ROADS = [(onnx_input_of_rank, SHAPE_OF % "Input x"), (onnx_reshape_to_rank, SHAPE_OF % "Node y"),
         # The graph text is refused before the parser spends gigabytes on it.
         (nnef_input_of_rank, "failed to open {path}: line 5: a shape lists more than 64 entries"),
         (mmdnn_input_of_rank, SHAPE_OF % "IR node in"), (mmdnn_constant_of_rank, SHAPE_OF % "IR node k")]
# A packed constant's shape must fit its data, so one rank shows that road.
RANKS = [(make, line, rank) for make, line in ROADS for rank in (65, 1000000)
         if make is not mmdnn_constant_of_rank or rank == 65]


@pytest.mark.parametrize("make, line, rank", RANKS, ids=["%s %d" % (make.__name__, rank) for make, _, rank in RANKS])
def test_rank_past_64_is_refused_on_every_road(tmp_path, capsys, make, line, rank):
    path = make(tmp_path, rank)
    assert refusal(tmp_path, capsys, path) == ["Cannot convert: " + line.format(path=path, rank=rank)]


def test_nnef_tensor_inferred_past_64_dimensions_is_refused(tmp_path):
    # Each declared shape is within the bound; the inferred one is not.
    source = write_graph(tmp_path, "x = external(shape = [%s]);\ny = unsqueeze(x, axes = [0]);" % ", ".join(
        ["1"] * 64))
    with pytest.raises(ValueError, match="^failed to open %s: Tensor y has a shape of 65 entries, more than 64$" %
                       source):
        __import__("zorvane_kfm.nnef_reader", fromlist=["NNEFImporter"]).NNEFImporter(str(source), "nchw")


@pytest.mark.parametrize("make", [onnx_input_of_rank, onnx_reshape_to_rank, nnef_input_of_rank, mmdnn_input_of_rank],
                         ids=["onnx", "onnx reshape", "nnef", "mmdnn"])
def test_rank_of_64_converts(tmp_path, capsys, make):
    path = make(tmp_path, 64)
    assert convert.run_command([str(path), str(tmp_path / "out.kfm")]) == 0, capsys.readouterr().err
