import math

import numpy as np
import pytest

from zorvane_kfm.model_writer import ZorvaneExporter
from conftest import ExportGraph


def copy_graph():
    graph = ExportGraph(inputs=["in"], outputs=["conv1"])
    graph.add("in", "external", [1, 4])
    graph.add("state", "constant", [1, 4], datatype=np.dtype("int8"))
    graph.add("state2", "constant", [1, 4])
    graph.add("flat", "constant", [4])
    graph.add("conv1", "relu", [1, 4], x="in")
    graph.add("other", "relu", [1, 4], x="conv1")
    graph.tensor_dict = {"state": np.ones((1, 4), np.int8), "state2": np.ones((1, 4), np.float32)}
    return graph


def run_add_copy(copy_layers, save_layers=None):
    graph = copy_graph()
    exporter = ZorvaneExporter(graph, "m", copy_layers=copy_layers, save_layers=save_layers)
    exporter.add_copy()
    return graph, exporter


@pytest.mark.parametrize(
    "pair, line",
    [
        (("missing", "state"), "Unable to add copy for missing, it does not exist in the graph"),
        (("conv1", "missing"), "Unable to add copy for missing, it does not exist in the graph"),
        (("missing", "gone"), "Unable to add copy for missing, it does not exist in the graph"),
        (("in", "other"), "Unable to add copy for other, target is not a constant or external"),
        (("conv1", "flat"), "Unable to add copy for conv1, shape mistmatch"),
    ],
)
def test_refused_pairs_change_nothing(capsys, pair, line):
    graph, exporter = run_add_copy([pair])
    assert capsys.readouterr().out == line + "\n"
    assert len(graph.dz_nx_graph) == 6 and exporter.save_layers == []
    assert graph.dz_nx_graph.nodes["state"]["op"] == "constant"


def test_accepted_pair(capsys):
    saved = ["state2"]
    graph, exporter = run_add_copy([("conv1", "state2", "ignored")], save_layers=saved)
    nodes = graph.dz_nx_graph.nodes
    assert nodes["zq_conv1_copy"] == {"op": "copy", "input": "conv1", "target": "state2", "output_shape": [1, 4]}
    assert list(graph.dz_nx_graph)[-1] == "zq_conv1_copy"
    assert graph.dz_nx_graph.has_edge("conv1", "zq_conv1_copy")
    assert not graph.dz_nx_graph.has_edge("state2", "zq_conv1_copy")
    assert nodes["state2"]["op"] == "variable"
    assert graph.tensor_dict["state2"].dtype == np.float32 and not graph.tensor_dict["state2"].any()
    assert exporter.save_layers is saved and saved == ["state2"]
    assert capsys.readouterr().out == ""


def test_copy_target_keeps_its_element_type():
    graph, exporter = run_add_copy([("conv1", "state")])
    zeros = graph.tensor_dict["state"]
    assert zeros.dtype == np.int8 and zeros.shape == (1, 4) and not zeros.any()
    assert graph.dz_nx_graph.nodes["state"]["datatype"] == np.dtype("int8")


def test_second_pair_on_same_target_is_refused(capsys):
    graph, exporter = run_add_copy([("conv1", "state"), ("other", "state")])
    assert capsys.readouterr().out == "Unable to add copy for state, target is not a constant or external\n"
    assert exporter.save_layers == ["state"]


def test_two_copies_of_one_source_both_survive():
    graph, exporter = run_add_copy([("conv1", "state"), ("conv1", "state2")])
    nodes = graph.dz_nx_graph.nodes
    assert nodes["zq_conv1_copy"]["target"] == "state"
    assert nodes["zq_conv1_copy_1"]["target"] == "state2"
    assert exporter.save_layers == ["state", "state2"]


@pytest.mark.parametrize(
    "scales, message",
    [
        ([0.5, 0.0], None),
        ([-0.0], None),
        (np.array([], np.float32), None),
        (0.25, None),
        ([math.nan], "Model contains NaN/Inf scale values"),
        ([-0.1, math.inf], "Model contains NaN/Inf scale values"),
        (np.array([-math.inf]), "Model contains NaN/Inf scale values"),
        ([0.2, -0.1], "Model contains negative scale values"),
    ],
)
def test_validate_model(scales, message):
    graph = ExportGraph()
    graph.add("ok", "relu", [1], quant_scale=[1.0])
    graph.add("q", "relu", [1], quant_scale=scales)
    exporter = ZorvaneExporter(graph, "m")
    if message is None:
        exporter.validate_model()
    else:
        with pytest.raises(ValueError, match="^" + message.replace("/", ".") + r'\nat node q \(op "relu"\)$'):
            exporter.validate_model()
