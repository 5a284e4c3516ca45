"""Data the reader holds in space after a convolution folded a SPACE_TO_BATCH_ND: only the
operators that carry it on (reshapes, EXPAND_DIMS, an ADD of one value per channel) or undo it
(BATCH_TO_SPACE_ND) read it so. Every other reader, and a model output, gets the model's batches
laid back, and the converted file computes LiteRT's numbers."""
import re
import warnings
from pathlib import Path

import numpy as np
import pytest

from op_models import build, op, t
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
    shape = Interpreter(model_content=model).get_input_details()[0]["shape"]
    return np.random.default_rng(5).standard_normal(shape).astype(np.float32)


def conv_over_space_to_batch(after=(), outputs=("c",), extra=None, **window):
    """x [1, 8, 8, 3] -> SPACE_TO_BATCH_ND (block 2 x 2) s [4, 4, 4, 3] -> CONV_2D (SAME, stride 1 unless
    `window` says) c [4, 4, 4, 4], then the operators `after` over the tensors of `extra`."""
    tensors = {"x": t([1, 8, 8, 3]), "block": t([2], "INT32", [2, 2]), "pads": t([2, 2], "INT32", [0] * 4),
               "s": t([4, 4, 4, 3]), "w": t(list(W.shape), data=W), "b": t([4], data=BIAS), "c": t([4, 4, 4, 4]),
               "crops": t([2, 2], "INT32", [0] * 4), "y": t([1, 8, 8, 4]), **(extra or {})}
    options = {"padding": "SAME", "stride_h": 1, "stride_w": 1, **window}
    return build(tensors, [op("SPACE_TO_BATCH_ND", ["x", "block", "pads"], ["s"]),
                           op("CONV_2D", ["s", "w", "b"], ["c"], "Conv2DOptions", **options), *after], list(outputs))


def space_to_batch_undone(between=(), length=16, pads=(0, 0), **tensors):
    """x [1, length, 3] -> SPACE_TO_BATCH_ND (block 2, pads) s -> the operators `between` (from s to r)
    -> BATCH_TO_SPACE_ND (crops = pads) y, over the tensors of `tensors`."""
    batched = [2, (length + sum(pads)) // 2, 3]
    last = between[-1]["outputs"][0] if between else "s"
    return build({"x": t([1, length, 3]), "block": t([1], "INT32", [2]), "pads": t([1, 2], "INT32", list(pads)),
                  "s": t(batched), "r": t(batched), "y": t([1, length, 3]), **tensors},
                 [op("SPACE_TO_BATCH_ND", ["x", "block", "pads"], ["s"]), *between,
                  op("BATCH_TO_SPACE_ND", [last, "block", "pads"], ["y"])], ["y"])


def undone(*between, **tensors):
    """The convolution over the space-to-batch, then `between` (from c to r) and the batch-to-space y."""
    return lambda: conv_over_space_to_batch([*between, op("BATCH_TO_SPACE_ND", ["r", "block", "crops"], ["y"])],
                                            outputs=["y"], extra={"r": t([4, 4, 4, 4]), **tensors})


def conv1d(length, block, kernel, filters, channels, pads, between, batched_out, out, padding="VALID"):
    """keras Conv1D's form: x [1, length, channels] -> SPACE_TO_BATCH_ND (block, pads) -> EXPAND_DIMS (axis 1)
    -> CONV_2D c -> `between` (from c to r, of shape `batched_out`) -> BATCH_TO_SPACE_ND (crops = pads) y
    `out`; `out` None leaves r the model output."""
    rng = np.random.default_rng(100 * length + block)
    batched = [block, (length + sum(pads)) // block, channels]
    conv_out = [block, 1, batched[1] - (kernel - 1 if padding == "VALID" else 0), filters]
    w = rng.uniform(-1, 1, [filters, 1, kernel, channels]).astype(np.float32)
    tensors = {"x": t([1, length, channels]), "block": t([1], "INT32", [block]), "pads": t([1, 2], "INT32", pads),
               "s": t(batched), "axis": t([], "INT32", [1]), "e": t([batched[0], 1] + batched[1:]),
               "w": t(list(w.shape), data=w), "b": t([filters], data=rng.uniform(-1, 1, filters).astype(np.float32)),
               "c": t(conv_out), "shape": t([len(batched_out)], "INT32", batched_out), "r": t(batched_out)}
    ops = [op("SPACE_TO_BATCH_ND", ["x", "block", "pads"], ["s"]), op("EXPAND_DIMS", ["s", "axis"], ["e"]),
           op("CONV_2D", ["e", "w", "b"], ["c"], "Conv2DOptions", padding=padding, stride_h=1, stride_w=1), between]
    if out is not None:
        tensors["y"] = t(out)
        ops.append(op("BATCH_TO_SPACE_ND", ["r", "block", "pads"], ["y"]))
    return build(tensors, ops)


def squeeze(dims):
    return op("SQUEEZE", ["c"], ["r"], "SqueezeOptions", squeeze_dims=dims)


def depthwise_conv1d_in_tensorflow_order():
    """keras DepthwiseConv1D (dilation 3) as TensorFlow orders it: EXPAND_DIMS first, a 4-D SPACE_TO_BATCH_ND
    (block 1 x 3), the depthwise convolution, BATCH_TO_SPACE_ND, then a RESHAPE dropping the added axis;
    a DepthwiseConv1D without dilation after it."""
    rng = np.random.default_rng(3)
    w1, w2 = (rng.uniform(-1, 1, [1, 1, 3, 6]).astype(np.float32) for _ in range(2))
    tensors = {"x": t([1, 12, 6]), "axis": t([], "INT32", [1]), "e": t([1, 1, 12, 6]),
               "block": t([2], "INT32", [1, 3]), "pads": t([2, 2], "INT32", [0] * 4), "s": t([3, 1, 4, 6]),
               "w1": t([1, 1, 3, 6], data=w1), "b1": t([6], data=rng.uniform(-1, 1, 6).astype(np.float32)),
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


def read_by(reader, out=(4, 4, 4, 4), **tensors):
    """The convolution over the space-to-batch read by `reader`, whose output r is the model's."""
    return lambda: conv_over_space_to_batch([reader], outputs=["r"], extra={"r": t(list(out)), **tensors})


POOL = dict(padding="VALID", stride_h=2, stride_w=2, filter_height=2, filter_width=2)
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
    "RELU": read_by(op("RELU", ["c"], ["r"])),
    "ADD of values that differ by batch": read_by(
        op("ADD", ["c", "k"], ["r"], "AddOptions"), k=t([4, 1, 1, 4], data=RNG.uniform(-1, 1, 16).astype(np.float32))),
    "ADD of the data in space to itself": read_by(op("ADD", ["c", "c"], ["r"], "AddOptions")),
    "MAX_POOL_2D": read_by(op("MAX_POOL_2D", ["c"], ["r"], "Pool2DOptions", **POOL), out=[4, 2, 2, 4]),
    "MEAN over the rows and columns": read_by(op("MEAN", ["c", "axes"], ["r"], "ReducerOptions", keep_dims=False),
                                              out=[4, 4], axes=t([2], "INT32", [1, 2])),
    "a convolution over the data in space": read_by(
        op("CONV_2D", ["c", "w2", "b"], ["r"], "Conv2DOptions", padding="SAME", stride_h=1, stride_w=1),
        w2=t([4, 1, 1, 4], data=RNG.uniform(-1, 1, 16).astype(np.float32))),
    "a TRANSPOSE bringing the rows before the batch": read_by(
        op("TRANSPOSE", ["c", "perm"], ["r"]), perm=t([4], "INT32", [1, 0, 2, 3])),
    "a RESHAPE that cannot carry the block": read_by(
        op("RESHAPE", ["c", "shape"], ["r"]), out=[4, 64], shape=t([2], "INT32", [4, 64])),
    "a SQUEEZE that drops a blocked dimension": lambda: conv1d(5, 5, 1, 4, 3, [0, 0], squeeze([]), [5, 4], None),
    "MAX_POOL_2D over the padded space-to-batch": lambda: build(
        {"x": t([1, 7, 6, 3]), "block": t([2], "INT32", [2, 3]), "pads": t([2, 2], "INT32", [1, 0, 0, 0]),
         "s": t([6, 4, 2, 3]), "r": t([6, 2, 1, 3])},
        [op("SPACE_TO_BATCH_ND", ["x", "block", "pads"], ["s"]),
         op("MAX_POOL_2D", ["s"], ["r"], "Pool2DOptions", **POOL)]),
    "an ADD of one value per channel to the space-to-batch": lambda: build(
        {"x": t([1, 8, 8, 3]), "block": t([2], "INT32", [2, 2]), "pads": t([2, 2], "INT32", [0] * 4),
         "s": t([4, 4, 4, 3]), "k": t([3], data=[1.0, 2.0, 3.0]), "r": t([4, 4, 4, 3])},
        [op("SPACE_TO_BATCH_ND", ["x", "block", "pads"], ["s"]), op("ADD", ["s", "k"], ["r"], "AddOptions")]),
    "the space-to-batch as a second model output": lambda: conv_over_space_to_batch(
        [op("BATCH_TO_SPACE_ND", ["c", "block", "crops"], ["y"])], outputs=["y", "s"]),
    "keras Conv1D's squeeze as the model output": lambda: conv1d(
        16, 2, 3, 4, 3, [0, 0], squeeze([1]), [2, 6, 4], None),
    "a block of 1, the squeeze dropping the added axis": lambda: conv1d(
        14, 1, 3, 4, 3, [0, 0], squeeze([1]), [1, 14, 4], [1, 14, 4], padding="SAME"),
    "kernel 1, dilation 6, causal: a reshape of [6, 1, 1, 6] to [6, 1, 6]": lambda: conv1d(
        5, 6, 1, 6, 6, [0, 1], op("RESHAPE", ["c", "shape"], ["r"]), [6, 1, 6], [1, 5, 6]),
    "a squeeze of the batched phase [5, 1, 1, 4] to [5, 1, 4]": lambda: conv1d(
        5, 5, 1, 4, 3, [0, 0], squeeze([1]), [5, 1, 4], [1, 5, 4]),
    "DepthwiseConv1D in TensorFlow's order, a reshape after the batch-to-space": depthwise_conv1d_in_tensorflow_order,
    # a batch-to-space of data the reader does not hold in space at its block puts the batches there again
    "a space-to-batch read by its batch-to-space": lambda: space_to_batch_undone(),
    "a space-to-batch read by its batch-to-space, padded and cropped": lambda: space_to_batch_undone(
        length=14, pads=(0, 2)),
    "a space-to-batch through EXPAND_DIMS to its batch-to-space": lambda: build(
        {"x": t([1, 16, 3]), "block": t([2], "INT32", [1, 2]), "one": t([1], "INT32", [2]),
         "pads": t([2, 2], "INT32", [0] * 4), "pad": t([1, 2], "INT32", [0, 0]), "s": t([2, 8, 3]),
         "axis": t([], "INT32", [1]), "e": t([2, 1, 8, 3]), "y": t([1, 1, 16, 3])},
        [op("SPACE_TO_BATCH_ND", ["x", "one", "pad"], ["s"]), op("EXPAND_DIMS", ["s", "axis"], ["e"]),
         op("BATCH_TO_SPACE_ND", ["e", "block", "pads"], ["y"])]),
    "a RESHAPE that changes nothing between the pair": lambda: space_to_batch_undone(
        [op("RESHAPE", ["s", "shape"], ["r"])], shape=t([3], "INT32", [2, 8, 3])),
    "a RELU between the pair": lambda: space_to_batch_undone([op("RELU", ["s"], ["r"])]),
    "a RELU and a 1x1 convolution between the pair": lambda: space_to_batch_undone(
        [op("RELU", ["s"], ["u"]), op("EXPAND_DIMS", ["u", "axis"], ["e"]),
         op("CONV_2D", ["e", "w1", "b1"], ["c"], "Conv2DOptions", padding="VALID", stride_h=1, stride_w=1),
         op("SQUEEZE", ["c"], ["r"], "SqueezeOptions", squeeze_dims=[1])],
        u=t([2, 8, 3]), axis=t([], "INT32", [1]), e=t([2, 1, 8, 3]), c=t([2, 1, 8, 3]),
        w1=t([3, 1, 1, 3], data=RNG.uniform(-1, 1, 9).astype(np.float32)), b1=t([3], data=[0.5, 0.0, -0.5])),
    "an ADD of one value per channel, then a RELU": undone(
        op("ADD", ["c", "k"], ["a"], "AddOptions"), op("RELU", ["a"], ["r"]),
        k=t([4], data=[1.0, -2.0, 3.0, -4.0]), a=t([4, 4, 4, 4])),
    "a batch-to-space of another block": lambda: conv_over_space_to_batch(
        [op("BATCH_TO_SPACE_ND", ["c", "other", "crops"], ["y"])], outputs=["y"],
        extra={"other": t([2], "INT32", [1, 2]), "y": t([2, 4, 8, 4])}),
    "a convolution with a stride of its own": lambda: conv_over_space_to_batch(
        [op("BATCH_TO_SPACE_ND", ["c", "block", "crops"], ["y"])], outputs=["y"],
        extra={"c": t([4, 2, 2, 4]), "y": t([1, 4, 4, 4])}, stride_h=2, stride_w=2),
    "a convolution with a dilation of its own": lambda: conv_over_space_to_batch(
        [op("BATCH_TO_SPACE_ND", ["c", "block", "crops"], ["y"])], outputs=["y"],
        extra={"c": t([4, 4, 4, 4]), "y": t([1, 8, 8, 4])}, dilation_h_factor=2,
        dilation_w_factor=1),
    "a batch-to-space of a model input": lambda: build(
        {"x": t([4, 2, 3, 1]), "block": t([2], "INT32", [2, 2]), "crops": t([2, 2], "INT32", [0, 1, 1, 0]),
         "y": t([1, 3, 5, 1])}, [op("BATCH_TO_SPACE_ND", ["x", "block", "crops"], ["y"])]),
}


@pytest.mark.parametrize("make", CONVERTED.values(), ids=CONVERTED)
def test_converted_outputs_compute_litert_numbers(make, capsys):
    model = make()
    x = input_for(model)
    expected = litert_outputs(model, x)
    names, actual = converted_outputs(model, x)
    assert list(names) == list(expected)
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


# The operators that may read a convolution's result in space; any other is handed the model's batches.
RESULT_READERS = {"RESHAPE", "SQUEEZE", "EXPAND_DIMS", "ADD", "BATCH_TO_SPACE_ND"}


def handled_operators():
    """The BuiltinOperator names the importer has a handler of."""
    from ai_edge_litert.schema_py_generated import BuiltinOperator
    return sorted(code for code in vars(BuiltinOperator) if hasattr(TFLiteImporter, "import_" + code))


# The fixture's own operators are left out (a convolution over the data in space is a case above), and CUSTOM,
# which needs a custom code.
OWN = {"SPACE_TO_BATCH_ND", "CONV_2D", "CUSTOM"}


@pytest.mark.parametrize("code", [c for c in handled_operators() if c not in RESULT_READERS | OWN])
def test_every_other_handler_plugins_too_reads_the_models_batches(code, capsys):
    seen = []

    def probe(importer, operator):
        """A plug-in's handler: what it finds for its input."""
        seen.append(importer.nxgraph.nodes[importer.tensor_map[operator.Inputs(0)]]["output_shape"])
        importer.tensor_map[operator.Outputs(0)] = importer.tensor_map[operator.Inputs(0)]

    plugin = type("Plugin", (TFLiteImporter,), {"import_" + code: probe})
    plugin(read_by(op(code, ["c"], ["r"]))()).run()
    assert seen == [[4, 4, 4, 4]]


DILATED_SAME = Path(__file__).resolve().parents[1] / "models" / "tflite" / "dilated_conv1d" / "same_float32.tflite"
# Tensors a keras dilated convolution holds in its batches, the batch left open: (requested, open shape).
IN_OPEN_BATCHES = {
    "the space-to-batch's output": ("functional_1/conv1d_1/convolution/SpaceToBatchND", "[-1, 10, 3]"),
    "the expanded data": ("functional_1/conv1d_1/convolution/ExpandDims", "[-1, 1, 10, 3]"),
    "the convolution's output": ("functional_1/conv1d_1/convolution2", "[-1, 1, 8, 4]"),
}


@pytest.mark.parametrize("tensor, shape", IN_OPEN_BATCHES.values(), ids=IN_OPEN_BATCHES.keys())
@pytest.mark.parametrize("outputs", [[], ["functional_1/conv1d_1/convolution/Squeeze1"]], ids=["input", "both"])
def test_subgraph_names_in_batches_of_open_size_is_refused_naming_the_tensor(tensor, shape, outputs):
    with pytest.raises(ValueError) as refused:
        TFLiteImporter(str(DILATED_SAME), subgraph_names=[[tensor], outputs]).run()
    assert str(refused.value) == (
        f"subgraph_names cannot cut the model at the requested input {tensor}: the model holds it in batches after a "
        f"SPACE_TO_BATCH_ND (a dilated convolution), its batch open ({shape}), so its size is not known when "
        "converting: cut before the SPACE_TO_BATCH_ND or after the BATCH_TO_SPACE_ND")
