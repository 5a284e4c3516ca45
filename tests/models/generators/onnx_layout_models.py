"""Small ONNX models whose numbers depend on the channels-last rewrite: grouped filters, layers that
read channels-first data as the first layer, a pad kept between layers, slices with unordered axes,
channel shuffles, an open batch away from position 0, and single operators behind a convolution.

    /work/tools-venv/bin/python tests/models/generators/onnx_layout_models.py [--out DIR] [--helper-only]

Writes tests/models/onnx/layout/<name>.onnx and <name>.npz (the inputs by graph-input name and
onnxruntime's outputs by graph-output name). Torch exports the networks; onnx.helper writes the
single-operator graphs torch does not emit (a Slice with axes [3, 2], a GRU with an open batch, one
operator behind a convolution); `--helper-only` writes those alone, without torch;
onnxruntime's quantizer makes grouped_convs_qdq, with one filter scale per output channel.
"""
import argparse
import zlib
from pathlib import Path

DEFAULT_OUT = Path(__file__).resolve().parents[3] / "tests" / "models" / "onnx" / "layout"


def torch_models():
    import torch
    import torchvision
    from torch import nn
    from torch.nn import functional

    class GroupedConvs(nn.Module):
        """Grouped filters of several shapes between plain and depthwise ones (RegNet, ResNeXt)."""

        def __init__(self):
            super().__init__()
            self.stem = nn.Conv2d(3, 8, 3, padding=1)
            self.grouped = nn.Conv2d(8, 16, 3, padding=1, groups=2)
            self.wide_groups = nn.Conv2d(16, 12, 1, groups=4)
            self.depthwise = nn.Conv2d(12, 24, 3, stride=2, padding=1, groups=12)

        def forward(self, x):
            x = torch.relu(self.stem(x))
            x = torch.relu(self.grouped(x))
            return self.depthwise(self.wide_groups(x))

    class PoolFirst(nn.Module):
        def forward(self, x):
            return functional.avg_pool2d(x, 3, stride=2, padding=1, count_include_pad=False)

    class BatchNormFirst(nn.Module):
        def __init__(self):
            super().__init__()
            self.norm = nn.BatchNorm2d(3)
            self.conv = nn.Conv2d(3, 4, 3)

        def forward(self, x):
            return self.conv(self.norm(x))

    class ResizeFirst(nn.Module):
        def forward(self, x):
            return functional.interpolate(x, scale_factor=2.0, mode="nearest")

    class PadBetween(nn.Module):
        """A pad of a non-zero value stays a layer of its own between a convolution and a pooling."""

        def __init__(self):
            super().__init__()
            self.first = nn.Conv2d(3, 5, 3)
            self.last = nn.Conv2d(5, 4, 3)

        def forward(self, x):
            x = functional.pad(self.first(x), (0, 1, 2, 0), value=1.5)
            return self.last(functional.max_pool2d(x, 2))

    class ChannelShuffle(nn.Module):
        """Conv, Reshape to [1, 2, 4, 4, 4], Transpose [0, 2, 1, 3, 4], Reshape back, Conv."""

        def __init__(self):
            super().__init__()
            self.first = nn.Conv2d(3, 8, 3, padding=1)
            self.last = nn.Conv2d(8, 4, 1)

        def forward(self, x):
            x = self.first(x).reshape(1, 2, 4, 4, 4).transpose(1, 2).reshape(1, 8, 4, 4)
            return self.last(x)

    class ShuffleBlocks(nn.Module):
        """ShuffleNetV2's two blocks (the splitting one and the down-sampling one) after a stem."""

        def __init__(self):
            super().__init__()
            self.stem = nn.Conv2d(3, 16, 3, padding=1)
            self.down = torchvision.models.shufflenetv2.InvertedResidual(16, 32, 2)
            self.split = torchvision.models.shufflenetv2.InvertedResidual(32, 32, 1)

        def forward(self, x):
            return self.split(self.down(self.stem(x)))

    return {
        "grouped_convs": (GroupedConvs, [1, 3, 12, 12]),
        "avg_pool_first": (PoolFirst, [1, 3, 7, 7]),
        "batch_norm_first": (BatchNormFirst, [1, 3, 6, 6]),
        "resize_first": (ResizeFirst, [1, 3, 5, 5]),
        "pad_between": (PadBetween, [1, 3, 10, 10]),
        "channel_shuffle": (ChannelShuffle, [1, 3, 4, 4]),
        "shuffle_blocks": (ShuffleBlocks, [1, 3, 16, 16]),
    }


def export_torch(name, make, shape, out):
    import onnx
    import onnxsim
    import torch

    seed = zlib.crc32(name.encode())
    torch.manual_seed(seed)
    module = make().eval()
    for layer in module.modules():
        if isinstance(layer, torch.nn.BatchNorm2d):
            layer.running_mean.uniform_(-0.5, 0.5)
            layer.running_var.uniform_(0.5, 1.5)
            layer.weight.data.uniform_(0.5, 1.5)
            layer.bias.data.uniform_(-0.5, 0.5)
    x = torch.randn(*shape, generator=torch.Generator().manual_seed(seed + 1))
    path = out / f"{name}.onnx"
    torch.onnx.export(module, (x,), str(path), dynamo=False, input_names=["input"], output_names=["output"],
                      opset_version=17)
    # ShuffleNet's shape chains folded, as users run the simplifier before converting.
    simplified, ok = onnxsim.simplify(onnx.load(str(path)))
    assert ok, name
    onnx.save(simplified, str(path))
    return {"input": x.numpy()}


def slice_axes_model():
    """Conv, Slice with axes [3, 2] (width before height), Conv."""
    import numpy as np
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(zlib.crc32(b"slice_axes"))
    weights = [numpy_helper.from_array(rng.standard_normal(shape).astype(np.float32), name) for name, shape in
               (("w1", [4, 3, 3, 3]), ("w2", [2, 4, 1, 1]))]
    bounds = [numpy_helper.from_array(np.array(values, np.int64), name) for name, values in
              (("starts", [1, 0]), ("ends", [7, 5]), ("axes", [3, 2]))]
    nodes = [helper.make_node("Conv", ["input", "w1"], ["a"], pads=[1, 1, 1, 1]),
             helper.make_node("Slice", ["a", "starts", "ends", "axes"], ["b"]),
             helper.make_node("Conv", ["b", "w2"], ["output"])]
    graph = helper.make_graph(nodes, "slice_axes", [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 8, 8])],
                              [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 2, 5, 6])],
                              weights + bounds)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]), {
        "input": rng.standard_normal([1, 3, 8, 8]).astype(np.float32)}


def gru_open_batch_model():
    """A GRU over X [T, N, I] and its initial state [1, N, H], the batch N open."""
    import numpy as np
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(zlib.crc32(b"gru_open_batch"))
    steps, inputs, hidden = 3, 4, 5
    weights = [numpy_helper.from_array((rng.standard_normal(shape) * 0.5).astype(np.float32), name) for name, shape in
               (("W", [1, 3 * hidden, inputs]), ("R", [1, 3 * hidden, hidden]), ("B", [1, 6 * hidden]))]
    node = helper.make_node("GRU", ["input", "W", "R", "B", "", "state"], ["output"], hidden_size=hidden,
                            linear_before_reset=1)
    graph = helper.make_graph([node], "gru_open_batch",
                              [helper.make_tensor_value_info("input", TensorProto.FLOAT, [steps, "N", inputs]),
                               helper.make_tensor_value_info("state", TensorProto.FLOAT, [1, "N", hidden])],
                              [helper.make_tensor_value_info("output", TensorProto.FLOAT, [steps, 1, "N", hidden])],
                              weights)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 14)]), {
        "input": rng.standard_normal([steps, 1, inputs]).astype(np.float32),
        "state": rng.standard_normal([1, 1, hidden]).astype(np.float32)}


def conv_led_models():
    """One operator behind a convolution on [1, 3, 7, 9], where the channels-last rewrite reaches it:
    a transposed convolution cropping an odd total for its output_shape, matrix products over the
    last two axes, a Transpose feeding a convolution, a graph input of fewer dimensions broadcast
    against the convolution, and pads with negative amounts (cropping)."""
    import numpy as np
    from onnx import TensorProto, helper, numpy_helper

    conv = helper.make_node("Conv", ["input", "w1"], ["a"], pads=[1, 1, 1, 1])
    node = helper.make_node
    cases = {
        "conv_transpose_output_shape": ([node("ConvTranspose", ["a", "w2"], ["output"], strides=[2, 2],
                                              output_shape=[15, 18])], {"w2": [6, 4, 3, 3]}, {}),
        "conv_transpose_output_shape_upper": ([node("ConvTranspose", ["a", "w2"], ["output"], strides=[2, 2],
                                                    output_shape=[15, 18], auto_pad="SAME_UPPER")],
                                              {"w2": [6, 4, 3, 3]}, {}),
        "matmul_constant": ([node("MatMul", ["a", "m"], ["output"])], {"m": [9, 5]}, {}),
        "matmul_transposed_self": ([node("Transpose", ["a"], ["t"], perm=[0, 1, 3, 2]),
                                    node("MatMul", ["a", "t"], ["output"])], {}, {}),
        "matmul_between_convs": ([node("MatMul", ["a", "m"], ["b"]), node("Conv", ["b", "w2"], ["output"])],
                                 {"m": [9, 5], "w2": [2, 6, 1, 1]}, {}),
        "transpose_between_convs": ([node("Transpose", ["a"], ["t"], perm=[0, 2, 3, 1]),
                                     node("Conv", ["t", "w2"], ["output"])], {"w2": [4, 7, 3, 3]}, {}),
        "conv_minus_input": ([node("Sub", ["a", "z"], ["output"])], {}, {"z": [7, 9]}),
        "input_minus_conv": ([node("Sub", ["z", "a"], ["output"])], {}, {"z": [6, 1, 9]}),
        "pad_crop": ([node("Pad", ["a", "pads"], ["output"])], {}, {}),
        "pad_crop_only": ([node("Pad", ["a", "crops"], ["output"])], {}, {}),
        "pad_crop_before_conv": ([node("Pad", ["a", "pads"], ["b"]), node("Conv", ["b", "w2"], ["output"])],
                                 {"w2": [2, 6, 3, 3]}, {}),
        "pad_crop_before_padded_conv": ([node("Pad", ["a", "pads"], ["b"]),
                                         node("Conv", ["b", "w2"], ["output"], pads=[2, 1, 2, 1])],
                                        {"w2": [2, 6, 3, 3]}, {}),
    }
    # torch's F.pad(x, (-1, 2, 0, -2)): width cropped by 1 at the start and padded by 2 at the end, height
    # cropped by 2 at the end.
    amounts = {"pads": [0, 0, 0, -1, 0, 0, -2, 2], "crops": [0, 0, -1, -1, 0, 0, 0, -2]}
    for name, (nodes, weights, inputs) in cases.items():
        rng = np.random.default_rng(zlib.crc32(name.encode()))
        weights = {"w1": [6, 3, 3, 3], **weights}
        initializers = [numpy_helper.from_array(rng.standard_normal(shape).astype(np.float32), key)
                        for key, shape in weights.items()]
        initializers += [numpy_helper.from_array(np.array(values, np.int64), key) for key, values in amounts.items()
                         if any(key in n.input for n in nodes)]
        inputs = {"input": [1, 3, 7, 9], **inputs}
        graph = helper.make_graph([conv] + nodes, name,
                                  [helper.make_tensor_value_info(key, TensorProto.FLOAT, shape)
                                   for key, shape in inputs.items()],
                                  [helper.make_tensor_value_info("output", TensorProto.FLOAT, [None] * 4)],
                                  initializers)
        feeds = {key: rng.standard_normal(shape).astype(np.float32) for key, shape in inputs.items()}
        yield name, helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), feeds


def quantize_per_channel(float_path, path, feeds):
    import numpy as np
    from onnxruntime.quantization import CalibrationDataReader, QuantFormat, QuantType, quantize_static

    class Reader(CalibrationDataReader):
        def __init__(self):
            rng = np.random.default_rng(zlib.crc32(path.stem.encode()))
            self.feeds = iter([{name: rng.standard_normal(value.shape).astype(np.float32) for name, value in
                                feeds.items()} for _ in range(8)])

        def get_next(self):
            return next(self.feeds, None)

    quantize_static(str(float_path), str(path), Reader(), quant_format=QuantFormat.QDQ, per_channel=True,
                    activation_type=QuantType.QUInt8, weight_type=QuantType.QInt8)


def write_with_reference(model, feeds, path):
    import numpy as np
    import onnx
    import onnxruntime

    onnx.checker.check_model(model)
    onnx.save(model, str(path))
    session = onnxruntime.InferenceSession(str(path))
    outputs = session.run(None, feeds)
    named = {f"output:{o.name}": value for o, value in zip(session.get_outputs(), outputs)}
    np.savez(path.with_suffix(".npz"), **{f"input:{k}": v for k, v in feeds.items()}, **named)
    print(f"layout/{path.stem}")


def main(argv=None):
    import onnx

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=DEFAULT_OUT)
    parser.add_argument("--helper-only", action="store_true", help="only the graphs onnx.helper writes (no torch)")
    args = parser.parse_args(argv)
    args.out.mkdir(parents=True, exist_ok=True)
    for name, model, feeds in conv_led_models():
        write_with_reference(model, feeds, args.out / f"{name}.onnx")
    for name, make in (("slice_axes", slice_axes_model), ("gru_open_batch", gru_open_batch_model)):
        model, feeds = make()
        write_with_reference(model, feeds, args.out / f"{name}.onnx")
    if args.helper_only:
        return
    for name, (make, shape) in torch_models().items():
        feeds = export_torch(name, make, shape, args.out)
        write_with_reference(onnx.load(str(args.out / f"{name}.onnx")), feeds, args.out / f"{name}.onnx")
        if name == "grouped_convs":
            quantized = args.out / f"{name}_qdq.onnx"
            quantize_per_channel(args.out / f"{name}.onnx", quantized, feeds)
            write_with_reference(onnx.load(str(quantized)), feeds, quantized)


if __name__ == "__main__":
    main()
