"""A model input whose shape signature leaves sizes past the batch open (a keras Input of None
height and width) is converted at its stored shape, and a line says so before anything else
can refuse the model. An open batch alone, as every keras export has, reads as the stored 1
without a line."""
import subprocess
import sys

import numpy as np
import pytest

from tflite_models import MODELS, ROOT, converted_output, interpreter_output, model, operator, tensor
from zorvane_kfm.tflite_reader import TFLiteImporter

OPEN_SIZES = MODELS / "open_sizes"
KERAS_INPUT = "serving_default_image:0"


def open_line(name, signature, shape):
    return ("WARNING: Model input %s leaves sizes open (shape signature %s); it is converted at its stored shape %s, "
            "and the file is right for that shape only" % (name, signature, shape))


@pytest.mark.parametrize("path, lines", [
    (OPEN_SIZES / "conv_relu.tflite", [open_line(KERAS_INPUT, [-1, -1, -1, 3], [1, 1, 1, 3])]),
    (MODELS / "dynamic_shapes_float32.tflite", [open_line("x", [-1, 1, -1, 3], [1, 1, 1, 3])]),
    (MODELS / "shaping_edges_float32.tflite", []),
    (MODELS / "shape_arithmetic_float32.tflite", []),
    (MODELS / "mobilenet_v2_float32.tflite", []),
], ids=["open height and width", "open width", "open batch", "open batch, rank 3", "fixed"])
def test_an_input_with_open_sizes_past_the_batch_is_named(path, lines, capsys):
    TFLiteImporter(str(path)).run()
    assert [line for line in capsys.readouterr().out.splitlines() if line.startswith("WARNING")] == lines


def test_open_sizes_convert_at_the_stored_shape_with_litert_numbers_after_the_line(capsys):
    source = (OPEN_SIZES / "conv_relu.tflite").read_bytes()
    x = np.random.default_rng(7).standard_normal((1, 1, 1, 3)).astype(np.float32)
    np.testing.assert_allclose(converted_output(source, x), interpreter_output(source, x), rtol=1e-5, atol=1e-6)
    assert capsys.readouterr().out.splitlines()[0] == open_line(KERAS_INPUT, [-1, -1, -1, 3], [1, 1, 1, 3])


def test_the_line_comes_before_the_refusal_the_stored_shape_leads_to(tmp_path):
    done = subprocess.run([sys.executable, str(ROOT / "tools" / "convert.py"), str(OPEN_SIZES / "conv_pool.tflite"),
                           str(tmp_path / "out.kfm")], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert done.returncode == 1
    lines = done.stdout.splitlines()
    assert lines == [open_line(KERAS_INPUT, [-1, -1, -1, 3], [1, 1, 1, 3]),
                     "Cannot convert: A VALID window of 2 in node StatefulPartitionedCall_1:0 is larger "
                     "than its input of 1"]


def test_a_requested_input_with_open_sizes_is_named(capsys):
    tensors = [tensor("x", [1, 2, 2, 3]), tensor("a", [1, 2, 2, 3], shape_signature=[-1, 2, -1, 3]),
               tensor("y", [1, 2, 2, 3])]
    source = model(["RELU"], tensors, [0], [2], [operator(0, [0], [1]), operator(0, [1], [2])])
    graph, inputs, _ = TFLiteImporter(source, subgraph_names=[["a"], ["y"]]).run()
    assert inputs == ["a"] and graph.nodes["a"]["output_shape"] == [1, 2, 2, 3]
    assert [line for line in capsys.readouterr().out.splitlines() if line.startswith("WARNING")] == [
        open_line("a", [-1, 2, -1, 3], [1, 2, 2, 3])]
