"""A convolution's filter that the model also gives as an output, or that another layer reads, is
held as the model declares it there: the output gives the interpreter's values in the declared
layout, and the convolution still computes the interpreter's numbers from its own turned copy."""
import numpy as np
import pytest
from ai_edge_litert.interpreter import Interpreter

from convert import ExportGraph
from kfm_eval import evaluate
from op_models import build, op, t
from zorvane_kfm.model_writer import ZorvaneExporter
from zorvane_kfm.tflite_reader import TFLiteImporter

FILTER = np.random.default_rng(7).uniform(-1, 1, [4, 3, 3, 3]).astype(np.float32)
BIAS = np.float32([0.5, -0.25, 0.75, -1.0])


def conv(x, y):
    return op("CONV_2D", [x, "cw", "b"], [y], "Conv2DOptions", padding="VALID", stride_w=1, stride_h=1)


# Each: the operators after the tensors x, cw and b, the tensors they make and the model outputs.
CASES = {
    "the filter a model output": ([conv("x", "y")], {"y": [1, 3, 3, 4]}, ["y", "cw"]),
    "the filter a model output listed first": ([conv("x", "y")], {"y": [1, 3, 3, 4]}, ["cw", "y"]),
    "the filter added to itself too": ([conv("x", "y"), op("ADD", ["cw", "cw"], ["s"], "AddOptions")],
                                       {"y": [1, 3, 3, 4], "s": [4, 3, 3, 3]}, ["y", "s"]),
    "two convolutions and the filter an output": ([conv("x", "y"), conv("x2", "y2")],
                                                  {"y": [1, 3, 3, 4], "y2": [1, 3, 3, 4]}, ["y", "cw", "y2"]),
}


def model_of(case):
    operators, made, outputs = CASES[case]
    tensors = {"x": t([1, 5, 5, 3]), "cw": t([4, 3, 3, 3], data=FILTER), "b": t([4], data=BIAS)}
    if any("x2" in o["inputs"] for o in operators):
        tensors["x2"] = t([1, 5, 5, 3])
    tensors.update({name: t(shape) for name, shape in made.items()})
    return build(tensors, operators, outputs)


def interpreter_outputs(model, feeds):
    interpreter = Interpreter(model_content=bytes(model))
    interpreter.allocate_tensors()
    for detail in interpreter.get_input_details():
        interpreter.set_tensor(detail["index"], feeds[detail["name"]])
    interpreter.invoke()
    return {detail["name"]: interpreter.get_tensor(detail["index"]) for detail in interpreter.get_output_details()}


def converted_outputs(model, feeds):
    """The KFM file's outputs, by the model's output names, for `feeds`."""
    graph, inputs, outputs = TFLiteImporter(bytes(model)).run()
    kfm_bytes = ZorvaneExporter(ExportGraph(graph, inputs, outputs), name="model").run()
    return evaluate(kfm_bytes, {name: feeds[name] for name in inputs})


@pytest.mark.parametrize("case", CASES)
def test_a_filter_the_model_gives_elsewhere_keeps_its_declared_layout(case):
    model = model_of(case)
    rng = np.random.default_rng(3)
    feeds = {name: rng.standard_normal([1, 5, 5, 3]).astype(np.float32) for name in ("x", "x2")}
    expected = interpreter_outputs(model, feeds)
    actual = converted_outputs(model, feeds)
    assert sorted(actual) == sorted(expected)
    for name, value in expected.items():
        assert actual[name].shape == value.shape, name
        np.testing.assert_allclose(actual[name], value, rtol=1e-5, atol=1e-5, err_msg=name)


def scales(values):
    """Scales of zero points 0, along axis 0."""
    return values, [0] * len(values), 0


def test_an_int8_filter_of_scales_per_channel_given_as_an_output_keeps_its_integers_and_axis():
    tensors = {"x": t([1, 5, 5, 3], "INT8", quant=scales([0.05])),
               "cw": t([4, 3, 3, 3], "INT8", data=np.random.default_rng(2).integers(-100, 100, [4, 3, 3, 3]),
                       quant=scales([0.01, 0.02, 0.03, 0.04])),
               "b": t([4], "INT32", data=[10, -20, 30, 0], quant=scales([0.0005, 0.001, 0.0015, 0.002])),
               "y": t([1, 3, 3, 4], "INT8", quant=scales([0.1]))}
    model = build(tensors, [conv("x", "y")], ["y", "cw"])
    feeds = {"x": np.random.default_rng(3).integers(-128, 128, [1, 5, 5, 3]).astype(np.int8)}
    expected, actual = interpreter_outputs(model, feeds), converted_outputs(model, feeds)
    for name, value in expected.items():
        assert actual[name].dtype == value.dtype and actual[name].shape == value.shape, name
        assert np.array_equal(actual[name], value), name
