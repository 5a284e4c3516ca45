"""Tensor-shaping handlers on small hand-written models: split, split-v,
unpack, strided slice, slice, pad, pad-v2, mean, shape and fill."""

import numpy as np
import pytest

from op_models import dispatched, in_edges, op, record, t

SLICE_KEYS = ["op", "input", "axes", "begin", "end", "datatype", "output_shape"]


def arange(shape, type_="FLOAT32"):
    return t(shape, type_, data=list(range(int(np.prod(shape)))))


def expected_range(shape, type_="float32"):
    return np.arange(int(np.prod(shape)), dtype=type_).reshape(shape)


# ---------------------------------------------------------------- split and split-v

def split(in_shape, axis, count, input_data=None):
    outputs = [f"o{i}" for i in range(count)]
    tensors = {"axis": t([], "INT32", data=[axis]), "x": t(in_shape, data=input_data)}
    tensors.update({name: t([1]) for name in outputs})
    return dispatched(tensors, [op("SPLIT", ["axis", "x"], outputs, "SplitOptions", num_splits=count)], outputs)


def split_v(in_shape, sizes, axis, input_data=None):
    outputs = [f"o{i}" for i in range(len(sizes))]
    tensors = {"x": t(in_shape, data=input_data), "sizes": t([len(sizes)], "INT32", data=sizes),
               "axis": t([], "INT32", data=[axis])}
    tensors.update({name: t([1]) for name in outputs})
    return dispatched(tensors, [op("SPLIT_V", ["x", "sizes", "axis"], outputs)], outputs)


@pytest.mark.parametrize("importer, begins, ends", [
    (lambda: split([1, 6, 4], 1, 3), [[0, 0, 0], [0, 2, 0], [0, 4, 0]], [[1, 2, 4], [1, 4, 4], [1, 6, 4]]),
    (lambda: split([2, 8], -1, 2), [[0, 0], [0, 4]], [[2, 4], [2, 8]]),
    (lambda: split_v([3, 10], [2, -1, 3], 1), [[0, 0], [0, 2], [0, 7]], [[3, 2], [3, 7], [3, 10]]),
    (lambda: split_v([3, 10], [-1, 3], -1), [[0, 0], [0, 7]], [[3, 7], [3, 10]]),
    (lambda: split_v([4, 10, 2], [2, 3, 5], -2), [[0, 0, 0], [0, 2, 0], [0, 5, 0]],
     [[4, 2, 2], [4, 5, 2], [4, 10, 2]]),
])
def test_split_cuts_consecutive_parts(importer, begins, ends, capsys):
    importer = importer()
    for i, (begin, end) in enumerate(zip(begins, ends)):
        node = record(importer, f"o{i}")
        assert list(node) == SLICE_KEYS
        assert (node["op"], node["input"], node["begin"], node["end"]) == ("slice", "x", begin, end)
        assert node["axes"] == list(range(len(begin)))
        assert node["output_shape"] == [e - b for b, e in zip(begin, end)]
        assert in_edges(importer, f"o{i}") == ["x"]
        assert f"o{i}" in importer.tensor_map.values()


@pytest.mark.parametrize("make", [
    lambda: split([1, 7], 1, 3),
    lambda: split([2, 6], 0, 4),
])
def test_split_into_unequal_parts(make, capsys):
    with pytest.raises(ValueError, match=r"^Cannot split node into equal segments\.\nat operator 0 \(SPLIT\), "
                                         r"output tensor o0$"):
        make()


@pytest.mark.parametrize("sizes", [[2, 3], [2, 3, 4], [-1, -1, 2], [4, 7, -1], [2, -3, 11]])
def test_split_v_sizes_that_do_not_fill_the_dimension(sizes, capsys):
    with pytest.raises(ValueError, match=r"^Cannot split dimension 10 of node x into sizes .*\.\n"
                                         r"at operator 0 \(SPLIT_V\), output tensor o0$"):
        split_v([3, 10], sizes, 1) if len(sizes) != 2 else split_v([3, 10], sizes + [1], 1)


def test_split_of_a_constant_folds_every_part(capsys):
    importer = split_v([2, 5], [1, -1, 2], 1, input_data=list(range(10)))
    whole = expected_range([2, 5])
    for name, part in zip(["o0", "o1", "o2"], [whole[:, :1], whole[:, 1:3], whole[:, 3:]]):
        np.testing.assert_array_equal(record(importer, name)["np_tensor"], part)
    np.testing.assert_array_equal(record(importer, "x")["np_tensor"], whole)


# ---------------------------------------------------------------- unpack

def unpack(in_shape, axis, count, input_data=None, quant=None):
    outputs = [f"o{i}" for i in range(count)]
    tensors = {"x": t(in_shape, data=input_data)}
    tensors.update({name: t([1], quant=quant if name == "o1" else None) for name in outputs})
    return dispatched(tensors, [op("UNPACK", ["x"], outputs, "UnpackOptions", num=count, axis=axis)], outputs)


def test_unpack_slices_then_drops_the_axis(capsys):
    importer = unpack([2, 3, 4], 1, 3)
    assert list(importer.nxgraph.nodes)[1:] == ["o0_zq_slice", "o0", "o1_zq_slice", "o1", "o2_zq_slice", "o2"]
    for i in range(3):
        cut = record(importer, f"o{i}_zq_slice")
        assert list(cut) == SLICE_KEYS
        assert (cut["begin"], cut["end"], cut["output_shape"]) == ([0, i, 0], [2, i + 1, 4], [2, 1, 4])
        node = record(importer, f"o{i}")
        assert list(node) == ["op", "input", "datatype", "format", "output_shape"]
        assert (node["op"], node["input"], node["format"]) == ("reshape", f"o{i}_zq_slice", "none")
        assert node["output_shape"] == [2, 4]
        assert in_edges(importer, f"o{i}_zq_slice") == ["x"]
        assert in_edges(importer, f"o{i}") == [f"o{i}_zq_slice"]
        assert importer.tensor_map[1 + i] == f"o{i}"


def test_unpack_negative_axis_and_uneven_parts(capsys):
    assert record(unpack([2, 3], -1, 3), "o0")["output_shape"] == [2]
    with pytest.raises(ValueError, match=r"^Cannot split node into equal segments\.\nat operator 0 \(UNPACK\), "
                                         r"output tensor o0$"):
        unpack([5, 2], 0, 2)
    with pytest.raises(IndexError):
        unpack([2, 3], 2, 3)


# One output per entry along the axis: wider parts (or none, of an empty input) would be reshaped
# to a shape they do not fill.
@pytest.mark.parametrize("in_shape, count, data, line", [
    ([4, 3], 2, None, "UNPACK node o0: its input x has 4 entries along axis 0, not one for each of its 2 outputs"),
    ([0, 3], 3, [], "UNPACK node o0: its input x has 0 entries along axis 0, not one for each of its 3 outputs"),
], ids=["two entries for each output", "an empty constant"])
def test_unpack_of_another_count_than_its_axis_is_refused_naming_it(capsys, in_shape, count, data, line):
    with pytest.raises(ValueError) as error:
        unpack(in_shape, 0, count, input_data=data)
    assert str(error.value).splitlines()[0] == line


def test_unpack_of_a_constant_folds_on_the_reshape(capsys):
    importer = unpack([2, 3], 0, 2, input_data=list(range(6)))
    for i in range(2):
        assert "np_tensor" not in record(importer, f"o{i}_zq_slice")
        np.testing.assert_array_equal(record(importer, f"o{i}")["np_tensor"], expected_range([2, 3])[i])


def test_unpack_quantization_goes_on_both_nodes_of_its_output(capsys):
    importer = unpack([2, 3], 0, 2, quant=([0.5], [2], 0))
    for name in ["o1_zq_slice", "o1"]:
        assert (list(record(importer, name)["quant_scale"]), list(record(importer, name)["zero_point"])) == ([0.5], [2])
    assert "quant_scale" not in record(importer, "o0") and "quant_scale" not in record(importer, "o0_zq_slice")


# ---------------------------------------------------------------- strided slice

def strided_slice(in_shape, begin, end, strides, input_data=None, **masks):
    n = len(begin)
    tensors = {"x": t(in_shape, data=input_data), "begin": t([n], "INT32", data=begin),
               "end": t([n], "INT32", data=end), "strides": t([n], "INT32", data=strides), "y": t([1])}
    model = [op("STRIDED_SLICE", ["x", "begin", "end", "strides"], ["y"], "StridedSliceOptions", **masks)]
    return dispatched(tensors, model)


@pytest.mark.parametrize("begin, end, strides, masks, out_begin, out_end, out_shape", [
    ([0, 2, 2, 0], [1, 8, 8, 3], [1, 1, 1, 1], {}, [0, 2, 2, 0], [1, 8, 8, 3], [1, 6, 6, 3]),
    ([0, 2, 2, 0], [1, 8, 8, 3], [1, 1, 1, 1], dict(begin_mask=6, end_mask=6), [0, 0, 0, 0], [1, 10, 10, 3],
     [1, 10, 10, 3]),
    # mask bits beyond the rank change nothing
    ([0, 2, 2, 0], [1, 8, 8, 3], [1, 1, 1, 1], dict(begin_mask=16, end_mask=48), [0, 2, 2, 0], [1, 8, 8, 3],
     [1, 6, 6, 3]),
    ([0, -3, 0, 0], [1, -1, 100, 3], [1, 1, 1, 1], {}, [0, 7, 0, 0], [1, 9, 10, 3], [1, 2, 10, 3]),
    ([0, 1, 0, 0], [1, 8, 10, 3], [1, 3, 1, 1], {}, [0, 1, 0, 0], [1, 8, 10, 3], [1, 3, 10, 3]),
    # an empty range has no entries, and bounds outside the dimension are clamped
    ([0, 5, -20, 0], [1, 2, 20, 3], [1, 1, 1, 1], {}, [0, 5, 0, 0], [1, 2, 10, 3], [1, 0, 10, 3]),
    # negative strides walk backwards; -1 as end reaches the first entry
    ([0, 0, 0, 0], [1, 0, 10, 3], [1, -1, 1, 1], dict(begin_mask=2, end_mask=2), [0, 9, 0, 0], [1, -1, 10, 3],
     [1, 10, 10, 3]),
    ([0, 8, 0, 0], [1, 1, 10, 3], [1, -3, 1, 1], {}, [0, 8, 0, 0], [1, 1, 10, 3], [1, 3, 10, 3]),
])
def test_strided_slice_resolves_its_bounds(begin, end, strides, masks, out_begin, out_end, out_shape, capsys):
    importer = strided_slice([1, 10, 10, 3], begin, end, strides, **masks)
    node = record(importer, "y")
    assert list(node) == ["op", "input", "axes", "begin", "end", "strides", "datatype", "output_shape"]
    assert (node["begin"], node["end"], node["output_shape"]) == (out_begin, out_end, out_shape)
    assert node["strides"] == strides and node["axes"] == [0, 1, 2, 3]
    assert in_edges(importer, "y") == ["x"]


@pytest.mark.parametrize("begin, end, strides, masks, take, cut_shape", [
    ([0, 1], [0, 2], [1, 1], dict(begin_mask=1, end_mask=1, shrink_axis_mask=2), lambda x: x[:, 1], [4, 1]),
    ([-1], [0], [1], dict(shrink_axis_mask=1), lambda x: x[-1], [1, 6]),
    ([0, 0, 2], [0, 0, 6], [1, 1, 1], dict(begin_mask=1, end_mask=1, new_axis_mask=2),
     lambda x: x[:, np.newaxis, 2:], [4, 4]),
    ([0, 1], [0, 3], [1, 1], dict(ellipsis_mask=1), lambda x: x[..., 1:3], [4, 2]),
    ([0, 0], [0, 1], [1, 1], dict(ellipsis_mask=1, shrink_axis_mask=2), lambda x: x[..., 0], [4, 1]),
    ([1, 0, 0, 2], [2, 0, 0, 3], [1, 1, 1, 1], dict(shrink_axis_mask=9, ellipsis_mask=2, new_axis_mask=4),
     lambda x: x[1, ..., np.newaxis, 2], [1, 1]),
    # begin and end shorter than the rank: the other dimensions are whole
    ([1], [3], [1], {}, lambda x: x[1:3], [2, 6]),
    # the interpreter takes the first entry for a shrunk index before it, or a masked one
    ([-7], [-6], [1], dict(shrink_axis_mask=1), lambda x: x[0], [1, 6]),
    ([0, 3], [4, 4], [1, 1], dict(shrink_axis_mask=2, begin_mask=2), lambda x: x[:, 0], [4, 1]),
])
def test_strided_slice_masks_that_change_the_rank(begin, end, strides, masks, take, cut_shape, capsys):
    importer = strided_slice([4, 6], begin, end, strides, input_data=list(range(24)), **masks)
    node = record(importer, "y")
    expected = take(expected_range([4, 6]))
    assert node["output_shape"] == list(expected.shape)
    np.testing.assert_array_equal(node["np_tensor"], expected)
    if list(expected.shape) != cut_shape:
        assert (node["op"], node["input"], node["format"]) == ("reshape", "y_zq_slice", "none")
        assert record(importer, "y_zq_slice")["output_shape"] == cut_shape
        assert in_edges(importer, "y_zq_slice") == ["x"]
        assert "np_tensor" not in record(importer, "y_zq_slice")
    else:
        assert node["op"] == "slice" and "y_zq_slice" not in importer.nxgraph


@pytest.mark.parametrize("begin, end, strides", [
    ([0, 1], [2, 3], [1, 1]),
    ([1, 2], [0, 0], [-1, -2]),
    ([0, 0], [2, 3], [2, 2]),
    ([0, 5], [2, -5], [1, -2]),
])
def test_strided_slice_of_a_constant_folds_with_its_steps(begin, end, strides, capsys):
    node = record(strided_slice([2, 3], begin, end, strides, input_data=list(range(6))), "y")
    whole = expected_range([2, 3])
    expected = whole[begin[0]:end[0]:strides[0], begin[1]:end[1]:strides[1]]
    np.testing.assert_array_equal(node["np_tensor"], expected)
    assert node["output_shape"] == list(expected.shape)


@pytest.mark.parametrize("begin, end, strides, masks, error", [
    ([0, 0], [2, 3], [1, 0], {}, ValueError),
    # past the last entry the interpreter reads outside the tensor
    ([0, 3], [2, 4], [1, 1], dict(shrink_axis_mask=2), ValueError),
    ([0, 5], [2, 6], [1, 1], dict(shrink_axis_mask=2), ValueError),
    ([0, 0], [2, 3], [1, 1], dict(ellipsis_mask=3), ValueError),
    ([0, 0, 0], [1, 1, 1], [1, 1, 1], {}, ValueError),
])
def test_strided_slice_that_cannot_be_taken(begin, end, strides, masks, error, capsys):
    with pytest.raises(error):
        strided_slice([2, 3], begin, end, strides, **masks)


def test_strided_slice_with_computed_strides(capsys):
    tensors = {"x": t([2, 3]), "begin": t([2], "INT32", data=[0, 0]), "end": t([2], "INT32", data=[1, 1]),
               "strides": t([2], "INT32"), "y": t([1, 1])}
    with pytest.raises(KeyError, match="^STRIDED_SLICE node y reads its strides from strides, which is computed at "
                                       "run time") as caught:
        dispatched(tensors, [op("STRIDED_SLICE", ["x", "begin", "end", "strides"], ["y"], "StridedSliceOptions")])
    assert caught.value.args == ("np_tensor",)


# ---------------------------------------------------------------- slice

def slice_(in_shape, begin, size, input_data=None):
    n = len(begin)
    tensors = {"x": t(in_shape, data=input_data), "begin": t([n], "INT32", data=begin),
               "size": t([len(size)], "INT32", data=size), "y": t([1])}
    return dispatched(tensors, [op("SLICE", ["x", "begin", "size"], ["y"])])


@pytest.mark.parametrize("begin, size, out_begin, out_end", [
    ([0, 2, 2, 0], [1, 6, 6, 3], [0, 2, 2, 0], [1, 8, 8, 3]),
    ([0, 4, 0, 0], [1, -1, 10, 3], [0, 4, 0, 0], [1, 10, 10, 3]),
    ([0, 4, 0, 0], [1, -5, 10, 3], [0, 4, 0, 0], [1, 10, 10, 3]),
    ([0, -3, 0, 0], [1, 2, 10, 3], [0, 7, 0, 0], [1, 9, 10, 3]),
])
def test_slice(begin, size, out_begin, out_end, capsys):
    importer = slice_([1, 10, 10, 3], begin, size)
    node = record(importer, "y")
    assert list(node) == SLICE_KEYS
    assert (node["begin"], node["end"]) == (out_begin, out_end)
    assert node["output_shape"] == [e - b for b, e in zip(out_begin, out_end)]
    assert in_edges(importer, "y") == ["x"]


@pytest.mark.parametrize("begin, size", [([0, 8], [1, 5]), ([0, 11], [1, -1]), ([0, -11], [1, 1]), ([0], [1]),
                                         ([0, 1], [1, 2**31 - 1])])
def test_slice_outside_its_input(begin, size, capsys):
    with pytest.raises(ValueError, match="^Slice y "):
        slice_([1, 10], begin, size)


def test_slice_of_a_constant_folds(capsys):
    node = record(slice_([2, 3], [1, 0], [1, -1], input_data=[1, 2, 3, 4, 5, 6]), "y")
    assert (node["begin"], node["end"], node["output_shape"]) == ([1, 0], [2, 3], [1, 3])
    np.testing.assert_array_equal(node["np_tensor"], [[4.0, 5.0, 6.0]])


# ---------------------------------------------------------------- pad and pad-v2

def pad(paddings, fill=None, type_="FLOAT32", quant=None, input_data=None, in_shape=(1, 5, 5, 3)):
    tensors = {"x": t(list(in_shape), type_, data=input_data, quant=quant),
               "paddings": t([len(paddings), 2], "INT32", data=np.ravel(paddings).tolist())}
    inputs = ["x", "paddings"]
    if fill is not None:
        tensors["fill"] = t([], type_, data=[fill], quant=quant)
        inputs.append("fill")
    tensors["y"] = t([1], type_, quant=quant)
    return dispatched(tensors, [op("PADV2" if fill is not None else "PAD", inputs, ["y"])])


@pytest.mark.parametrize("paddings, head, tail, out_shape", [
    ([[0, 0], [1, 2], [1, 2], [0, 0]], [0, 1, 1, 0], [0, 2, 2, 0], [1, 8, 8, 3]),
    ([[0, 0]] * 4, [0] * 4, [0] * 4, [1, 5, 5, 3]),
])
def test_pad(paddings, head, tail, out_shape, capsys):
    importer = pad(paddings)
    node = record(importer, "y")
    assert list(node) == ["op", "input", "head", "tail", "value", "datatype", "output_shape"]
    assert (node["op"], node["head"], node["tail"], node["value"]) == ("pad", head, tail, 0)
    assert node["output_shape"] == out_shape
    assert in_edges(importer, "y") == ["x"]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("fill, type_, quant, value", [
    (None, "INT8", ([0.1], [-128], 0), -128),
    (None, "UINT8", ([0.1], [128], 0), 128),
    (-1.0, "FLOAT32", None, -1.0),
    (-128, "INT8", ([0.1], [5], 0), -128),
])
def test_pad_value_is_the_stored_fill(fill, type_, quant, value, capsys):
    node = record(pad([[0, 0], [1, 1], [1, 1], [0, 0]], fill=fill, type_=type_, quant=quant), "y")
    assert node["value"] == value
    assert list(node)[:5] == ["op", "input", "head", "tail", "value"]
    if quant:
        assert list(node["zero_point"]) == quant[1]


@pytest.mark.parametrize("paddings", [[[0, 0], [1, 1], [1, 1]], [[0, 0]] * 5, [[0, 0], [0, -1], [0, 0], [0, 0]]])
def test_pad_with_paddings_that_do_not_fit(paddings, capsys):
    with pytest.raises(ValueError, match="^Paddings of node y "):
        pad(paddings)


@pytest.mark.parametrize("fill, name", [(None, "PAD"), (2.0, "PADV2")])
def test_pad_of_a_constant_is_reported_not_folded(fill, name, capsys):
    node = record(pad([[1, 1]], fill=fill, input_data=[1.0, 2.0], in_shape=[2]), "y")
    assert "np_tensor" not in node and node["output_shape"] == [4]
    assert capsys.readouterr().out == f"Calculation not implemented for {name}\n"


# ---------------------------------------------------------------- mean

def mean(in_shape, axes, keep_dims, input_data=None, quant=None):
    tensors = {"x": t(in_shape, data=input_data), "axes": t([len(axes)], "INT32", data=axes),
               "y": t([1], quant=quant)}
    return dispatched(tensors, [op("MEAN", ["x", "axes"], ["y"], "ReducerOptions", keep_dims=keep_dims)])


@pytest.mark.parametrize("in_shape, axes, stored, removed, kept", [
    ([1, 7, 7, 64], [1, 2], [1, 2], [1, 64], [1, 1, 1, 64]),
    ([1, 7, 7, 64], [-1], [3], [1, 7, 7], [1, 7, 7, 1]),
    ([1, 7, 7, 64], [2, -3], [1, 2], [1, 64], [1, 1, 1, 64]),
    # a repeated axis is reduced once
    ([1, 7, 7, 64], [1, -3, 1], [1], [1, 7, 64], [1, 1, 7, 64]),
])
def test_mean(in_shape, axes, stored, removed, kept, capsys):
    importer = mean(in_shape, axes, True)
    reduce = record(importer, "y_mean_reduction_zq")
    assert list(reduce) == ["op", "input", "axes", "datatype", "output_shape"]
    assert (reduce["op"], reduce["input"], reduce["axes"], reduce["output_shape"]) == ("mean_reduce", "x", stored,
                                                                                      removed)
    node = record(importer, "y")
    assert list(node) == ["op", "input", "datatype", "output_shape"]
    assert (node["op"], node["input"], node["output_shape"]) == ("reshape", "y_mean_reduction_zq", kept)
    assert in_edges(importer, "y_mean_reduction_zq") == ["x"] and in_edges(importer, "y") == ["y_mean_reduction_zq"]
    assert importer.tensor_map[2] == "y"

    flat = mean(in_shape, axes, False)
    assert record(flat, "y")["output_shape"] == removed and record(flat, "y")["axes"] == stored
    assert "y_mean_reduction_zq" not in flat.nxgraph


@pytest.mark.parametrize("axes", [[4], [-5]])
def test_mean_axis_outside_the_rank(axes, capsys):
    with pytest.raises(IndexError):
        mean([1, 7, 7, 64], axes, True)


def test_mean_quantization_and_constant_input(capsys):
    importer = mean([2, 2], [0], True, input_data=[1, 2, 3, 4], quant=([0.5], [3], 0))
    for name in ["y_mean_reduction_zq", "y"]:
        assert list(record(importer, name)["zero_point"]) == [3]
        assert "np_tensor" not in record(importer, name)
    assert capsys.readouterr().out == "Calculation not implemented for MEAN\n"


# ---------------------------------------------------------------- shape and fill

@pytest.mark.parametrize("in_shape, type_, dtype", [([1, 224, 224, 3], "INT32", "int32"), ([5], "INT64", "int64")])
def test_shape(in_shape, type_, dtype, capsys):
    tensors = {"x": t(in_shape), "y": t([len(in_shape)], type_)}
    importer = dispatched(tensors, [op("SHAPE", ["x"], ["y"])])
    node = record(importer, "y")
    assert list(node) == ["op", "datatype", "output_shape", "np_tensor"]
    assert (node["op"], node["output_shape"]) == ("constant", [len(in_shape)])
    assert node["np_tensor"].dtype == dtype and node["np_tensor"].tolist() == in_shape
    assert in_edges(importer, "y") == []


def fill(shape, value, type_="FLOAT32", out_shape=(1,), shape_shape=None, quant=None):
    tensors = {"shape": t(shape_shape or [len(shape or [0])], "INT32", data=shape),
               "value": t([], type_, data=value, quant=quant), "y": t(list(out_shape), type_, quant=quant)}
    return dispatched(tensors, [op("FILL", ["shape", "value"], ["y"])])


@pytest.mark.parametrize("shape, shape_shape, value, type_, expected", [
    ([2, 3], None, [1.5], "FLOAT32", np.full([2, 3], 1.5, "float32")),
    ([2, 3], [2, 1], [1.5], "FLOAT32", np.full([2, 3], 1.5, "float32")),
    ([4], None, [7], "INT32", np.full([4], 7, "int32")),
    # a fractional value in an integer tensor is cut toward zero
    ([2], None, [-2.7], "INT32", None),
])
def test_fill(shape, shape_shape, value, type_, expected, capsys):
    if expected is None:
        tensors = {"shape": t([1], "INT32", data=shape), "value": t([], data=value), "y": t([1], type_)}
        importer = dispatched(tensors, [op("FILL", ["shape", "value"], ["y"])])
        expected = np.full(shape, -2, "int32")
    else:
        importer = fill(shape, value, type_, shape_shape=shape_shape)
    node = record(importer, "y")
    assert (node["op"], node["output_shape"]) == ("constant", list(expected.shape))
    assert node["np_tensor"].dtype == expected.dtype
    np.testing.assert_array_equal(node["np_tensor"], expected)
    assert in_edges(importer, "y") == [] and capsys.readouterr().out == ""


def test_fill_of_a_computed_shape_takes_the_tensor_shape(capsys):
    node = record(fill(None, [2.0], out_shape=[1, 8]), "y")
    assert node["output_shape"] == [1, 8] and node["np_tensor"].shape == (1, 8)
    assert capsys.readouterr().out.startswith("WARNING: Calculations are unable to provide ")


def test_fill_of_a_computed_value(capsys):
    with pytest.raises(ValueError) as error:
        fill([2], None)
    assert str(error.value) == "Unable to calculate fill value for node y."


@pytest.mark.parametrize("shape", [[65536, 65536, 6], [2**31 - 1, 2**31 - 1]])
def test_fill_too_large_to_compute_is_refused_before_allocating(shape, capsys):
    with pytest.raises(ValueError) as error:
        fill(shape, [1.0])
    assert str(error.value) == "Fill y of shape %s is too large to compute." % shape


def test_fill_keeps_its_quantization(capsys):
    node = record(fill([3], [127], "INT8", quant=([1 / 127], [0], 0)), "y")
    assert node["np_tensor"].tolist() == [127, 127, 127]
    assert list(node["zero_point"]) == [0] and node["quant_scale"][0] == pytest.approx(1 / 127)


@pytest.mark.parametrize("code, operands", [
    ("SLICE", {"begin": [0, 5], "size": [1, 2**63 - 3]}),
    ("RESHAPE", {"shape": [2**62, 2**62, -1]}),
    ("STRIDED_SLICE", {"begin": [0, 2**63 - 2], "end": [1, 5], "strides": [1, 1]}),
])
def test_operand_values_that_overflow_the_shape_arithmetic(code, operands, capsys):
    tensors = {"x": t([1, 10])}
    tensors.update({name: t([len(v)], "INT64", data=v) for name, v in operands.items()})
    tensors["y"] = t([1])
    options = ("StridedSliceOptions", {"offset": True}) if code == "STRIDED_SLICE" else (None, {})
    with pytest.raises(ValueError, match="overflows"):
        dispatched(tensors, [op(code, ["x", *operands], ["y"], options[0], **options[1])])
