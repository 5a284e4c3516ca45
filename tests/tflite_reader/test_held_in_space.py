"""Data the reader holds in space after a convolution folded a SPACE_TO_BATCH_ND: only the
operators that carry it on (reshapes, EXPAND_DIMS, an ADD of one value per channel) or undo it
(BATCH_TO_SPACE_ND) read it; every other reader is refused before its handler runs, naming
itself and the tensor. A model output held in space gets the model's batches back, and the
converted file computes LiteRT's numbers for it."""
import re
import warnings
from pathlib import Path

import numpy as np
import pytest

from op_models import build, op, t
from test_dilated_conv1d_numbers import UNFOLDED_TAIL
from tflite_models import interpreter_output
from zorvane_kfm.tflite_reader import TFLiteImporter

COMMITTED = Path(__file__).resolve().parents[1] / "models" / "tflite" / "dilated_conv1d" / "valid_float32.tflite"
RNG = np.random.default_rng(11)
W = RNG.uniform(-1, 1, [4, 3, 3, 3]).astype(np.float32)
BIAS = [0.5, -0.25, 0.0, 1.0]


def litert_outputs(model, x, names=None):
    """LiteRT's values by tensor name: the model's outputs, or with `names` those tensors."""
    from ai_edge_litert.interpreter import Interpreter, OpResolverType
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        interpreter = Interpreter(model_content=bytes(model), experimental_preserve_all_tensors=names is not None,
                                  experimental_op_resolver_type=OpResolverType.BUILTIN_WITHOUT_DEFAULT_DELEGATES)
    interpreter.allocate_tensors()
    interpreter.set_tensor(interpreter.get_input_details()[0]["index"], x)
    interpreter.invoke()
    details = interpreter.get_tensor_details() if names else interpreter.get_output_details()
    return {d["name"]: interpreter.get_tensor(d["index"]) for d in details if names is None or d["name"] in names}


def converted_outputs(model, x, cut=None, cut_after_run=False):
    """The converted file's outputs by name, run through the evaluator; with `cut`, the model cut to
    that output by subgraph_names, or with `cut_after_run` by find_subgraph on the imported graph."""
    from convert import ExportGraph
    from kfm_eval import evaluate
    from zorvane_kfm.model_writer import ZorvaneExporter
    importer = TFLiteImporter(model, subgraph_names=[[], [cut]] if cut and not cut_after_run else None)
    graph, inputs, outputs = importer.run()
    if cut_after_run:
        importer.trim_output_names = [cut]
        importer.find_subgraph()
        importer.prune_graph()
        graph, inputs, outputs = importer.nxgraph, importer.input_names, importer.output_names
    kfm = ZorvaneExporter(ExportGraph(graph, inputs, outputs), name="model").run()
    return outputs, evaluate(kfm, {inputs[0]: x})


def input_for(model):
    from ai_edge_litert.interpreter import Interpreter
    return RNG.standard_normal(Interpreter(model_content=model).get_input_details()[0]["shape"]).astype(np.float32)


def conv_over_space_to_batch(after=(), outputs=("c",), extra=None):
    """x [1, 8, 8, 3] -> SPACE_TO_BATCH_ND (block 2 x 2) s [4, 4, 4, 3] -> CONV_2D (SAME) c [4, 4, 4, 4],
    then the operators `after` over the tensors of `extra`."""
    tensors = {"x": t([1, 8, 8, 3]), "block": t([2], "INT32", [2, 2]), "pads": t([2, 2], "INT32", [0] * 4),
               "s": t([4, 4, 4, 3]), "w": t(list(W.shape), data=W), "b": t([4], data=BIAS), "c": t([4, 4, 4, 4]),
               "crops": t([2, 2], "INT32", [0] * 4), "y": t([1, 8, 8, 4]), **(extra or {})}
    return build(tensors, [op("SPACE_TO_BATCH_ND", ["x", "block", "pads"], ["s"]),
                           op("CONV_2D", ["s", "w", "b"], ["c"], "Conv2DOptions", padding="SAME", stride_h=1,
                              stride_w=1), *after], list(outputs))


def conv1d(length, block, kernel, filters, channels, pads, between, batched_out, out, padding="VALID"):
    """keras Conv1D's form: x [1, length, channels] -> SPACE_TO_BATCH_ND (block, pads) -> EXPAND_DIMS (axis 1)
    -> CONV_2D c -> `between` (from c to r, of shape `batched_out`) -> BATCH_TO_SPACE_ND (crops = pads) y
    `out`; `between` None leaves r the model output."""
    batched = [block, (length + sum(pads)) // block, channels]
    conv_out = [block, 1, batched[1] - (kernel - 1 if padding == "VALID" else 0), filters]
    w = RNG.uniform(-1, 1, [filters, 1, kernel, channels]).astype(np.float32)
    tensors = {"x": t([1, length, channels]), "block": t([1], "INT32", [block]), "pads": t([1, 2], "INT32", pads),
               "s": t(batched), "axis": t([], "INT32", [1]), "e": t([batched[0], 1] + batched[1:]),
               "w": t(list(w.shape), data=w), "b": t([filters], data=RNG.uniform(-1, 1, filters).astype(np.float32)),
               "c": t(conv_out), "shape": t([len(batched_out)], "INT32", batched_out), "r": t(batched_out),
               "y": t(out)}
    ops = [op("SPACE_TO_BATCH_ND", ["x", "block", "pads"], ["s"]), op("EXPAND_DIMS", ["s", "axis"], ["e"]),
           op("CONV_2D", ["e", "w", "b"], ["c"], "Conv2DOptions", padding=padding, stride_h=1, stride_w=1), between]
    if out is not None:
        ops.append(op("BATCH_TO_SPACE_ND", ["r", "block", "pads"], ["y"]))
    return build(tensors, ops)


def squeeze(dims):
    return op("SQUEEZE", ["c"], ["r"], "SqueezeOptions", squeeze_dims=dims)


def depthwise_conv1d_in_tensorflow_order():
    """keras DepthwiseConv1D (dilation 3) as TensorFlow orders it: EXPAND_DIMS first, a 4-D SPACE_TO_BATCH_ND
    (block 1 x 3), the depthwise convolution, BATCH_TO_SPACE_ND, then a RESHAPE dropping the added axis;
    a DepthwiseConv1D without dilation after it."""
    w1, w2 = (RNG.uniform(-1, 1, [1, 1, 3, 6]).astype(np.float32) for _ in range(2))
    tensors = {"x": t([1, 12, 6]), "axis": t([], "INT32", [1]), "e": t([1, 1, 12, 6]),
               "block": t([2], "INT32", [1, 3]), "pads": t([2, 2], "INT32", [0] * 4), "s": t([3, 1, 4, 6]),
               "w1": t([1, 1, 3, 6], data=w1), "b1": t([6], data=RNG.uniform(-1, 1, 6).astype(np.float32)),
               "d": t([3, 1, 4, 6]), "u": t([1, 1, 12, 6]), "shape": t([3], "INT32", [1, 12, 6]), "r": t([1, 12, 6]),
               "e2": t([1, 1, 12, 6]), "w2": t([1, 1, 3, 6], data=w2), "b2": t([6], data=[0.0] * 6),
               "d2": t([1, 1, 12, 6]), "y": t([1, 12, 6])}
    depthwise = dict(padding="SAME", stride_h=1, stride_w=1, depth_multiplier=1)
    return build(tensors, [
        op("EXPAND_DIMS", ["x", "axis"], ["e"]), op("SPACE_TO_BATCH_ND", ["e", "block", "pads"], ["s"]),
        op("DEPTHWISE_CONV_2D", ["s", "w1", "b1"], ["d"], "DepthwiseConv2DOptions", **depthwise),
        op("BATCH_TO_SPACE_ND", ["d", "block", "pads"], ["u"]), op("RESHAPE", ["u", "shape"], ["r"]),
        op("EXPAND_DIMS", ["r", "axis"], ["e2"]),
        op("DEPTHWISE_CONV_2D", ["e2", "w2", "b2"], ["d2"], "DepthwiseConv2DOptions", **depthwise),
        op("RESHAPE", ["d2", "shape"], ["y"])])


CONVERTED = {
    "the convolution as the model output": lambda: conv_over_space_to_batch(),
    "the convolution beside its batch-to-space": lambda: conv_over_space_to_batch(
        [op("BATCH_TO_SPACE_ND", ["c", "block", "crops"], ["y"])], outputs=["y", "c"]),
    # no output needs the RELU: it is pruned, as before the table
    "a reader no output needs beside the batch-to-space": lambda: conv_over_space_to_batch(
        [op("BATCH_TO_SPACE_ND", ["c", "block", "crops"], ["y"]), op("RELU", ["c"], ["r"])], outputs=["y"],
        extra={"r": t([4, 4, 4, 4])}),
    "an ADD of one value per channel as the model output": lambda: conv_over_space_to_batch(
        [op("ADD", ["c", "k"], ["a"], "AddOptions")], outputs=["a"],
        extra={"k": t([4], data=[1.0, 2.0, 3.0, 4.0]), "a": t([4, 4, 4, 4])}),
    "an ADD of one value per channel before the batch-to-space": lambda: conv_over_space_to_batch(
        [op("ADD", ["k", "c"], ["a"], "AddOptions"), op("BATCH_TO_SPACE_ND", ["a", "block", "crops"], ["y"])],
        outputs=["y"], extra={"k": t([1, 1, 1, 4], data=[1.0, 2.0, 3.0, 4.0]), "a": t([4, 4, 4, 4])}),
    "keras Conv1D's squeeze as the model output": lambda: conv1d(
        16, 2, 3, 4, 3, [0, 0], squeeze([1]), [2, 6, 4], None),
    "a block of 1, the squeeze dropping the added axis": lambda: conv1d(
        14, 1, 3, 4, 3, [0, 0], squeeze([1]), [1, 14, 4], [1, 14, 4], padding="SAME"),
    "kernel 1, dilation 6, causal: a reshape of [6, 1, 1, 6] to [6, 1, 6]": lambda: conv1d(
        5, 6, 1, 6, 6, [0, 1], op("RESHAPE", ["c", "shape"], ["r"]), [6, 1, 6], [1, 5, 6]),
    "a squeeze of the batched phase [5, 1, 1, 4] to [5, 1, 4]": lambda: conv1d(
        5, 5, 1, 4, 3, [0, 0], squeeze([1]), [5, 1, 4], [1, 5, 4]),
    "DepthwiseConv1D in TensorFlow's order, a reshape after the batch-to-space": depthwise_conv1d_in_tensorflow_order,
}


@pytest.mark.parametrize("make", CONVERTED.values(), ids=CONVERTED)
def test_converted_outputs_compute_litert_numbers(make, capsys):
    model = make()
    x = input_for(model)
    expected = litert_outputs(model, x)
    names, actual = converted_outputs(model, x)
    assert len(names) == len(expected)
    for name, (tensor, value) in zip(names, expected.items()):
        assert np.shape(actual[name]) == value.shape, tensor
        np.testing.assert_allclose(actual[name], value, rtol=1e-5, atol=1e-5, err_msg=tensor)


@pytest.mark.parametrize("after_run", [False, True], ids=["subgraph_names", "find_subgraph after the import"])
def test_a_cut_at_keras_conv1d_squeeze_gives_the_models_batches(after_run, capsys):
    squeezed = "functional/conv1d/convolution/Squeeze1"
    model = COMMITTED.read_bytes()
    x = input_for(model)
    expected = litert_outputs(model, x, names={squeezed})[squeezed]
    names, actual = converted_outputs(model, x, cut=squeezed, cut_after_run=after_run)
    assert list(names) == [squeezed] and expected.shape == (2, 6, 4)
    np.testing.assert_allclose(actual[squeezed], expected, rtol=1e-5, atol=1e-5)


def refused_reader(reader, **tensors):
    return lambda: conv_over_space_to_batch([reader], outputs=["r"], extra={"r": t([4, 4, 4, 4]), **tensors})


POOL = dict(padding="VALID", stride_h=2, stride_w=2, filter_height=2, filter_width=2)
# LiteRT runs each; the converter would compute the data in space as if it were the model's.
REFUSED = {
    "RELU": (refused_reader(op("RELU", ["c"], ["r"])), "RELU node r reads c" + UNFOLDED_TAIL),
    "ADD of values that differ by batch": (
        refused_reader(op("ADD", ["c", "k"], ["r"], "AddOptions"),
                       k=t([4, 1, 1, 4], data=RNG.uniform(-1, 1, 16).astype(np.float32))),
        "ADD node r reads c" + UNFOLDED_TAIL),
    "ADD of two data in space": (refused_reader(op("ADD", ["c", "c"], ["r"], "AddOptions")),
                                 "ADD node r reads c" + UNFOLDED_TAIL),
    "MAX_POOL_2D": (refused_reader(op("MAX_POOL_2D", ["c"], ["r"], "Pool2DOptions", **POOL)),
                    "MAX_POOL_2D node r reads c" + UNFOLDED_TAIL),
    "MEAN": (refused_reader(op("MEAN", ["c", "axes"], ["r"], "ReducerOptions", keep_dims=False),
                            axes=t([2], "INT32", [1, 2])), "MEAN node r reads c" + UNFOLDED_TAIL),
    "a convolution over the data in space": (
        refused_reader(op("CONV_2D", ["c", "w2", "b"], ["r"], "Conv2DOptions", padding="SAME", stride_h=1,
                          stride_w=1), w2=t([4, 1, 1, 4], data=RNG.uniform(-1, 1, 16).astype(np.float32))),
        "CONV_2D node r reads c" + UNFOLDED_TAIL),
    "a RESHAPE that cannot carry the block": (
        refused_reader(op("RESHAPE", ["c", "shape"], ["r"]), shape=t([2], "INT32", [4, 64])),
        "RESHAPE node r reshapes c from [4, 4, 4, 4] to [4, 64]" + UNFOLDED_TAIL),
    "a SQUEEZE that drops a blocked dimension": (
        lambda: conv1d(5, 5, 1, 4, 3, [0, 0], squeeze([]), [5, 4], [1, 5, 4]),
        "SQUEEZE node r reshapes c from [5, 1, 1, 4] to [5, 4]" + UNFOLDED_TAIL),
    "MAX_POOL_2D over the space-to-batch": (
        refused_reader(op("MAX_POOL_2D", ["s"], ["r"], "Pool2DOptions", **POOL)),
        "MAX_POOL_2D node r reads the space-to-batch s" + UNFOLDED_TAIL),
    "the space-to-batch as a second model output": (
        lambda: conv_over_space_to_batch([op("BATCH_TO_SPACE_ND", ["c", "block", "crops"], ["y"])],
                                         outputs=["y", "s"]),
        "Model output s is the output of a space-to-batch, which the reader folds into the convolution after it "
        "and does not write; request other outputs with subgraph_names"),
}


@pytest.mark.parametrize("make, line", REFUSED.values(), ids=REFUSED)
def test_readers_that_cannot_take_data_in_space_are_refused_naming_it(make, line, capsys):
    with pytest.raises(ValueError) as refused:
        TFLiteImporter(make()).run()
    assert str(refused.value) == line


# The operators that may read a convolution's result in space; any other is refused before its handler runs.
RESULT_READERS = {"RESHAPE", "SQUEEZE", "EXPAND_DIMS", "ADD", "BATCH_TO_SPACE_ND"}


def handled_operators():
    """The BuiltinOperator names the importer has a handler of."""
    from ai_edge_litert.schema_py_generated import BuiltinOperator
    return sorted(code for code in vars(BuiltinOperator) if hasattr(TFLiteImporter, "import_" + code))


@pytest.mark.parametrize("code", [c for c in handled_operators() if c not in RESULT_READERS and c != "CUSTOM"])
def test_every_other_operator_reading_the_result_is_refused_before_its_handler(code, capsys):
    with pytest.raises(ValueError, match="^%s$" % re.escape("%s node r reads c%s" % (code, UNFOLDED_TAIL))):
        TFLiteImporter(refused_reader(op(code, ["c"], ["r"]))()).run()
    assert "not supported" not in capsys.readouterr().out


def test_a_plugin_handler_cannot_take_data_in_space(capsys):
    class PassingOn(TFLiteImporter):
        """A plug-in RELU that hands its input on unchanged."""
        def import_RELU(self, operator):
            self.tensor_map[operator.Outputs(0)] = self.tensor_map[operator.Inputs(0)]

    with pytest.raises(ValueError, match="^%s$" % re.escape("RELU node r reads c" + UNFOLDED_TAIL)):
        PassingOn(refused_reader(op("RELU", ["c"], ["r"]))()).run()
