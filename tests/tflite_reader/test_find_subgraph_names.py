"""find_subgraph on an imported graph finds a requested tensor where the import left it: a model output
carried by the node of the operator that passes it on (a folded BATCH_TO_SPACE_ND's y is the
convolution's node) cuts there and computes LiteRT's numbers; a tensor the import folded away (a
space-to-batch's output) is said to be so beside the warning, and the graph stays whole."""
import numpy as np
import pytest

from test_held_in_space import conv_over_space_to_batch, converted_outputs, input_for, litert_outputs
from op_models import op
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


def test_find_subgraph_at_a_folded_space_to_batch_says_the_import_folded_it(capsys):
    importer = TFLiteImporter(closed_by_batch_to_space())
    graph, inputs, outputs = importer.run()
    nodes = list(graph.nodes)
    capsys.readouterr()
    importer.trim_input_names, importer.trim_output_names = ["s"], ["y"]
    importer.find_subgraph()
    assert capsys.readouterr().out.splitlines() == [
        "WARNING: Cannot find all provided subgraph input" + " " * 17
        + "and output names in the graph, using full graph.",
        "Requested input names not in the graph: 's'",
        "Requested input s is a tensor of the model that the imported graph no longer holds (folded into the layers "
        "that read it, or needed by no output): subgraph_names cuts at it while importing",
    ]
    assert (list(graph.nodes), importer.input_names, importer.output_names) == (nodes, inputs, outputs)
