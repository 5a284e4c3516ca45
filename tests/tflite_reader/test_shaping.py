"""Tensor-shaping handlers on small hand-written models: reshape, squeeze,
expand-dims, transpose, concatenation and pack."""

import re

import numpy as np
import pytest

from op_models import dispatched, in_edges, op, record, t

CALC_WARNING = ("WARNING: Calculations are unable to provide                 output shape, using tensor shape, "
                "which may                 be incorrect in specific cases.\n")


def reshape(in_shape, new_shape, input_data=None, out_shape=(1,)):
    tensors = {"x": t(in_shape, data=input_data), "shape": t([len(new_shape)], "INT32", data=new_shape),
               "y": t(list(out_shape))}
    return dispatched(tensors, [op("RESHAPE", ["x", "shape"], ["y"])])


# ---------------------------------------------------------------- reshape

@pytest.mark.parametrize("in_shape, new_shape, out_shape", [
    ([1, 4, 4, 8], [1, -1], [1, 128]),
    ([1, 4, 4, 8], [-1], [128]),
    # 0 is a dimension of size 0, as the interpreter reads it: only an empty input takes it
    ([1, 0, 4, 8], [0, 16, 8], [0, 16, 8]),
    # beside a 0, -1 shares out the sizes other than 0
    ([2, 0, 4], [0, -1], [0, 8]),
    ([2, 0, 4], [-1, 3, 0], [2, 3, 0]),
    # an open input dimension (-1) is not counted
    ([-1, 6], [-1, 3], [2, 3]),
])
def test_reshape_resolves_the_requested_shape(in_shape, new_shape, out_shape, capsys):
    importer = reshape(in_shape, new_shape)
    node = record(importer, "y")
    assert list(node) == ["op", "input", "datatype", "format", "output_shape"]
    assert (node["op"], node["input"], node["format"], node["output_shape"]) == ("reshape", "x", "none", out_shape)
    assert in_edges(importer, "y") == ["x"]
    assert importer.tensor_map[2] == "y"
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("in_shape, new_shape, counts", [
    ([2, 3], [4], "the input [2, 3] has 6 values, the target [4] gives 4"),
    # counts that divide but differ, and more than one -1
    ([2, 3], [3], "the input [2, 3] has 6 values, the target [3] gives 3"),
    ([2, 3], [-1, -1], "the input [2, 3] has 6 values, the target [-1, -1] gives 36"),
    ([2, 3], [2, -2], "the input [2, 3] has 6 values, the target [2, -2] gives no count"),
    ([2, 3], [-2, -3], "the input [2, 3] has 6 values, the target [-2, -3] gives no count"),
    # a 0 entry holds nothing, so it cannot take a non-empty input
    ([1, 4, 4, 8], [0, 16, 8], "the input [1, 4, 4, 8] has 128 values, the target [0, 16, 8] gives 0"),
    ([2, 3, 4], [0, -1], "the input [2, 3, 4] has 24 values, the target [0, -1] gives a multiple of 0"),
    ([6], [2, 0], "the input [6] has 6 values, the target [2, 0] gives 0"),
    ([1], [2], "the input [1] has 1 value, the target [2] gives 2"),
])
def test_reshape_to_another_count_is_improper(in_shape, new_shape, counts, capsys):
    importer = None
    line = "Improper Reshape: %s\nat operator 0 (RESHAPE), output tensor y" % counts
    with pytest.raises(ValueError, match="^%s$" % re.escape(line)):
        importer = reshape(in_shape, new_shape)
    assert importer is None


def test_reshape_of_a_computed_shape_takes_the_tensor_shape(capsys):
    tensors = {"x": t([1, 2, 5]), "shape": t([2], "INT32"), "y": t([1, 10])}
    node = record(dispatched(tensors, [op("RESHAPE", ["x", "shape"], ["y"])]), "y")
    assert node["output_shape"] == [1, 10]
    assert capsys.readouterr().out == CALC_WARNING


def test_reshape_with_its_shape_in_the_options(capsys):
    tensors = {"x": t([2, 6]), "y": t([3, 4])}
    model = [op("RESHAPE", ["x"], ["y"], "ReshapeOptions", new_shape=[3, -1])]
    assert record(dispatched(tensors, model), "y")["output_shape"] == [3, 4]
    assert capsys.readouterr().out == ""


def test_reshape_of_a_constant_folds(capsys):
    node = record(reshape([2, 3], [3, 2], input_data=[0, 1, 2, 3, 4, 5]), "y")
    assert node["op"] == "reshape"
    np.testing.assert_array_equal(node["np_tensor"], np.arange(6, dtype="float32").reshape(3, 2))
    assert node["np_tensor"].dtype == np.float32


# ---------------------------------------------------------------- squeeze and expand-dims

def squeeze(in_shape, dims):
    options = {} if dims is None else {"squeeze_dims": dims}
    tensors = {"x": t(in_shape), "y": t([1])}
    return dispatched(tensors, [op("SQUEEZE", ["x"], ["y"], "SqueezeOptions", **options)])


@pytest.mark.parametrize("in_shape, dims, out_shape", [
    ([1, 1, 1, 1280], [1, 2], [1, 1280]),
    # no dimensions listed: every dimension of size 1 goes
    ([1, 1, 1, 1280], None, [1280]),
    ([1, 1, 1, 1280], [], [1280]),
    # negative dimensions count from the end
    ([1, 5, 1], [-1], [1, 5]),
    ([1, 5, 1], [0, -1], [5]),
    # an open dimension may be squeezed
    ([-1, 1, -1, 3], [1], [-1, -1, 3]),
])
def test_squeeze(in_shape, dims, out_shape, capsys):
    importer = squeeze(in_shape, dims)
    node = record(importer, "y")
    assert list(node) == ["op", "input", "datatype", "output_shape"]
    assert (node["op"], node["output_shape"]) == ("reshape", out_shape)
    assert in_edges(importer, "y") == ["x"]


@pytest.mark.parametrize("dims", [[1], [3], [-4]])
def test_squeeze_of_a_dimension_that_is_not_1_or_not_there(dims, capsys):
    with pytest.raises(ValueError, match="^Cannot squeeze dimension .* in node y.$"):
        squeeze([1, 5, 1], dims)


def expand_dims(in_shape, axis, input_data=None):
    tensors = {"x": t(in_shape, data=input_data), "axis": t([], "INT32", data=None if axis is None else [axis]),
               "y": t([1])}
    return dispatched(tensors, [op("EXPAND_DIMS", ["x", "axis"], ["y"])])


@pytest.mark.parametrize("axis, out_shape", [(0, [1, 5, 3]), (1, [5, 1, 3]), (2, [5, 3, 1]), (-1, [5, 3, 1]),
                                             (-3, [1, 5, 3])])
def test_expand_dims(axis, out_shape, capsys):
    node = record(expand_dims([5, 3], axis), "y")
    assert list(node) == ["op", "input", "datatype", "format", "output_shape"]
    assert (node["output_shape"], node["format"]) == (out_shape, "none")


@pytest.mark.parametrize("axis", [None, 3, -4])
def test_expand_dims_without_a_usable_axis(axis, capsys):
    with pytest.raises(ValueError, match="^Cannot determine dimension to expand: y$"):
        expand_dims([5, 3], axis)


def test_expand_dims_of_a_constant_folds(capsys):
    node = record(expand_dims([2], 0, input_data=[1.5, 2.5]), "y")
    np.testing.assert_array_equal(node["np_tensor"], [[1.5, 2.5]])


# ---------------------------------------------------------------- transpose

def transpose(in_shape, perm, input_data=None, perm_shape=None):
    tensors = {"x": t(in_shape, data=input_data),
               "perm": t(perm_shape or [len(perm)], "INT32", data=perm), "y": t([1])}
    return dispatched(tensors, [op("TRANSPOSE", ["x", "perm"], ["y"])])


@pytest.mark.parametrize("in_shape, perm, perm_shape, out_shape", [
    ([1, 224, 224, 3], [0, 3, 1, 2], None, [1, 3, 224, 224]),
    ([1, 224, 224, 3], [0, 1, 2, 3], None, [1, 224, 224, 3]),
    ([1, 224, 224, 3], [0, 3, 1, 2], [4, 1], [1, 3, 224, 224]),
    ([2, 3, 4], [-1, 0, 1], None, [4, 2, 3]),
])
def test_transpose(in_shape, perm, perm_shape, out_shape, capsys):
    importer = transpose(in_shape, perm, perm_shape=perm_shape)
    node = record(importer, "y")
    assert list(node) == ["op", "input", "axes", "datatype", "output_shape"]
    assert (node["op"], node["axes"], node["output_shape"]) == ("transpose", perm, out_shape)
    assert in_edges(importer, "y") == ["x"]


def test_transpose_of_a_constant_folds(capsys):
    node = record(transpose([2, 3], [1, 0], input_data=list(range(6))), "y")
    np.testing.assert_array_equal(node["np_tensor"], np.arange(6, dtype="float32").reshape(2, 3).T)


def test_transpose_by_a_computed_permutation(capsys):
    tensors = {"x": t([2, 3]), "perm": t([2], "INT32"), "y": t([3, 2])}
    with pytest.raises(ValueError) as error:
        dispatched(tensors, [op("TRANSPOSE", ["x", "perm"], ["y"])])
    assert str(error.value) == "Unable to retrieve perm values from                 node perm."


def test_transpose_by_a_position_outside_the_input(capsys):
    with pytest.raises(IndexError):
        transpose([2, 3], [0, 2])


# ---------------------------------------------------------------- concatenation

def concatenation(shapes, axis, data=None, activation="NONE", names=None, out_type="FLOAT32", quant=None):
    names = names or [f"v{i}" for i in range(len(shapes))]
    data = data or [None] * len(shapes)
    tensors = {name: t(shape, data=values) for name, shape, values in zip(names, shapes, data)}
    tensors["y"] = t([1], out_type, quant=quant)
    options = dict(axis=axis, fused_activation_function=activation)
    return dispatched(tensors, [op("CONCATENATION", names, ["y"], "ConcatenationOptions", **options)])


@pytest.mark.parametrize("shapes, axis, stored_axis, out_shape", [
    ([[1, 4, 4, 3], [1, 4, 4, 5]], -1, 3, [1, 4, 4, 8]),
    ([[2, 3], [4, 3]], -2, 0, [6, 3]),
    ([[2, 3], [2, 5], [2, 1]], 1, 1, [2, 9]),
    ([[2, 3]], 1, 1, [2, 3]),
    ([[-1, 3], [-1, 5]], 1, 1, [-1, 8]),
])
def test_concatenation(shapes, axis, stored_axis, out_shape, capsys):
    importer = concatenation(shapes, axis)
    node = record(importer, "y")
    assert list(node) == ["op", "values", "axis", "activation", "datatype", "output_shape"]
    assert (node["op"], node["axis"], node["output_shape"]) == ("concat", stored_axis, out_shape)
    assert node["values"] == [f"v{i}" for i in range(len(shapes))]
    assert in_edges(importer, "y") == node["values"]


@pytest.mark.parametrize("shapes, axis", [
    ([[2, 3], [7, 5]], 1),
    ([[2, 3], [2, 3, 1]], 1),
])
def test_concatenation_of_mismatched_shapes(shapes, axis, capsys):
    with pytest.raises(ValueError, match=r"^Cannot join shapes .* in node y\.$"):
        concatenation(shapes, axis)


@pytest.mark.parametrize("axis", [2, -3])
def test_concatenation_axis_outside_the_rank(axis, capsys):
    with pytest.raises(IndexError):
        concatenation([[2, 3], [2, 3]], axis)


def test_concatenation_of_one_tensor_twice(capsys):
    tensors = {"a": t([2, 3]), "y": t([4, 3])}
    importer = dispatched(tensors, [op("CONCATENATION", ["a", "a"], ["y"], "ConcatenationOptions", axis=0)])
    assert record(importer, "y")["values"] == ["a", "a"]
    assert record(importer, "y")["output_shape"] == [4, 3]
    assert in_edges(importer, "y") == ["a"]


def test_concatenation_of_constants_folds_with_its_activation(capsys):
    data = [[-1.0, 2.0], [3.0, -4.0, 5.0]]
    node = record(concatenation([[2], [3]], 0, data=data, activation="RELU"), "y")
    assert node["activation"] == "relu"
    np.testing.assert_array_equal(node["np_tensor"], [0.0, 2.0, 3.0, 0.0, 5.0])
    assert node["np_tensor"].dtype == np.float32


@pytest.mark.parametrize("code, options", [("CONCATENATION", "ConcatenationOptions"), ("PACK", "PackOptions")])
def test_join_of_one_constant_listed_too_often_is_not_folded(code, options, capsys):
    """20000 values listed 7000 times would join into 140 million."""
    tensors = {"a": t([20000], data=np.zeros(20000)), "y": t([1])}
    importer = dispatched(tensors, [op(code, ["a"] * 7000, ["y"], options, axis=0)])
    assert capsys.readouterr().out.splitlines() == [f"Calculation not implemented for {code}"]
    assert "np_tensor" not in record(importer, "y")


def test_concatenation_with_one_computed_input_does_not_fold(capsys):
    node = record(concatenation([[2], [3], [1]], 0, data=[[1.0, 2.0], None, [3.0]]), "y")
    assert "np_tensor" not in node
    assert capsys.readouterr().out == ""


def test_concatenation_of_quantized_constants_keeps_the_stored_values(capsys):
    quant = ([0.5], [3], 0)
    tensors = {"a": t([2], "INT8", data=[1, -2], quant=quant), "b": t([1], "INT8", data=[127], quant=quant),
               "y": t([3], "INT8", quant=quant)}
    node = record(dispatched(tensors, [op("CONCATENATION", ["a", "b"], ["y"], "ConcatenationOptions", axis=0)]), "y")
    np.testing.assert_array_equal(node["np_tensor"], [1, -2, 127])
    assert node["np_tensor"].dtype == np.int8
    assert (list(node["quant_scale"]), list(node["zero_point"]), node["quant_axis"]) == ([0.5], [3], 0)


def test_concatenation_of_constants_with_other_scales_is_requantized(capsys):
    """The interpreter rescales each input to the output's quantization; the fold does too."""
    tensors = {"a": t([1], "INT8", data=[10], quant=([0.5], [0], 0)),
               "b": t([1], "INT8", data=[10], quant=([0.25], [0], 0)),
               "y": t([2], "INT8", quant=([0.5], [0], 0))}
    node = record(dispatched(tensors, [op("CONCATENATION", ["a", "b"], ["y"], "ConcatenationOptions", axis=0)]), "y")
    np.testing.assert_array_equal(node["np_tensor"], [10, 5])


@pytest.mark.parametrize("code, activation", [("NONE", "linear"), ("RELU", "relu"), ("RELU6", "relu6")])
def test_concatenation_activation(code, activation, capsys):
    assert record(concatenation([[2], [3]], 0, activation=code), "y")["activation"] == activation
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------- pack

def pack(shapes, axis, names=None, data=None, quant=None, out_quant=None):
    names = names or ["a", "b", "c"][:len(shapes)]
    data = data or [None] * len(shapes)
    tensors = {}
    for name, shape, values in zip(names, shapes, data):
        tensors.setdefault(name, t(shape, data=values, quant=quant))
    tensors["y"] = t([1], "INT8" if out_quant else "FLOAT32", quant=out_quant)
    return dispatched(tensors, [op("PACK", names, ["y"], "PackOptions", axis=axis, values_count=len(names))])


@pytest.mark.parametrize("axis, stored_axis, reshape_shape, out_shape", [
    (0, 0, [1, 2, 5], [3, 2, 5]),
    (1, 1, [2, 1, 5], [2, 3, 5]),
    (2, 2, [2, 5, 1], [2, 5, 3]),
    # a negative axis counts from the end of the packed shape
    (-1, 2, [2, 5, 1], [2, 5, 3]),
    (-3, 0, [1, 2, 5], [3, 2, 5]),
])
def test_pack_reshapes_each_input_then_joins_them(axis, stored_axis, reshape_shape, out_shape, capsys):
    importer = pack([[2, 5]] * 3, axis)
    graph = importer.nxgraph
    reshapes = ["a_zq_pack_reshape", "b_zq_pack_reshape", "c_zq_pack_reshape"]
    assert list(graph.nodes)[-4:] == reshapes + ["y"]
    for name, source in zip(reshapes, "abc"):
        node = record(importer, name)
        assert list(node) == ["op", "input", "datatype", "output_shape"]
        assert (node["op"], node["input"], node["output_shape"]) == ("reshape", source, reshape_shape)
        assert in_edges(importer, name) == [source]
    node = record(importer, "y")
    assert list(node) == ["op", "values", "axis", "activation", "datatype", "output_shape"]
    assert (node["values"], node["axis"], node["activation"]) == (reshapes, stored_axis, "linear")
    assert node["output_shape"] == out_shape
    assert in_edges(importer, "y") == reshapes


def test_pack_of_one_input_twice(capsys):
    importer = pack([[2, 5]] * 3, 0, names=["a", "a", "b"])
    node = record(importer, "y")
    assert node["values"] == ["a_zq_pack_reshape", "a_zq_pack_reshape", "b_zq_pack_reshape"]
    assert node["output_shape"] == [3, 2, 5]
    assert in_edges(importer, "y") == ["a_zq_pack_reshape", "b_zq_pack_reshape"]


PACKED_ON_0 = [("a_zq_pack_reshape", "a", [1, 2, 5]), ("b_zq_pack_reshape", "b", [1, 2, 5])]


@pytest.mark.parametrize("other_axis, reshapes", [
    (0, PACKED_ON_0),
    (1, PACKED_ON_0 + [("a_zq_pack_reshape_1", "a", [2, 1, 5]), ("b_zq_pack_reshape_1", "b", [2, 1, 5])]),
], ids=["same axis", "another axis"])
def test_two_packs_of_one_tensor(other_axis, reshapes, capsys):
    """A second PACK of the inputs shares their reshapes where it gives them the same axis, and has
    its own where it gives them another."""
    tensors = {"a": t([2, 5]), "b": t([2, 5]), "p": t(None), "q": t(None)}
    importer = dispatched(tensors, [op("PACK", ["a", "b"], ["p"], "PackOptions", values_count=2, axis=0),
                                    op("PACK", ["a", "b"], ["q"], "PackOptions", values_count=2, axis=other_axis)],
                          outputs=["p", "q"])
    graph = importer.nxgraph
    assert [(name, node["input"], node["output_shape"]) for name, node in graph.nodes(data=True)
            if "_zq_pack_reshape" in name] == reshapes
    assert record(importer, "p")["values"] == ["a_zq_pack_reshape", "b_zq_pack_reshape"]
    assert record(importer, "q")["values"] == [name for name, _, _ in reshapes[-2:]]
    for name, source, _ in reshapes:
        assert in_edges(importer, name) == [source]


@pytest.mark.parametrize("shapes, axis, out_shape", [([[], []], 0, [2]), ([[], [], []], -1, [3])])
def test_pack_of_stored_scalars_joins_them_as_they_are(shapes, axis, out_shape, capsys):
    """A constant the model stores without dimensions is held as [1]: one entry of the packed axis."""
    importer = pack(shapes, axis, data=[[float(k)] for k in range(len(shapes))])
    node = record(importer, "y")
    assert node["values"] == ["a", "b", "c"][:len(shapes)]
    assert (node["axis"], node["output_shape"]) == (0, out_shape)
    assert not any("_zq_pack_reshape" in name for name in importer.nxgraph.nodes)


@pytest.mark.parametrize("axis, reshape_shape, out_shape", [(0, [1, 1], [2, 1]), (1, [1, 1], [1, 2])])
def test_pack_of_one_entry_tensors_gives_them_the_packed_axis(axis, reshape_shape, out_shape, capsys):
    """A tensor of shape [1] is no scalar: packing two gives [2, 1] (or [1, 2]), as numpy's stack does."""
    importer = pack([[1], [1]], axis)
    node = record(importer, "y")
    assert node["values"] == ["a_zq_pack_reshape", "b_zq_pack_reshape"]
    assert record(importer, "a_zq_pack_reshape")["output_shape"] == reshape_shape
    assert node["output_shape"] == out_shape


@pytest.mark.parametrize("shapes, axis", [([[2, 5], [2, 4]], 0), ([[2, 5], [5, 2]], 1), ([[2, 5]], 3), ([[2, 5]], -4)])
def test_pack_of_mismatched_shapes_or_outside_axes(shapes, axis, capsys):
    with pytest.raises((ValueError, IndexError)):
        pack(shapes, axis)


@pytest.mark.parametrize("axis, shape", [(0, (3, 2, 5)), (1, (2, 3, 5)), (2, (2, 5, 3)), (-1, (2, 5, 3))])
def test_pack_of_constants_folds(axis, shape, capsys):
    data = [np.full([2, 5], k, "float32").ravel().tolist() for k in range(3)]
    node = record(pack([[2, 5]] * 3, axis, data=data), "y")
    expected = np.stack([np.full([2, 5], k, "float32") for k in range(3)], axis=axis)
    assert node["np_tensor"].shape == shape
    np.testing.assert_array_equal(node["np_tensor"], expected)


@pytest.mark.parametrize("shape, expected", [([], [4.0, 7.0]), ([1], [[4.0], [7.0]])], ids=["scalars", "[1] each"])
def test_pack_of_single_value_constants_folds(shape, expected, capsys):
    node = record(pack([shape, shape], 0, data=[[4.0], [7.0]]), "y")
    np.testing.assert_array_equal(node["np_tensor"], expected)


def test_pack_copies_each_inputs_quantization_to_its_reshape(capsys):
    importer = pack([[2, 5]] * 2, 0, quant=([0.25], [-3], 0), out_quant=([0.5], [1], 0))
    reshaped = record(importer, "a_zq_pack_reshape")
    assert (list(reshaped["quant_scale"]), list(reshaped["zero_point"]), reshaped["quant_axis"]) == ([0.25], [-3], 0)
    node = record(importer, "y")
    assert (list(node["quant_scale"]), list(node["zero_point"])) == ([0.5], [1])
