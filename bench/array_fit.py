"""What the check of arrays against their layers costs: ZorvaneExporter.check_array_fit beside
validate_model (one walk over the nodes reading each record's scales) and the whole export.

    .venv/bin/python bench/array_fit.py [--repeat 21] [--chain 20000] [MODEL ...]

Each model is imported once; the two checks run on the exporter of one ExportGraph, the export on
a fresh ExportGraph over the same import graph each time. Times are medians of --repeat runs,
printed lines captured. --chain N adds an ONNX model of N convolutions, each with its bias and a
batch normalization after it (made by onnx.helper), the layers the check reads most of. Default
models: the committed models of most nodes of each format that convert.
"""
import argparse
import contextlib
import io
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))

import convert  # noqa: E402
from zorvane_kfm.model_writer import ZorvaneExporter  # noqa: E402

MODELS = os.path.join(ROOT, "tests", "models")
DEFAULT_MODELS = [os.path.join(MODELS, path) for path in (
    "onnx/e2e/efficientnet_b0.onnx", "tflite/mobilenet_v3_small_float32.tflite",
    "tflite/mobilenet_v3_small_int8.tflite", "nnef/mobilenet_v2_float32.nnef", "mmdnn/caffe_cnn")]


def median_of(repeat, action):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def chain_model(convolutions, folder):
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


def measure(model, repeat):
    with contextlib.redirect_stdout(io.StringIO()):
        graph, inputs, outputs = convert.import_model(model)
        checked = ZorvaneExporter(convert.ExportGraph(graph, inputs, outputs), "bench")
        fit = median_of(repeat, checked.check_array_fit)
        scales = median_of(repeat, checked.validate_model)
        export = median_of(repeat, lambda: ZorvaneExporter(convert.ExportGraph(graph, inputs, outputs), "bench").run())
    return graph.number_of_nodes(), fit, scales, export


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("models", nargs="*")
    parser.add_argument("--repeat", type=int, default=21)
    parser.add_argument("--chain", type=int, action="append", default=[], help="add a Conv + BatchNormalization chain")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        models = (args.models or ([] if args.chain else DEFAULT_MODELS)) + [chain_model(n, folder) for n in args.chain]
        print("| model | nodes | check_array_fit | per node | validate_model | export | check / export |")
        print("| --- | ---: | ---: | ---: | ---: | ---: | ---: |")
        for model in models:
            nodes, fit, scales, export = measure(model, args.repeat)
            print("| %s | %d | %.3f ms | %.2f us | %.3f ms | %.1f ms | %.1f %% |" % (
                os.path.basename(model.rstrip("/")), nodes, fit * 1e3, fit / nodes * 1e6, scales * 1e3, export * 1e3,
                100 * fit / export))


if __name__ == "__main__":
    main()
