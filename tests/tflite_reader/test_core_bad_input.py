"""Files that are not sound TFLite models end in a clear Python exception."""
import re

import pytest

import convert

from op_models import dispatched, op, t
from tflite_models import model, model_path, operator, tensor
from zorvane.flatbuffers import Builder
from zorvane_kfm.tflite_reader import TFLiteImporter


def two_op_model(op_inputs=(0,), op_outputs=(1,), opcode_index=0, buffer=0, model_inputs=(0,), model_outputs=(1,)):
    return model(
        ["RELU"],
        [tensor("x", [1]), tensor("y", [1], buffer=buffer)],
        list(model_inputs),
        list(model_outputs),
        [operator(opcode_index, list(op_inputs), list(op_outputs))],
    )


@pytest.mark.parametrize(
    "data",
    [b"", b"\x00" * 3, b"not a tflite model at all", b"\xff" * 64, open(model_path("conv_ops_int8"), "rb").read()[:500]],
    ids=["empty", "short", "text", "ones", "truncated"],
)
def test_not_a_model(data):
    with pytest.raises(ValueError, match="not a valid TFLite flatbuffer"):
        TFLiteImporter(data)


@pytest.mark.parametrize(
    "arguments, message",
    [
        ({"op_inputs": (5,)}, "Input tensor index of operator 0 5 is out of range"),
        ({"op_inputs": (-2,)}, "Input tensor index of operator 0 -2"),
        ({"op_outputs": (-1,)}, "Output tensor index of operator 0 -1"),
        ({"opcode_index": 3}, "Operator code index of operator 0 3"),
        ({"buffer": 9}, "Buffer index of tensor 1 9"),
        ({"model_inputs": (7,)}, "Subgraph tensor index 7"),
        ({"model_outputs": (2,)}, "Subgraph tensor index 2"),
    ],
)
def test_indices_out_of_range(arguments, message):
    with pytest.raises(ValueError, match=message):
        TFLiteImporter(two_op_model(**arguments))


def test_model_without_subgraph():
    data = model([], [], [], [], [], subgraphs=0)
    with pytest.raises(ValueError, match="no subgraph"):
        TFLiteImporter(data)


@pytest.mark.parametrize("data, message", [
    (b"\xff" * 592, "The model is not a valid TFLite flatbuffer (592 bytes)"),
    (model([], [], [], [], [], subgraphs=0), "The TFLite model has no subgraph"),
], ids=["not a flatbuffer", "no subgraph"])
def test_a_file_without_a_model_is_named(data, message, tmp_path):
    """Given by path, the refusal notes the file; given as bytes there is no file to name."""
    path = tmp_path / "model.tflite"
    path.write_bytes(data)
    for given, notes in [(data, []), (str(path), ["reading file %s" % path])]:
        with pytest.raises(ValueError) as caught:
            TFLiteImporter(given)
        assert str(caught.value) == message
        assert getattr(caught.value, "__notes__", []) == notes


def test_the_command_names_such_a_file_with_its_control_characters_escaped(tmp_path, capsys):
    path = tmp_path / "bad\x1b[31m\nname\x01.tflite"
    path.write_bytes(b"\xff" * 592)
    assert convert.run_command([str(path), str(tmp_path / "out.kfm")]) == 1
    shown = str(path).replace("\x1b", "\\x1b").replace("\n", "\\n").replace("\x01", "\\x01")
    assert capsys.readouterr().err.splitlines() == [
        "Cannot convert: The model is not a valid TFLite flatbuffer (592 bytes) (reading file %s)" % shown]


def test_duplicate_names_give_distinct_nodes():
    data = model(
        [],
        [tensor("t", [1], buffer=1), tensor("t", [2], buffer=2)],
        [],
        [0, 1],
        [],
        buffers=[[0, 0, 128, 63], [0, 0, 0, 64, 0, 0, 64, 64]],
    )
    importer = TFLiteImporter(data)
    graph, inputs, outputs = importer.run()
    assert outputs == ["t", "t_zq_dup1"]
    assert [graph.nodes[name]["np_tensor"].tolist() for name in outputs] == [[1.0], [2.0, 3.0]]


def test_string_constant_cannot_be_read_as_an_array():
    data = model([], [tensor("s", [1], "STRING", buffer=1)], [], [0], [], buffers=[[1, 2, 3, 4]])
    importer = TFLiteImporter(data)
    importer.generate_import_graph()
    with pytest.raises(ValueError, match="string data"):
        importer.import_constants()


def test_omitted_required_input_reaches_a_handler_as_a_value_error():
    """A -1 that a handler needs is refused when the handler reads it, not read as a tensor."""
    data = model(["CUSTOM"], [tensor("x", [1]), tensor("y", [1])], [0], [1], [operator(0, [-1], [])])
    importer = TFLiteImporter(data)
    op = importer.operator_at(0)
    assert op.InputsLength() == 1 and op.OutputsLength() == 0
    with pytest.raises(ValueError, match="has no output at position 0"):
        importer.import_CUSTOM(op)
    with pytest.raises(ValueError, match="Operator index 4 is out of range"):
        importer.operator_at(4)


# Operands that give sizes, axes or shapes, stored as numbers that are not integers.
SIZE_OPERANDS = {
    "RESHAPE": ({"x": t([2, 3]), "q": None}, op("RESHAPE", ["x", "q"], ["y"])),
    "EXPAND_DIMS": ({"x": t([2, 3]), "q": None}, op("EXPAND_DIMS", ["x", "q"], ["y"])),
    "TRANSPOSE": ({"x": t([2, 3]), "q": None}, op("TRANSPOSE", ["x", "q"], ["y"])),
    "SPLIT": ({"q": None, "x": t([2, 4])}, op("SPLIT", ["q", "x"], ["y"], "SplitOptions", num_splits=1)),
    "RESIZE": ({"x": t([1, 2, 2, 3]), "q": None},
               op("RESIZE_BILINEAR", ["x", "q"], ["y"], "ResizeBilinearOptions")),
}


@pytest.mark.parametrize("stored", [("FLOAT32", [1.0, 0.0]), ("FLOAT16", [1.5, 0.0])], ids=["float32", "float16"])
@pytest.mark.parametrize("handler", sorted(SIZE_OPERANDS))
def test_sizes_and_axes_that_are_not_integers_are_a_value_error(handler, stored, capsys):
    tensors, operation = SIZE_OPERANDS[handler]
    type_, values = stored
    tensors = {name: described or t([2], type_, values) for name, described in tensors.items()}
    tensors["y"] = t([2, 3])
    with pytest.raises(ValueError, match="sizes or axes holds"):
        dispatched(tensors, [operation])


def shared_operator_model(operators, outputs, scales=0):
    """A model whose operator list points `operators` times at one operator table
    that lists tensor 1 `outputs` times (tensor 1 carrying `scales` quantization
    scales): FlatBuffers lets tables be shared, so the file stays small."""
    b = Builder(0)

    def int_vector(values):
        b.StartVector(4, len(values), 4)
        for value in reversed(values):
            b.PrependInt32(value)
        return b.EndVector(len(values))

    def offset_vector(offsets):
        b.StartVector(4, len(offsets), 4)
        for offset in reversed(offsets):
            b.PrependUOffsetTRelative(offset)
        return b.EndVector(len(offsets))

    def table(fields):
        b.StartObject(max(slot for slot, _, _ in fields) + 1)
        for slot, kind, value in fields:
            if kind == "offset":
                b.PrependUOffsetTRelativeSlot(slot, value, 0)
            else:
                b.PrependInt32Slot(slot, value, -1)
        return b.EndObject()

    quantization = None
    if scales:
        b.StartVector(4, scales, 4)
        for _ in range(scales):
            b.PrependFloat32(0.5)
        quantization = table([(2, "offset", b.EndVector(scales))])
    tensors = []
    for name in ("x", "y"):
        name_offset, shape = b.CreateString(name), int_vector([1])
        fields = [(0, "offset", shape), (3, "offset", name_offset)]
        if name == "y" and quantization is not None:
            fields.append((4, "offset", quantization))
        tensors.append(table(fields))
    op_inputs, op_outputs = int_vector([0]), int_vector([1] * outputs)
    shared = table([(0, "int", 0), (1, "offset", op_inputs), (2, "offset", op_outputs)])
    subgraph = table([(0, "offset", offset_vector(tensors)), (1, "offset", int_vector([0])),
                      (2, "offset", int_vector([1])), (3, "offset", offset_vector([shared] * operators))])
    code = table([(3, "int", 32)])  # CUSTOM
    b.Finish(table([(0, "int", 3), (1, "offset", offset_vector([code])), (2, "offset", offset_vector([subgraph]))]))
    return bytes(b.Output())


def test_operators_sharing_one_table_still_read():
    importer = TFLiteImporter(shared_operator_model(3, 2))
    assert importer.tflite_graph.OperatorsLength() == 3
    assert importer.operator_at(2).OutputsLength() == 2


def test_operators_that_list_too_many_tensors_are_refused():
    """2000 operators sharing a table of 10001 tensors list 2 * 10 ** 7 from 48 KB."""
    with pytest.raises(ValueError, match="list more than 16777216 tensors"):
        TFLiteImporter(shared_operator_model(2000, 10000))


def test_operators_whose_outputs_carry_too_many_scales_are_refused():
    """700 operators sharing one output of 100 000 scales would copy 7 * 10 ** 7 of them."""
    assert TFLiteImporter(shared_operator_model(3, 1, scales=100000)).tflite_graph.OperatorsLength() == 3
    with pytest.raises(ValueError, match="67108864 quantization scales"):
        TFLiteImporter(shared_operator_model(700, 1, scales=100000))


@pytest.mark.parametrize("rank, refused", [(64, False), (65, True)])
def test_shapes_of_more_than_64_entries_are_refused(rank, refused):
    data = model(["RELU"], [tensor("x", [1] * rank), tensor("y", [1])], [0], [1], [operator(0, [0], [1])])
    if refused:
        with pytest.raises(ValueError, match="^Tensor x has a shape of 65 entries, more than 64$"):
            TFLiteImporter(data)
    else:
        assert TFLiteImporter(data).tflite_graph.TensorsLength() == 2


# The tensor of too many entries is named as the model shows it: by its name, by its position where it
# has none, with its position where another tensor before it has the same name.
@pytest.mark.parametrize("names, shown", [(["x", "y"], "y"), (["x", ""], "#1"), (["y", "y"], "y (tensor 1)")],
                         ids=["named", "unnamed", "a repeated name"])
def test_a_shape_of_more_than_64_entries_names_its_tensor_as_the_model_shows_it(names, shown):
    data = model(["RELU"], [tensor(names[0], [1]), tensor(names[1], [1] * 65)], [0], [1], [operator(0, [0], [1])])
    with pytest.raises(ValueError, match=r"^Tensor %s has a shape of 65 entries, more than 64$" % re.escape(shown)):
        TFLiteImporter(data)
