"""Regenerate the NNEF layout models under tests/models/nnef/layout/.

Small ONNX models whose NNEF form moves data between 4-D and other ranks (reshapes, unsqueezes,
a channel shuffle, a transpose to channels-last kept as an output), and a small torch network
whose tensors are shared, so that nnef-tools writes `copy` for them (as it does for torchvision's
SqueezeNet, GoogLeNet and DenseNet). Each model is written as `<name>.onnx`, the graph
directory `<name>.nnef/` made by nnef-tools, and `<name>.npz`: `input:<nnef name>` as fed and
`output:<nnef name>` as onnxruntime computes it on the ONNX model.

Needs onnx, onnxruntime, nnef-tools and torch (not project dependencies):

    /work/tools-venv/bin/python tests/models/generators/nnef_layout_models.py [--only NAME ...] [--out DIR]
"""
import argparse
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[3]
DEFAULT_OUT = REPO / "tests" / "models" / "nnef" / "layout"


def rng(name):
    return np.random.default_rng(sum(map(ord, name)))


def onnx_model(name, nodes, inputs, outputs, initializers):
    import onnx
    from onnx import TensorProto, helper, numpy_helper
    random = rng(name)
    tensors = []
    for key, value in initializers.items():
        array = np.asarray(value)
        if array.dtype.kind == "f" or isinstance(value, tuple):
            array = (random.random(value if isinstance(value, tuple) else array.shape) - 0.5).astype(np.float32)
        tensors.append(numpy_helper.from_array(array, key))
    graph = helper.make_graph(nodes, name,
                              [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in inputs],
                              [helper.make_empty_tensor_value_info(n) for n in outputs],
                              tensors)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    model = onnx.shape_inference.infer_shapes(model, strict_mode=True)
    onnx.checker.check_model(model, full_check=True)
    return model


def conv(x, w, y, pads=(0, 0, 0, 0)):
    from onnx import helper
    return helper.make_node("Conv", [x, w], [y], pads=list(pads))


def onnx_models():
    """name -> ONNX model; weights (float tuples: shapes) are drawn from the name's seed."""
    from onnx import helper
    shape = lambda values: np.array(values, dtype=np.int64)  # noqa: E731
    return {
        # [1, 144] read as four 6x6 channels.
        "flatten_to_image": onnx_model("flatten_to_image", [
            helper.make_node("Reshape", ["x", "s"], ["a"]), conv("a", "w", "y", (1, 1, 1, 1))],
            [("x", [1, 144])], ["y"], {"s": shape([1, 4, 6, 6]), "w": (3, 4, 3, 3)}),
        # Channels split into rows: [1, 4, 6, 6] -> [1, 2, 12, 6].
        "regroup_channels": onnx_model("regroup_channels", [
            conv("x", "v", "a"), helper.make_node("Reshape", ["a", "s"], ["b"]), conv("b", "w", "y", (1, 1, 1, 1))],
            [("x", [1, 4, 6, 6])], ["y"], {"v": (4, 4, 1, 1), "s": shape([1, 2, 12, 6]), "w": (3, 2, 3, 3)}),
        # Only the spatial extents regroup: the element order stays.
        "regroup_rows": onnx_model("regroup_rows", [
            conv("x", "v", "a"), helper.make_node("Reshape", ["a", "s"], ["b"]), conv("b", "w", "y")],
            [("x", [1, 4, 6, 6])], ["y"], {"v": (4, 4, 1, 1), "s": shape([1, 4, 3, 12]), "w": (3, 4, 1, 1)}),
        # [1, 4, 6] as a 6x1 image of four channels.
        "unsqueeze_to_image": onnx_model("unsqueeze_to_image", [
            helper.make_node("Unsqueeze", ["x", "axes"], ["a"]), conv("a", "w", "y", (1, 0, 1, 0))],
            [("x", [1, 4, 6])], ["y"], {"axes": shape([3]), "w": (3, 4, 3, 1)}),
        "channel_shuffle": onnx_model("channel_shuffle", [
            conv("x", "v", "a", (1, 1, 1, 1)), helper.make_node("Reshape", ["a", "s5"], ["b"]),
            helper.make_node("Transpose", ["b"], ["c"], perm=[0, 2, 1, 3, 4]),
            helper.make_node("Reshape", ["c", "s4"], ["d"]), conv("d", "w", "y", (1, 1, 1, 1))],
            [("x", [1, 8, 4, 4])], ["y"],
            {"v": (8, 8, 3, 3), "s5": shape([1, 2, 4, 4, 4]), "s4": shape([1, 8, 4, 4]), "w": (5, 8, 3, 3)}),
        # The channels-last transpose is an output and is read on.
        "shared_output_transpose": onnx_model("shared_output_transpose", [
            conv("x", "v", "a"), helper.make_node("Transpose", ["a"], ["t"], perm=[0, 2, 3, 1]),
            helper.make_node("Sigmoid", ["t"], ["r"])],
            [("x", [1, 4, 6, 6])], ["t", "r"], {"v": (5, 4, 1, 1)}),
        # Transposes that keep a layout of NNEF's: after a conv, before a reshape, before a conv,
        # and two transposed branches joined.
        "transpose_after_conv": onnx_model("transpose_after_conv", [
            conv("x", "v", "a", (1, 1, 1, 1)), helper.make_node("Transpose", ["a"], ["y"], perm=[0, 2, 1, 3])],
            [("x", [1, 6, 7, 9])], ["y"], {"v": (4, 6, 3, 3)}),
        "permute_then_reshape": onnx_model("permute_then_reshape", [
            conv("x", "v", "a", (1, 1, 1, 1)), helper.make_node("Transpose", ["a"], ["b"], perm=[0, 2, 1, 3]),
            helper.make_node("Reshape", ["b", "s"], ["y"])],
            [("x", [1, 6, 7, 9])], ["y"], {"v": (4, 6, 3, 3), "s": shape([1, 7, -1])}),
        "permute_then_conv": onnx_model("permute_then_conv", [
            helper.make_node("Transpose", ["x"], ["a"], perm=[0, 3, 1, 2]), conv("a", "v", "y", (1, 1, 1, 1))],
            [("x", [1, 6, 7, 9])], ["y"], {"v": (4, 9, 3, 3)}),
        "transposed_branches": onnx_model("transposed_branches", [
            helper.make_node("Transpose", ["x"], ["a"], perm=[0, 1, 3, 2]), helper.make_node("Relu", ["x"], ["r"]),
            helper.make_node("Transpose", ["r"], ["b"], perm=[0, 1, 3, 2]),
            helper.make_node("Concat", ["a", "b"], ["c"], axis=1), conv("c", "v", "y")],
            [("x", [1, 6, 7, 9])], ["y"], {"v": (4, 12, 1, 1)}),
        # Strided slices, one to the end, after a conv and on 3-D data.
        "strided_slices": onnx_model("strided_slices", [
            conv("x", "v", "a", (1, 1, 1, 1)),
            helper.make_node("Slice", ["a", "b1", "e1", "a1", "s1"], ["y"]),
            helper.make_node("Slice", ["a", "b2", "e2", "a2"], ["z"]),
            helper.make_node("Slice", ["w", "b3", "e3", "a3", "s3"], ["u"])],
            [("x", [1, 6, 7, 9]), ("w", [1, 7, 9])], ["y", "z", "u"],
            {"v": (4, 6, 3, 3), "b1": shape([1]), "e1": shape([-1]), "a1": shape([2]), "s1": shape([2]),
             "b2": shape([1, 2]), "e2": shape([2 ** 63 - 1, 2 ** 63 - 1]), "a2": shape([1, 3]),
             "b3": shape([1, 2]), "e3": shape([5, 6]), "a3": shape([1, 2]), "s3": shape([1, 2])}),
        # Element-wise and matrix operands: a power of the full shape, an unsqueezed matrix, 3-D padding.
        "full_shape_operands": onnx_model("full_shape_operands", [
            helper.make_node("Abs", ["x"], ["a"]), helper.make_node("Pow", ["a", "p"], ["y"]),
            helper.make_node("Unsqueeze", ["m", "axes"], ["n"]), helper.make_node("MatMul", ["n", "x"], ["z"]),
            helper.make_node("Pad", ["w", "pads", "value"], ["u"])],
            [("x", [1, 6, 7, 9]), ("w", [1, 7, 9])], ["y", "z", "u"],
            {"p": (1, 6, 7, 9), "m": (4, 7), "axes": shape([0, 1]), "pads": shape([0, 1, 3, 0, 2, 0]),
             "value": np.array(0.5, np.float32)}),
    }


def shared_tensors_model(path):
    """Fire modules as SqueezeNet has them, with equal biases that the exporter shares."""
    import torch
    from torch import nn

    class Fire(nn.Module):
        def __init__(self, channels, squeeze, expand):
            super().__init__()
            self.squeeze = nn.Conv2d(channels, squeeze, 1)
            self.expand1 = nn.Conv2d(squeeze, expand, 1)
            self.expand3 = nn.Conv2d(squeeze, expand, 3, padding=1)

        def forward(self, x):
            x = torch.relu(self.squeeze(x))
            return torch.cat([torch.relu(self.expand1(x)), torch.relu(self.expand3(x))], 1)

    net = nn.Sequential(nn.Conv2d(3, 8, 3, stride=2), nn.ReLU(), Fire(8, 4, 6), nn.MaxPool2d(2, ceil_mode=True),
                        Fire(12, 4, 6), nn.Conv2d(12, 5, 1), nn.AdaptiveAvgPool2d(1), nn.Flatten())
    torch.manual_seed(sum(map(ord, path.stem)))
    with torch.no_grad():
        for name, parameter in net.named_parameters():
            parameter.copy_(torch.full_like(parameter, 0.25) if name.endswith("bias")
                            else torch.rand_like(parameter) - 0.5)
    torch.onnx.export(net.eval(), (torch.rand(1, 3, 17, 17),), str(path), opset_version=13, dynamo=False)


def write_model(name, onnx_file, out):
    import nnef
    import onnxruntime
    target = out / f"{name}.nnef"
    if target.exists():
        shutil.rmtree(target)
    # Without --optimize, as users run it: shared tensors are written as copies.
    subprocess.run([sys.executable, "-m", "nnef_tools.convert", "--input-model", str(onnx_file), "--input-format",
                    "onnx", "--output-format", "nnef", "--output-model", str(target)],
                   check=True, stdout=subprocess.DEVNULL)
    graph = nnef.load_graph(str(target))
    session = onnxruntime.InferenceSession(str(onnx_file))
    feeds = {i.name: rng(name).random(i.shape, dtype=np.float32) for i in session.get_inputs()}
    results = session.run(None, feeds)
    arrays = {f"input:{n}": a for n, a in zip(graph.inputs, feeds.values())}
    arrays.update({f"output:{n}": a for n, a in zip(graph.outputs, results)})
    np.savez(out / f"{name}.npz", **arrays)
    copies = sum(op.name == "copy" for op in graph.operations)
    print(f"{name:25s} inputs {list(graph.inputs)} outputs {list(graph.outputs)} copies {copies}")


def main(argv=None):
    import onnx
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=DEFAULT_OUT)
    parser.add_argument("--only", nargs="*", help="model names to regenerate")
    args = parser.parse_args(argv)
    args.out.mkdir(parents=True, exist_ok=True)
    wanted = lambda name: not args.only or name in args.only  # noqa: E731
    for name, model in onnx_models().items():
        if wanted(name):
            onnx.save(model, str(args.out / f"{name}.onnx"))
            write_model(name, args.out / f"{name}.onnx", args.out)
    if wanted("shared_tensors"):
        shared_tensors_model(args.out / "shared_tensors.onnx")
        write_model("shared_tensors", args.out / "shared_tensors.onnx", args.out)


if __name__ == "__main__":
    main()
