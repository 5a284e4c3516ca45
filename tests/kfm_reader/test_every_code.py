"""A model holding a layer of every type code, then one of a code the tables lack."""
import pytest

from kfm_files import UNKNOWN_CODE, Layer, every_code_layers, write_model
from zorvane_kfm.kfm_reader import KFMImporter

SKIPPED = {100, 110, 120, 121, 122, 123, 124}


@pytest.fixture
def every_code_file(tmp_path):
    layers = every_code_layers() + [Layer(UNKNOWN_CODE, "unknown", [1, 4], inputs=[0])]
    return write_model(tmp_path / "every_code.kfm", layers), layers


def test_every_code_reads_then_unknown_code_stops(every_code_file):
    path, layers = every_code_file
    importer = KFMImporter(str(path))
    with pytest.raises(KeyError) as error:
        importer.run()
    assert error.value.args == (UNKNOWN_CODE,)
    # Every name is recorded, the failing layer's included.
    assert importer.layer_names == {i: layer.name for i, layer in enumerate(layers)}
    graph = importer.nx_graph
    expected = [layer.name for layer in layers[:-1] if layer.type not in SKIPPED]
    assert len(expected) == 47 and list(graph) == expected
    ops = {name: record["op"] for name, record in graph.nodes(data=True)}
    assert ops["pool"] == "max_pool" and ops["transpose"] == "transpose"
    assert all(ops[name] == name for name in expected if name not in ("in", "w", "v", "pool"))
    assert (ops["in"], ops["w"], ops["v"]) == ("external", "constant", "variable")
    # Layers that read only earlier layers: the graph is acyclic and ordered like the file.
    assert set(graph.predecessors("batch_normalization")) == {"in", "w", "v"}
    assert set(graph.predecessors("conv")) == {"in", "w", "v"}
    assert list(graph.in_edges("copy")) == [("v", "copy"), ("in", "copy")]
    assert graph.nodes["dense"] == {"op": "dense", "A": "in", "B": "w", "bias": "v", "activation": "relu",
                                    "output_shape": [1, 4]}
    assert graph.nodes["add_n"]["values"] == ["in", "w", "in"]


def test_every_code_without_the_unknown_one_reads_whole(tmp_path):
    importer = KFMImporter(str(write_model(tmp_path / "m.kfm", every_code_layers())))
    graph = importer.run()
    assert len(graph) == 47 and len(importer.layer_names) == 54
