"""Small crafted models that once cost minutes or gigabytes: each converts to the
same result as a plain model would, or ends in one "Cannot convert" line."""
import os
import re
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

import convert
from endless_fifo import endless_fifo, zero_device
from zorvane_kfm.kfm_reader import KFMImporter
from zorvane_kfm.tflite_reader import TFLiteImporter

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tflite_reader"))
from op_models import build, op, t, transposed_reshapes  # noqa: E402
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
        "Cannot convert: Node x depends on its own output: the model's operators form a cycle"]


def test_names_in_the_refusal_are_escaped(tmp_path, capsys):
    name = "y\x1b[2J\x07"
    # a block known only at run time
    tensors = {"x": t([4, 2, 2, 1]), "block": t([2], "INT32"), "crops": t([2, 2], "INT32", [0, 0, 0, 0]),
               name: t([1, 4, 4, 1])}
    unsupported = build(tensors, [op("BATCH_TO_SPACE_ND", ["x", "block", "crops"], [name])])
    assert convert_bytes(tmp_path, unsupported)[0] == 1
    assert capsys.readouterr().err.splitlines() == [
        "Cannot convert: Model output y\\x1b[2J\\x07 was not imported (its operator is not supported); "
        "the command converts every output the model lists: give it a model cut to outputs it can import "
        "(BATCH_TO_SPACE_ND node y\\x1b[2J\\x07 could not convert it (see any warning above))"]


BOUND = "holds more than 2147483647 bytes, more than any model the readers accept"


# A device or a pipe is read as it comes, up to the largest model a reader accepts.
@pytest.mark.parametrize("make, extension", [(zero_device, ".tflite"), (zero_device, ".onnx"),
                                             (endless_fifo, ".tflite"), (endless_fifo, ".onnx")],
                         ids=["/dev/zero as .tflite", "/dev/zero as .onnx", "fifo as .tflite", "fifo as .onnx"])
def test_model_path_giving_endless_bytes_is_refused_at_the_bound(tmp_path, capsys, make, extension):
    source, out = tmp_path / ("model" + extension), tmp_path / "out.kfm"
    make(source)
    assert convert.run_command([str(source), str(out)]) == 1
    assert capsys.readouterr().err.splitlines() == ["Cannot convert: %s %s" % (source, BOUND)]
    assert not out.exists()


def test_kfm_path_giving_endless_bytes_is_refused_at_the_bound(tmp_path):
    source = tmp_path / "model.kfm"
    zero_device(source)
    with pytest.raises(ValueError, match="^%s %s$" % (re.escape(str(source)), BOUND)):
        KFMImporter(str(source))


def test_model_from_a_fifo_is_read_as_its_writer_writes_it(tmp_path, capsys):
    model_bytes = build({"x": t([1, 4]), "y": t([1, 4])}, [op("RELU", ["x"], ["y"])])
    source = tmp_path / "model.tflite"
    os.mkfifo(source)

    def write():
        with open(source, "wb") as pipe:
            for start in range(0, len(model_bytes), 7):
                pipe.write(model_bytes[start:start + 7])
                pipe.flush()

    writer = threading.Thread(target=write)
    writer.start()
    code = convert.run_command([str(source), str(tmp_path / "out.kfm")])
    writer.join()
    assert code == 0, capsys.readouterr().err
    assert len(KFMImporter(str(tmp_path / "out.kfm")).run()) == 2


def fill_model(count, elements):
    """`count` FILL operators, each making `elements` float32 values."""
    tensors = {"shape": t([1], "INT32", [elements]), "value": t([], data=[1.5])}
    tensors.update({"y%d" % i: t([elements]) for i in range(count)})
    operators = [op("FILL", ["shape", "value"], ["y%d" % i]) for i in range(count)]
    return build(tensors, operators, outputs=["y%d" % i for i in range(count)])


def abs_chain(count, elements):
    """`count` ABS operators in a row after a stored constant of `elements` float32 values."""
    names = ["c"] + ["a%d" % i for i in range(count)]
    tensors = {"c": t([elements], data=np.full(elements, -2.0))}
    tensors.update({name: t([elements]) for name in names[1:]})
    return build(tensors, [op("ABS", [source], [target]) for source, target in zip(names, names[1:])])


# 16 MiB each: the seventeenth passes the 256 MiB that a small file may fold.
# 1 MiB each: the 257th. 4 MiB each, the fill first: the 64th reshaped copy.
@pytest.mark.parametrize("made, refused_at", [(lambda: fill_model(20, 1 << 22), "y16"),
                                              (lambda: abs_chain(300, 1 << 18), "a256"),
                                              (lambda: transposed_reshapes(300), "r63")],
                         ids=["fill", "abs", "transposed reshapes"])
def test_folded_values_share_one_budget(tmp_path, capsys, made, refused_at):
    message = ("Folding node %s would take the memory that values computed while importing hold past 268435456 bytes; "
               "the model computes too much to convert" % refused_at)
    code, out = convert_bytes(tmp_path, made())
    assert code == 1 and not out.exists()
    assert capsys.readouterr().err.splitlines() == ["Cannot convert: " + message]


def test_folded_values_within_the_budget():
    graph, _, outputs = TFLiteImporter(fill_model(3, 1 << 22)).run()
    assert outputs == ["y0", "y1", "y2"]
    for name in outputs:
        assert graph.nodes[name]["np_tensor"].shape == (1 << 22,) and (graph.nodes[name]["np_tensor"] == 1.5).all()
    graph, _, _ = TFLiteImporter(abs_chain(3, 1 << 18)).run()
    assert (graph.nodes["a2"]["np_tensor"] == 2.0).all()


@pytest.mark.parametrize("rows, folded", [(1 << 12, True), (1 << 14, False)])
def test_small_file_folds_a_bounded_value_at_once(rows, folded, capsys):
    # Two int8 vectors broadcast to rows x 4096 values; folding them takes tens of
    # bytes a value in temporaries, so a small file folds up to 2 ** 24 at once.
    quant = ([0.5], [0], 0)
    tensors = {"a": t([rows, 1], "INT8", [1] * rows, quant), "b": t([1, 4096], "INT8", [2] * 4096, quant),
               "y": t([rows, 4096], "INT8", quant=quant)}
    graph, _, _ = TFLiteImporter(build(tensors, [op("ADD", ["a", "b"], ["y"], "AddOptions")])).run()
    assert ("np_tensor" in graph.nodes["y"]) == folded
    if folded:
        assert (graph.nodes["y"]["np_tensor"] == 3).all()
    assert ("Calculation not implemented for ADD" in capsys.readouterr().out) != folded
