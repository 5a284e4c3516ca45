"""Regenerate the MMdnn IR test models under tests/models/mmdnn/.

Runs inside a venv with MMdnn's own tools (MMdnn needs an old protobuf):

    python3.11 -m venv /work/venv-mmdnn
    /work/venv-mmdnn/bin/pip install "mmdnn==0.3.1" "protobuf<3.21" "numpy<2"
    python tests/models/generators/mmdnn_test_models.py        # re-runs itself with $MMDNN_PYTHON

Models:
    caffe_cnn, caffe_flatten   Caffe networks with random weights, written through the Caffe
                               protobuf classes MMdnn carries and converted by `mmtoir -f caffe`:
                               the real IR (HWIO kernels, 8-entry pads, Flatten + FullyConnected).
                               `<name>.npz` holds an input and the Caffe network's output computed
                               with NumPy in Caffe's own layout (NCHW, OIHW).
    passed_through/caffe_prelu the same for a PReLU between a convolution and a pooling: MMdnn's
                               PRelu, an operation the reader passes through and logs.
    gru                        a CudnnRNN node in GRU mode over a cuDNN parameter blob, written
                               through the IR message; `gru.npz` holds an input sequence and the
                               output of a NumPy cuDNN GRU over the same blob.
    ssd_head                   box encodings, scores and anchors into
                               TFLite_Detection_PostProcess, written through the IR message;
                               `ssd_head.npz` holds encodings and the decoded corners.
Every model is `<name>.pb` (+ `<name>.npy` weights where the model has layers with weights).
"""
import os
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

REPO = Path(__file__).resolve().parents[3]
OUT = REPO / "tests" / "models" / "mmdnn"
MMDNN_PYTHON = os.environ.get("MMDNN_PYTHON", "/work/venv-mmdnn/bin/python")


def rng_for(name):
    import numpy as np
    return np.random.default_rng(zlib.crc32(name.encode()))


# ---------------------------------------------------------------- Caffe networks

def caffe_layers(name):
    """(type, name, bottoms, params, blob shapes) of each layer; C, H, W of the input."""
    if name == "caffe_cnn":
        return (3, 16, 16), [
            ("Convolution", "conv1", ["data"], dict(num_output=8, kernel_size=3, pad=1), [(8, 3, 3, 3), (8,)]),
            ("BatchNorm", "bn1", ["conv1"], {}, [(8,), (8,), (1,)]),
            ("Scale", "scale1", ["bn1"], dict(bias_term=True), [(8,), (8,)]),
            ("ReLU", "relu1", ["scale1"], {}, []),
            ("Pooling", "pool1", ["relu1"], dict(pool="MAX", kernel_size=2, stride=2), []),
            ("Convolution", "conv2a", ["pool1"], dict(num_output=8, kernel_size=3, pad=2, dilation=2),
             [(8, 8, 3, 3), (8,)]),
            ("Convolution", "conv2b", ["pool1"], dict(num_output=8, kernel_size=1, bias_term=False), [(8, 8, 1, 1)]),
            ("Eltwise", "add2", ["conv2a", "conv2b"], {}, []),
            ("ReLU", "relu2", ["add2"], {}, []),
            ("Concat", "concat", ["relu2", "pool1"], {}, []),
            ("Convolution", "conv3", ["concat"], dict(num_output=16, kernel_size=3, stride=2, pad=1),
             [(16, 16, 3, 3), (16,)]),
            ("Pooling", "pool2", ["conv3"], dict(pool="AVE", global_pooling=True), []),
            ("InnerProduct", "fc", ["pool2"], dict(num_output=10), [(10, 16), (10,)]),
            ("Softmax", "prob", ["fc"], {}, []),
        ]
    if name == "caffe_prelu":
        return (3, 8, 8), [
            ("Convolution", "conv1", ["data"], dict(num_output=4, kernel_size=3, pad=1), [(4, 3, 3, 3), (4,)]),
            ("PReLU", "prelu1", ["conv1"], {}, [(4,)]),
            ("Pooling", "pool1", ["prelu1"], dict(pool="MAX", kernel_size=2, stride=2), []),
        ]
    return (2, 8, 8), [
        ("Convolution", "conv1", ["data"], dict(num_output=4, kernel_size=3, stride=2, pad=1), [(4, 2, 3, 3), (4,)]),
        ("ReLU", "relu1", ["conv1"], {}, []),
        ("Pooling", "pool1", ["relu1"], dict(pool="MAX", kernel_size=3, stride=1, pad=1), []),
        ("InnerProduct", "fc1", ["pool1"], dict(num_output=6), [(6, 64), (6,)]),
        ("ReLU", "relu2", ["fc1"], {}, []),
        ("InnerProduct", "fc2", ["relu2"], dict(num_output=3), [(3, 6), (3,)]),
    ]


def caffe_blobs(name, layers):
    rng = rng_for(name + "/weights")
    blobs = {}
    for kind, layer, _, _, shapes in layers:
        if kind == "BatchNorm":
            channels = shapes[0][0]
            blobs[layer] = [rng.uniform(-0.5, 0.5, channels), rng.uniform(0.5, 1.5, channels), [1.0]]
        elif kind == "Scale":
            blobs[layer] = [rng.uniform(0.5, 1.5, shapes[0]), rng.uniform(-0.5, 0.5, shapes[1])]
        else:
            blobs[layer] = [rng.uniform(-0.5, 0.5, shape) for shape in shapes]
    return blobs


def write_caffe(name, work):
    from mmdnn.conversion.caffe import caffe_pb2
    (channels, height, width), layers = caffe_layers(name)
    blobs = caffe_blobs(name, layers)
    net = caffe_pb2.NetParameter(name=name)
    data = net.layer.add(name="data", type="Input", top=["data"])
    data.input_param.shape.add(dim=[1, channels, height, width])
    for kind, layer, bottoms, params, _ in layers:
        entry = net.layer.add(name=layer, type=kind, bottom=bottoms, top=[layer])
        if kind == "Convolution":
            conv = entry.convolution_param
            conv.num_output = params["num_output"]
            conv.kernel_size.append(params["kernel_size"])
            conv.pad.append(params.get("pad", 0))
            conv.stride.append(params.get("stride", 1))
            conv.dilation.append(params.get("dilation", 1))
            conv.bias_term = params.get("bias_term", True)
        elif kind == "Pooling":
            pool = entry.pooling_param
            pool.pool = getattr(caffe_pb2.PoolingParameter, params["pool"])
            if params.get("global_pooling"):
                pool.global_pooling = True
            else:
                pool.kernel_size = params["kernel_size"]
                pool.stride = params["stride"]
                pool.pad = params.get("pad", 0)
        elif kind == "InnerProduct":
            entry.inner_product_param.num_output = params["num_output"]
        elif kind == "BatchNorm":
            entry.batch_norm_param.use_global_stats = True
            entry.batch_norm_param.eps = 1e-5
        elif kind == "Scale":
            entry.scale_param.bias_term = True
        elif kind == "Eltwise":
            entry.eltwise_param.operation = caffe_pb2.EltwiseParameter.SUM
    prototxt, caffemodel = save_caffe(net, blobs, work / name)
    return prototxt, caffemodel, layers, blobs, (channels, height, width)


def save_caffe(net, blobs, stem):
    """Writes `stem`.prototxt (the network) and `stem`.caffemodel (the network with each layer's
    `blobs`, by name); gives their paths."""
    import numpy as np
    from mmdnn.conversion.caffe import caffe_pb2
    model = caffe_pb2.NetParameter()
    model.CopyFrom(net)
    for entry in model.layer:
        for values in blobs.get(entry.name, []):
            values = np.asarray(values, dtype=np.float32)
            blob = entry.blobs.add()
            blob.shape.dim.extend(values.shape)
            blob.data.extend(values.reshape(-1).tolist())
    prototxt, caffemodel = stem.with_suffix(".prototxt"), stem.with_suffix(".caffemodel")
    prototxt.write_text(str(net))
    caffemodel.write_bytes(model.SerializeToString())
    return prototxt, caffemodel


def conv_nchw(x, weight, bias, stride, pad, dilation):
    import numpy as np
    out_c, _, kh, kw = weight.shape
    x = np.pad(x, ((0, 0), (0, 0), (pad, pad), (pad, pad)))
    span_h, span_w = (kh - 1) * dilation + 1, (kw - 1) * dilation + 1
    out_h = (x.shape[2] - span_h) // stride + 1
    out_w = (x.shape[3] - span_w) // stride + 1
    out = np.zeros((x.shape[0], out_c, out_h, out_w))
    for i in range(kh):
        for j in range(kw):
            window = x[:, :, i * dilation:i * dilation + stride * (out_h - 1) + 1:stride,
                       j * dilation:j * dilation + stride * (out_w - 1) + 1:stride]
            out += np.einsum("nchw,oc->nohw", window, weight[:, :, i, j])
    return out + (0 if bias is None else bias.reshape(1, -1, 1, 1))


def max_pool_nchw(x, kernel, stride, pad):
    import numpy as np
    x = np.pad(x, ((0, 0), (0, 0), (pad, pad), (pad, pad)), constant_values=-np.inf)
    out_h = (x.shape[2] - kernel) // stride + 1
    out_w = (x.shape[3] - kernel) // stride + 1
    windows = [x[:, :, i:i + stride * (out_h - 1) + 1:stride, j:j + stride * (out_w - 1) + 1:stride]
               for i in range(kernel) for j in range(kernel)]
    return np.max(windows, axis=0)


def caffe_forward(layers, blobs, data):
    """The network's output, computed in Caffe's layout from Caffe's blobs."""
    import numpy as np
    values = {"data": data.astype(np.float64)}
    for kind, layer, bottoms, params, _ in layers:
        x = values[bottoms[0]]
        weights = [np.asarray(blob, dtype=np.float32).astype(np.float64) for blob in blobs.get(layer, [])]
        if kind == "Convolution":
            bias = weights[1] if len(weights) > 1 else None
            y = conv_nchw(x, weights[0], bias, params.get("stride", 1), params.get("pad", 0),
                          params.get("dilation", 1))
        elif kind == "BatchNorm":
            factor = 1.0 / weights[2][0]
            y = (x - (weights[0] * factor).reshape(1, -1, 1, 1)) / np.sqrt(
                (weights[1] * factor).reshape(1, -1, 1, 1) + 1e-5)
        elif kind == "Scale":
            y = x * weights[0].reshape(1, -1, 1, 1) + weights[1].reshape(1, -1, 1, 1)
        elif kind == "ReLU":
            y = np.maximum(x, 0)
        elif kind == "PReLU":
            y = np.maximum(x, 0) + weights[0].reshape(1, -1, 1, 1) * np.minimum(x, 0)
        elif kind == "Pooling" and params.get("global_pooling"):
            y = x.mean(axis=(2, 3), keepdims=True)
        elif kind == "Pooling":
            y = max_pool_nchw(x, params["kernel_size"], params["stride"], params.get("pad", 0))
        elif kind == "Eltwise":
            y = x + values[bottoms[1]]
        elif kind == "Concat":
            y = np.concatenate([values[bottom] for bottom in bottoms], axis=1)
        elif kind == "InnerProduct":
            y = x.reshape(x.shape[0], -1) @ weights[0].T + weights[1]
        elif kind == "Softmax":
            e = np.exp(x - x.max(axis=1, keepdims=True))
            y = e / e.sum(axis=1, keepdims=True)
        values[layer] = y
    return values[layers[-1][1]]


def make_caffe_model(name, out=OUT):
    import numpy as np
    with tempfile.TemporaryDirectory() as folder:
        work = Path(folder)
        prototxt, caffemodel, layers, blobs, (channels, height, width) = write_caffe(name, work)
        ir = work / name
        subprocess.run([str(Path(sys.executable).parent / "mmtoir"), "-f", "caffe", "-n", str(prototxt),
                        "-w", str(caffemodel), "-o", str(ir)], check=True, stdout=subprocess.DEVNULL)
        for suffix in (".pb", ".npy"):
            (out / (name + suffix)).write_bytes((work / (name + suffix)).read_bytes())
    data = rng_for(name + "/input").uniform(-1, 1, (1, channels, height, width)).astype(np.float32)
    output = caffe_forward(layers, blobs, data)
    # The IR is channels-last: inputs and outputs as the converted model sees them.
    if output.ndim == 4:
        output = output.transpose(0, 2, 3, 1)
    np.savez_compressed(out / (name + ".npz"), input=data.transpose(0, 2, 3, 1), output=output.astype(np.float32))


# ---------------------------------------------------------------- IR written through the message

def shape_attr(graph_pb2, *shapes):
    value = graph_pb2.AttrValue()
    for shape in shapes:
        entry = value.list.shape.add()
        for size in shape:
            entry.dim.add(size=size)
    return value


def add_node(graph, graph_pb2, name, op, inputs=(), shapes=(), **attrs):
    node = graph.node.add(name=name, op=op, input=list(inputs))
    if shapes:
        node.attr["_output_shapes"].CopyFrom(shape_attr(graph_pb2, *shapes))
    for key, value in attrs.items():
        node.attr[key].CopyFrom(value)
    return node


def packed_const(graph, graph_pb2, name, values):
    import numpy as np
    values = np.asarray(values, dtype=np.float32)
    tensor = graph_pb2.LiteralTensor(dtype=graph_pb2.DT_FLOAT32, tensor_content=values.tobytes())
    for size in values.shape:
        tensor.tensor_shape.dim.add(size=size)
    return add_node(graph, graph_pb2, name, "Const", shapes=[values.shape], value=graph_pb2.AttrValue(tensor=tensor))


def numpy_cudnn_gru(sequence, state, blob, units):
    """cuDNN's GRU over a [time, batch, inputs] sequence, straight from the blob."""
    import numpy as np
    inputs = sequence.shape[2]
    sizes = [units * inputs] * 3 + [units * units] * 3 + [units] * 6
    pieces = np.split(blob.astype(np.float64), np.cumsum(sizes)[:-1])
    w = [piece.reshape(units, inputs) for piece in pieces[0:3]]
    r = [piece.reshape(units, units) for piece in pieces[3:6]]
    bw, br = pieces[6:9], pieces[9:12]
    sigmoid = lambda v: 1 / (1 + np.exp(-v))  # noqa: E731
    h = state.astype(np.float64)
    outputs = []
    for x in sequence.astype(np.float64):
        reset = sigmoid(x @ w[0].T + bw[0] + h @ r[0].T + br[0])
        update = sigmoid(x @ w[1].T + bw[1] + h @ r[1].T + br[1])
        new = np.tanh(x @ w[2].T + bw[2] + reset * (h @ r[2].T + br[2]))
        h = (1 - update) * new + update * h
        outputs.append(h)
    return np.stack(outputs)


def make_gru():
    import numpy as np
    from mmdnn.conversion.common.IR import graph_pb2
    steps, batch, inputs, units = 5, 1, 4, 6
    rng = rng_for("gru")
    blob = rng.uniform(-0.5, 0.5, 3 * units * inputs + 3 * units * units + 6 * units).astype(np.float32)
    graph = graph_pb2.GraphDef()
    add_node(graph, graph_pb2, "sequence", "DataInput", shapes=[[steps, batch, inputs]])
    packed_const(graph, graph_pb2, "initial_state", np.zeros((1, batch, units)))
    packed_const(graph, graph_pb2, "initial_cell", np.zeros((1, batch, units)))
    packed_const(graph, graph_pb2, "gru/params", blob)
    add_node(graph, graph_pb2, "gru", "CudnnRNN", ["sequence", "initial_state", "initial_cell", "gru/params"],
             shapes=[[steps, batch, units]], rnn_mode=graph_pb2.AttrValue(s=b"gru"))
    (OUT / "gru.pb").write_bytes(graph.SerializeToString())
    sequence = rng.uniform(-1, 1, (steps, batch, inputs)).astype(np.float32)
    expected = numpy_cudnn_gru(sequence, np.zeros((batch, units)), blob, units)
    np.savez_compressed(OUT / "gru.npz", input=sequence, blob=blob, output=expected.astype(np.float32))


def decode_boxes(encoded, anchors, scales):
    import numpy as np
    y_scale, x_scale, w_scale, h_scale = scales
    ycenter = encoded[..., 0] / y_scale * anchors[:, 2] + anchors[:, 0]
    xcenter = encoded[..., 1] / x_scale * anchors[:, 3] + anchors[:, 1]
    height = np.exp(encoded[..., 2] / h_scale) * anchors[:, 2]
    width = np.exp(encoded[..., 3] / w_scale) * anchors[:, 3]
    return np.stack([ycenter - height / 2, xcenter - width / 2, ycenter + height / 2, xcenter + width / 2], axis=-1)


def make_ssd_head():
    import numpy as np
    from mmdnn.conversion.common.IR import graph_pb2
    boxes, classes = 12, 3
    rng = rng_for("ssd_head")
    anchors = np.concatenate([rng.uniform(0.2, 0.8, (boxes, 2)), rng.uniform(0.1, 0.4, (boxes, 2))], axis=1)
    scales = (10.0, 10.0, 5.0, 5.0)
    graph = graph_pb2.GraphDef()
    add_node(graph, graph_pb2, "box_encodings", "DataInput", shapes=[[1, boxes, 4]])
    add_node(graph, graph_pb2, "class_logits", "DataInput", shapes=[[1, boxes, classes]])
    add_node(graph, graph_pb2, "class_scores", "Sigmoid", ["class_logits"], shapes=[[1, boxes, classes]])
    packed_const(graph, graph_pb2, "anchors", anchors)
    floats = {key: graph_pb2.AttrValue(f=value) for key, value in zip(("y_scale", "x_scale", "w_scale", "h_scale"),
                                                                       scales)}
    add_node(graph, graph_pb2, "TFLite_Detection_PostProcess", "TFLite_Detection_PostProcess",
             ["box_encodings", "class_scores", "anchors"], shapes=[[1, 10, 4], [1, 10], [1, 10], [1]], **floats)
    (OUT / "ssd_head.pb").write_bytes(graph.SerializeToString())
    encoded = rng.uniform(-1, 1, (1, boxes, 4)).astype(np.float32)
    corners = decode_boxes(encoded.astype(np.float64), anchors.astype(np.float32).astype(np.float64), scales)
    np.savez_compressed(OUT / "ssd_head.npz", input=encoded, output=corners.astype(np.float32))


def main():
    try:
        import mmdnn  # noqa: F401
    except ImportError:
        return subprocess.run([MMDNN_PYTHON, __file__] + sys.argv[1:], check=True).returncode
    OUT.mkdir(parents=True, exist_ok=True)
    for name in ("caffe_cnn", "caffe_flatten"):
        make_caffe_model(name)
    (OUT / "passed_through").mkdir(exist_ok=True)
    make_caffe_model("caffe_prelu", OUT / "passed_through")
    make_gru()
    make_ssd_head()
    for path in sorted(OUT.iterdir()):
        print("%-24s %8d" % (path.name, path.stat().st_size))
    return 0


if __name__ == "__main__":
    sys.exit(main())
