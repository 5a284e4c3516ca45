"""Construction, run and its lines, trimming, graph inputs and the batch step."""
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from zorvane_kfm import onnx_reader
from zorvane_kfm.onnx_reader import ONNXImporter

from onnx_models import MODELS, const, model, model_bytes, run, value_info

ELEMENTWISE = MODELS / "torch" / "elementwise_legacy.onnx"


def model_from(path):
    return onnx.load(str(path))


def chain():
    """x -> Relu -> a -> Exp -> b -> Tanh -> y, with a side branch a -> Sigmoid -> s."""
    nodes = [helper.make_node("Relu", ["x"], ["a"]), helper.make_node("Exp", ["a"], ["b"]),
             helper.make_node("Tanh", ["b"], ["y"]), helper.make_node("Sigmoid", ["a"], ["s"])]
    return model(nodes, [value_info("x", [1, 4])], [value_info("y", None), value_info("s", None)])


def test_type_map_holds_the_fifteen_element_types():
    table = onnx_reader.onnx_type_map
    assert len(table) == 15 and all(isinstance(v, np.dtype) for v in table.values())
    assert table[TensorProto.DOUBLE] == np.float64 and table[TensorProto.STRING] == np.dtype(object)
    assert table[TensorProto.FLOAT16] == np.float16 and table[TensorProto.UINT64] == np.uint64
    assert TensorProto.BFLOAT16 not in table and TensorProto.UNDEFINED not in table


def test_constructor_state():
    names = (["a"], ["y"])
    importer = ONNXImporter(model_bytes([], [], []), subgraph_names=names)
    assert importer.trim_input_names is names[0] and importer.trim_output_names is names[1]
    assert importer.model_input_type is np.float32 and importer.default_shape == [1, 224, 224, 3]
    assert (importer.onnx_nodes, importer.orig_nodes, importer.opt_nodes) == (0, 0, 0)
    assert (importer.input_format, importer.batch) == ("none", 1)
    shape = [1, 8, 8, 3]
    assert ONNXImporter(b"", default_shape=shape).default_shape is shape
    for empty in (None, [], ()):
        importer = ONNXImporter(b"", subgraph_names=empty)
        assert importer.trim_input_names == [] and importer.trim_output_names == []


def test_path_and_bytes_give_the_same_graph():
    assert ONNXImporter(str(ELEMENTWISE)).onnx_graph == ONNXImporter(ELEMENTWISE.read_bytes()).onnx_graph


@pytest.mark.parametrize("make,error", [
    (lambda tmp: str(tmp / "missing.onnx"), FileNotFoundError),
    (lambda tmp: b"\xff\xff\xff\xff not a model", ValueError),
    (lambda tmp: ELEMENTWISE.read_bytes()[:200], ValueError),
    (lambda tmp: (MODELS.parent / "tflite" / next(p.name for p in (MODELS.parent / "tflite").glob("*.tflite")))
     .read_bytes(), ValueError),
    (lambda tmp: 42, TypeError),
], ids=["missing file", "garbage", "truncated", "a tflite model", "a number"])
def test_inputs_that_are_not_onnx_models_raise(tmp_path, make, error):
    with pytest.raises(error):
        ONNXImporter(make(tmp_path))


def test_run_prints_its_three_lines_in_order_and_returns_its_own_attributes(capsys):
    importer = ONNXImporter(ELEMENTWISE.read_bytes())
    graph, inputs, outputs = importer.run()
    assert capsys.readouterr().out.splitlines() == [
        "ONNX model has 13 nodes", "Imported model has 13 nodes", "Cleaned model has 13 nodes"]
    assert graph is importer.nxgraph and inputs is importer.input_names and outputs is importer.output_names
    assert (inputs, outputs) == (["input"], ["output"])
    with pytest.raises(ValueError, match="already imported"):
        importer.run()


def test_a_symbolic_batch_becomes_batch():
    _, (graph, _, _) = run(model_from(ELEMENTWISE), batch=4)
    shapes = {name: data["output_shape"] for name, data in graph.nodes(data=True)}
    assert shapes["input"] == [4, 3, 8, 8] and shapes["output"] == [4, 3, 8, 8]


def test_outputs_are_kept_in_model_order_and_unused_branches_pruned():
    _, (graph, inputs, outputs) = run(chain())
    assert outputs == ["y", "s"] and inputs == ["x"]
    assert set(graph.nodes) == {"x", "a", "b", "y", "s"}


@pytest.mark.parametrize("names,nodes,inputs,outputs,lines", [
    ((["a"], ["b"]), {"a", "b"}, ["a"], ["b"], []),
    (([], ["b"]), {"x", "a", "b"}, ["x"], ["b"], []),
    ((["missing"], ["b"]), {"x", "a", "b"}, ["x"], ["b"],
     ["WARNING: Provided input names do not exist in the graph, unable to trim inputs."]),
    ((["a"], ["b", "missing"]), {"a", "b", "y", "s"}, ["a"], ["y", "s"],
     ["WARNING: Provided output names do not exist in the graph, unable to trim outputs."]),
], ids=["both sides", "outputs only", "missing input", "missing output"])
def test_trimming_to_a_requested_subgraph(capsys, names, nodes, inputs, outputs, lines):
    _, (graph, got_inputs, got_outputs) = run(chain(), subgraph_names=names, default_shape=[1, 4])
    printed = capsys.readouterr().out.splitlines()
    assert [line for line in printed if line.startswith("WARNING: Provided")] == lines
    assert set(graph.nodes) == nodes and (got_inputs, got_outputs) == (inputs, outputs)
    if names[0] == ["a"]:
        assert graph.nodes["a"]["op"] == "external" and graph.nodes["a"]["output_shape"] == [1, 4]


# Names the chain holds but the output cut leaves out are said once, in one line saying why;
# a name the model lacks keeps its warning. Each side's lines are printed once.
@pytest.mark.parametrize("names, lines", [
    ((["y"], ["b"]), ["Requested input names no requested output needs: 'y' (model output b lies before it)"]),
    ((["s"], ["b"]), ["Requested input names no requested output needs: 's'"]),
    ((["s", "missing"], ["b"]), ["WARNING: Provided input names do not exist in the graph, unable to trim inputs.",
                                 "Requested input names not in the graph: 'missing'",
                                 "Requested input names no requested output needs: 's'"]),
    (([], ["b", "missing"]), ["WARNING: Provided output names do not exist in the graph, unable to trim outputs.",
                              "Requested output names not in the graph: 'missing'"]),
], ids=["input after the output", "input beside the output", "and a name the model lacks", "output the model lacks"])
def test_requested_names_left_whole_are_said_once(capsys, names, lines):
    _, (graph, inputs, outputs) = run(chain(), subgraph_names=names)
    printed = capsys.readouterr().out.splitlines()
    assert [line for line in printed if line.startswith(("WARNING", "Requested"))] == lines
    assert inputs == ["x"]


def test_trimming_a_torch_model_at_an_intermediate_tensor():
    onnx_model = model_from(ELEMENTWISE)
    sigmoid = next(n for n in onnx_model.graph.node if n.op_type == "Sigmoid").output[0]
    _, (graph, _, outputs) = run(onnx_model, subgraph_names=([], [sigmoid]))
    assert outputs == [sigmoid]
    assert sorted(data["op"] for _, data in graph.nodes(data=True)) == [
        "add", "constant", "constant", "external", "mul", "sigmoid"]


@pytest.mark.parametrize("input_model_type,datatype", [
    (np.float32, np.float32), (np.uint8, np.uint8), (np.int8, np.int8), (np.int16, np.float32)])
def test_requested_inputs_inside_the_graph_take_the_model_input_type(input_model_type, datatype):
    _, (graph, _, _) = run(chain(), subgraph_names=(["a"], ["y"]), model_input_type=input_model_type,
                           input_format="nhwc", default_shape=[1, 4])
    assert list(graph.nodes["a"].items()) == [("op", "external"), ("datatype", np.dtype(datatype)),
                                              ("format", "nhwc"), ("output_shape", [1, 4])]


def dims_model(dims):
    info = helper.make_tensor_value_info("x", TensorProto.FLOAT, dims)
    return model([helper.make_node("Relu", ["x"], ["y"])], [info], [value_info("y", None)])


def unset_dim_model():
    info = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 1, 224])
    info.type.tensor_type.shape.dim[2].Clear()
    return model([helper.make_node("Relu", ["x"], ["y"])], [info], [value_info("y", None)])


NOTICE = "The ONNX model does not have a definitive input shape for input x, using default shape provided of [{}]."


@pytest.mark.parametrize("onnx_model,default,shape,layout,notice", [
    (dims_model(["N", 3, 224, 224]), None, [1, 3, 224, 224], "nhwc", None),
    (dims_model(["N", 3, "H", "W"]), [1, 3, 64, 64], [1, 3, 64, 64], "nhwc", "1,3,64,64"),
    (unset_dim_model(), [1, 3, 32, 224], [1, 3, 32, 224], "nhwc", "1,3,32,224"),
    (dims_model([1, 3, 224, 224]), [2, 2, 2, 2], [1, 3, 224, 224], "nhwc", None),
    # a type without a shape says nothing of the rank either: the default shape is taken whole
    (dims_model(None), None, [1, 224, 224, 3], "nhwc", "1,224,224,3"),
    (dims_model(None), [2, 5, 7], [2, 5, 7], "none", "2,5,7"),
], ids=["open batch", "open sizes", "unset size", "fixed", "no shape", "no shape, default of rank 3"])
def test_graph_inputs_and_default_shapes(capsys, onnx_model, default, shape, layout, notice):
    _, (graph, _, _) = run(onnx_model, input_format="nhwc", default_shape=default)
    printed = [line for line in capsys.readouterr().out.splitlines() if line.startswith("The ONNX model")]
    assert printed == ([NOTICE.format(notice)] if notice else [])
    assert list(graph.nodes["x"].items()) == [("op", "external"), ("datatype", np.dtype("float32")),
                                              ("format", layout), ("output_shape", shape)]


@pytest.mark.parametrize("dims,batch,shape", [
    (["N", 3, 8, 8], 2, [2, 3, 8, 8]),
    ([3, "T", 5], 4, [3, 4, 5]),
    (["N", "T", 5], 4, [-1, -1, 5]),
    (["N", 3, 8, 8], 1, [1, 3, 8, 8]),
], ids=["open batch", "open size second", "two open sizes", "batch 1 too"])
def test_graph_inputs_take_the_batch_before_any_node_reads_them(dims, batch, shape):
    importer = ONNXImporter(dims_model(dims).SerializeToString(), batch=batch)
    importer.generate_import_graph()
    importer.import_inputs()
    assert importer.nxgraph.nodes["x"]["output_shape"] == shape


OPEN = "{} has open sizes that batch does not fill, and default_shape {}: give its whole shape, batch first, as default_shape"
NOT_REACHED = "batch 2 does not reach input x{} which takes default_shape [1, 224, 224, 3] (the default) whole: give its " \
              "whole shape, batch first, as default_shape{}"


# What the default shape cannot give, and a batch it would drop, are refused naming the input, as the command
# refuses them: an open size left would make no layer, a dropped batch would convert another model than asked.
@pytest.mark.parametrize("dims,arguments,message", [
    (["N", "C", "H", "W"], {"default_shape": [1, 2, 4]},
     OPEN.format("Input x of shape [-1, -1, -1, -1]", "[1, 2, 4] has 3 sizes, not 4")),
    ([3, "H", "W"], {}, OPEN.format("Input x of shape [3, -1, -1]", "[1, 224, 224, 3] (the default) has 4 sizes, not 3")),
    (["N", "T", 5], {"batch": 4}, OPEN.format("Input x of shape [-1, -1, 5]",
                                              "[1, 224, 224, 3] (the default) has 4 sizes, not 3")),
    (None, {"batch": 2}, NOT_REACHED.format(", whose type has no shape,", "")),
    (["N", "C", "H", "W"], {"batch": 2}, NOT_REACHED.format(" of shape [-1, -1, -1, -1]", ", such as [2, 224, 224, 3]")),
], ids=["default_shape of another rank", "the default of another rank", "two open sizes and a batch",
        "batch, no shape", "batch, open sizes"])
def test_inputs_the_default_shape_does_not_fill_as_asked_are_refused_naming_them(capsys, dims, arguments, message):
    with pytest.raises(ValueError) as refused:
        run(dims_model(dims), **arguments)
    assert str(refused.value) == message


UNUSED = "default_shape {} applies to no input: none of its rank leaves a size past the first open (input x of " \
         "shape [-1, 3, 8, 8]); batch fills the first open size"


# An input whose batch alone is open takes the batch there: a default_shape given for it reaches nothing,
# and is refused as the command refuses it, not dropped without a word.
@pytest.mark.parametrize("default_shape", [[1, 3, 8], [2, 3, 8, 8]], ids=["another rank", "another batch"])
def test_a_default_shape_for_an_input_whose_batch_alone_is_open_is_refused(capsys, default_shape):
    with pytest.raises(ValueError) as refused:
        run(dims_model(["N", 3, 8, 8]), default_shape=default_shape)
    assert str(refused.value) == UNUSED.format(default_shape)
    assert "default shape" not in capsys.readouterr().out


def test_a_default_shape_that_changes_known_sizes_is_refused():
    with pytest.raises(ValueError, match=r"default shape \[1,224,224,3\] does not keep the known dimensions of "
                                         r"input x of shape \[-1,3,-1,-1\]"):
        run(dims_model(["N", 3, "H", "W"]))


def test_an_input_of_an_unknown_element_type_raises_a_key_error():
    info = helper.make_tensor_value_info("x", TensorProto.BFLOAT16, [1, 3])
    with pytest.raises(KeyError):
        run(model([helper.make_node("Relu", ["x"], ["y"])], [info], [value_info("y", None)]))


def test_an_output_of_an_unsupported_operator_stops_the_import():
    onnx_model = model([helper.make_node("HardSwish", ["x"], ["y"])], [value_info("x", [1, 3])],
                       [value_info("y", None)])
    with pytest.raises(ValueError, match="Model output y was not imported"):
        run(onnx_model)


def test_an_operator_reading_its_own_output_stops_the_import():
    # The bias slot names the operator's own output.
    looped = helper.make_node("ConvTranspose", ["x", "w", "y"], ["y"])
    onnx_model = model([looped], [value_info("x", [1, 1, 3, 3])], [value_info("y", None)],
                       [const("w", np.ones((1, 1, 2, 2), np.float32))])
    with pytest.raises(ValueError, match=r"^Node y \(ConvTranspose\) reads its own output: the model's nodes form a cycle$"):
        run(onnx_model)


@pytest.mark.parametrize("record,expected", [
    ({"output_shape": [-1, 3, 224, 224]}, {"output_shape": [4, 3, 224, 224]}),
    ({"output_shape": [-1, -1, 3]}, {"output_shape": [4, -1, 3]}),
    ({"output_shape": [3, 1, -1, 5]}, {"output_shape": [3, 1, 4, 5]}),
    # the -1 at position 0 is a backward slice's end, not the open size
    ({"output_shape": [2, -1], "begin": [-1, 0], "end": [-1, -1]},
     {"output_shape": [2, 4], "begin": [-1, 0], "end": [-1, 4]}),
    ({"output_shape": [1, -1, 4], "axes": [0, 2, 1], "begin": [0, 0, 0], "end": [1, 4, -1]},
     {"output_shape": [1, 4, 4], "axes": [0, 2, 1], "begin": [0, 0, 0], "end": [1, 4, 4]}),
    ({"output_shape": [1, 2, 3, 4], "base_shape": [-1, 1, 2, 3, 4]},
     {"output_shape": [1, 2, 3, 4], "base_shape": [-1, 1, 2, 3, 4]}),
], ids=["batch", "first only", "batch third", "bounds", "bounds by axis", "base shape kept"])
def test_set_batch_writes_the_batch_at_the_first_open_size(record, expected):
    importer = ONNXImporter(b"", batch=4)
    importer.nxgraph.add_node("n", **record)
    importer.set_batch()
    assert importer.nxgraph.nodes["n"] == expected


def test_set_batch_needs_an_output_shape():
    importer = ONNXImporter(b"")
    importer.nxgraph.add_node("n", op="add")
    with pytest.raises(KeyError):
        importer.set_batch()


def test_the_model_counts_inputs_initializers_and_nodes(capsys):
    onnx_model = model([helper.make_node("Add", ["x", "c"], ["y"])], [value_info("x", [1, 3]), value_info("c", [3])],
                       [value_info("y", None)], [const("c", np.ones(3, np.float32))])
    run(onnx_model)
    assert capsys.readouterr().out.splitlines()[0] == "ONNX model has 4 nodes"
