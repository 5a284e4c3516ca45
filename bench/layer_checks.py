"""The writer's two checks before any table, timed beside the scale check and the whole export
on one import graph per model: `check_layer_shapes` (each layer's stated shape against what its
inputs give) and `check_array_fit` (each layer's arrays against its inputs).

    .venv/bin/python bench/layer_checks.py [--repeat 21] [--chain 20000] [--conv-chain 10000] [MODEL ...]

Each model is imported once with the command's defaults and optimized as `run` does before the
checks; the times are the best of --repeat calls of `check_layer_shapes`, `check_array_fit`,
`validate_model` and `ZorvaneExporter.run` (a fresh ExportGraph for each run), printed lines
captured. Default models: the committed models of most nodes of each format that convert.
--chain N adds an ONNX chain of N nodes (Add and Relu by turns); --conv-chain N an ONNX model
of N convolutions, each with its bias and a batch normalization after it, the layers the array
check reads most of.
"""
import argparse
import contextlib
import io
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))

import convert  # noqa: E402
from convert import ExportGraph  # noqa: E402
from convert_bench import chain_model  # noqa: E402
from timing import best_of  # noqa: E402
from zorvane_kfm.model_writer import ZorvaneExporter  # noqa: E402

MODELS = os.path.join(ROOT, "tests", "models")
DEFAULT_MODELS = [os.path.join(MODELS, path) for path in (
    "onnx/e2e/efficientnet_b0.onnx", "tflite/mobilenet_v3_small_float32.tflite",
    "tflite/mobilenet_v3_small_int8.tflite", "tflite/mobilenet_v2_int8.tflite",
    "nnef/mobilenet_v2_float32.nnef", "mmdnn/caffe_cnn")]


def conv_chain_model(convolutions, folder):
    """x [1, 8, 8, 8] through `convolutions` 1x1 convolutions of 8 channels, each followed by a
    batch normalization."""
    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    random = np.random.default_rng(convolutions)
    nodes, weights, last = [], [], "x"
    for i in range(convolutions):
        for name, shape in (("w%d" % i, (8, 8, 1, 1)), ("b%d" % i, (8,))):
            weights.append(numpy_helper.from_array(random.standard_normal(shape).astype(np.float32), name))
        for name in ("s%d" % i, "o%d" % i, "m%d" % i, "v%d" % i):
            weights.append(numpy_helper.from_array(random.uniform(0.5, 1.5, 8).astype(np.float32), name))
        nodes.append(helper.make_node("Conv", [last, "w%d" % i, "b%d" % i], ["c%d" % i]))
        nodes.append(helper.make_node("BatchNormalization", ["c%d" % i, "s%d" % i, "o%d" % i, "m%d" % i, "v%d" % i],
                                      ["n%d" % i]))
        last = "n%d" % i
    graph = helper.make_graph(nodes, "chain", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 8, 8, 8])],
                              [helper.make_tensor_value_info(last, TensorProto.FLOAT, [1, 8, 8, 8])], weights)
    path = os.path.join(folder, "conv_bn_chain_%d.onnx" % convolutions)
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), path)
    return path


def label(model):
    model = os.path.abspath(model.rstrip("/"))
    return os.path.relpath(model, MODELS) if model.startswith(MODELS + os.sep) else os.path.basename(model)


def measure(model, repeat):
    with contextlib.redirect_stdout(io.StringIO()):
        graph, inputs, outputs = convert.import_model(model)
        exporter = ZorvaneExporter(ExportGraph(graph, inputs, outputs), "bench")
        exporter.graph.optimize()
        shapes = best_of(repeat, exporter.check_layer_shapes)
        arrays = best_of(repeat, exporter.check_array_fit)
        scales = best_of(repeat, exporter.validate_model)
        whole = best_of(repeat, lambda: ZorvaneExporter(ExportGraph(graph, inputs, outputs), "bench").run())
    return graph.number_of_nodes(), shapes, arrays, scales, whole


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("models", nargs="*")
    parser.add_argument("--repeat", type=int, default=21)
    parser.add_argument("--chain", type=int, action="append", default=[], help="add an ONNX chain of N nodes")
    parser.add_argument("--conv-chain", type=int, action="append", default=[],
                        help="add an ONNX chain of N Conv + BatchNormalization pairs")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        models = ((args.models or DEFAULT_MODELS) + [chain_model(n, folder) for n in args.chain] +
                  [conv_chain_model(n, folder) for n in args.conv_chain])
        print("| model | nodes | check_layer_shapes | per node | check_array_fit | per node | validate_model "
              "| export (run) | checks / export |")
        print("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
        for model in models:
            nodes, shapes, arrays, scales, whole = measure(model, args.repeat)
            print("| %s | %d | %.3f ms | %.2f us | %.3f ms | %.2f us | %.3f ms | %.1f ms | %.1f %% |" % (
                label(model), nodes, shapes * 1e3, shapes * 1e6 / nodes, arrays * 1e3,
                arrays * 1e6 / nodes, scales * 1e3, whole * 1e3, 100 * (shapes + arrays) / whole))


if __name__ == "__main__":
    main()
