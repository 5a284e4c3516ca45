"""keras Conv1D with dilation_rate 2, as TensorFlow's converter writes it in every TFLite kind:
SPACE_TO_BATCH_ND -> EXPAND_DIMS -> CONV_2D -> RESHAPE -> BATCH_TO_SPACE_ND. The reader folds the
pair into one dilated convolution through the EXPAND_DIMS and the RESHAPE (or SQUEEZE) between,
and the file computes LiteRT's numbers. At a fixed batch (keras WaveNet gated units) a RESHAPE
adds the axis, and one SPACE_TO_BATCH_ND serves two convolutions. A reshape between that it cannot
carry reads the model's batches, and the batch-to-space after it puts them in space again."""
from pathlib import Path

import numpy as np
import pytest

from op_models import build, op, t
from tflite_models import converted_output, interpreter_output
from zorvane_kfm.tflite_reader import TFLiteImporter

TFLITE = Path(__file__).resolve().parents[1] / "models" / "tflite"
MODELS = TFLITE / "dilated_conv1d"
KINDS = {"float32": 1e-5, "float16": 1e-5, "dynamic": 1e-5, "int8": None, "int8io": None}
KERAS = sorted(MODELS.glob("*.tflite")) + sorted((TFLITE / "wavenet").glob("*.tflite"))


def input_of(model):
    from ai_edge_litert.interpreter import Interpreter
    detail = Interpreter(model_content=model).get_input_details()[0]
    rng = np.random.default_rng(17)
    if detail["dtype"] == np.int8:
        return rng.integers(-128, 128, detail["shape"]).astype(np.int8)
    return rng.standard_normal(detail["shape"]).astype(np.float32)


@pytest.mark.parametrize("path", KERAS, ids=lambda path: f"{path.parent.name}/{path.stem}")
def test_keras_dilated_conv1d_computes_litert_numbers(path, capsys):
    model = path.read_bytes()
    kind = path.stem.rsplit("_", 1)[1]
    x = input_of(model)
    expected = interpreter_output(model, x)
    actual = np.asarray(converted_output(model, x))
    assert actual.shape == expected.shape
    if expected.dtype == np.int8:
        # int8 kernels round differently from real arithmetic: a step apart
        assert np.abs(actual.astype(np.int64) - expected.astype(np.int64)).max() <= 1
    elif KINDS[kind] is None:
        # float output of integer arithmetic: within a few of its steps
        np.testing.assert_allclose(actual, expected, rtol=0, atol=3 * np.abs(expected).max() / 127)
    else:
        np.testing.assert_allclose(actual, expected, rtol=KINDS[kind], atol=KINDS[kind])


@pytest.mark.parametrize("path", KERAS, ids=lambda path: f"{path.parent.name}/{path.stem}")
def test_keras_dilated_conv1d_keeps_the_models_output_names(path, capsys):
    from ai_edge_litert.interpreter import Interpreter
    expected = [detail["name"] for detail in Interpreter(model_content=path.read_bytes()).get_output_details()]
    assert TFLiteImporter(str(path)).run()[2] == expected


W = np.random.default_rng(4).uniform(-1, 1, [4, 1, 3, 3]).astype(np.float32)


def conv1d_chain(after_conv, batched_out, out, expand_axis=1):
    """input [1, 16, 3] -> space-to-batch (block 2) -> expand-dims -> CONV_2D (VALID) -> `after_conv`
    (an operator from "c" to "r" of shape `batched_out`) -> batch-to-space to `out`."""
    conv_in = [2, 8, 3]
    conv_in.insert(expand_axis, 1)
    tensors = {"x": t([1, 16, 3]), "block": t([1], "INT32", [2]), "pads": t([1, 2], "INT32", [0, 0]),
               "axis": t([], "INT32", [expand_axis]), "s": t([2, 8, 3]), "e": t(conv_in),
               "w": t(list(W.shape), data=W), "b": t([4], data=[0.5, -0.25, 0.0, 1.0]), "c": t([2, 1, 6, 4]),
               "shape": t([len(batched_out)], "INT32", batched_out), "r": t(batched_out),
               "crops": t([1, 2], "INT32", [0, 0]), "y": t(out)}
    return build(tensors, [op("SPACE_TO_BATCH_ND", ["x", "block", "pads"], ["s"]),
                           op("EXPAND_DIMS", ["s", "axis"], ["e"]),
                           op("CONV_2D", ["e", "w", "b"], ["c"], "Conv2DOptions", padding="VALID", stride_h=1,
                              stride_w=1),
                           after_conv,
                           op("BATCH_TO_SPACE_ND", ["r", "block", "crops"], ["y"])])


@pytest.mark.parametrize("after_conv", [
    op("SQUEEZE", ["c"], ["r"], "SqueezeOptions", squeeze_dims=[1]),
    op("SQUEEZE", ["c"], ["r"], "SqueezeOptions", squeeze_dims=[]),
    op("RESHAPE", ["c", "shape"], ["r"]),
], ids=["SQUEEZE of axis 1", "SQUEEZE of every 1", "RESHAPE"])
def test_squeeze_or_reshape_between_is_carried(after_conv, capsys):
    model = conv1d_chain(after_conv, [2, 6, 4], [1, 12, 4])
    x = np.random.default_rng(8).standard_normal([1, 16, 3]).astype(np.float32)
    np.testing.assert_allclose(converted_output(model, x), interpreter_output(model, x), rtol=1e-5, atol=1e-5)



def space_to_batch_reshaped(reshaping):
    """input [1, 16, 3] -> space-to-batch (block 2) -> `reshaping` (from "s" to "r") -> batch-to-space."""
    tensors = {"x": t([1, 16, 3]), "block": t([1], "INT32", [2]), "pads": t([1, 2], "INT32", [0, 0]),
               "s": t([2, 8, 3]), "axis": t([], "INT32", [3]), "shape": t([3], "INT32", [2, 3, 8]),
               "r": t([2, 8, 3]), "y": t([1, 16, 3])}
    return build(tensors, [op("SPACE_TO_BATCH_ND", ["x", "block", "pads"], ["s"]), reshaping,
                           op("BATCH_TO_SPACE_ND", ["r", "block", "pads"], ["y"])])


# LiteRT runs each. The reshape between that the reader does not carry reads the model's batches;
# the batch-to-space after it puts them in space again.
UNFOLDED = {
    "a squeeze of the space-to-batch": lambda: space_to_batch_reshaped(
        op("SQUEEZE", ["s"], ["r"], "SqueezeOptions", squeeze_dims=[])),
    "a reshape of the space-to-batch": lambda: space_to_batch_reshaped(op("RESHAPE", ["s", "shape"], ["r"])),
}
# LiteRT refuses each: a batch-to-space of 4-D data whose block has one entry.
BLOCK_SHORT = {
    "a reshape after the convolution that splits its channels": lambda: conv1d_chain(
        op("RESHAPE", ["c", "shape"], ["r"]), [2, 6, 2, 2], [1, 12, 2, 2]),
    "an expand-dims after the channels of the space-to-batch": lambda: space_to_batch_reshaped(
        op("EXPAND_DIMS", ["s", "axis"], ["r"])),
}


@pytest.mark.parametrize("model", UNFOLDED.values(), ids=UNFOLDED)
def test_a_batch_to_space_after_a_reshape_the_reader_cannot_carry_computes_litert_numbers(model, capsys):
    model = model()
    x = input_of(model)
    np.testing.assert_allclose(converted_output(model, x), interpreter_output(model, x), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("model", BLOCK_SHORT.values(), ids=BLOCK_SHORT)
def test_a_batch_to_space_whose_block_misses_a_dimension_is_refused(model, capsys):
    with pytest.raises(ValueError, match="^BATCH_TO_SPACE_ND node y has a block of 1 entries over r of 4 "
                                         "dimensions; it needs one for each dimension between the batch and the "
                                         "channels"):
        TFLiteImporter(model()).run()
