"""A refusal quoting long names stays one line of at most 4,096 printed characters that still
says where it arose: a long name keeps its start and its end, a path its file name, and the
words around the names (the place, the node that needs a tensor) stay whole."""
import re
import sys
from pathlib import Path

import pytest
from onnx import helper

import convert

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "onnx_reader"))
from onnx_models import model, value_info  # noqa: E402

MOST_PRINTED = 4096
CUT = re.compile(r"\[\.\.\. (\d+) characters cut \.\.\.\]")
SHARED_SCOPE = "scope/" * 60


def two_concats(folder, prefix, axis=1):
    """`prefix`ok joins x with itself; `prefix`bad joins x [1, 4] with z [1, 2, 3] along `axis`."""
    nodes = [helper.make_node("Concat", ["x", "x"], [prefix + "ok"], axis=1),
             helper.make_node("Concat", ["x", "z"], [prefix + "bad"], axis=axis)]
    path = folder / "concat.onnx"
    path.write_bytes(model(nodes, [value_info("x", [1, 4]), value_info("z", [1, 2, 3])],
                           [value_info(prefix + "ok", None), value_info(prefix + "bad", None)]).SerializeToString())
    return path


def add_of_missing_input(folder, name):
    path = folder / "add.onnx"
    path.write_bytes(model([helper.make_node("Add", ["x", name], ["y"])], [value_info("x", [1, 4])],
                           [value_info("y", None)]).SerializeToString())
    return path


def unparsable_in_deep_folder(folder, file_name):
    deep = folder / ("p" * 200) / ("p" * 100)
    deep.mkdir(parents=True)
    path = deep / file_name
    path.write_bytes(b"\xff\xff\xff not a model")
    return path


JOIN_SHAPES = "Cannot join shapes [1, 4] and [1, 2, 3] along axis 1 in node "
NOT_IMPORTED = " was not imported: no node of the model produces it; node y (Add) needs it"
CANNOT_PARSE = " is not an ONNX model: its bytes do not read as one (a file cut short, or of another kind)"
NAME_WITH_SPACES = ("long name " * 600)[:6000]
ESCAPED_NAME = "\U000e0001\x01 " * 2000
ESCAPED_PIECE = "\\U000e0001\\x01 "


# Each case: the model, how its line starts after "Cannot convert: ", and what it holds near its end (and
# then, for a file protobuf cannot parse, anything after the words).
@pytest.mark.parametrize("case", [
    lambda folder: (two_concats(folder, SHARED_SCOPE + "cat_", axis=9),
                    "axis 9 is out of range for rank 2 (at Concat node " + SHARED_SCOPE[:100],
                    SHARED_SCOPE[-90:] + "cat_bad)"),
    lambda folder: (two_concats(folder, SHARED_SCOPE + "cat_"), JOIN_SHAPES + SHARED_SCOPE[:100],
                    SHARED_SCOPE[-90:] + "cat_bad."),
    lambda folder: (add_of_missing_input(folder, NAME_WITH_SPACES), "tensor " + NAME_WITH_SPACES[:900],
                    NAME_WITH_SPACES[-900:] + NOT_IMPORTED),
    lambda folder: (add_of_missing_input(folder, ESCAPED_NAME), "tensor " + ESCAPED_PIECE * 60,
                    ESCAPED_PIECE * 60 + NOT_IMPORTED),
    lambda folder: (two_concats(folder, ESCAPED_NAME), JOIN_SHAPES + ESCAPED_PIECE * 120, ESCAPED_PIECE * 120 + "bad."),
    lambda folder: (unparsable_in_deep_folder(folder, "model.onnx"), str(folder)[:50],
                    "p" * 80 + "/model.onnx" + CANNOT_PARSE),
    lambda folder: (unparsable_in_deep_folder(folder, "m" * 200 + ".onnx"),
                    str(folder)[:50], "/" + "m" * 200 + ".onnx" + CANNOT_PARSE),
], ids=["shared scope, place note", "shared scope, in the message", "input name with spaces",
        "control and astral characters", "control and astral characters in a node name", "deep folder",
        "long file name"])
def test_a_refusal_keeps_the_place_within_the_printed_bound(tmp_path, capsys, case):
    path, start, end = case(tmp_path)
    assert convert.run_command([str(path), str(tmp_path / "out.kfm")]) == 1
    lines = capsys.readouterr().err.splitlines()
    assert len(lines) == 1, lines
    line = lines[0]
    assert len(line) <= MOST_PRINTED and line.isprintable()
    reason = "[^\n]*" if end.endswith(CANNOT_PARSE) else ""
    assert re.fullmatch(re.escape("Cannot convert: " + start) + ".*" + CUT.pattern + ".*" + re.escape(end) + reason,
                        line), line


def test_a_short_line_is_left_as_it_is(tmp_path, capsys):
    path = two_concats(tmp_path, "cat_")
    assert convert.run_command([str(path), str(tmp_path / "out.kfm")]) == 1
    assert capsys.readouterr().err == "Cannot convert: " + JOIN_SHAPES + "cat_bad.\n"
