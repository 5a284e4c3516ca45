"""Layers whose parameters share one stored vector share its memory; a file that
shares it without bound is refused."""
import numpy as np
import pytest

from kfm_files import shared_parameter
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
