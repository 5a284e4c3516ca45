"""Layers whose parameters share one stored vector share its memory; a file that
shares it without bound is refused. The lists and texts the layers copy out of the
file (shapes, parameter lists, names, input lists) are bounded the same way."""
import numpy as np
import pytest

from kfm_files import concats_of_shared_inputs, conv_of_shared_parameters, shared_pads, shared_parameter
from zorvane_kfm.kfm_reader import KFMImporter


def read(tmp_path, content):
    path = tmp_path / "shared.kfm"
    path.write_bytes(content)
    return KFMImporter(str(path)).run()


def test_constants_sharing_a_vector_share_its_memory(tmp_path, capsys):
    graph = read(tmp_path, shared_parameter(3, 256))
    values = [graph.nodes["k%d" % i]["np_tensor"] for i in range(3)]
    for value in values:
        assert value.dtype == np.float32 and value.shape == (256,) and not value.any()
        assert np.shares_memory(value, values[0]) and not value.flags.writeable


def test_vector_shared_past_the_bound_is_refused(tmp_path, capsys):
    with pytest.raises(ValueError, match="^Tensor data brings the stored data that the model's tensors refer to "
                                         "past 67108864 bytes, 8 times the file's 1312288: the file shares"):
        read(tmp_path, shared_parameter(6000, 1 << 18))


COPIED = ("{path}: the lists and texts its layers read would bring the data this import makes past 16777216 bytes "
          "(4 times the model files' {size}, at least 16777216): the model asks for too much data to convert")


# Each file reads past 16 MiB only through its shared vector: 40 pads of two 400 KB lists, a
# conv naming one 200 KB list 100 times, 20 concats of 20,000 references to a 200-byte name;
# or 4 such concats, within the bound, then a layer whose 1 MiB name takes it past.
@pytest.mark.parametrize("content, refused_at", [
    (shared_pads(40, 100000), "layer 21 (p20)"),
    (conv_of_shared_parameters(100, 50000), "layer 1 (c)"),
    (concats_of_shared_inputs(20, 20000, "n" * 200), "layer 5 (c4)"),
    (concats_of_shared_inputs(4, 20000, "n" * 200, last_input="m" * (1 << 20)), "layer 5"),
], ids=["pad lists", "conv parameters", "concat inputs", "name after concat inputs"])
def test_vector_read_by_many_tables_is_refused_past_the_bound(tmp_path, content, refused_at):
    path = tmp_path / "shared.kfm"
    path.write_bytes(content)
    with pytest.raises(ValueError) as error:
        KFMImporter(str(path)).run()
    assert str(error.value) == COPIED.format(path=path, size=len(content)) + " (at %s)" % refused_at
    assert getattr(error.value, "__notes__", []) == []


def test_vectors_read_within_the_bound_are_read_whole_on_every_run(tmp_path):
    path = tmp_path / "shared.kfm"
    path.write_bytes(shared_pads(12, 100000))  # 9.6 MB of lists a run
    importer = KFMImporter(str(path))
    for _ in range(2):
        graph = importer.run()
        assert [graph.nodes["p%d" % i]["head"] == [0] * 100000 for i in range(12)] == [True] * 12
    graph = read(tmp_path, concats_of_shared_inputs(2, 1000, "n" * 200))
    assert graph.nodes["c1"]["values"] == ["n" * 200] * 1000 and list(graph.in_edges("c1")) == [("n" * 200, "c1")]
