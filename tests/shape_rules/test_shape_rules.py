import pytest

from zorvane_kfm import shape_rules


def rec(shape):
    return {"output_shape": list(shape)}


@pytest.mark.parametrize(
    "x, y, expected",
    [
        ([2, 3], [3], [2, 3]),
        ([3], [2, 3], [2, 3]),
        ([2, 3], [2, 3], [2, 3]),
        ([], [5], [5]),
        ([1, 3], [3, 1], [3, 3]),
        ([4, 1], [1, 5], [4, 5]),
        ([1, 8, 8, 16], [16], [1, 8, 8, 16]),
        ([1, 1, 1, 16], [1, 8, 8, 1], [1, 8, 8, 16]),
    ],
)
def test_binary_broadcast(x, y, expected):
    for function in (shape_rules.define_elementwise_binary_output_shape, shape_rules.calc_binary_output):
        assert function(rec(x), rec(y)) == expected


@pytest.mark.parametrize("function", ["define_elementwise_binary_output_shape", "calc_binary_output"])
def test_binary_mismatch_is_an_assertion_naming_both_shapes(function):
    with pytest.raises(AssertionError) as error:
        getattr(shape_rules, function)(rec([2, 3]), rec([4, 3]))
    assert str(error.value) == "Binary operands could not be broadcast together with shapes [2, 3], [4, 3]"


def test_calc_binary_output_calls_the_module_function_of_the_moment(monkeypatch):
    monkeypatch.setattr(shape_rules, "define_elementwise_binary_output_shape", lambda x, y: ["patched"])
    assert shape_rules.calc_binary_output(rec([1]), rec([1])) == ["patched"]


def test_results_are_new_lists_and_arguments_stay_untouched():
    x, y = rec([2, 3]), rec([2, 3])
    result = shape_rules.define_elementwise_binary_output_shape(x, y)
    result.append(9)
    assert x == rec([2, 3]) and y == rec([2, 3])
    nodes = [rec([1, 4]), rec([1, 4])]
    shape_rules.concat_shape(nodes, 1)
    assert nodes == [rec([1, 4]), rec([1, 4])]


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: shape_rules.fully_connected_shape(rec([1, 128]), rec([128, 10])), [1, 10]),
        (lambda: shape_rules.fully_connected_shape(rec([128]), rec([128, 10])), [10]),
        (lambda: shape_rules.fully_connected_shape(rec([1, 7, 128]), rec([128, 10])), [1, 7, 10]),
        (lambda: shape_rules.split_shape([1, 3], [2, 7], 1), [2, 4]),
        (lambda: shape_rules.split_shape([1, 3], [2, 7], 0), [1, 7]),
        (lambda: shape_rules.split_shape([1, 3], [2, 7], -1), [2, 7]),
        (lambda: shape_rules.split_shape([1, 3], [2, 7], 2), [2, 7]),
        (lambda: shape_rules.concat_shape([rec([1, 4, 4, 8]), rec([1, 4, 4, 16])], 3), [1, 4, 4, 24]),
        (lambda: shape_rules.concat_shape([rec([1, 4, 4, 8]), rec([1, 4, 4, 16])], -1), [1, 4, 4, 24]),
        (lambda: shape_rules.concat_shape([rec([1, 4, 4, 8])], 7), [1, 4, 4, 8]),
        (lambda: shape_rules.slice_shape([1, 10, 10, 3], [0, 1, 2], [0, 2, 2], [1, 8, 2]), [1, 6, 10, 3]),
        (lambda: shape_rules.slice_shape([1, 10, 10, 3], [1, 2], [2, 2], [8, 6]), [1, 6, 4, 3]),
        (lambda: shape_rules.slice_shape([1, 10, 10, 3], [-1], [0], [2]), [1, 10, 10, 2]),
        (lambda: shape_rules.slice_shape(input_shape=[5], axes=[], begin=[], end=[]), [5]),
    ],
)
def test_layer_shapes(call, expected):
    assert call() == expected


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: shape_rules.fully_connected_shape({}, rec([1])), KeyError),
        (lambda: shape_rules.concat_shape([], 0), IndexError),
        (lambda: shape_rules.concat_shape([rec([1, 2]), rec([1, 2])], 5), IndexError),
        (lambda: shape_rules.split_shape([], [2, 7], 1), IndexError),
        (lambda: shape_rules.slice_shape([4, 4], [0, 1], [0], [2, 2]), IndexError),
        (lambda: shape_rules.split_shape([1], [2]), TypeError),
        (lambda: shape_rules.concat_shape(nodes=[rec([1])], axis=0, extra=1), TypeError),
    ],
)
def test_errors(call, error):
    with pytest.raises(error):
        call()


# An unknown dimension held as None is no integer.
@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda: shape_rules.define_elementwise_binary_output_shape(rec([None, 3]), rec([3])), "The output_shape of x"),
        (lambda: shape_rules.calc_binary_output(rec([3]), rec([1, None])), "The output_shape of y"),
        (lambda: shape_rules.fully_connected_shape(rec([1, 8]), rec([None, 8])), "The output_shape of node_weights"),
        (lambda: shape_rules.concat_shape([rec([1, 2]), rec([1, None])], 1), r"The output_shape of nodes\[1\]"),
        (lambda: shape_rules.split_shape([0, None], [2, 7], 1), "begin"),
        (lambda: shape_rules.slice_shape([1, None, 10, 3], [1], [2], [8]), "input_shape"),
        (lambda: shape_rules.slice_shape([1, 10], [1], [2], [None]), "end"),
    ],
)
def test_a_shape_holding_none_is_a_type_error_naming_the_argument(call, argument):
    with pytest.raises(TypeError, match="^" + argument + r" must be a list of integers, not \["):
        call()


def test_broadcast_documentation():
    assert shape_rules.define_elementwise_binary_output_shape.__doc__ == (
        "Get output shape of binary op\n\n:param x: First input node\n:param y: Second input node\n"
        ":return: Shape as list"
    )
