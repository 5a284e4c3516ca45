"""Small crafted models that once cost minutes or gigabytes: each converts to the
same result as a plain model would, or ends in one "Cannot convert" line."""
import re
import sys
from pathlib import Path

import pytest

import convert
from zorvane_kfm.kfm_reader import KFMImporter
from zorvane_kfm.tflite_reader import TFLiteImporter

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tflite_reader"))
from op_models import build, op, t  # noqa: E402
from tflite_models import model, operator, tensor  # noqa: E402


def convert_bytes(tmp_path, model, name="model"):
    source = tmp_path / (name + ".tflite")
    source.write_bytes(model)
    out = tmp_path / (name + ".kfm")
    return convert.run_command([str(source), str(out)]), out


def summary_figure(printed, label):
    return int(re.search(r"^%s: (\d+)$" % label, printed, re.M).group(1))


def test_thousands_of_live_outputs(tmp_path, capsys):
    # Every RELU output is a model output, so all stay live to the end, and x
    # until the last RELU reads it.
    count = 3000
    tensors = {"x": t([1, 256])}
    tensors.update({"r%d" % i: t([1, 256]) for i in range(count)})
    operators = [op("RELU", ["x"], ["r%d" % i]) for i in range(count)]
    code, out = convert_bytes(tmp_path, build(tensors, operators, outputs=["r%d" % i for i in range(count)]))
    printed = capsys.readouterr().out
    assert code == 0
    assert summary_figure(printed, "Min Blocks") == summary_figure(printed, "Current Blocks") == count + 1
    assert len(KFMImporter(str(out)).run()) == count + 1


def test_long_reshape_chain(tmp_path, capsys):
    count = 4000
    tensors = {"x": t([1, 256]), "shape": t([2], "INT32", [1, 256])}
    tensors.update({"s%d" % i: t([1, 256]) for i in range(count)})
    tensors["y"] = t([1, 256])
    chain = ["x"] + ["s%d" % i for i in range(count)]
    operators = [op("RESHAPE", [source, "shape"], [target]) for source, target in zip(chain, chain[1:])]
    operators.append(op("RELU", [chain[-1]], ["y"]))
    code, out = convert_bytes(tmp_path, build(tensors, operators))
    printed = capsys.readouterr().out
    assert code == 0
    # The relu reads x through the whole chain: both live at its step.
    assert summary_figure(printed, "Min Blocks") == 2


def test_operator_writing_its_own_input(tmp_path, capsys):
    # RELU reads the model input x and writes x again: a loop the exporter could not order.
    looped = model(["RELU"], [tensor("x", [1, 4])], [0], [0], [operator(0, [0], [0])])
    with pytest.raises(ValueError, match="^Node x depends on its own output: the model's operators form a cycle$"):
        TFLiteImporter(looped).run()
    assert convert_bytes(tmp_path, looped)[0] == 1
    assert capsys.readouterr().err.splitlines() == [
        "Cannot convert: ValueError: Node x depends on its own output: the model's operators form a cycle"]


def test_names_in_the_refusal_are_escaped(tmp_path, capsys):
    name = "y\x1b[2J\x07"
    tensors = {"x": t([4, 2, 2, 1]), "block": t([2], "INT32", [2, 2]), "crops": t([2, 2], "INT32", [0, 0, 0, 0]),
               name: t([1, 4, 4, 1])}
    unsupported = build(tensors, [op("BATCH_TO_SPACE_ND", ["x", "block", "crops"], [name])])
    assert convert_bytes(tmp_path, unsupported)[0] == 1
    assert capsys.readouterr().err.splitlines() == [
        "Cannot convert: ValueError: Model output y\\x1b[2J\\x07 was not imported (its operator is not supported); "
        "request other outputs with subgraph_names"]
