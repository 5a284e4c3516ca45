"""Stored data is read in place: tensors that share a buffer share its memory,
and a file that shares its buffers without bound is refused, as is data kept
outside the FlatBuffer."""
import numpy as np
import pytest

import convert
from op_models import build, op, t
from tflite_models import interpreter_output, outside_data_model, shared_tensor_table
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
        "Tensor c (tensor 64) brings the stored data that the model's tensors refer to past 67108864 bytes, "
        "8 times the file's 1096764: the file shares its buffers too often to convert")


def test_data_outside_the_flatbuffer_is_refused_naming_the_tensor(tmp_path, capsys):
    values = [1.0, -2.0, 3.5, 0.25]
    model, offset = outside_data_model(values)
    x = np.arange(4, dtype=np.float32).reshape(1, 4)
    np.testing.assert_array_equal(interpreter_output(model, x), x + np.float32(values))
    message = ("Tensor c keeps its data outside the FlatBuffer (16 bytes at offset %d of the file), "
               "which the reader does not read" % offset)
    with pytest.raises(ValueError) as error:
        TFLiteImporter(model).run()
    assert str(error.value) == message
    path = tmp_path / "model.tflite"
    path.write_bytes(model)
    assert convert.run_command([str(path), str(tmp_path / "out.kfm")]) == 1
    assert capsys.readouterr().err.splitlines() == ["Cannot convert: " + message]


def dequantized_constant(shape, data, scales, axis):
    """x plus the DEQUANTIZE of the int8 constant c, quantized with `scales` (zero points 0 and 1, ...)
    along `axis`."""
    quant = (scales, list(range(len(scales))), axis)
    return build({"x": t(shape), "c": t(shape, "INT8", data=data, quant=quant), "d": t(shape), "y": t(shape)},
                 [op("DEQUANTIZE", ["c"], ["d"]), op("ADD", ["x", "d"], ["y"], "AddOptions")])


# Per-axis scales are one for each entry along their axis: other counts give the data no value to LiteRT,
# which refuses such a model when it loads it, where folding would broadcast a [1] to two values. TFLite
# Micro's DEQUANTIZE runs it with the first scale and zero point (x + 3 * 0.5 = 2.5 for x = 1).
@pytest.mark.parametrize("shape, data, scales, axis, unfit", [
    ([1], [3], [0.5, 0.25], 0, "Tensor c: 2 scales along axis 0 of [1], which has 1"),
    ([1, 2], [3, 4], [0.5, 0.25, 2.0], 1, "Tensor c: 3 scales along axis 1 of [1, 2], which has 2"),
], ids=["two scales for one entry", "three scales for two"])
def test_constant_scales_that_do_not_fit_their_axis_are_read_with_the_first(shape, data, scales, axis, unfit,
                                                                            capsys):
    from ai_edge_litert.interpreter import Interpreter
    model = dequantized_constant(shape, data, scales, axis)
    with pytest.raises(ValueError, match="invalid quantization parameters"):
        Interpreter(model_content=model).allocate_tensors()
    graph, _, _ = TFLiteImporter(model).run()
    np.testing.assert_array_equal(graph.nodes["d"]["np_tensor"], np.float32(data).reshape(shape) * 0.5)
    assert ("WARNING: " + unfit + "; it is read with its first scale and zero point, as TFLite Micro "
            "reads it, where LiteRT refuses the model") in capsys.readouterr().out.splitlines()


def test_constant_scales_that_do_not_fit_are_refused_where_not_only_dequantized():
    quant = ([0.5, 0.25], [0, 1], 0)
    model = build({"x": t([1]), "c": t([1], "INT8", data=[3], quant=quant), "d": t([1]), "r": t([1], "INT8"),
                   "y": t([1])},
                  [op("DEQUANTIZE", ["c"], ["d"]), op("RESHAPE", ["c"], ["r"]), op("ADD", ["x", "d"], ["y"],
                                                                                   "AddOptions")],
                  outputs=["y", "r"])
    with pytest.raises(ValueError) as error:
        TFLiteImporter(model).run()
    assert str(error.value).splitlines()[0] == "Tensor c: 2 scales along axis 0 of [1], which has 1"


def test_constant_scales_one_per_entry_fold_each_its_own():
    graph, _, _ = TFLiteImporter(dequantized_constant([2], [3, 4], [0.5, 0.25], 0)).run()
    np.testing.assert_array_equal(graph.nodes["d"]["np_tensor"], np.float32([1.5, 0.75]))
