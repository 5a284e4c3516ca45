"""Crafted NNEF and MMdnn files that once crashed or hung the process, took gigabytes
from a few hundred bytes, read outside their folder or printed raw control
characters: each ends in a converted model or one "Cannot convert" line."""
import pickle
import pickletools
import re
import resource
import shutil
import struct
import subprocess
import sys
import tracemalloc
import warnings
from pathlib import Path

import numpy as np
import pytest
from nnef.binary import write_tensor
from onnx import helper

import convert
from kfm_eval import evaluate
from zorvane_kfm.mmdnn_reader import MMdnnImporter
from zorvane_kfm.nnef_reader import NNEFImporter
from zorvane_kfm.onnx_reader import ONNXImporter

TESTS = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(TESTS / "mmdnn_reader"), str(TESTS / "nnef_reader"), str(TESTS / "onnx_reader")]
from mmdnn_ir_builder import data, graph, node, save_model, tensor_shape  # noqa: E402
from zorvane_kfm import mmdnn_ir as ir  # noqa: E402
from nnef_graphs import graph_text, write_graph  # noqa: E402
from onnx_models import model, value_info  # noqa: E402
from weight_pickles import (EMPTY_ORDERED_DICT, ENCODE, ENCODE_INST, ENCODE_OBJ, ORDERED_DICT, SCALAR,  # noqa: E402
                            calls_in_a_list, calls_kept_by_the_memo, frozenset_of_tuples, keyed_by_tuple,
                            layer_weights, long4, named_pairs, named_type, numpy_array, ordered_dict_of,
                            set_hashing_alike, shared_references, text)

BOUND = 268435456
BUDGET = r"would bring the data this import makes past %d bytes \(8 times the model files' \d+, at least %d\)" % (
    BOUND, BOUND)


def refusal(capsys):
    return capsys.readouterr().err.splitlines()


# What the NNEF parser cannot survive: each case in a process of its own, so
# that a crash shows as a signal instead of ending the test run.
NESTED = "y = " + "relu(" * 30000 + "x" + ")" * 30000 + ";"
CRASHING = [
    ("x = external(shape = [1, 4]);\n-y = relu(x);", "line 6: the left side of an assignment holds '-'"),
    ("x = external(shape = [1, 4]);\nvari(able1 = relu(x);\ny = relu(x);",
     "line 6: the left side of an assignment holds an invocation"),
    ("x = external(shape = [1, 4]);\n[y, -z] = relu(x);", "line 6: the left side of an assignment holds '-'"),
    ("x = external(shape = [1, 4]);\n" + NESTED, "line 6: expressions nest deeper than 1000 levels"),
    ("x = external(shape = [1, 4]);\ny = relu(" + "-" * 30000 + "x);",
     "line 6: expressions nest deeper than 1000 levels"),
    ("x = external(shape = [1, 4]);\ny = relu(" + " + ".join(["x"] * 60000) + ");",
     "line 6: expressions nest deeper than 1000 levels"),
]


@pytest.mark.parametrize("body, message", CRASHING, ids=["minus", "broken name", "minus in list", "nested calls",
                                                         "minus chain", "plus chain"])
def test_graph_text_the_parser_cannot_survive_ends_in_one_line(tmp_path, body, message):
    source = write_graph(tmp_path, body)
    run = subprocess.run([sys.executable, str(TESTS.parent / "tools" / "convert.py"), str(source),
                          str(tmp_path / "out.kfm")], capture_output=True, text=True, timeout=60)
    assert run.returncode == 1
    assert run.stderr.splitlines() == ["Cannot convert: failed to open %s: %s" % (source, message)]


@pytest.mark.parametrize("body", [
    # Minus signs, calls and brackets where the parser takes them; text that
    # only looks like them in comments and strings.
    "x = external(shape = [1, 3, 4, 4]);\n# -y = relu(x); vari(able = x;\n"
    "p = pad(x, padding = [(0, 0), (0, 0), (1, 1), (1, 1)], border = 'constant', value = -1.5e-3);\n"
    "y = max_pool(p, size = [1, 1, 3, 3], border = 'ignore', padding = [(0, 0), (0, 0), (0, 0), (0, 0)], "
    "stride = [1, 1, 1, 1], dilation = []);",
    "x = external(shape = [1, 3, 4, 4]);\n" + "y = " + "relu(" * 900 + "x" + ")" * 900 + ";",
], ids=["signs and comments", "900 deep"])
def test_graph_text_the_parser_survives_still_converts(tmp_path, body, capsys):
    source = write_graph(tmp_path, body)
    assert convert.run_command([str(source), str(tmp_path / "out.kfm")]) == 0, capsys.readouterr().err


# Lists of dimensions or axes past 64 entries, named or by position, are
# refused before the parser reads them (a 40 MB one took it 1.2 GiB).
FILTERED = "x = external(shape = [1, 1, 4, 4]);\nf = variable(shape = [1, 1, 1, 1], label = 'f');\n"
DIMENSION_LISTS = [
    ("x = external([%s]);", "1", "a shape"),
    ("x = external<scalar>([%s]);", "1", "a shape"),
    ("x = external(shape = [[%s]]);", "1", "a shape"),
    (FILTERED + "y = reshape(x, [%s]);", "1", "a shape"),
    (FILTERED + "y = transpose(x, [%s]);", "0", "'axes'"),
    (FILTERED + "y = sum_reduce(x, axes = [%s]);", "1", "'axes'"),
    (FILTERED + "y = slice(x, axes = [1], begin = [0], end = [%s]);", "1", "'end'"),
    (FILTERED + "y = tile(x, repeats = [%s]);", "1", "'repeats'"),
    (FILTERED + "y = pad(x, padding = [%s]);", "(0, 0)", "'padding'"),
    (FILTERED + "y = pad(x, padding = [(%s)]);", "0", "'padding'"),
    (FILTERED + "y = conv(x, f, 0.0, 'constant', [], [%s]);", "1", "'stride'"),
    (FILTERED + "y = max_pool(x, size = [%s]);", "1", "'size'"),
    (FILTERED + "y = deconv(x, f, output_shape = [%s]);", "1", "'output_shape'"),
    (FILTERED + "y = nearest_upsample(x, factor = [%s]);", "1", "'factor'"),
    (FILTERED + "y = avg_roi_align(x, f, f, [2, 2], [%s]);", "1", "'sampling_rate'"),
]


@pytest.mark.parametrize("body, entry, what", DIMENSION_LISTS, ids=[
    "positional shape", "generic positional shape", "nested shape", "positional reshape", "positional axes",
    "axes", "end", "repeats", "padding", "padding pair", "positional stride", "size", "output_shape", "factor",
    "positional sampling_rate"])
def test_nnef_list_of_dimensions_past_64_entries_is_refused(tmp_path, body, entry, what):
    source = write_graph(tmp_path, body % ", ".join([entry] * 65))
    line = 5 + body[:body.index("%s")].count("\n")
    with pytest.raises(ValueError, match=r"^failed to open %s: line %d: %s lists more than 64 entries$" % (
            re.escape(str(source)), line, re.escape(what))):
        NNEFImporter(str(source), "nchw")


# The parser keeps integers in 32 bits: 2^63 reached the graph as -1 (then
# called a negative dimension), 2^32 + 1 as 1.
TOO_LARGE = "too large: the NNEF parser reads integers up to 2147483647"
TOO_SMALL = "too small: the NNEF parser reads integers from -2147483647"


@pytest.mark.parametrize("body, what, entry, bound", [
    ("x = external(shape = [1, %s]);", "a shape", 2**63, TOO_LARGE),
    ("x = external<scalar>([1, %s]);", "a shape", 2**32 + 1, TOO_LARGE),
    ("x = external(shape = [1, %s]);", "a shape", 2**31, TOO_LARGE),
    (FILTERED + "y = reshape(x, shape = [1, %s]);", "a shape", 2**64, TOO_LARGE),
    (FILTERED + "y = sum_reduce(x, axes = [%s]);", "'axes'", 2**32 + 1, TOO_LARGE),
    (FILTERED + "y = pad(x, padding = [(0, 0), (0, 0), (0, %s), (0, 0)]);", "'padding'", 2**32, TOO_LARGE),
    ("x = external(shape = [1, %s]);", "a shape", -2**63 - 1, TOO_SMALL),
    (FILTERED + "y = sum_reduce(x, axes = [0, %s]);", "'axes'", -2**32, TOO_SMALL),
], ids=["2^63", "2^32 + 1", "2^31", "reshape 2^64", "axes", "padding", "negative shape", "negative axes"])
def test_nnef_dimension_past_what_the_parser_holds_is_refused_with_its_sign(tmp_path, body, what, entry, bound):
    source = write_graph(tmp_path, body % entry)
    line = 5 + body[:body.index("%s")].count("\n")
    with pytest.raises(ValueError, match=r"^failed to open %s: line %d: %s holds %d, %s$" % (
            re.escape(str(source)), line, re.escape(what), entry, re.escape(bound))):
        NNEFImporter(str(source), "nchw")


def test_nnef_dimension_the_parser_holds_is_read_as_written(tmp_path):
    source = write_graph(tmp_path, "x = external(shape = [1, 0002147483647]);\ny = relu(x);")
    importer = NNEFImporter(str(source), "nchw")
    assert importer.run()[0].nodes["x"]["output_shape"] == [1, 2147483647]


def test_nnef_lists_that_are_no_dimensions_keep_their_length(tmp_path):
    # Tensors to join, a constant's values and the ratios of a split come before the axes that are refused.
    parts = ", ".join("p%d" % i for i in range(70))
    body = ("x = external(shape = [1, 70]);\ny = concat([%s], axis = 1);\n"
            "c = constant(shape = [1, 100], value = [%s]);\n[%s] = split(x, axis = 1, ratios = [%s]);\n"
            "z = sum_reduce(x, axes = [%s]);" % (", ".join(["x"] * 70), ", ".join(["1.0"] * 100), parts,
                                                  ", ".join(["1"] * 70), ", ".join(["1"] * 65)))
    source = write_graph(tmp_path, body)
    with pytest.raises(ValueError, match="^failed to open %s: line 9: 'axes' lists more than 64 entries$" %
                       re.escape(str(source))):
        NNEFImporter(str(source), "nchw")


def write_expression_graph(folder, body, name="graph.nnef"):
    """A graph file whose body may compute values with operators."""
    path = folder / name
    path.write_text(graph_text(body).replace("version 1.0;\n", "version 1.0;\n"
                                             "extension KHR_enable_operator_expressions;\n", 1))
    return path


# Repetitions and comprehensions the parser would build entry by entry (a
# 200-byte file asking for 20,000,000 took 1.6 GB): a count written as a
# number, and no more entries in all than the text has bytes.
MADE = r"lists repeated with '\*' or made by comprehensions hold more than \d+ entries, the graph text's size"
UNCOUNTED = r"'\*' repeats a list by a count that is not a number"
REPEATED = [
    ("y = sum_reduce(x, axes = [0] * 1000);", MADE),
    ("y = sum_reduce(x, axes = ([0]) * 1000);", MADE),
    ("y = sum_reduce(x, axes = [0] * 10 * 10 * 10);", MADE),
    ("y = concat([x] * 1000, axis = 1);", MADE),
    ("y = sum_reduce(x, axes = [for i in [0] * 20 yield [0] * 20][0]);", MADE),
    ("y = sum_reduce(x, axes = [0] * (2));", UNCOUNTED),
    ("y = sum_reduce(x, axes = [0] * 2 ^ 2);", UNCOUNTED),
]


@pytest.mark.parametrize("body, message", REPEATED, ids=["list", "list in parentheses", "repeated repetition",
                                                         "tensors", "comprehension", "count in parentheses",
                                                         "count raised to a power"])
def test_nnef_repetition_past_the_text_size_is_refused(tmp_path, body, message):
    source = write_expression_graph(tmp_path, "x = external(shape = [1, 4]);\n" + body)
    with pytest.raises(ValueError, match=r"^failed to open %s: line 7: %s$" % (re.escape(str(source)), message)):
        NNEFImporter(str(source), "nchw")


# A number times a list passes the parser's types but not its evaluation
# ("'NoneType' object is not iterable").
@pytest.mark.parametrize("axes", ["2 * [0]", "[0] + 2 * [0]", "2 * ([0])", "2 * [0] * 3", "(1 + 1) * [0]"])
def test_nnef_list_multiplied_from_its_right_is_refused(tmp_path, axes):
    source = write_expression_graph(tmp_path, "x = external(shape = [1, 4]);\ny = sum_reduce(x, axes = %s);" % axes)
    with pytest.raises(ValueError, match=r"^failed to open %s: line 7: '\*' multiplies a list from its right; a list "
                                         r"is repeated as 'list \* count'$" % re.escape(str(source))):
        NNEFImporter(str(source), "nchw")


# A fragment's body is not evaluated: its repetitions count nothing.
FRAGMENT = ("extension KHR_enable_fragment_definitions, KHR_enable_operator_expressions;\n"
            "fragment spread( x: tensor<scalar>, n: integer ) -> ( y: tensor<scalar>[] ) { y = [x] * n; }\n")


@pytest.mark.parametrize("repeated, written, header", [
    ("size = [1, 1] + [2] * 2, border = 'ignore', padding = [(0, 0)] * 4, stride = [1] * 2 + [2] * 2",
     "size = [1, 1, 2, 2], border = 'ignore', padding = [(0, 0), (0, 0), (0, 0), (0, 0)], stride = [1, 1, 2, 2]",
     "extension KHR_enable_operator_expressions;\n"),
    ("size = [1, 1, 2, 2]", "size = [1, 1, 2, 2]", FRAGMENT),
    ("size = [1, 1, 1 * [2, 3][0], 2 * [1] # one\n[0]]", "size = [1, 1, 2, 2]",
     "extension KHR_enable_operator_expressions;\n"),
], ids=["repetitions", "fragment repeating", "number times a list's entry"])
def test_nnef_repetitions_within_the_text_size_convert_as_written_out(tmp_path, repeated, written, header):
    outputs = []
    for name, arguments, extension in [("repeated", repeated, header), ("written", written, "")]:
        (tmp_path / name).mkdir()
        source = tmp_path / name / "model.nnef"
        source.write_text(graph_text("x = external(shape = [1, 1, 4, 4]);\ny = max_pool(x, %s);" % arguments)
                          .replace("version 1.0;\n", "version 1.0;\n" + extension, 1))
        assert convert.run_command([str(source), str(tmp_path / name / "model.kfm")]) == 0
        outputs.append((tmp_path / name / "model.kfm").read_bytes())
    assert outputs[0] == outputs[1]


def nnef_folder(tmp_path, body, files=()):
    folder = tmp_path / "model"
    folder.mkdir()
    write_graph(folder, body)
    for name, content in files:
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_bytes(content)
    return folder


def test_variable_label_with_two_slashes_stays_in_the_folder(tmp_path, capsys):
    outside = tmp_path / "secret.dat"
    outside.write_bytes(b"never read")
    label = "/" + str(outside)[:-4]
    folder = nnef_folder(tmp_path, "x = external(shape = [1, 4]);\nw = variable(shape = [1, 4], label = '%s');\n"
                                   "y = add(x, w);" % label)
    assert convert.run_command([str(folder), str(tmp_path / "out.kfm")]) == 1
    assert refusal(capsys) == ["Cannot convert: failed to open %s: variable label '%s' points outside "
                               "the model folder" % (folder, label)]


RELU_GRAPH = "x = external(shape = [1, 4]);\ny = relu(x);"
QUANT = '"x": linear_quantize(min = 0.0, max = 1.0, bits = 8);\n'


def test_graph_quant_is_read_through_links_inside_the_folder_only(tmp_path, capsys):
    folder = nnef_folder(tmp_path, RELU_GRAPH, [("sub/q.txt", QUANT.encode())])
    (folder / "graph.quant").symlink_to("sub/q.txt")
    assert NNEFImporter(str(folder), "nchw").graph.tensors["x"].quantization["bits"] == 8
    outside = tmp_path / "outside.txt"
    outside.write_text("text the parser must never see\n")
    (folder / "graph.quant").unlink()
    (folder / "graph.quant").symlink_to(outside)
    assert convert.run_command([str(folder), str(tmp_path / "out.kfm")]) == 1
    assert refusal(capsys) == ["Cannot convert: failed to open %s: graph.quant points outside the model "
                               "folder" % folder]


@pytest.mark.parametrize("opener, closer", [("[", "]"), ("(", ")")])
def test_graph_quant_nested_a_million_deep_ends_in_one_line(tmp_path, opener, closer):
    # The parser reads graph.quant's arguments recursively, as it reads the graph's.
    quant = '"x": linear_quantize(min = %s0.0%s, max = 1.0, bits = 8);\n' % (opener * 1000000, closer * 1000000)
    folder = nnef_folder(tmp_path, RELU_GRAPH, [("graph.quant", quant.encode())])
    run = convert_in_child(folder, tmp_path / "out.kfm")
    assert run.returncode == 1
    assert run.stderr.splitlines() == ["Cannot convert: failed to open %s: graph.quant: line 1: expressions "
                                       "nest deeper than 1000 levels" % folder]


def test_graph_quant_of_many_entries_is_read(tmp_path):
    entries = "".join('"t%d": linear_quantize(min = 0.0, max = 1.0, bits = 8);\n' % i for i in range(2000))
    folder = nnef_folder(tmp_path, RELU_GRAPH, [("graph.quant", (entries + QUANT).encode())])
    assert NNEFImporter(str(folder), "nchw").graph.tensors["x"].quantization["max"] == 1.0


@pytest.mark.parametrize("minimum, shape", [("[0.0, 0.0, 0.0]", "[3]"), ("[[0.0], [0.0]]", "[2, 1]")])
def test_graph_quant_array_not_broadcasting_to_its_tensor_is_named(tmp_path, minimum, shape, capsys):
    quant = '"x": linear_quantize(min = %s, max = 1.0, bits = 8);\n' % minimum
    folder = nnef_folder(tmp_path, RELU_GRAPH, [("graph.quant", quant.encode())])
    assert convert.run_command([str(folder), str(tmp_path / "out.kfm")]) == 1
    assert refusal(capsys) == ["Cannot convert: failed to open %s: Tensor x's quantization 'min' of shape "
                               "%s does not broadcast to its shape [1, 4]" % (folder, shape)]


def test_graph_nnef_linked_outside_the_folder_is_refused(tmp_path, capsys):
    folder = nnef_folder(tmp_path, RELU_GRAPH)
    outside = tmp_path / "outside.nnef"
    (folder / "graph.nnef").rename(outside)
    (folder / "graph.nnef").symlink_to(outside)
    assert convert.run_command([str(folder), str(tmp_path / "out.kfm")]) == 1
    assert refusal(capsys) == ["Cannot convert: failed to open %s: graph.nnef points outside the model "
                               "folder" % folder]


def folder_linking_itself(tmp_path):
    """A folder converted with its weights, holding two links to itself: a walk
    that follows them never ends."""
    folder = nnef_folder(tmp_path, "x = external(shape = [1, 4]);\nw = variable(shape = [1, 4], label = 'w');\n"
                                   "y = add(x, w);")
    with open(folder / "w.dat", "wb") as weights:
        write_tensor(weights, np.ones((1, 4), np.float32))
    (folder / "a").symlink_to(".")
    (folder / "b").symlink_to(".")
    return folder


def convert_in_child(model_path, out):
    return subprocess.run([sys.executable, str(TESTS.parent / "tools" / "convert.py"), str(model_path), str(out)],
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("given", ["folder", "graph.nnef"])
def test_links_to_the_folder_itself_are_not_followed(tmp_path, given):
    folder = folder_linking_itself(tmp_path)
    model_path = folder if given == "folder" else folder / "graph.nnef"
    run = convert_in_child(model_path, tmp_path / "out.kfm")
    assert run.returncode == 0, run.stderr
    assert (given == "graph.nnef") == ("The weights are random" in run.stdout)


def test_data_file_reached_through_a_link_is_still_no_output(tmp_path):
    folder = folder_linking_itself(tmp_path)
    run = convert_in_child(folder, folder / "a" / "b" / "w.dat")
    assert run.returncode == 1
    assert run.stderr.splitlines() == ["Cannot convert: %s is a file the model is read from; choose "
                                       "another path" % (folder / "a" / "b" / "w.dat")]


def test_data_file_header_overflowing_its_sum_ends_in_one_line(tmp_path, capsys):
    folder = tmp_path / "model"
    shutil.copytree(TESTS / "models" / "nnef" / "arithmetic_float32.nnef", folder)
    data = bytearray((folder / "variable1.dat").read_bytes())
    data[4:8] = b"\xff\xff\xff\xff"
    (folder / "variable1.dat").write_bytes(data)
    with warnings.catch_warnings(record=True) as raised:
        warnings.simplefilter("always")
        assert convert.run_command([str(folder), str(tmp_path / "out.kfm")]) == 1
    assert [str(warning.message) for warning in raised] == []
    assert refusal(capsys) == ["Cannot convert: failed to open %s: invalid tensor file; size does not "
                               "match header info (reading data file variable1.dat of variable variable1)" % folder]


@pytest.mark.parametrize("body, what", [
    ("w = variable<scalar>(shape = [16384, 16384], label = 'w');", "Variable w's random data of shape [16384, 16384]"),
    ("w = variable<logical>(shape = [16384, 16384], label = 'w');", "Variable w's random data of shape [16384, 16384]"),
    ("w = constant<scalar>(shape = [16384, 16384], value = [1.0]);", "Node w's constant of shape [16384, 16384]"),
    ("\n".join("w%d = constant<scalar>(shape = [8192, 8192], value = [1.0]);" % i for i in range(8)),
     "Node w1's constant of shape [8192, 8192]"),
    ("f = variable(shape = [1, 1, 3, 3], label = 'f');\n"
     "w = conv(x, f, dilation = [10000, 10000], padding = [(0, 0), (0, 0)]);",
     "Conv w's filter spread for dilation [10000, 10000]"),
    # The parser holds each entry of a list in 176 bytes, 60 times its "1, ": 25,000 shapes of 64 entries.
    ("\n".join("w%d = external(shape = [%s]);" % (i, ", ".join(["1"] * 64)) for i in range(25000)),
     "The graph text's lists of 1600004 entries in all, as the parser holds them,"),
], ids=["variable", "logical variable", "constant", "eight constants", "dilation", "shapes written out"])
def test_nnef_graph_file_asking_for_gigabytes_is_refused(tmp_path, body, what, capsys):
    source = write_graph(tmp_path, "x = external(shape = [1, 1, 20, 20]);\n" + body + "\ny = relu(x);")
    assert convert.run_command([str(source), str(tmp_path / "out.kfm")]) == 1
    (line,) = refusal(capsys)
    assert line.startswith("Cannot convert: ")
    assert re.search(re.escape(what) + " " + BUDGET + ": the model asks for too much data to convert$", line), line


def test_nnef_constant_of_many_values_written_out_converts(tmp_path):
    # a constant's values count against its own rule, not the budget of the graph text's lists
    values = np.arange(1600000) % 10 + 0.5
    source = write_graph(tmp_path, "x = external(shape = [1, 1600000]);\nw = constant(shape = [1, 1600000], "
                                   "value = [%s]);\ny = add(x, w);" % ", ".join("%.1f" % v for v in values))
    assert source.stat().st_size > 8000000
    assert convert.run_command([str(source), str(tmp_path / "out.kfm")]) == 0
    x = np.random.default_rng(3).random((1, 1600000)).astype(np.float32)
    result = evaluate((tmp_path / "out.kfm").read_bytes(), {"x": x})["y"]
    np.testing.assert_allclose(result, x + values, rtol=1e-6)


@pytest.mark.parametrize("values", [3, 5, 0])
def test_nnef_constant_of_neither_one_nor_every_value_is_refused(tmp_path, values, capsys):
    source = write_graph(tmp_path, "x = external(shape = [1, 4]);\nc = constant(shape = [1, 4], value = [%s]);\n"
                                   "y = add(x, c);" % ", ".join(["1.5"] * values))
    assert convert.run_command([str(source), str(tmp_path / "out.kfm")]) == 1
    assert refusal(capsys) == ["Cannot convert: Node c's constant of shape [1, 4] holds %d values, "
                               "neither one nor one for each element" % values]


RANKS = range(2, 8)


def constant_added_at_six_ranks(tmp_path, extent, values):
    """One constant [extent] added to inputs [extent, 1, ...] of ranks 2 to 7: each rank reads its own copy."""
    body = "c = constant(shape = [%d], value = [%s]);\n" % (extent, ", ".join("%.1f" % v for v in values))
    body += "".join("x%d = external(shape = [%s]);\n" % (r, ", ".join([str(extent)] + ["1"] * (r - 1))) for r in RANKS)
    body += "".join("y%d = add(x%d, c);\n" % (r, r) for r in RANKS)
    return write_graph(tmp_path, body, inputs=", ".join("x%d" % r for r in RANKS),
                       outputs=", ".join("y%d" % r for r in RANKS))


def test_nnef_constant_copied_for_each_rank_converts(tmp_path):
    source = constant_added_at_six_ranks(tmp_path, 4, [0.5, 1.5, 2.5, 3.5])
    assert convert.run_command([str(source), str(tmp_path / "out.kfm")]) == 0
    inputs = {"x%d" % r: np.random.default_rng(r).random([4] + [1] * (r - 1)).astype(np.float32) for r in RANKS}
    outputs = evaluate((tmp_path / "out.kfm").read_bytes(), inputs)
    for r in RANKS:
        lined_up = np.reshape([0.5, 1.5, 2.5, 3.5], [4] + [1] * (r - 1))
        np.testing.assert_allclose(outputs["y%d" % r], inputs["x%d" % r] + lined_up)


def test_nnef_constant_copied_past_the_budget_is_refused(tmp_path, capsys):
    # 48 MiB: the constant and its first four copies fit in the bound, the fifth does not.
    source = constant_added_at_six_ranks(tmp_path, 12582912, [1.0])
    assert convert.run_command([str(source), str(tmp_path / "out.kfm")]) == 1
    (line,) = refusal(capsys)
    assert re.search("^Cannot convert: Constant c_7d, one more use of data that other layers use too, "
                     + BUDGET + ": the model asks for too much data to convert$", line), line


def test_nnef_random_data_within_the_budget_is_float32_in_range(tmp_path):
    source = write_graph(tmp_path, "x = external(shape = [1, 4]);\nw = variable(shape = [4096, 4096], label = 'w');"
                                   "\ny = relu(x);")
    graph_, _, _ = NNEFImporter(str(source), "nchw").run()
    values = graph_.nodes["w"]["np_tensor"]
    assert values.dtype == np.float32 and values.shape == (4096, 4096)
    # float32 rounds the float64 draws just below 1 up to 1.
    assert 0 <= values.min() and values.max() <= 1 and 0.49 < values.mean() < 0.51


def test_random_data_draws_the_values_numpy_would(tmp_path):
    np.random.seed(7)
    expected = np.random.random_sample((3, 1 << 20)).astype(np.float32)
    np.random.seed(7)
    source = write_graph(tmp_path, "x = external(shape = [1, 4]);\nw = variable(shape = [3, 1048576], label = 'w');"
                                 "\ny = relu(x);")
    graph_, _, _ = NNEFImporter(str(source), "nchw").run()
    np.testing.assert_array_equal(graph_.nodes["w"]["np_tensor"], expected)


# MMdnn

def conv(name, source, kernel, dilation=1, bias=False):
    """A convolution over an 8 x 8 input, padded to keep its size."""
    spans = [(size - 1) * dilation for size in kernel[:2]]
    pads = [0] + [span // 2 for span in spans] + [0, 0] + [span - span // 2 for span in spans] + [0]
    return node(name, "Conv", [source], [1, 8, 8, kernel[3]], kernel_shape=kernel, strides=[1, 1, 1, 1],
                dilations=[1, dilation, dilation, 1], pads=pads, group=1, use_bias=bias)


def convert_mmdnn(tmp_path, ir_graph, weights=None):
    prefix = save_model(tmp_path, ir_graph, weights)
    return convert.run_command([prefix, str(tmp_path / "out.kfm")])


@pytest.mark.parametrize("nodes, what", [
    ([conv("c", "in", [3, 3, 1, 1], dilation=10000)], "Conv c's filter spread for dilation [10000, 10000]"),
    ([conv("c", "in", [1 << 13, 1 << 14, 1, 1])], "IR node c's array of shape [8192, 16384, 1, 1]"),
    # 64 MiB each in float64: four fill the budget.
    ([conv("c%d" % i, "in", [1 << 12, 1 << 11, 1, 1]) for i in range(8)], "IR node c4's array of shape [4096, 2048, 1, 1]"),
], ids=["dilation", "one large placeholder", "eight placeholders"])
def test_mmdnn_model_asking_for_gigabytes_is_refused(tmp_path, nodes, what, capsys):
    assert convert_mmdnn(tmp_path, graph(data("in", [1, 8, 8, 1]), *nodes)) == 1
    (line,) = refusal(capsys)
    assert re.search("^Cannot convert: " + re.escape(what) + " " + BUDGET, line), line


def test_mmdnn_placeholders_are_float64(tmp_path):
    prefix = save_model(tmp_path, graph(data("in", [1, 8, 8, 2]), conv("c", "in", [3, 3, 2, 4], bias=True),
                                        node("bn", "BatchNorm", ["c"], [1, 8, 8, 4], epsilon=0.001)))
    graph_, _, _ = MMdnnImporter(prefix).run()
    for constant in ("c_filter", "c_bias", "bn_mean", "bn_var", "bn_scale", "bn_offset"):
        assert graph_.nodes[constant]["np_tensor"].dtype == np.float64, constant
    assert graph_.nodes["c_filter"]["dtype"] == np.float32


def shared_weights(tmp_path, layers, array):
    """`layers` convolutions whose weight entries are one array through the pickle memo."""
    kernel = list(array.shape)
    nodes = [data("in", [1, 8, 8, kernel[2]])] + [conv("c%d" % i, "in", kernel) for i in range(layers)]
    return save_model(tmp_path, graph(*nodes), {"c%d" % i: {"weights": array} for i in range(layers)})


def test_array_shared_by_layers_stays_one_array(tmp_path):
    prefix = shared_weights(tmp_path, 3, np.ones((1, 1, 8, 8), np.float32))
    importer = MMdnnImporter(prefix)
    arrays = [importer.weights["c%d" % i]["weights"] for i in range(3)]
    assert arrays[0] is arrays[1] is arrays[2] and type(arrays[0]) is np.ndarray
    graph_, _, _ = importer.run()
    assert graph_.nodes["c2_filter"]["np_tensor"] is arrays[0]


def test_array_shared_by_too_many_layers_is_refused(tmp_path, capsys):
    # 4 MiB used by 70 layers: each further use is a copy in the model. The
    # array itself and the 62 copies before c63 fill the budget but for 8 bytes
    # (the object array that holds the dictionary).
    prefix = shared_weights(tmp_path, 70, np.ones((32, 32, 32, 32), np.float32))
    assert convert.run_command([prefix, str(tmp_path / "out.kfm")]) == 1
    (line,) = refusal(capsys)
    assert re.search("^Cannot convert: Constant c63_filter, one more use of data that other "
                     "layers use too, " + BUDGET, line), line


def test_array_shared_by_layers_past_what_the_model_leaves_is_refused(tmp_path, capsys):
    # A constant filled out to 128 MiB leaves half the budget: the array itself
    # and 30 copies nearly fill it, and c31's filter is one use too many.
    kernel = [32, 32, 32, 32]
    filled = node("k", "Const", value=ir.AttrValue(tensor=ir.LiteralTensor(
        dtype=1, float_val=[1.0], tensor_shape=tensor_shape([1 << 25]))))
    nodes = [data("in", [1, 8, 8, 32]), filled, node("use", "Relu", ["k"], [1 << 25])]
    nodes += [conv("c%d" % i, "in", kernel) for i in range(40)]
    array = np.ones(kernel, np.float32)
    prefix = save_model(tmp_path, graph(*nodes), {"c%d" % i: {"weights": array} for i in range(40)})
    assert convert.run_command([prefix, str(tmp_path / "out.kfm")]) == 1
    (line,) = refusal(capsys)
    assert re.search("^Cannot convert: Constant c31_filter, one more use of data that other "
                     "layers use too, " + BUDGET, line), line


def npy_with(path, pickled, header="{'descr': '|O', 'fortran_order': False, 'shape': (), }"):
    header = header + " " * (63 - len(header) % 64) + "\n"
    with open(path, "wb") as handle:
        handle.write(b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header.encode() + pickled)


class Reduced:
    """Pickles as the call of `function` with `arguments` (then `state`, when given)."""

    def __init__(self, function, *arguments, state=None):
        self.function, self.arguments, self.state = function, arguments, state

    def __reduce__(self):
        return (self.function, self.arguments) if self.state is None else (self.function, self.arguments, self.state)


MULTIARRAY = np.ndarray.__reduce__(np.zeros(1))[0]


@pytest.mark.parametrize("payload, message", [
    (Reduced(MULTIARRAY, np.ndarray, (1 << 28,), b"f"), "an array is rebuilt without the data the file holds for it"),
    (Reduced(np.ndarray, (1 << 28,), "f4"), "TypeError: 'object' object is not callable"),
    (Reduced(np.dtype("f4").type(0).__reduce__()[0], np.dtype("V100000000")),
     "a scalar is rebuilt without the data the file holds for it"),
], ids=["array without state", "array made directly", "scalar without data"])
def test_weight_file_cannot_make_arrays_from_nothing(tmp_path, payload, message):
    prefix = save_model(tmp_path, graph(data("in", [1, 8, 8, 1])))
    npy_with(prefix + ".npy", pickle.dumps({"c": {"weights": payload}}, protocol=2))
    with pytest.raises(ValueError, match="^Weight file %s.npy cannot be read: .*%s" % (prefix, message)):
        MMdnnImporter(prefix)


@pytest.mark.parametrize("shape, message", [
    ((1 << 30,), re.escape("An array of shape (1073741824,) in the weight file ") + BUDGET),
    ((8,), "the array's data holds 16 bytes where its shape and element type take 32$"),
], ids=["gigabytes", "more than it brings"])
def test_array_state_claiming_more_than_its_data_is_refused(tmp_path, shape, message):
    # numpy's own two steps, with a state that brings 16 bytes of data.
    claiming = Reduced(MULTIARRAY, np.ndarray, (0,), b"b", state=(1, shape, np.dtype("float32"), False, bytes(16)))
    prefix = save_model(tmp_path, graph(data("in", [1, 8, 8, 1])))
    npy_with(prefix + ".npy", pickle.dumps({"c": {"weights": claiming}}, protocol=2))
    with pytest.raises(ValueError, match="^Weight file %s.npy cannot be read: layer 'c', weight 'weights': %s" % (
            prefix, message)):
        MMdnnImporter(prefix)


@pytest.mark.parametrize("header", ["{'descr': '|O', 'fortran_order': False, 'sha", "{'descr': '|O', 'fortran"])
def test_weight_file_header_cut_short_is_named(tmp_path, header):
    prefix = save_model(tmp_path, graph(data("in", [1, 8, 8, 1])))
    npy_with(prefix + ".npy", b"", header=header)
    with pytest.raises(ValueError, match="^Weight file %s.npy is not a numpy .npy file: " % prefix):
        MMdnnImporter(prefix)


# Names from the model in the library's own lines

NAME = "c\x1b[2J\x07\u2028"
SHOWN = "c\\x1b[2J\\x07\\u2028"


def test_mmdnn_lines_escape_names(tmp_path, capsys):
    prefix = save_model(tmp_path, graph(data("in", [1, 8, 8, 1]), conv(NAME, "in", [1, 1, 1, 1]),
                                        node("u", "Mystery\x1b]0;t\x07", [NAME], [1, 8, 8, 1])))
    MMdnnImporter(prefix).run()
    out = capsys.readouterr().out.splitlines()
    assert "WARNING: no weight file: layer %s gets random values" % SHOWN in out
    assert any(line.startswith("Model imported with unsupported operations passed through: Mystery\\x1b]0;t\\x07. ")
               for line in out)


def test_onnx_unsupported_line_escapes_the_op_type(capsys):
    onnx_model = model([helper.make_node("Relu", ["x"], ["h"]), helper.make_node("Foo\x1b[2J", ["h"], ["y"])],
                       [value_info("x", [1, 3])], [value_info("y", [1, 3])])
    importer = ONNXImporter(onnx_model.SerializeToString())
    importer.import_nxgraph.add_nodes_from(["x", "h", "y"])
    importer.import_inputs()
    importer.import_nodes()
    assert capsys.readouterr().out.splitlines()[-1] == "Unsupported Op Type: Foo\\x1b[2J"


def test_unsupported_operations_log_escapes_names(tmp_path):
    prefix = save_model(tmp_path, graph(data("in", [1, 8, 8, 1]), node(NAME, "Mystery\x1b]0;t\x07", ["in"], [1, 8, 8, 1])))
    importer = MMdnnImporter(prefix)
    importer.run()
    logged = Path(importer.log_path).read_text(encoding="utf-8")
    assert "Operation type: Mystery\\x1b]0;t\\x07" in logged and "Node name: %s" % SHOWN in logged
    assert "\x1b" not in logged and "\x07" not in logged and "\u2028" not in logged


# Weight files of some hundred kilobytes that made the unpickler hash one
# integer millions of times or search a set of alike hashes (minutes), or numpy
# make an array of every reference to one long text, bytes value or array
# (gigabytes). Each ends in one line naming the layer and weight, in a process
# of its own with bounded memory and time, so that a regression fails.
CONVERT = TESTS.parent / "tools" / "convert.py"
WEIGHT_FILE_MEMORY = 3 << 29  # 1.5 GiB of address space
INT64 = b"\x8a\x08" + (1 << 62).to_bytes(8, "little")
WIDE = "holds an integer wider than 64 bits, which no weight file holds"
SET = "makes a set, which no weight file holds"
KEY = "takes a dictionary key that is not text, where weight files key theirs by names"
COUNTED = (r"an array of the %d values its containers hold and %d bytes for the text and bytes in them \(a shared "
           r"one counted at each use\) " + BUDGET + ": the model asks for too much data to convert")


def bounded_memory():
    resource.setrlimit(resource.RLIMIT_AS, (WEIGHT_FILE_MEMORY, WEIGHT_FILE_MEMORY))


def weighted_layer(kind):
    """The input and a layer of `kind` whose weight `key` comes from the weight file."""
    if kind == "fc_1":
        return [data("in", [1, 4]), node("fc_1", "FullyConnected", ["in"], [1, 10], units=10, use_bias=True)]
    if kind == "conv":
        return [data("in", [1, 8, 8, 1]), conv("conv", "in", [1, 1, 1, 10], bias=True)]
    return [data("in", [1, 8, 8, 10]), node("bn", "BatchNorm", ["in"], [1, 8, 8, 10], epsilon=0.001)]


@pytest.mark.parametrize("layer, key, value, opcode, what", [
    ("fc_1", "bias", frozenset_of_tuples(2000, 2000, long4(100000)), "LONG4", WIDE),
    ("fc_1", "bias", frozenset_of_tuples(2000, 2000, INT64), "FROZENSET", SET),
    ("fc_1", "bias", set_hashing_alike(100000), "EMPTY_SET", SET),
    ("fc_1", "bias", keyed_by_tuple(50000, long4(1 << 20)), "LONG4", WIDE),
    ("fc_1", "bias", keyed_by_tuple(50000, INT64), "SETITEM", KEY),
    ("fc_1", "bias", b"}C\x01aK\x01s", "SETITEM", KEY),
    ("fc_1", "bias", b"}(C\x01aK\x01u", "SETITEMS", KEY),
    ("fc_1", "bias", b"(K\x01K\x02\x86K\x01d", "DICT", KEY),
    ("fc_1", "bias", b"ccollections\nOrderedDict\nK\x01K\x02\x86K\x03\x86\x85\x85R", None,
     re.escape("collections.OrderedDict is called with other than (text, value) pairs, where weight files key "
               "theirs by names")),
    ("fc_1", "bias", b"I18446744073709551616\n", "INT", WIDE),
    ("fc_1", "bias", b"L" + b"9" * 4000 + b"L\n", "LONG", WIDE),
    ("fc_1", "bias", b"\x8a\x09" + (1 << 64).to_bytes(9, "little"), "LONG1", WIDE),
    ("fc_1", "bias", shared_references(6000, text("x" * 100000)), None, COUNTED % (6001, 2400000000)),
    ("conv", "bias", shared_references(6000, b"B" + struct.pack("<I", 100000) + bytes(100000)), None, COUNTED % (6001, 600000000)),
    ("bn", "mean", shared_references(6000, numpy_array(np.zeros(25000, np.float32))), None,
     COUNTED % (216001, 2400384000)),
], ids=["frozenset of a 100 KB integer", "frozenset of 64-bit integers", "set hashing alike",
        "key of a 1 MB integer", "key of 64-bit integers", "key of bytes", "SETITEMS key of bytes", "DICT key of a tuple",
        "OrderedDict of pairs", "INT past 64 bits", "LONG of 4,000 digits", "LONG1 of 9 bytes",
        "text shared 6,000 times", "bytes shared 6,000 times", "array shared 6,000 times"])
def test_weight_file_hashing_or_copying_without_bound_ends_in_one_line(tmp_path, layer, key, value, opcode, what):
    prefix = save_model(tmp_path, graph(*weighted_layer(layer)))
    pickled = layer_weights(layer, **{key: value})
    npy_with(prefix + ".npy", pickled)
    run = subprocess.run([sys.executable, str(CONVERT), prefix, str(tmp_path / "out.kfm")], capture_output=True,
                         text=True, timeout=60, preexec_fn=bounded_memory)
    assert run.returncode == 1, run.stderr[-2000:]
    (line,) = run.stderr.splitlines()
    start = "Cannot convert: Weight file %s.npy cannot be read: layer '%s', weight '%s': " % (
        prefix, layer, key)
    if opcode is not None:
        # The first such opcode, after the 74 bytes of the .npy header.
        at = next(74 + position for found, _, position in pickletools.genops(pickled) if found.name == opcode)
        what = re.escape("%s at byte %d %s" % (opcode, at, what))
    assert re.fullmatch(re.escape(start) + what, line), line


def test_weight_of_another_length_is_refused_before_numpy_makes_it(tmp_path):
    # 660 references to one text of 100,000 characters pass the count (264 MB in
    # numpy's array of them): the length is compared before any array is made.
    prefix = save_model(tmp_path, graph(*weighted_layer("fc_1")))
    npy_with(prefix + ".npy", layer_weights("fc_1", bias=shared_references(660, text("x" * 100000)),
                                            weights=numpy_array(np.ones((4, 10), np.float32))))
    importer = MMdnnImporter(prefix)
    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match="^Layer fc_1: weight 'bias' holds 660 values, 10 expected$"):
            importer.run()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 16 << 20


@pytest.mark.parametrize("layer, key, value", [
    ("fc_1", "bias", shared_references(10, text("x" * 1000))),
    ("conv", "bias", shared_references(10, INT64)),
    ("bn", "mean", shared_references(10, b"G?\xf0\x00\x00\x00\x00\x00\x00")),
], ids=["texts", "64-bit integers", "floats"])
def test_weight_of_shared_values_within_the_bound_is_read(tmp_path, layer, key, value):
    prefix = save_model(tmp_path, graph(*weighted_layer(layer)))
    npy_with(prefix + ".npy", layer_weights(layer, **{key: value}))
    assert MMdnnImporter(prefix).weights[layer][key] == pickle.loads(b"\x80\x02" + value + b".")


# A call makes a new object each time the pickle calls it: one text that the
# memo gives every call is copied at each, wherever the copies land: the values
# of a dictionary or an OrderedDict in a list of a layer no node reads, or the
# memo alone, which nothing else counts. A call's result fetched again from the
# memo is the object made once. Each call of a case is given about 1 MB (the
# text, or 10,000 pairs at 32 bytes a value); the call that passes the bound is
# the one named.
MEGABYTE = text("x" * 1000000)
CALLS = (r"the (\d+) bytes that the calls up to %s at byte (\d+) make \(each counted at what it is given, 32 bytes a "
         r"value and the bytes of its text and bytes values, a shared one at each call\) " + BUDGET +
         ": the model asks for too much data to convert")


def relu_model(tmp_path):
    return save_model(tmp_path, graph(data("in", [1, 8, 8, 1]), node("r", "Relu", ["in"], [1, 8, 8, 1])))


def convert_in_bounded_memory(prefix, out):
    return subprocess.run([sys.executable, str(CONVERT), prefix, str(out)], capture_output=True, text=True,
                          timeout=60, preexec_fn=bounded_memory)


def assert_refused_at_call(prefix, pickled, opcode, refused_at):
    """The conversion ends in one line naming the `refused_at`th `opcode` of `pickled`, where the calls' bytes
    pass the bound."""
    npy_with(prefix + ".npy", pickled)
    run = convert_in_bounded_memory(prefix, Path(prefix).parent / "out.kfm")
    assert run.returncode == 1, run.stderr[-2000:]
    (line,) = run.stderr.splitlines()
    start = "Cannot convert: Weight file %s.npy cannot be read: layer 'zz', weight 'weights': " % prefix
    found = re.fullmatch(re.escape(start) + CALLS % opcode, line)
    assert found, line
    made, at = int(found.group(1)), int(found.group(2))
    calls = [74 + position for found_opcode, _, position in pickletools.genops(pickled) if found_opcode.name == opcode]
    assert calls.index(at) + 1 == refused_at and BOUND < made < BOUND + 1100000, (calls.index(at), made)


@pytest.mark.parametrize("call, memo, empty, opcode, refused_at", [
    (ENCODE, (MEGABYTE,), b"}", "REDUCE", 269),
    (ENCODE_INST, (MEGABYTE,), b"}", "INST", 269),
    (ENCODE_OBJ, (MEGABYTE,), EMPTY_ORDERED_DICT, "OBJ", 269),
    # numpy.dtype('V1000000') and the OrderedDict are called once each, before the scalars.
    (SCALAR, (MEGABYTE, named_type("V1000000")), EMPTY_ORDERED_DICT, "REDUCE", 271),
], ids=["_codecs.encode", "encode by INST", "encode by OBJ, in an OrderedDict", "numpy scalars, in an OrderedDict"])
def test_copies_made_by_calls_on_one_value_are_each_counted_and_fetched_again_are_not(tmp_path, call, memo, empty,
                                                                                      opcode, refused_at):
    prefix = relu_model(tmp_path)
    assert_refused_at_call(prefix, calls_in_a_list(300, call, *memo, empty=empty), opcode, refused_at)
    npy_with(prefix + ".npy", calls_in_a_list(300, b"h" + bytes([len(memo)]), *memo, call, empty=empty))
    assert convert_in_bounded_memory(prefix, tmp_path / "out.kfm").returncode == 0


@pytest.mark.parametrize("call, memo, refused_at", [
    (ORDERED_DICT, (named_pairs(10000),), 267),
    # numpy's scalar of an object type gives back the list it is given: it and its element type are made
    # first, the scalar given the pairs too.
    (ordered_dict_of(2), (named_pairs(10000), named_type("O8"), SCALAR), 268),
    (ENCODE, (MEGABYTE,), 269),
], ids=["OrderedDict of one list of pairs", "OrderedDict of the pairs a scalar gives back", "_codecs.encode"])
def test_objects_made_by_calls_that_only_the_memo_keeps_are_counted(tmp_path, call, memo, refused_at):
    assert_refused_at_call(relu_model(tmp_path), calls_kept_by_the_memo(300, call, *memo), "REDUCE", refused_at)


# A weight written as a list: numpy makes every entry of an array as wide as
# the widest, so a list of one 1 MB text and a thousand references to a short
# one (a 1 MB file) took 4 GB, and then the list itself reached the layer. The
# entries are checked to be numbers before numpy reads them.
def conv_of(channels):
    """conv1, a 1x1 convolution of `channels` channels with a bias, over a one-channel input."""
    return [data("in", [1, 8, 8, 1]), conv("conv1", "in", [1, 1, 1, channels], bias=True)]


def conv_with_bias(tmp_path, bias, channels):
    prefix = save_model(tmp_path, graph(*conv_of(channels)))
    npy_with(prefix + ".npy", layer_weights("conv1", weights=numpy_array(np.ones((1, 1, 1, channels), np.float32)),
                                            bias=bias))
    return prefix


def listed(*entries):
    """[entries...]: the opcodes of each entry in a list."""
    return b"(" + b"".join(entries) + b"l"


# A short text or bytes value, stored in memo entry 1 and kept in the list.
SHORT_TEXT = text("y") + b"q\x01"
SHORT_BYTES = b"C\x01y" + b"q\x01"
FLOAT = b"G?\xf0\x00\x00\x00\x00\x00\x00"


@pytest.mark.parametrize("bias, what", [
    (listed(MEGABYTE, SHORT_TEXT, *[b"h\x01"] * 999), "holds a text at entry [0]"),
    (listed(b"B" + struct.pack("<I", 1000000) + bytes(1000000), SHORT_BYTES, *[b"h\x01"] * 999),
     "holds bytes at entry [0]"),
    (listed(*[FLOAT] * 1000, MEGABYTE), "holds a text at entry [1000]"),
], ids=["texts of different widths", "bytes of different lengths", "a text among numbers"])
def test_weight_list_of_other_than_numbers_is_refused_before_numpy_reads_it(tmp_path, bias, what):
    prefix = conv_with_bias(tmp_path, bias, 1001)
    run = convert_in_bounded_memory(prefix, tmp_path / "out.kfm")
    assert (run.returncode, run.stderr.splitlines()) == (1, [
        "Cannot convert: Layer conv1: weight 'bias' %s, where a weight written as lists holds a number"
        % what])


@pytest.mark.parametrize("bias, what", [
    (listed(listed(FLOAT, FLOAT), listed(FLOAT)), "holds a list of 1 entry at entry [1], where a weight written as "
                                                  "lists holds a list of 2 entries"),
    (listed(listed(FLOAT, FLOAT), FLOAT), "holds a number at entry [1], where a weight written as lists holds a list "
                                          "of 2 entries"),
    (listed(FLOAT, b"\x88", FLOAT, FLOAT),
     "holds a truth value at entry [1], where a weight written as lists holds a number"),
    (listed(listed(FLOAT, listed(FLOAT)), listed(FLOAT, FLOAT)),
     "holds a list of 1 entry at entry [0][1], where a weight written as lists holds a number"),
], ids=["lists of two lengths", "a number beside a list", "a boolean", "a list among numbers"])
def test_weight_list_of_uneven_lists_is_refused_naming_the_entry(tmp_path, capsys, bias, what):
    prefix = conv_with_bias(tmp_path, bias, 4)
    assert convert.run_command([prefix, str(tmp_path / "out.kfm")]) == 1
    assert refusal(capsys) == ["Cannot convert: Layer conv1: weight 'bias' %s" % what]


def nested(depth, *entries):
    """`entries` in a list, in a list, ... `depth` lists deep."""
    return b"(" * depth + b"".join(entries) + b"l" * depth


@pytest.mark.parametrize("bias, what", [
    (listed(numpy_array(np.ones(2, np.float32)), numpy_array(np.ones(2, np.float32))),
     "holds an array at entry [0], where a weight written as lists holds a list of 2 entries"),
    (nested(65, *[FLOAT] * 4), "is written as lists nested 65 deep, more than the 64 dimensions an array holds"),
    (nested(97, *[FLOAT] * 4), "is written as lists nested 97 deep, more than the 64 dimensions an array holds"),
], ids=["arrays in a list", "65 deep", "97 deep"])
def test_weight_list_numpy_cannot_read_is_refused_naming_the_weight(tmp_path, capsys, bias, what):
    # 64 lists deep is an array numpy makes.
    out = str(tmp_path / "out.kfm")
    assert convert.run_command([conv_with_bias(tmp_path, nested(64, *[FLOAT] * 4), 4), out]) == 0
    capsys.readouterr()
    assert convert.run_command([conv_with_bias(tmp_path, bias, 4), out]) == 1
    assert refusal(capsys) == ["Cannot convert: Layer conv1: weight 'bias' %s" % what]


@pytest.mark.parametrize("called, opcode", [
    (b"(K\x01K\x02t)R", "REDUCE"),
    (b"](K\x01t\x81", "NEWOBJ"),
    (b"(K\x01K\x02o", "OBJ"),
    (b"cnumpy\ndtype\n\x85)R", "REDUCE"),
], ids=["tuple by REDUCE", "list by NEWOBJ", "integer by OBJ", "tuple of a global by REDUCE"])
def test_weight_pickle_calling_what_it_built_is_refused_naming_the_opcode(tmp_path, capsys, called, opcode):
    prefix = save_model(tmp_path, graph(*conv_of(4)))
    pickled = layer_weights("conv1", weights=called)
    npy_with(prefix + ".npy", pickled)
    assert convert.run_command([prefix, str(tmp_path / "out.kfm")]) == 1
    at = next(74 + position for found, _, position in pickletools.genops(pickled) if found.name == opcode)
    assert refusal(capsys) == [
        "Cannot convert: Weight file %s.npy cannot be read: layer 'conv1', weight 'weights': %s at byte %d "
        "calls an object the pickle built, not a global it names: weight files call only the globals that rebuild "
        "arrays and plain containers" % (prefix, opcode, at)]


def test_weights_written_as_lists_of_numbers_convert_as_their_arrays(tmp_path):
    rng = np.random.default_rng(3)
    bias, mean, var = (rng.normal(size=4).astype(np.float32) for _ in range(3))
    var = np.abs(var) + 0.5
    matrix = rng.normal(size=(256, 3)).astype(np.float32)
    nodes = [data("in", [1, 8, 8, 1]), conv("conv1", "in", [1, 1, 1, 4], bias=True),
             node("bn", "BatchNorm", ["conv1"], [1, 8, 8, 4], epsilon=0.001),
             node("fc", "FullyConnected", ["bn"], [1, 3], units=3, use_bias=True)]
    filter_ = rng.normal(size=(1, 1, 1, 4)).astype(np.float32)
    fc_bias = np.array([0.5, -1.0, 2.0], np.float32)

    def weights(form):
        return {"conv1": {"weights": filter_, "bias": form(bias)}, "bn": {"mean": form(mean), "var": form(var)},
                "fc": {"weights": form(matrix), "bias": form(fc_bias)}}

    converted = {}
    for name, form in [("arrays", np.asarray), ("lists", lambda values: values.tolist()),
                       ("tuples", lambda values: tuple(values.tolist()))]:
        folder = tmp_path / name
        folder.mkdir()
        assert convert.run_command([save_model(folder, graph(*nodes), weights(form)), str(folder / "out.kfm")]) == 0
        converted[name] = (folder / "out.kfm").read_bytes()
    assert converted["lists"] == converted["arrays"] and converted["tuples"] == converted["arrays"]
    x = rng.normal(size=(1, 8, 8, 1)).astype(np.float32)
    normed = (x * filter_.reshape(4) + bias - mean) / np.sqrt(var + 0.001)
    (result,) = evaluate(converted["lists"], {"in": x}).values()
    np.testing.assert_allclose(result.reshape(1, 3), normed.reshape(1, 256) @ matrix + fc_bias, rtol=1e-4,
                               atol=1e-4)


# Two IR nodes of one name: the later replaced the earlier in the import graph
# (a batch norm replaced by a Relu, its constants left unread), without a word.
@pytest.mark.parametrize("second", [node("bn1", "Relu", ["bn1"], [1, 8, 8, 1]),
                                    node("bn1", "Relu", ["in"], [1, 8, 8, 1]),
                                    data("in", [1, 4, 4, 1])],
                         ids=["relu reading the first", "relu beside it", "input twice, of another shape"])
def test_ir_graph_with_two_nodes_of_one_name_is_refused_naming_it(tmp_path, capsys, second):
    first = node("bn1", "BatchNorm", ["in"], [1, 8, 8, 1], epsilon=0.001)
    prefix = save_model(tmp_path, graph(data("in", [1, 8, 8, 1]), first, second))
    assert convert.run_command([prefix, str(tmp_path / "out.kfm")]) == 1
    name, ops = ("in", "DataInput, then DataInput") if second.op == "DataInput" else ("bn1", "BatchNorm, then Relu")
    assert refusal(capsys) == ["Cannot convert: The IR graph has two nodes named %s (%s): each IR node "
                               "needs a name of its own, by which its readers name it" % (name, ops)]
