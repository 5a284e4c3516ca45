"""ONNX fixtures for the layer, recurrent and quantized operator handlers.

Writes under tests/models/onnx/:

    node_cases/<case>.onnx   the onnx wheel's single-node test cases for the layer operators, with
                             every input that carries a parameter (weights, scales, pads, sizes ...)
                             turned into an initializer holding the case's own input value
    node_cases/INDEX.json    case -> operator type and the shapes of its reference outputs
    layers/<family>.onnx     small torch-exported models, one per handler family, and
    layers/<family>.json     the shape of every value (onnx shape inference)
    layers/cnn_qoperator.onnx, layers/cnn_qdq.onnx
                             a small CNN quantized with onnxruntime's quantize_static
    layers/gru_t<T>.onnx, layers/gru_t<T>.npz
                             a torch GRU with T = 1 and T = 3 steps (and T = 3 with the reset
                             applied before the recurrent product, and T = 3 over a batch of 2:
                             gru_t3_b2); the npz holds its inputs and onnxruntime's Y and Y_h

torch, onnx and onnxruntime are NOT project dependencies; without them the script runs itself with
the tools venv ($ONNX_TOOLS_PYTHON):

    /work/tools-venv/bin/python tests/models/generators/onnx_layer_models.py [--out DIR]
"""

import json
import sys
import tempfile
import warnings
from pathlib import Path

import numpy as np

from onnx_test_models import out_folder_or_rerun

REPO = Path(__file__).resolve().parents[3]
DEFAULT_OUT = REPO / "tests" / "models" / "onnx"

NODE_OPERATORS = {
    "Add", "Sub", "Mul", "Div", "Pow", "Exp", "Log", "Relu", "Sigmoid", "Tanh", "Conv",
    "ConvTranspose", "AveragePool", "MaxPool", "GlobalAveragePool", "Gemm", "MatMul",
    "BatchNormalization", "Clip", "LeakyRelu", "Softmax", "ReduceMean", "Pad", "Resize",
    "QuantizeLinear", "DequantizeLinear", "QLinearConv", "QLinearMatMul", "GRU",
}
# Input positions that stay model inputs; every other input becomes an initializer.
DATA_INPUTS = {op: {0, 1} for op in ("Add", "Sub", "Mul", "Div", "Pow")}
MAX_INITIALIZER_ELEMENTS = 4096


# ---------------------------------------------------------------- onnx node cases

def node_case_model(case):
    import onnx
    from onnx import numpy_helper

    model = onnx.ModelProto()
    model.CopyFrom(case.model)
    graph = model.graph
    node = graph.node[0]
    feeds = case.data_sets[0][0]
    keep = DATA_INPUTS.get(node.op_type, {0})
    values = dict(zip((i.name for i in graph.input), feeds))
    position = {name: p for p, name in enumerate(node.input) if name}
    inputs = []
    for declared in graph.input:
        value = values.get(declared.name)
        value = None if value is None else np.asarray(value)
        if position.get(declared.name) in keep or value is None \
                or value.size > MAX_INITIALIZER_ELEMENTS or value.dtype.kind not in "biuf":
            inputs.append(declared)
            continue
        graph.initializer.append(numpy_helper.from_array(value, declared.name))
    del graph.input[:]
    graph.input.extend(inputs)
    return model


def write_node_cases(out_dir):
    import onnx
    import onnx.backend.test.case.node as node_cases

    folder = out_dir / "node_cases"
    folder.mkdir(parents=True, exist_ok=True)
    index = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        cases = node_cases.collect_testcases(None)
    for case in cases:
        graph = case.model.graph
        if len(graph.node) != 1 or graph.node[0].op_type not in NODE_OPERATORS or not case.data_sets:
            continue
        model = node_case_model(case)
        onnx.save(model, str(folder / f"{case.name}.onnx"))
        outputs = case.data_sets[0][1]
        index[case.name] = {
            "op": graph.node[0].op_type,
            "outputs": {o.name: list(np.shape(v)) for o, v in zip(graph.output, outputs)},
        }
    (folder / "INDEX.json").write_text(json.dumps(index, indent=1, sort_keys=True) + "\n")
    print(f"{len(index)} node cases")


# ---------------------------------------------------------------- torch families

def torch_families():
    import torch
    from torch import nn
    import torch.nn.functional as F

    class Elementwise(nn.Module):
        def forward(self, x, y):
            a = x * y + (x - y) / (torch.exp(y) + 1.0)
            return torch.tanh(torch.sigmoid(a)) + torch.relu(torch.log(a * a + 1.0)) ** 2.0

    class Convolutions(nn.Module):
        def __init__(self):
            super().__init__()
            self.conv = nn.Conv2d(4, 8, 3, stride=2, padding=1)
            self.grouped = nn.Conv2d(8, 8, 3, padding=2, dilation=2, groups=4, bias=False)
            self.up = nn.ConvTranspose2d(8, 6, 3, stride=2, padding=1, output_padding=1)

        def forward(self, x):
            return self.up(self.grouped(self.conv(x)))

    class Pooling(nn.Module):
        def forward(self, x):
            a = F.max_pool2d(x, 3, stride=2, padding=1)
            b = F.avg_pool2d(a, 2, stride=2)
            return F.adaptive_avg_pool2d(b, 1)

    class Dense(nn.Module):
        def __init__(self):
            super().__init__()
            self.fc = nn.Linear(16, 10)
            self.weight = nn.Parameter(torch.randn(10, 4))

        def forward(self, x, seq):
            return self.fc(x), seq @ self.weight

    class NormClip(nn.Module):
        def __init__(self):
            super().__init__()
            self.bn = nn.BatchNorm2d(4)
            self.bn.running_mean.uniform_(-0.5, 0.5)
            self.bn.running_var.uniform_(0.5, 1.5)

        def forward(self, x):
            return F.relu6(self.bn(x)), torch.clamp(x, -0.5, 0.25)

    class Activations(nn.Module):
        def forward(self, x):
            a = F.leaky_relu(x, 0.2)
            return torch.softmax(a, dim=1), a.mean(dim=(2, 3), keepdim=True), a.mean(dim=1)

    class PadResize(nn.Module):
        def forward(self, x):
            p = F.pad(x, (1, 2, 0, 1), value=0.5)
            return F.interpolate(p, scale_factor=2, mode="nearest"), \
                F.interpolate(x, size=(5, 7), mode="bilinear", align_corners=False)

    rng = torch.Generator().manual_seed(7)
    image = torch.randn(1, 4, 8, 8, generator=rng)
    return {
        "elementwise": (Elementwise(), (torch.randn(1, 3, 4, 4, generator=rng), torch.randn(1, 3, 1, 4, generator=rng))),
        "conv": (Convolutions(), (image,)),
        "pooling": (Pooling(), (image,)),
        "dense": (Dense(), (torch.randn(2, 16, generator=rng), torch.randn(1, 5, 10, generator=rng))),
        "norm_clip": (NormClip(), (image,)),
        "activations": (Activations(), (image,)),
        "pad_resize": (PadResize(), (image,)),
    }


def export(module, args, path, opset=18, dynamo=True):
    import torch

    module.eval()
    names = [f"input_{i}" for i in range(len(args))]
    options = {"external_data": False} if dynamo else {}
    torch.onnx.export(module, args, str(path), input_names=names, opset_version=opset, dynamo=dynamo, **options)
    # the exporter notes source lines on each node: drop them so the files stay the same
    import onnx

    model = onnx.load(str(path))
    for node in model.graph.node:
        node.ClearField("metadata_props")
    onnx.save(model, str(path))


def write_shapes(model_path):
    import onnx

    model = onnx.shape_inference.infer_shapes(onnx.load(str(model_path)))
    shapes = {}
    for value in list(model.graph.input) + list(model.graph.value_info) + list(model.graph.output):
        dims = value.type.tensor_type.shape.dim
        shapes[value.name] = [d.dim_value if d.HasField("dim_value") else -1 for d in dims]
    model_path.with_suffix(".json").write_text(json.dumps(shapes, indent=1, sort_keys=True) + "\n")


def write_families(out_dir):
    import torch

    folder = out_dir / "layers"
    folder.mkdir(parents=True, exist_ok=True)
    torch.manual_seed(0)
    for name, (module, args) in torch_families().items():
        path = folder / f"{name}.onnx"
        export(module, args, path)
        write_shapes(path)
        print(path.name, path.stat().st_size)


# ---------------------------------------------------------------- quantized CNN

def write_quantized_cnn(out_dir):
    import torch
    from torch import nn
    import torch.nn.functional as F
    from onnxruntime.quantization import CalibrationDataReader, QuantFormat, QuantType, quantize_static

    class SmallCnn(nn.Module):
        def __init__(self):
            super().__init__()
            self.stem = nn.Conv2d(3, 8, 3, stride=2, padding=1)
            self.left = nn.Conv2d(8, 8, 3, padding=1)
            self.right = nn.Conv2d(8, 8, 1)
            self.head = nn.Linear(16, 10)

        def forward(self, x):
            s = F.relu(self.stem(x))
            a = self.left(s) + s
            b = torch.sigmoid(self.right(s)) * s
            c = F.leaky_relu(torch.cat([a, b], dim=1), 0.1)
            p = F.avg_pool2d(c, 2)
            g = F.adaptive_avg_pool2d(p, 1).flatten(1)
            return self.head(g)

    class Reader(CalibrationDataReader):
        def __init__(self):
            rng = np.random.default_rng(3)
            self.feeds = iter([{"input_0": rng.standard_normal((1, 3, 16, 16)).astype(np.float32)} for _ in range(8)])

        def get_next(self):
            return next(self.feeds, None)

    folder = out_dir / "layers"
    folder.mkdir(parents=True, exist_ok=True)
    torch.manual_seed(5)
    with tempfile.TemporaryDirectory() as tmp:
        float_path = Path(tmp) / "cnn_float.onnx"
        export(SmallCnn(), (torch.randn(1, 3, 16, 16),), float_path, opset=13, dynamo=False)
        for form, quant_format in (("qoperator", QuantFormat.QOperator), ("qdq", QuantFormat.QDQ)):
            path = folder / f"cnn_{form}.onnx"
            quantize_static(str(float_path), str(path), Reader(), quant_format=quant_format,
                            activation_type=QuantType.QUInt8, weight_type=QuantType.QUInt8,
                            extra_options={"ForceQuantizeNoInputCheck": True})
            write_shapes(path)
            print(path.name, path.stat().st_size)


# ---------------------------------------------------------------- GRU

# name, steps, batch, whether the reset applies after the recurrent product
GRUS = (("gru_t1", 1, 1, True), ("gru_t3", 3, 1, True), ("gru_t3_reset_before", 3, 1, False),
        ("gru_t3_b2", 3, 2, True))


def write_grus(out_dir):
    import onnx
    import onnxruntime
    import torch
    from torch import nn

    class Gru(nn.Module):
        def __init__(self):
            super().__init__()
            self.gru = nn.GRU(6, 5)

        def forward(self, x, h0):
            return self.gru(x, h0)

    folder = out_dir / "layers"
    folder.mkdir(parents=True, exist_ok=True)
    for name, steps, batch, reset_after in GRUS:
        torch.manual_seed(11)
        module = Gru()
        rng = np.random.default_rng(steps)
        x = rng.standard_normal((steps, batch, 6)).astype(np.float32)
        h0 = rng.standard_normal((1, batch, 5)).astype(np.float32)
        path = folder / f"{name}.onnx"
        export(module, (torch.from_numpy(x), torch.from_numpy(h0)), path, opset=14, dynamo=False)
        model = onnx.load(str(path))
        # the GRU node alone, with its own Y and Y_h as the model outputs
        gru = next(n for n in model.graph.node if n.op_type == "GRU")
        if not reset_after:  # the other candidate-state variant, with the same weights
            next(a for a in gru.attribute if a.name == "linear_before_reset").i = 0
        del model.graph.node[:]
        model.graph.node.append(gru)
        del model.graph.output[:]
        model.graph.output.extend(onnx.helper.make_empty_tensor_value_info(name) for name in gru.output)
        onnx.save(model, str(path))
        session = onnxruntime.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
        y, y_h = session.run(list(gru.output), {"input_0": x, "input_1": h0})
        np.savez(path.with_suffix(".npz"), X=x, initial_h=h0, Y=y, Y_h=y_h)
        print(path.name, path.stat().st_size, y.shape, y_h.shape)


def main(argv=None):
    out = out_folder_or_rerun(__file__, __doc__.splitlines()[0], DEFAULT_OUT, argv, ("onnxruntime", "torch"))
    if out is None:
        return
    write_node_cases(out)
    write_families(out)
    write_quantized_cnn(out)
    write_grus(out)


if __name__ == "__main__":
    main(sys.argv[1:])
