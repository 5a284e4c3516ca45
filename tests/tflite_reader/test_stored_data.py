"""Stored data is read in place: tensors that share a buffer share its memory,
and a file that shares its buffers without bound is refused."""
import numpy as np
import pytest

from tflite_models import shared_tensor_table
from zorvane_kfm.tflite_reader import TFLiteImporter


def test_tensors_sharing_a_buffer_share_its_memory(capsys):
    graph, _, outputs = TFLiteImporter(shared_tensor_table(3, 1024)).run()
    assert outputs == ["c", "c_zq_dup1", "c_zq_dup2"]
    values = [graph.nodes[name]["np_tensor"] for name in outputs]
    for value in values:
        assert value.dtype == np.float32 and value.shape == (256,) and not value.any()
        assert np.shares_memory(value, values[0]) and not value.flags.writeable


def test_buffer_shared_past_the_bound_is_refused():
    # 1 MiB referred to 6000 times from a 1 MB file: the 65th reference passes 64 MiB.
    with pytest.raises(ValueError) as error:
        TFLiteImporter(shared_tensor_table(6000, 1 << 20)).run()
    assert str(error.value) == (
        "Tensor c_zq_dup64 brings the stored data that the model's tensors refer to past 67108864 bytes, "
        "8 times the file's 1096764: the file shares its buffers too often to convert")
