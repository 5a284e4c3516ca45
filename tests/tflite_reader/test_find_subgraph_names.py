"""find_subgraph on an imported graph finds a requested tensor where the import left it: a model output
carried by the node of the operator that passes it on (a folded BATCH_TO_SPACE_ND's y is the
convolution's node) cuts there and computes LiteRT's numbers; a tensor the import folded away (a
space-to-batch's output, a float16 constant, a shape, a convolution fused with its bias) is refused
naming it, and the graph stays whole. It holds a
cut to what subgraph_names holds one to: the model inputs the cut part reads stay listed and the
others leave, a cut the outputs pass by is refused naming the tensor, and trim_input_names and
trim_output_names of another form are refused naming the attribute."""
import re
import warnings
from pathlib import Path

import numpy as np
import pytest

from convert import ExportGraph
from kfm_eval import evaluate
from test_held_in_space import conv_over_space_to_batch, converted_outputs, input_for, litert_outputs
from op_models import build, op, t
from zorvane_kfm.model_writer import ZorvaneExporter
from zorvane_kfm.tflite_reader import TFLiteImporter


def closed_by_batch_to_space():
    """x -> SPACE_TO_BATCH_ND s -> CONV_2D c -> BATCH_TO_SPACE_ND y, the model output: a dilated convolution."""
    return conv_over_space_to_batch(after=[op("BATCH_TO_SPACE_ND", ["c", "block", "crops"], ["y"])], outputs=("y",))


@pytest.mark.parametrize("cut", ["y", "c"], ids=["the model's own output", "the convolution's output in space"])
def test_find_subgraph_at_an_output_the_import_carries_on_another_node_computes_litert_numbers(cut, capsys):
    model = closed_by_batch_to_space()
    x = input_for(model)
    expected = litert_outputs(model, x, names={cut})[cut]
    names, actual = converted_outputs(model, x, cut=cut, cut_after_run=True)
    assert "not in the graph" not in capsys.readouterr().out
    assert len(names) == 1
    assert np.shape(actual[names[0]]) == expected.shape
    np.testing.assert_allclose(actual[names[0]], expected, rtol=1e-5, atol=1e-5)


MODELS = Path(__file__).resolve().parents[1] / "models" / "tflite"
# Tensors of the model the imported graph holds no node for: (model, side, tensor).
FOLDED_TENSORS = {
    "a folded space-to-batch": (closed_by_batch_to_space, "input", "s"),
    "a float16 constant's dequantize": (MODELS / "arithmetic_float16.tflite", "input", "add_1/y"),
    "a RESHAPE's shape": (MODELS / "shaping_float32.tflite", "input", "ExpandDims"),
    "a convolution fused with its bias": (MODELS / "conv_ops_float16.tflite", "input",
                                          "conv_ops_1/depthwise_1/depthwise"),
    "a space-to-batch as an output": (MODELS / "dilated_conv_valid_float32.tflite", "output", "SpaceToBatchND"),
}


@pytest.mark.parametrize("model, side, tensor", FOLDED_TENSORS.values(), ids=FOLDED_TENSORS.keys())
def test_find_subgraph_at_a_tensor_the_import_folded_is_refused_naming_it(model, side, tensor, capsys):
    importer = TFLiteImporter(model() if callable(model) else str(model))
    graph, inputs, outputs = importer.run()
    nodes = list(graph.nodes)
    capsys.readouterr()
    importer.trim_input_names, importer.trim_output_names = ([tensor], []) if side == "input" else ([], [tensor])
    with pytest.raises(ValueError) as refused:
        importer.find_subgraph()
    assert str(refused.value) == (
        f"find_subgraph cannot cut the model at the requested {side} {tensor}: a tensor of the model that the "
        "imported graph holds no node for (folded into the layers that read it); subgraph_names cuts at it while "
        "importing")
    assert capsys.readouterr().out == ""
    assert (list(graph.nodes), importer.input_names, importer.output_names) == (nodes, inputs, outputs)


def test_find_subgraph_at_a_name_no_tensor_has_keeps_the_graph_whole(capsys):
    importer = TFLiteImporter(closed_by_batch_to_space())
    graph, inputs, outputs = importer.run()
    capsys.readouterr()
    importer.trim_input_names, importer.trim_output_names = ["nope"], ["y"]
    importer.find_subgraph()
    assert capsys.readouterr().out.splitlines() == [
        "WARNING: Cannot find all provided subgraph input" + " " * 17
        + "and output names in the graph, using full graph.",
        "Requested input names not in the graph: 'nope'",
    ]
    assert (importer.input_names, importer.output_names) == (inputs, outputs)


@pytest.mark.parametrize("model, tensor", [
    ("conv_ops_float16.tflite", "conv_ops_1/conv_same_relu_1/convolution1"),
    ("conv_ops_float16.tflite", "conv_ops_1/depthwise_1/depthwise1"),
    ("dilated_conv1d/same_float16.tflite", "functional_1/conv1d_1/convolution2"),
], ids=["a convolution's", "a depthwise convolution's", "a dilated convolution's"])
def test_find_subgraph_output_at_a_dequantized_float16_filter_is_refused_naming_it(model, tensor):
    """The import turns the filter kernel dimensions first; as an output it would not be the model's tensor."""
    importer = TFLiteImporter(str(MODELS / model))
    importer.run()
    importer.trim_input_names, importer.trim_output_names = [], [tensor]
    with pytest.raises(ValueError) as refused:
        importer.find_subgraph()
    assert str(refused.value) == (
        f"find_subgraph cannot cut the model at the requested output {tensor}: the import holds this filter kernel "
        "dimensions first, as the convolutions read it; subgraph_names cuts at it while importing")


def two_inputs(add_reads="x2"):
    """x1 -> RELU r; y = ADD(r, `add_reads`), the model output; x1 and x2 [1, 4] are the model inputs
    (x2 read by no operator when the ADD reads x1)."""
    tensors = {"x1": t([1, 4]), "x2": t([1, 4]), "r": t([1, 4]), "y": t([1, 4])}
    return build(tensors, [op("RELU", ["x1"], ["r"]), op("ADD", ["r", add_reads], ["y"], "AddOptions")], ["y"])


def litert_tensors_of(model, feeds):
    """Every tensor of LiteRT's run of the model bytes on `feeds`, by name."""
    from ai_edge_litert.interpreter import Interpreter, OpResolverType
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        interpreter = Interpreter(model_content=bytes(model), experimental_preserve_all_tensors=True,
                                  experimental_op_resolver_type=OpResolverType.BUILTIN_WITHOUT_DEFAULT_DELEGATES)
    interpreter.allocate_tensors()
    for detail in interpreter.get_input_details():
        interpreter.set_tensor(detail["index"], feeds[detail["name"]])
    interpreter.invoke()
    return {detail["name"]: interpreter.get_tensor(detail["index"]) for detail in interpreter.get_tensor_details()}


# Cut on the imported graph, then pruned: the inputs listed, the line of each model input left out.
CUTS_AFTER_RUN = {
    "output cut at r": ([], ["r"], ["x1"], ["WARNING: Model input x2 is not needed by any output and was left out"]),
    "input cut at r": (["r"], [], ["r", "x2"], ["WARNING: Model input x1 is not needed by any output and was left out"]),
    "input and output cut at r": (["r"], ["r"], ["r"],
                                  ["WARNING: Model input x1 is not needed by any output and was left out",
                                   "WARNING: Model input x2 is not needed by any output and was left out"]),
}


@pytest.mark.parametrize("inputs, outputs, listed, lines", CUTS_AFTER_RUN.values(), ids=CUTS_AFTER_RUN)
def test_find_subgraph_lists_the_model_inputs_the_cut_part_reads_and_computes_litert_numbers(
        inputs, outputs, listed, lines, capsys):
    model = two_inputs()
    rng = np.random.default_rng(8)
    values = litert_tensors_of(model, {name: rng.standard_normal([1, 4]).astype(np.float32) for name in ("x1", "x2")})
    importer = TFLiteImporter(model)
    importer.run()
    capsys.readouterr()
    importer.trim_input_names, importer.trim_output_names = inputs, outputs
    importer.find_subgraph()
    importer.prune_graph()
    assert importer.input_names == listed
    assert capsys.readouterr().out.splitlines() == lines
    kfm = ZorvaneExporter(ExportGraph(importer.nxgraph, importer.input_names, importer.output_names), name="cut").run()
    actual = evaluate(kfm, {name: values[name] for name in listed})
    for name in importer.output_names:
        np.testing.assert_allclose(actual[name], values[name], rtol=1e-6, err_msg=name)


def test_find_subgraph_at_a_stored_scalar_takes_the_model_scalar_and_computes_litert_numbers():
    """y = MUL(x, k), k a stored scalar the clean-up holds as [1]: cut at k, the file takes the scalar."""
    tensors = {"x": t([1, 4]), "k": t([], data=np.float32(2.0)), "y": t([1, 4])}
    model = build(tensors, [op("MUL", ["x", "k"], ["y"], "MulOptions")], ["y"])
    importer = TFLiteImporter(model)
    importer.run()
    importer.trim_input_names, importer.trim_output_names = ["k"], []
    importer.find_subgraph()
    importer.prune_graph()
    assert importer.input_names == ["k", "x"]
    assert importer.nxgraph.nodes["k"]["output_shape"] == []
    feeds = {"x": np.arange(4, dtype=np.float32).reshape(1, 4), "k": np.float32(-3.0)}
    kfm = ZorvaneExporter(ExportGraph(importer.nxgraph, importer.input_names, importer.output_names), name="cut").run()
    actual = evaluate(kfm, feeds)
    np.testing.assert_allclose(actual["y"], feeds["x"] * feeds["k"], rtol=1e-6)


def test_find_subgraph_refuses_a_cut_the_outputs_pass_by_naming_the_tensor(capsys):
    # y = ADD(RELU(x1), x1): cut at r, the ADD still reads x1, which lies before the cut.
    importer = TFLiteImporter(two_inputs(add_reads="x1"))
    importer.run()
    importer.trim_input_names = ["r"]
    with pytest.raises(ValueError) as refused:
        importer.find_subgraph()
    assert str(refused.value) == (
        "find_subgraph cannot cut the model at the requested input r: tensor x1 lies before it, and the add that "
        "gives tensor y reads it too; request x1 as an input as well, or outputs that need only the part after the "
        "cut")


def repeated_names():
    """x -> RELU t (tensor 1) -> RELU t (tensor 2) -> RELU r; y = ADD(r, t (tensor 2)), the model output."""
    from tflite_models import model, operator, tensor
    tensors = [tensor("x", [1, 4]), tensor("t", [1, 4]), tensor("t", [1, 4]), tensor("r", [1, 4]), tensor("y", [1, 4])]
    add = operator(1, [3, 2], [4], builtin_options_type="AddOptions", builtin_options={})
    return model(["RELU", "ADD"], tensors, [0], [4], [operator(0, [0], [1]), operator(0, [1], [2]),
                                                      operator(0, [2], [3]), add])


GATED = "functional/conv1d{}/convolution{}"
SHARED = "functional/conv1d/convolution/ExpandDims1"
# A cut the outputs pass by, and the tensors its refusal names: the model's, as the model shows them,
# never a node the import made (a gated WaveNet's convolutions both read the data the import holds
# in space), and each requested input as requested (a batch-to-space output the import carries on
# the squeeze before it).
PASSED_BY = {
    "gated float32 at a convolution": (
        "wavenet/gated_float32", [GATED.format("", "1")],
        GATED.format("", "1"), SHARED, "conv", GATED.format("_1", "1")),
    "gated int8 at the gate's squeeze": (
        "wavenet/gated_int8", [GATED.format("_1", "/Squeeze")],
        GATED.format("_1", "/Squeeze"), SHARED, "conv", GATED.format("", "1")),
    "gated float32 at a batch-to-space output": (
        "wavenet/gated_float32", [GATED.format("", "/BatchToSpaceND")],
        GATED.format("", "/BatchToSpaceND"), SHARED, "conv", GATED.format("_1", "1")),
    "repeated tensor name": (repeated_names, ["r"], "r", "t (tensor 2)", "add", "y"),
}


@pytest.mark.parametrize("model, inputs, listed, before, op, reader", PASSED_BY.values(), ids=PASSED_BY)
def test_find_subgraph_refuses_a_cut_the_outputs_pass_by_naming_the_models_tensors(model, inputs, listed, before, op,
                                                                                  reader, capsys):
    model = model() if callable(model) else (KERAS_CONV1D / (model + ".tflite")).read_bytes()
    importer = TFLiteImporter(model)
    importer.run()
    importer.trim_input_names, importer.trim_output_names = inputs, []
    with pytest.raises(ValueError) as refused:
        importer.find_subgraph()
    assert str(refused.value) == (
        "find_subgraph cannot cut the model at the requested input %s: tensor %s lies before it, and the %s that "
        "gives tensor %s reads it too; request %s as an input as well, or outputs that need only the part after the "
        "cut" % (listed, before, op, reader, before))


SIDE_TAKES = "; trim_input_names and trim_output_names take a list of tensor names each, [] for a side left whole"


@pytest.mark.parametrize("attribute, value, error, message", [
    ("trim_input_names", "r", TypeError, "trim_input_names is str, not a list of tensor names"),
    ("trim_output_names", None, TypeError, "trim_output_names is NoneType, not a list of tensor names"),
    ("trim_input_names", ["r", 3], TypeError, "trim_input_names[1] is int, not a tensor name (str)"),
    ("trim_output_names", ["\udc80"], ValueError, "trim_output_names[0] is '\\udc80', which holds a lone surrogate: "
                                                   "no tensor name does, as a model's names are UTF-8"),
], ids=["text", "None", "int name", "lone surrogate"])
def test_trim_names_of_another_form_are_refused_naming_the_attribute(attribute, value, error, message, capsys):
    importer = TFLiteImporter(two_inputs())
    importer.run()
    setattr(importer, attribute, value)
    with pytest.raises(error) as refused:
        importer.find_subgraph()
    assert type(refused.value) is error and str(refused.value) == message + SIDE_TAKES


KERAS_CONV1D = Path(__file__).resolve().parents[1] / "models" / "tflite"
# keras Conv1D with a dilation_rate: SPACE_TO_BATCH_ND -> EXPAND_DIMS (or RESHAPE) -> CONV_2D -> RESHAPE ->
# BATCH_TO_SPACE_ND. The convolution's output and the reshape's hold the model's batches, which the
# import holds in space.
WAVENET_CUTS = {
    "gated float32 at both convolutions": ("wavenet/gated_float32", [("CONV_2D", 0), ("CONV_2D", 1)]),
    "gated float32 at both squeezes": ("wavenet/gated_float32", [("RESHAPE", 1), ("RESHAPE", 2)]),
    "gated int8 at a convolution and a squeeze": ("wavenet/gated_int8", [("CONV_2D", 0), ("RESHAPE", 2)]),
    "one filter int8io at the convolution": ("wavenet/one_filter_int8io", [("CONV_2D", 0)]),
    "causal float32 at the convolution": ("dilated_conv1d/causal_float32", [("CONV_2D", 0)]),
    "same int8 at the squeeze": ("dilated_conv1d/same_int8", [("RESHAPE", 0)]),
    # The batch-to-space's output is the model's data, which the import carries on the squeeze
    # before it: the file's input is that tensor, never the squeeze's batches.
    **{f"{padding} {kind} at the batch-to-space output": (f"dilated_conv1d/{padding}_{kind}",
                                                          [("BATCH_TO_SPACE_ND", 0)])
       for padding in ("causal", "same", "valid") for kind in ("float32", "float16", "dynamic", "int8", "int8io")},
}


def operator_outputs(model, opcode):
    """The output tensor names of the model's operators of `opcode`, in model order."""
    from ai_edge_litert.interpreter import Interpreter
    interpreter = Interpreter(model_content=model)
    names = [detail["name"] for detail in interpreter.get_tensor_details()]
    return [names[o["outputs"][0]] for o in interpreter._get_ops_details() if o["op_name"] == opcode]


@pytest.mark.parametrize("model, cuts", WAVENET_CUTS.values(), ids=WAVENET_CUTS)
def test_find_subgraph_at_a_tensor_held_in_space_takes_the_models_batches(model, cuts, capsys):
    from ai_edge_litert.interpreter import Interpreter
    model = (KERAS_CONV1D / (model + ".tflite")).read_bytes()
    starts = [operator_outputs(model, opcode)[occurrence] for opcode, occurrence in cuts]
    rng = np.random.default_rng(3)
    feeds = {}
    for detail in Interpreter(model_content=model).get_input_details():
        if detail["dtype"] == np.int8:
            feeds[detail["name"]] = rng.integers(-128, 128, detail["shape"]).astype(np.int8)
        else:
            feeds[detail["name"]] = rng.standard_normal(detail["shape"]).astype(np.float32)
    values = litert_tensors_of(model, feeds)
    importer = TFLiteImporter(model)
    importer.run()
    importer.trim_input_names, importer.trim_output_names = starts, []
    importer.find_subgraph()
    importer.prune_graph()
    assert importer.input_names == starts
    for start in starts:
        assert importer.nxgraph.nodes[start]["output_shape"] == list(values[start].shape), start
    kfm = ZorvaneExporter(ExportGraph(importer.nxgraph, importer.input_names, importer.output_names), name="cut").run()
    actual = evaluate(kfm, {name: values[name] for name in importer.input_names})
    quantized = values[starts[0]].dtype == np.int8
    for name in importer.output_names:
        expected = values[name]
        if expected.dtype == np.int8:
            assert np.abs(np.int64(actual[name]) - expected).max() <= 1, name
        else:
            # float output of integer arithmetic: within a few of its steps
            atol = 3 * np.abs(expected).max() / 127 if quantized else 1e-4 * np.abs(expected).max()
            np.testing.assert_allclose(actual[name], expected, rtol=1e-5, atol=atol, err_msg=name)


REORDERED = re.compile(r"WARNING: Input (.+) is written with .*: feed it the model's data transposed with perm \[(.*)\]")
# A convolution's filter cut while importing or on the imported graph: a stored filter, and the
# DEQUANTIZE output that gives a float16 model's; the file holds it kernel dimensions first.
FILTER_CUTS = {
    "stored filter": ("conv_ops_float32", "CONV_2D", 0, [1, 2, 3, 0]),
    "float16 filter's DEQUANTIZE output": ("dilated_conv1d/valid_float16", "CONV_2D", 0, [1, 2, 3, 0]),
}


def cut_at(model, start, way):
    """The importer of `model` cut at the input `start`, by subgraph_names while importing or by
    find_subgraph on the imported graph."""
    if way == "subgraph_names":
        importer = TFLiteImporter(model, subgraph_names=[[start], []])
        importer.run()
        return importer
    importer = TFLiteImporter(model)
    importer.run()
    importer.trim_input_names, importer.trim_output_names = [start], []
    importer.find_subgraph()
    importer.prune_graph()
    return importer


@pytest.mark.parametrize("way", ["find_subgraph", "subgraph_names"])
@pytest.mark.parametrize("model, opcode, occurrence, perm", FILTER_CUTS.values(), ids=FILTER_CUTS)
def test_a_cut_at_a_filter_says_how_to_feed_it_and_computes_litert_numbers(model, opcode, occurrence, perm, way,
                                                                           capsys):
    from ai_edge_litert.interpreter import Interpreter
    model = (KERAS_CONV1D / (model + ".tflite")).read_bytes()
    interpreter = Interpreter(model_content=model)
    names = [detail["name"] for detail in interpreter.get_tensor_details()]
    start = names[[o for o in interpreter._get_ops_details() if o["op_name"] == opcode][occurrence]["inputs"][1]]
    detail = interpreter.get_input_details()[0]
    values = litert_tensors_of(model, {detail["name"]: np.random.default_rng(6).standard_normal(detail["shape"])
                                       .astype(np.float32)})
    importer = cut_at(model, start, way)
    said = [REORDERED.fullmatch(line) for line in capsys.readouterr().out.splitlines()]
    assert [(match[1], match[2]) for match in said if match] == [(start, ", ".join(map(str, perm)))]
    assert importer.input_names[0] == start
    fed = {name: values[name] for name in importer.input_names}
    fed[start] = values[start].transpose(perm)
    kfm = ZorvaneExporter(ExportGraph(importer.nxgraph, importer.input_names, importer.output_names), name="cut").run()
    actual = evaluate(kfm, fed)
    for name in importer.output_names:
        np.testing.assert_allclose(actual[name], values[name], rtol=1e-4, atol=1e-4 * np.abs(values[name]).max(),
                                   err_msg=name)


def relu_after_batch_to_space():
    """The dilated convolution closed by a batch-to-space y without crops, which a RELU z, the model
    output, reads: the import keeps the convolution's node under its own name."""
    return conv_over_space_to_batch(after=[op("BATCH_TO_SPACE_ND", ["c", "block", "crops"], ["y"]),
                                           op("RELU", ["y"], ["z"])], outputs=("z",), extra={"z": t([1, 8, 8, 4])})


BATCH_TO_SPACE = ("BATCH_TO_SPACE_ND", 0)
# Cuts at a tensor that a node of another name carries: a batch-to-space without crops gives back
# the data in space, which the convolution's node holds (named after the model output it gives).
# The file takes and gives the tensors requested (an operator's output by opcode and occurrence),
# [] for the model's own.
CARRIED_CUTS = {
    "no crops, input at the convolution, y the model output": (closed_by_batch_to_space, ["c"], []),
    "no crops, input at the convolution, y read by a RELU": (relu_after_batch_to_space, ["c"], []),
    "no crops, from the convolution to y": (closed_by_batch_to_space, ["c"], ["y"]),
    "no crops, from the convolution to the RELU's y": (relu_after_batch_to_space, ["c"], ["y"]),
    "keras same float32, output at the batch-to-space": ("dilated_conv1d/same_float32", [], [BATCH_TO_SPACE]),
    "keras valid float32, from the convolution to the batch-to-space": (
        "dilated_conv1d/valid_float32", [("CONV_2D", 0)], [BATCH_TO_SPACE]),
}


@pytest.mark.parametrize("model, inputs, outputs", CARRIED_CUTS.values(), ids=CARRIED_CUTS)
def test_find_subgraph_cuts_at_the_tensors_requested_and_computes_litert_numbers(model, inputs, outputs, capsys):
    from ai_edge_litert.interpreter import Interpreter
    model = model() if callable(model) else (KERAS_CONV1D / (model + ".tflite")).read_bytes()
    inputs, outputs = ([operator_outputs(model, cut[0])[cut[1]] if isinstance(cut, tuple) else cut for cut in side]
                       for side in (inputs, outputs))
    detail = Interpreter(model_content=model).get_input_details()[0]
    values = litert_tensors_of(model, {detail["name"]: np.random.default_rng(4).standard_normal(detail["shape"])
                                       .astype(np.float32)})
    importer = TFLiteImporter(model)
    _, _, model_outputs = importer.run()
    importer.trim_input_names, importer.trim_output_names = inputs, outputs
    importer.find_subgraph()
    importer.prune_graph()
    assert (importer.input_names, importer.output_names) == (inputs or [detail["name"]], outputs or model_outputs)
    for name in importer.input_names + importer.output_names:
        assert importer.nxgraph.nodes[name]["output_shape"] == list(values[name].shape), name
    kfm = ZorvaneExporter(ExportGraph(importer.nxgraph, importer.input_names, importer.output_names), name="cut").run()
    actual = evaluate(kfm, {name: values[name] for name in importer.input_names})
    for name in importer.output_names:
        np.testing.assert_allclose(actual[name], values[name], rtol=1e-5, atol=1e-5 * np.abs(values[name]).max(),
                                   err_msg=name)


def all_operator_outputs(model):
    """The first output tensor name of each of the model's operators, in model order."""
    from ai_edge_litert.interpreter import Interpreter
    interpreter = Interpreter(model_content=model)
    names = [detail["name"] for detail in interpreter.get_tensor_details()]
    return [names[o["outputs"][0]] for o in interpreter._get_ops_details()]


# The committed dilated-convolution models, and models whose import makes nodes of its own beside the
# model's (a HARD_SWISH's add of 3, a SPLIT's slices).
CUT_MODELS = sorted(path for folder in ("wavenet", "dilated_conv1d")
                    for path in (KERAS_CONV1D / folder).glob("*.tflite")) + [
    KERAS_CONV1D / name for name in ("activations_float32.tflite", "shaping_float32.tflite", "shaping_int8.tflite")]


# Every operator output requested in turn as the input and as the output: a refusal names the model's
# tensors, as subgraph_names does, never a node the import made for its own steps (a slice, an add, a
# step of the batches it holds in space).
@pytest.mark.parametrize("path", CUT_MODELS, ids=lambda path: path.parent.name + "/" + path.stem)
def test_find_subgraph_refusals_name_no_node_the_import_made(path, capsys):
    model = path.read_bytes()
    said = []
    for name in all_operator_outputs(model):
        for inputs, outputs in (([name], []), ([], [name])):
            importer = TFLiteImporter(model)
            importer.run()
            importer.trim_input_names, importer.trim_output_names = inputs, outputs
            try:
                importer.find_subgraph()
            except ValueError as refused:
                said.append(str(refused))
    assert [line for line in said if "_zq" in line] == []
