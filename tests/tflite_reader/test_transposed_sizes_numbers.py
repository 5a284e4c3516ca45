"""TRANSPOSE_CONV whose stated output LiteRT's kernels refuse: one that a convolution of its stride
under its padding does not bring back to its input's size. TFLite Micro runs such a layer at the
shape its output tensor states: it crops the full transposed convolution at the padding of the
convolution over that output (the extra unit after), with zeros past the full one's end. The
file computes that, after one warning line naming the first such node. The layers LiteRT runs
keep LiteRT's numbers, without a word. A stride past int16, which LiteRT refuses and TFLite Micro
cuts to 16 bits, is refused naming the operator and the stride."""
import re

import numpy as np
import pytest
from ai_edge_litert.interpreter import Interpreter, OpResolverType

from op_models import build, op, t
from tflite_models import converted_output, interpreter_output
from zorvane_kfm.tflite_reader import TFLiteImporter

KERNEL = (3, 3)
W = np.random.default_rng(11).uniform(-1, 1, [2, *KERNEL, 2]).astype(np.float32)


def transposed(stride, padding, in_hw, out_hw, stated_hw=None):
    """The layer whose output_shape operand gives `out_hw`, its output tensor stating `stated_hw`
    (the same unless given)."""
    out = [1, *out_hw, 2]
    return build({"shape": t([4], "INT32", out), "w": t(list(W.shape), data=W), "x": t([1, *in_hw, 2]),
                  "y": t([1, *(stated_hw or out_hw), 2])},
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
# stride, padding, input (height, width), output (height, width) -> what LiteRT refuses
REFUSED_BY_LITERT = {
    "SAME 4 -> 7 stride 1": ((1, 1), "SAME", (4, 4), (7, 4), SIZE % ("height", 7, 1, "SAME", "height", 7, 4)),
    "SAME 4 -> 7 stride 3": ((3, 1), "SAME", (4, 4), (7, 4), SIZE % ("height", 7, 3, "SAME", "height", 3, 4)),
    "SAME 4 -> 7 stride 32767": ((32767, 1), "SAME", (4, 4), (7, 4),
                                 SIZE % ("height", 7, 32767, "SAME", "height", 1, 4)),
    "SAME width 4 -> 10 stride 2": ((1, 2), "SAME", (4, 4), (4, 10), SIZE % ("width", 10, 2, "SAME", "width", 5, 4)),
    "SAME 4 -> 3 stride 2": ((2, 2), "SAME", (4, 4), (3, 8), SIZE % ("height", 3, 2, "SAME", "height", 2, 4)),
    "VALID 4 -> 8 stride 2": ((2, 1), "VALID", (4, 4), (8, 6), SIZE % ("height", 8, 2, "VALID", "height", 3, 4)),
    "VALID 4 -> 2 stride 2": ((2, 1), "VALID", (4, 4), (2, 6), SIZE % ("height", 2, 2, "VALID", "height", 0, 4)),
    "VALID width 4 -> 13": ((1, 1), "VALID", (4, 4), (6, 13), SIZE % ("width", 13, 1, "VALID", "width", 11, 4)),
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


# LiteRT refuses a stride past 32767; TFLite Micro keeps its low 16 bits (65537 runs as 1), where
# the layer's padding and output come from the whole stride.
WIDE_STRIDES = {
    "SAME 65537, input 1": ((65537, 1), "SAME", (1, 4), (1, 4)),
    "SAME 32768 (a negative int16)": ((32768, 1), "SAME", (1, 4), (7, 4)),
    "VALID 32768": ((32768, 1), "VALID", (1, 4), (7, 6)),
    "VALID width 65537, input 2": ((1, 65537), "VALID", (4, 2), (6, 65539)),
    "SAME width 323257611": ((1, 323257611), "SAME", (4, 4), (4, 7)),
}


@pytest.mark.parametrize("stride, padding, in_hw, out_hw", WIDE_STRIDES.values(), ids=WIDE_STRIDES)
def test_a_stride_past_int16_is_refused_naming_the_operator_and_the_stride(stride, padding, in_hw, out_hw, capsys):
    model = transposed(stride, padding, in_hw, out_hw)
    assert not litert_kernels_run(model)
    expected = ("TRANSPOSE_CONV node y has a stride of %d x %d, past 32767: LiteRT refuses it and TFLite Micro keeps "
                "only its low 16 bits" % stride)
    with pytest.raises(ValueError, match="^%s$" % re.escape(expected)):
        TFLiteImporter(model).run()


# The output tensor states another height or width than the output_shape operand, whose sizes LiteRT
# refuses: TFLite Micro computes the stated shape (it does not read the operand).
STATED = {
    "SAME stride 1, operand 7, stated 5": ((1, 1), "SAME", (4, 4), (7, 4), (5, 4),
                                          SIZE % ("height", 7, 1, "SAME", "height", 7, 4)),
    "SAME stride 3, operand 7, stated 10": ((3, 1), "SAME", (4, 4), (7, 4), (10, 4),
                                           SIZE % ("height", 7, 3, "SAME", "height", 3, 4)),
    "VALID stride 2, operand width 5, stated 9": ((1, 2), "VALID", (4, 4), (6, 5), (6, 9),
                                                 SIZE % ("width", 5, 2, "VALID", "width", 2, 4)),
}


@pytest.mark.parametrize("stride, padding, in_hw, out_hw, stated_hw, what", STATED.values(), ids=STATED)
def test_a_stated_output_other_than_the_operand_litert_refuses_computes_tflite_micros(stride, padding, in_hw, out_hw,
                                                                                       stated_hw, what, capsys):
    model = transposed(stride, padding, in_hw, out_hw, stated_hw)
    assert not litert_kernels_run(model)
    x = np.random.default_rng(5).standard_normal([1, *in_hw, 2]).astype(np.float32)
    actual = converted_output(model, x)
    note = ", and it states an output of [1, %d, %d, 2] where its output_shape operand gives [1, %d, %d, 2]" % (
        *stated_hw, *out_hw)
    assert capsys.readouterr().out.splitlines()[0] == WARNED % (what + note)
    np.testing.assert_allclose(actual, micro_output(x, stride, padding, stated_hw), rtol=1e-5, atol=1e-5)


def test_a_stated_output_of_other_channels_is_refused_naming_both_shapes(capsys):
    model = build({"shape": t([4], "INT32", [1, 7, 4, 2]), "w": t(list(W.shape), data=W), "x": t([1, 4, 4, 2]),
                   "y": t([1, 5, 4, 3])},
                  [op("TRANSPOSE_CONV", ["shape", "w", "x"], ["y"], "TransposeConvOptions", padding="SAME",
                      stride_h=1, stride_w=1)])
    with pytest.raises(ValueError, match=re.escape("TRANSPOSE_CONV node y states an output of [1, 5, 4, 3] where its "
                                                   "output_shape operand gives [1, 7, 4, 2];")):
        TFLiteImporter(model).run()


def test_a_stated_output_other_than_the_operand_litert_runs_keeps_the_operands(capsys):
    """LiteRT resizes the output to the operand's shape where it runs the layer."""
    model = transposed((2, 1), "SAME", (4, 4), (7, 4), (5, 4))
    assert litert_kernels_run(model)
    x = np.random.default_rng(5).standard_normal([1, 4, 4, 2]).astype(np.float32)
    actual = converted_output(model, x)
    assert not any(line.startswith("WARNING") for line in capsys.readouterr().out.splitlines())
    np.testing.assert_allclose(actual, interpreter_output(model, x), rtol=1e-5, atol=1e-5)
