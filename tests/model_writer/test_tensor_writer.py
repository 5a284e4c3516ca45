import numpy as np
import pytest

from conftest import finish_layer_params, finish_tensor, tensor_view


@pytest.mark.parametrize(
    "shape, data, expected",
    [
        (None, None, {"shape": None}),
        ([3, 3], None, {"shape": [3, 3]}),
        ([], None, {"shape": []}),
        (None, "relu", {"shape": [1], "DataStr": ["relu"]}),
        ([5, 5], "relu", {"shape": [1], "DataStr": ["relu"]}),
        (None, True, {"shape": [1], "DataI16": [1]}),
        (None, -7, {"shape": [1], "DataI16": [-7]}),
        (None, np.int64(12), {"shape": [1], "DataI16": [12]}),
        (None, 0.5, {"shape": [1], "DataF32": [0.5]}),
        (None, [], {"shape": [0], "DataStr": []}),
        (None, ["a", "bc"], {"shape": [2], "DataStr": ["a", "bc"]}),
        (None, [1, True, 3], {"shape": [3], "DataI16": [1, 1, 3]}),
        (None, (0.25, 1.5), {"shape": [2], "DataF32": [0.25, 1.5]}),
        (None, np.arange(6, dtype=np.float32).reshape(2, 3), {"shape": [2, 3], "DataF32": [0, 1, 2, 3, 4, 5]}),
        ([6], np.arange(6, dtype=np.float32).reshape(2, 3), {"shape": [6], "DataF32": [0, 1, 2, 3, 4, 5]}),
        (None, np.array([1, 255], dtype=np.uint8), {"shape": [2], "DataRaw": [1, 255]}),
        (None, np.array([-128, 5], dtype=np.int8), {"shape": [2], "DataI8": [-128, 5]}),
        (None, np.array([-300, 300], dtype=np.int16), {"shape": [2], "DataI16": [-300, 300]}),
        (None, np.array([[1 << 20]], dtype=np.int32), {"shape": [1, 1], "DataI32": [1 << 20]}),
        (None, np.array(2.5, dtype=np.float32), {"shape": [], "DataF32": [2.5]}),
        # Column-major and big-endian arrays are written row-major, little-endian.
        (None, np.asfortranarray(np.arange(6, dtype=np.int32).reshape(2, 3)), {"shape": [2, 3], "DataI32": [0, 1, 2, 3, 4, 5]}),
        (None, np.array([1.5, -2.0], dtype=">f4"), {"shape": [2], "DataF32": [1.5, -2.0]}),
    ],
)
def test_tensor_kinds(exporter, builder, shape, data, expected):
    offset = exporter.export_tensor(builder, "param", shape, data)
    assert tensor_view(finish_tensor(builder, offset)) == {"name": "param", **expected}


def test_large_array_is_copied_whole(exporter, builder):
    weights = np.random.default_rng(0).standard_normal((64, 128, 33)).astype(np.float32)
    before = exporter.export_tensor(builder, "small", data=[1, 2])
    offset = exporter.export_tensor(builder, "weights", data=weights)
    layer = finish_layer_params(builder, [before, offset])
    assert layer.Params(0).DataI16AsNumpy().tolist() == [1, 2]
    read = layer.Params(1)
    assert read.ShapeAsNumpy().tolist() == [64, 128, 33]
    np.testing.assert_array_equal(read.DataF32AsNumpy(), weights.ravel())


@pytest.mark.parametrize(
    "data, message, detail",
    [
        (np.array([True]), "Numpy NDArray has unsupported type:", np.dtype(bool)),
        (np.array([1.0], dtype=np.float16), "Numpy NDArray has unsupported type:", np.dtype(np.float16)),
        (np.array([1.0]), "Tensor data is unsupported:", np.ndarray),
        (np.array([1], dtype=np.int64), "Tensor data is unsupported:", np.ndarray),
        (np.array([1], dtype=np.uint16), "Tensor data is unsupported:", np.ndarray),
        ([1, 2.5], "Sequence has inconsistent or unsupported data:", list),
        ([[1], [2]], "Sequence has inconsistent or unsupported data:", list),
        ({"a": 1}, "Unsupported data type:", dict),
        (3j, "Unsupported data type:", complex),
    ],
)
def test_unwritable_data(exporter, builder, data, message, detail):
    with pytest.raises(ValueError) as error:
        exporter.export_tensor(builder, "param", data=data)
    assert error.value.args == (message, detail)


@pytest.mark.parametrize(
    "shape, data",
    [(None, 40000), (None, [1, -40000]), ([1, 1 << 31], None), (None, 1 << 70)],
)
def test_integers_that_do_not_fit_are_refused(exporter, builder, shape, data):
    with pytest.raises(ValueError, match="param: value .* does not fit int(16|32)"):
        exporter.export_tensor(builder, "param", shape, data)
