"""A Reshape keeps its input's count of values: a target that holds another count (a scalar, a 0
that copies a size of 1, sizes that divide the input's count but do not reach it) is refused in one
line naming the node and both counts, as onnxruntime refuses to run the model; a target of the same
count converts to onnxruntime's numbers."""
import numpy as np
import onnxruntime
import pytest
from onnx import helper
from onnxruntime.capi.onnxruntime_pybind11_state import Fail

from test_onnx_operator_numbers import assert_converts_to_onnxruntimes_numbers, model, run_command


def reshaped(shape, target):
    """x of `shape` reshaped to the constant `target` as y."""
    return model([helper.make_node("Reshape", ["x", "t"], ["y"])], shape, [("t", np.array(target, np.int64))])


# None: the target keeps the count.
@pytest.mark.parametrize("shape,target,line", [
    ([1, 3, 4, 4], [], "the input [1, 3, 4, 4] has 48 values, the target [] gives 1"),
    ([1, 3, 4, 4], [0], "the input [1, 3, 4, 4] has 48 values, the target [0] gives 1"),
    ([2, 3, 4], [2, 3], "the input [2, 3, 4] has 24 values, the target [2, 3] gives 6"),
    ([2, 3, 4], [5, -1], "the input [2, 3, 4] has 24 values, the target [5, -1] gives a multiple of 5"),
    ([1], [], None),
    ([1, 1, 1], [0], None),
    ([2, 3, 4], [4, 0, 2], None),
], ids=["a scalar", "0 copying a size of 1", "a count that divides", "a count that does not divide",
        "one value to a scalar", "0 copying the only size", "0 copying a size of the same count"])
def test_a_target_of_another_count_is_refused_naming_both_counts(shape, target, line, tmp_path, capsys):
    if line is None:
        assert_converts_to_onnxruntimes_numbers(reshaped(shape, target), tmp_path, capsys, input_format="none")
        return
    status, printed, path, out = run_command(reshaped(shape, target), tmp_path, capsys, input_format="none")
    assert status == 1 and not out.exists()
    assert printed.err == "Cannot convert: Improper Reshape: %s (at Reshape node y)\n" % line
    with pytest.raises(Fail, match="requested shape|incompatible shapes"):
        onnxruntime.InferenceSession(str(path)).run(None, {"x": np.zeros(shape, np.float32)})
