"""Writes VGG-16 (138 million random weights, 553 MB) as ONNX with onnx's helper alone, where torch
(bench/make_large_models.py) is not installed: torchvision's layers in its order, weights inside.

    .venv/bin/python bench/make_vgg16_onnx.py OUT.onnx
"""
import argparse

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

# Output channels of each 3x3 convolution; "M" a 2x2 max pooling of stride 2.
FEATURES = [64, 64, "M", 128, 128, "M", 256, 256, 256, "M", 512, 512, 512, "M", 512, 512, 512, "M"]
CLASSIFIER = [(25088, 4096), (4096, 4096), (4096, 1000)]


def vgg16():
    rng = np.random.default_rng(16)
    nodes, weights, x, channels = [], [], "x", 3

    def weight(name, shape, fan_in):
        values = (rng.standard_normal(shape, dtype=np.float32) * np.float32((2 / fan_in) ** 0.5))
        weights.append(numpy_helper.from_array(values, name))
        return name

    for index, width in enumerate(FEATURES):
        y = "features.%d" % index
        if width == "M":
            nodes.append(helper.make_node("MaxPool", [x], [y], kernel_shape=[2, 2], strides=[2, 2]))
        else:
            w = weight(y + ".weight", (width, channels, 3, 3), channels * 9)
            b = weight(y + ".bias", (width,), channels * 9)
            nodes.append(helper.make_node("Conv", [x, w, b], [y + ".conv"], pads=[1, 1, 1, 1]))
            nodes.append(helper.make_node("Relu", [y + ".conv"], [y]))
            channels = width
        x = y
    nodes.append(helper.make_node("Flatten", [x], ["flat"], axis=1))
    x = "flat"
    for index, (inputs, outputs) in enumerate(CLASSIFIER):
        y = "classifier.%d" % index
        w = weight(y + ".weight", (outputs, inputs), inputs)
        b = weight(y + ".bias", (outputs,), inputs)
        nodes.append(helper.make_node("Gemm", [x, w, b], [y + ".gemm" if index < 2 else "y"], transB=1))
        if index < 2:
            nodes.append(helper.make_node("Relu", [y + ".gemm"], [y]))
        x = y
    graph = helper.make_graph(nodes, "vgg16", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 224, 224])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 1000])], weights)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out", help="ONNX file to write")
    onnx.save(vgg16(), parser.parse_args().out)
