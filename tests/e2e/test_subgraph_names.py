"""subgraph_names of the TFLite and ONNX readers: the pair [input names, output names]; an empty
list requests nothing, and items after the second are not read. Other forms are refused in one line
saying what it takes: IndexError for a sequence of one item, ValueError for a name no model holds,
TypeError for anything else. Requested names the model lacks are named after the warning."""
import pathlib

import pytest

from zorvane_kfm.onnx_reader import ONNXImporter
from zorvane_kfm.tflite_reader import TFLiteImporter

MODELS = pathlib.Path(__file__).resolve().parents[1] / "models"
# Each reader with a committed model.
READERS = {
    "tflite": (TFLiteImporter, MODELS / "tflite" / "activations_float32.tflite"),
    "onnx": (ONNXImporter, MODELS / "onnx" / "layers" / "activations.onnx"),
}
TAKES = "; subgraph_names takes [input names, output names]: two lists of tensor names, [] for a side left whole"


@pytest.mark.parametrize("names, error, message", [
    (["y"], IndexError, "subgraph_names holds 1 item, not two"),
    (("y",), IndexError, "subgraph_names holds 1 item, not two"),
    ([["y"]], IndexError, "subgraph_names holds 1 item, not two"),
    (["x", "y"], TypeError, "subgraph_names[0] is str, not a list of tensor names"),
    ([["x"], "y"], TypeError, "subgraph_names[1] is str, not a list of tensor names"),
    ([None, ["y"]], TypeError, "subgraph_names[0] is NoneType, not a list of tensor names"),
    ([["x"], [b"y"]], TypeError, "subgraph_names[1][0] is bytes, not a tensor name (str)"),
    ([["x", 3], []], TypeError, "subgraph_names[0][1] is int, not a tensor name (str)"),
    ("y", TypeError, "subgraph_names is str, not a list"),
    ("xy", TypeError, "subgraph_names is str, not a list"),
    ({"x": "y"}, TypeError, "subgraph_names is dict, not a list"),
    (5, TypeError, "subgraph_names is int, not a list"),
    ([[], ["y", "\udc80"]], ValueError, "subgraph_names[1][1] is '\\udc80', which holds a lone surrogate: no tensor "
                                        "name does, as a model's names are UTF-8"),
], ids=["outputs alone", "tuple of one", "one list", "two names", "output name alone", "None for inputs",
        "bytes name", "int name", "text of one", "text of two", "dict", "int", "lone surrogate"])
@pytest.mark.parametrize("reader", sorted(READERS))
def test_other_forms_are_refused_saying_what_it_takes(reader, names, error, message):
    importer, model = READERS[reader]
    with pytest.raises(error) as refused:
        importer(str(model), subgraph_names=names)
    assert type(refused.value) is error and str(refused.value) == message + TAKES


SIDE_TAKES = "; trim_input_names and trim_output_names take a list of tensor names each, [] for a side left whole"


# The attributes subgraph_names fills, set by the caller before run: read as run reads them.
@pytest.mark.parametrize("attribute, value, message", [
    ("trim_input_names", "leaky_relu", "trim_input_names is str, not a list of tensor names"),
    ("trim_output_names", None, "trim_output_names is NoneType, not a list of tensor names"),
    ("trim_output_names", [b"y"], "trim_output_names[0] is bytes, not a tensor name (str)"),
], ids=["text", "None", "bytes name"])
@pytest.mark.parametrize("reader", sorted(READERS))
def test_trim_names_set_of_another_form_are_refused_naming_the_attribute(reader, attribute, value, message):
    importer_class, model = READERS[reader]
    importer = importer_class(str(model))
    setattr(importer, attribute, value)
    with pytest.raises(TypeError) as refused:
        importer.run()
    assert type(refused.value) is TypeError and str(refused.value) == message + SIDE_TAKES


@pytest.mark.parametrize("names", [
    None, [], (), [[], []],
    [[], ["y"]], (["x"], ["y"]), [("x",), ("y",)], [["x"], ["y"], ["read by no one"]],
], ids=["None", "empty list", "empty tuple", "two empty lists", "outputs only", "tuple pair", "tuples",
        "third item"])
@pytest.mark.parametrize("reader", sorted(READERS))
def test_pairs_are_taken_as_the_callers_lists(reader, names):
    importer_class, model = READERS[reader]
    importer = importer_class(str(model), subgraph_names=names)
    if not names:
        assert importer.trim_input_names == [] and importer.trim_output_names == []
    else:
        assert importer.trim_input_names is names[0] and importer.trim_output_names is names[1]


# What each reader says of requested names its model lacks: the warnings, each followed by the
# names it did not find.
MISSING_LINES = {
    "tflite": ["WARNING: Provided output names do not exist in the graph, unable to trim outputs.",
               "Requested output names not in the graph: 'nope', 'gone'"],
    "onnx": ["WARNING: Provided output names do not exist in the graph, unable to trim outputs.",
             "Requested output names not in the graph: 'nope', 'gone'"],
}


@pytest.mark.parametrize("reader", sorted(READERS))
def test_requested_names_the_model_lacks_are_named_after_the_warning(reader, capsys):
    importer, model = READERS[reader]
    whole_outputs = importer(str(model)).run()[2]
    named = importer(str(model)).run()[2][0]
    capsys.readouterr()
    outputs = importer(str(model), subgraph_names=[[], ["nope", named, "gone"]]).run()[2]
    said = [line for line in capsys.readouterr().out.splitlines() if line.startswith(("WARNING", "Requested"))]
    assert said == MISSING_LINES[reader]
    assert outputs == whole_outputs


@pytest.mark.parametrize("names", [[], [[], [], []], [[], [], ["read by no one"]]],
                         ids=["empty list", "three empty lists", "third item"])
@pytest.mark.parametrize("reader", sorted(READERS))
def test_an_empty_list_and_items_past_the_second_trim_nothing(reader, names, capsys):
    importer, model = READERS[reader]
    whole = importer(str(model)).run()
    given = importer(str(model), subgraph_names=names).run()
    assert (list(given[0].nodes), given[1], given[2]) == (list(whole[0].nodes), whole[1], whole[2])
    assert "WARNING" not in capsys.readouterr().out


# A requested input the model lacks leaves the input side whole: the tensors it does hold are cut
# nowhere either, so the model converts whole, its inputs listed.
CUT_AT = {"tflite": "PartitionedCall:4", "onnx": "leaky_relu"}


@pytest.mark.parametrize("reader", sorted(READERS))
def test_a_requested_input_the_model_lacks_cuts_nowhere(reader, capsys):
    importer, model = READERS[reader]
    whole = importer(str(model)).run()
    given = importer(str(model), subgraph_names=[[CUT_AT[reader], "nope"], []]).run()
    assert (list(given[0].nodes(data="op")), given[1], given[2]) == (list(whole[0].nodes(data="op")), whole[1],
                                                                     whole[2])


SOFTMAX_BETA = MODELS / "tflite" / "softmax_beta_float32.tflite"
DENSE = "softmax_beta_1/dense_1/Tensordot;softmax_beta_1/dense_1/BiasAdd"
NOT_TRIMMED = "WARNING: Provided input names do not exist in the graph, unable to trim inputs."
# Requested inputs that are tensors of the model, left out by the output cut: after the requested
# output, or beside it. The output side is cut; the input side stays whole, said once in a line
# naming why; the warning that names are missing only where one is no tensor of the model.
ONNX_AFTER = "Requested input names no requested output needs: 'softmax' (model output leaky_relu lies before it)"
ONNX_BESIDE = ["Requested input names not in the graph: 'nope'",
               "Requested input names no requested output needs: 'softmax'"]
PAST_OUTPUTS = {
    "onnx input after the output": (ONNXImporter, READERS["onnx"][1], [["softmax"], ["leaky_relu"]],
                                    [ONNX_AFTER]),
    "onnx input beside the output": (ONNXImporter, READERS["onnx"][1], [["softmax", "nope"], ["mean"]],
                                     [NOT_TRIMMED, *ONNX_BESIDE]),
    "tflite input after the output": (TFLiteImporter, SOFTMAX_BETA, [["PartitionedCall:0"], [DENSE]], [
        "Requested input names no requested output needs: 'PartitionedCall:0' (model output " + DENSE
        + " lies before it)"]),
    "tflite input beside the output": (TFLiteImporter, READERS["tflite"][1],
                                       [["PartitionedCall:6"], ["PartitionedCall:4"]], [
        "Requested input names no requested output needs: 'PartitionedCall:6'"]),
}


@pytest.mark.parametrize("importer, model, names, lines", PAST_OUTPUTS.values(), ids=PAST_OUTPUTS)
def test_a_requested_input_no_requested_output_needs_is_said_so(importer, model, names, lines, capsys):
    whole_inputs = importer(str(model)).run()[1]
    capsys.readouterr()
    graph, inputs, outputs = importer(str(model), subgraph_names=names).run()
    assert [line for line in capsys.readouterr().out.splitlines() if line.startswith(("WARNING", "Requested"))] == lines
    assert (inputs, outputs) == (whole_inputs, names[1])
