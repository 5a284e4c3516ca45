"""TRANSPOSE_CONV whose stated output LiteRT's kernels refuse: one that a convolution of its stride
under its padding does not bring back to its input's size, or a SAME stride past int16. TFLite
Micro runs such a layer: it crops the full transposed convolution at the padding of the
convolution over the output (the extra unit after), with zeros past the full one's end. The
file computes that, after one warning line naming the first such node. The layers LiteRT runs
keep LiteRT's numbers, without a word."""
import contextlib
import io

import numpy as np
import pytest
from ai_edge_litert.interpreter import Interpreter, OpResolverType

from op_models import build, op, t
from tflite_models import converted_output, interpreter_output
from zorvane_kfm.tflite_reader import TFLiteImporter

KERNEL = (3, 3)
W = np.random.default_rng(11).uniform(-1, 1, [2, *KERNEL, 2]).astype(np.float32)


def transposed(stride, padding, in_hw, out_hw):
    out = [1, *out_hw, 2]
    return build({"shape": t([4], "INT32", out), "w": t(list(W.shape), data=W), "x": t([1, *in_hw, 2]),
                  "y": t(out)},
                 [op("TRANSPOSE_CONV", ["shape", "w", "x"], ["y"], "TransposeConvOptions", padding=padding,
                     stride_h=stride[0], stride_w=stride[1])])


def litert_kernels_run(model):
    try:
        Interpreter(model_content=bytes(model),
                    experimental_op_resolver_type=OpResolverType.BUILTIN_WITHOUT_DEFAULT_DELEGATES).allocate_tensors()
    except RuntimeError:
        return False
    return True


def micro_output(x, stride, padding, out_hw):
    """TFLite Micro's output: LiteRT's full transposed convolution (VALID, at its own size) cropped
    at the SAME padding of the convolution over the output, which starts past the full one's end
    with zeros."""
    full_hw = [(x.shape[1 + a] - 1) * stride[a] + KERNEL[a] for a in range(2)]
    full = interpreter_output(transposed(stride, "VALID", x.shape[1:3], full_hw), x)
    heads = [0, 0]
    if padding == "SAME":
        heads = [max((-(-out_hw[a] // stride[a]) - 1) * stride[a] + KERNEL[a] - out_hw[a], 0) // 2 for a in range(2)]
    y = np.zeros([1, *out_hw, 2], np.float32)
    kept = [min(out_hw[a], full_hw[a] - heads[a]) for a in range(2)]
    y[:, :kept[0], :kept[1]] = full[:, heads[0]:heads[0] + kept[0], heads[1]:heads[1] + kept[1]]
    return y


WARNED = ("WARNING: TRANSPOSE_CONV node y: %s; it is computed as TFLite Micro runs it, where LiteRT refuses the model "
          "(so is every such layer of the model)")
SIZE = "its output %s of %d under stride %d and %s padding comes from an input %s of %d, not %d"
STRIDE = "its stride of %d x %d is past 32767"
# stride, padding, input (height, width), output (height, width) -> what LiteRT refuses
REFUSED_BY_LITERT = {
    "SAME 4 -> 7 stride 1": ((1, 1), "SAME", (4, 4), (7, 4), SIZE % ("height", 7, 1, "SAME", "height", 7, 4)),
    "SAME 4 -> 7 stride 3": ((3, 1), "SAME", (4, 4), (7, 4), SIZE % ("height", 7, 3, "SAME", "height", 3, 4)),
    "SAME 4 -> 7 stride 32767": ((32767, 1), "SAME", (4, 4), (7, 4),
                                 SIZE % ("height", 7, 32767, "SAME", "height", 1, 4)),
    "SAME width 4 -> 10 stride 2": ((1, 2), "SAME", (4, 4), (4, 10), SIZE % ("width", 10, 2, "SAME", "width", 5, 4)),
    "SAME 4 -> 3 stride 2": ((2, 2), "SAME", (4, 4), (3, 8), SIZE % ("height", 3, 2, "SAME", "height", 2, 4)),
    "SAME stride 32768": ((32768, 1), "SAME", (1, 4), (7, 4), STRIDE % (32768, 1)),
    "SAME stride 323257611": ((1, 323257611), "SAME", (4, 1), (4, 7), STRIDE % (1, 323257611)),
    "VALID 4 -> 8 stride 2": ((2, 1), "VALID", (4, 4), (8, 6), SIZE % ("height", 8, 2, "VALID", "height", 3, 4)),
    "VALID 4 -> 2 stride 2": ((2, 1), "VALID", (4, 4), (2, 6), SIZE % ("height", 2, 2, "VALID", "height", 0, 4)),
    "VALID width 4 -> 13": ((1, 1), "VALID", (4, 4), (6, 13), SIZE % ("width", 13, 1, "VALID", "width", 11, 4)),
    "VALID stride 32768": ((32768, 1), "VALID", (1, 4), (7, 6), STRIDE % (32768, 1)),
}


@pytest.mark.parametrize("stride, padding, in_hw, out_hw, what", REFUSED_BY_LITERT.values(), ids=REFUSED_BY_LITERT)
def test_sizes_litert_refuses_compute_tflite_micros_numbers_after_one_line(stride, padding, in_hw, out_hw, what,
                                                                           capsys):
    model = transposed(stride, padding, in_hw, out_hw)
    assert not litert_kernels_run(model)
    x = np.random.default_rng(3).standard_normal([1, *in_hw, 2]).astype(np.float32)
    actual = converted_output(model, x)
    assert capsys.readouterr().out.splitlines()[0] == WARNED % what
    np.testing.assert_allclose(actual, micro_output(x, stride, padding, out_hw), rtol=1e-5, atol=1e-5)


# The sizes LiteRT runs: its own numbers, and nothing said.
RUN_BY_LITERT = {
    "SAME 4 -> 7 stride 2": ((2, 1), "SAME", (4, 4), (7, 4)),
    "SAME 4 -> 10 stride 3": ((3, 3), "SAME", (4, 4), (10, 12)),
    "SAME 1 -> 7 stride 32767": ((32767, 1), "SAME", (1, 4), (7, 4)),
    "VALID 4 -> 9 stride 2": ((2, 1), "VALID", (4, 4), (9, 6)),
    "VALID 4 -> 10 stride 2, a row past the full": ((2, 1), "VALID", (4, 4), (10, 6)),
}


@pytest.mark.parametrize("stride, padding, in_hw, out_hw", RUN_BY_LITERT.values(), ids=RUN_BY_LITERT)
def test_sizes_litert_runs_keep_its_numbers_without_a_word(stride, padding, in_hw, out_hw, capsys):
    model = transposed(stride, padding, in_hw, out_hw)
    assert litert_kernels_run(model)
    x = np.random.default_rng(3).standard_normal([1, *in_hw, 2]).astype(np.float32)
    actual = converted_output(model, x)
    assert not any(line.startswith("WARNING") for line in capsys.readouterr().out.splitlines())
    np.testing.assert_allclose(actual, interpreter_output(model, x), rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(actual, micro_output(x, stride, padding, out_hw), rtol=1e-5, atol=1e-5)


def test_the_line_is_said_for_the_first_such_layer_only(capsys):
    out = [1, 7, 4, 2]
    model = build({"shape": t([4], "INT32", out), "w": t(list(W.shape), data=W), "x": t([1, 4, 4, 2]),
                   "a": t(out), "y": t(out)},
                  [op("TRANSPOSE_CONV", ["shape", "w", "x"], ["a"], "TransposeConvOptions", padding="SAME",
                      stride_h=1, stride_w=1),
                   op("TRANSPOSE_CONV", ["shape", "w", "x"], ["y"], "TransposeConvOptions", padding="SAME",
                      stride_h=3, stride_w=1)], outputs=["a", "y"])
    x = np.zeros([1, 4, 4, 2], np.float32)
    converted_output(model, x)
    warnings = [line for line in capsys.readouterr().out.splitlines() if line.startswith("WARNING")]
    assert warnings == [WARNED.replace("node y", "node a") % SIZE % ("height", 7, 1, "SAME", "height", 7, 4)]


def test_a_stride_past_int16_over_a_wide_input_pads_as_tflite_micro(capsys):
    """The full transposed convolution is 969,772,839 columns wide: no evaluator holds it, so the
    record says the padding. TFLite Micro's is that of the convolution over the 7 columns (none),
    not one taken from the input's width (a head of 484,886,414)."""
    with contextlib.redirect_stdout(io.StringIO()) as printed:
        graph, _, _ = TFLiteImporter(transposed((1, 323257611), "SAME", (4, 4), (4, 7))).run()
    assert (graph.nodes["y"]["head"], graph.nodes["y"]["tail"]) == ([0, 1, 0, 0], [0, 1, 0, 0])
    assert printed.getvalue().splitlines()[0] == WARNED % SIZE % ("width", 7, 323257611, "SAME", "width", 1, 4)
