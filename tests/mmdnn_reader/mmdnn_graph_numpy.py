"""Evaluates an import graph's records with NumPy: the meaning the MMdnn reader
gives its nodes (channels-last data, [h, w, in, out] filters, head and tail
pads), for comparing with the source model's own numbers."""
import numpy as np


def _window_pad(x, head, tail, value=0.0):
    return np.pad(x, [(h, t) for h, t in zip(head, tail)], constant_values=value)


def _conv(x, kernel, stride, dilation):
    kh, kw = kernel.shape[:2]
    span_h, span_w = (kh - 1) * dilation[0] + 1, (kw - 1) * dilation[1] + 1
    out_h = (x.shape[1] - span_h) // stride[0] + 1
    out_w = (x.shape[2] - span_w) // stride[1] + 1
    out = np.zeros((x.shape[0], out_h, out_w, kernel.shape[3]))
    for i in range(kh):
        for j in range(kw):
            window = x[:, i * dilation[0]:i * dilation[0] + stride[0] * (out_h - 1) + 1:stride[0],
                       j * dilation[1]:j * dilation[1] + stride[1] * (out_w - 1) + 1:stride[1], :]
            out += window @ kernel[i, j]
    return out


def _pool(x, record, reduce, pad_value):
    x = _window_pad(x, record["head"], record["tail"], pad_value)
    size, stride = record["size"], record["stride"]
    out_h = (x.shape[1] - size[1]) // stride[1] + 1
    out_w = (x.shape[2] - size[2]) // stride[2] + 1
    windows = [x[:, i:i + stride[1] * (out_h - 1) + 1:stride[1], j:j + stride[2] * (out_w - 1) + 1:stride[2], :]
               for i in range(size[1]) for j in range(size[2])]
    return reduce(np.stack(windows), axis=0)


def _slice(x, record):
    cut = [slice(None)] * x.ndim
    for axis, begin, end in zip(record["axes"], record["begin"], record["end"]):
        cut[axis] = slice(begin, end if end != 0 else None)
    return x[tuple(cut)]


def evaluate(import_graph, feeds):
    """Values of every node, in float64; `feeds` maps model inputs to arrays."""
    values = {}
    import networkx as nx
    for name in nx.topological_sort(import_graph):
        record = import_graph.nodes[name]
        op = record["op"]
        get = lambda key: values[record[key]]  # noqa: E731
        if op == "external":
            value = np.asarray(feeds[name], dtype=np.float64)
        elif op in ("constant", "variable"):
            value = np.asarray(record["np_tensor"], dtype=np.float64)
        elif op == "conv":
            kernel = values[record["filter"]]
            x = _window_pad(get("input"), record["head"], record["tail"])
            value = _conv(x, kernel, record["stride"], record["dilation"])
            if isinstance(record["bias"], str):
                value = value + values[record["bias"]].reshape(-1)
        elif op == "max_pool":
            value = _pool(get("input"), record, np.max, -np.inf)
        elif op == "avg_pool":
            value = _pool(get("input"), record, np.mean, 0.0)
        elif op == "batch_normalization":
            value = ((get("input") - get("mean").reshape(-1)) / np.sqrt(get("variance").reshape(-1) + get("epsilon")[0])
                     * get("scale").reshape(-1) + get("offset").reshape(-1))
        elif op == "relu":
            value = np.maximum(get("x"), 0)
        elif op == "sigmoid":
            value = 1 / (1 + np.exp(-get("x")))
        elif op == "exp":
            value = np.exp(get("x"))
        elif op in ("add", "sub", "mul"):
            value = {"add": np.add, "sub": np.subtract, "mul": np.multiply}[op](get("x"), get("y"))
        elif op == "matmul":
            value = get("A") @ get("B")
        elif op == "reshape":
            value = get("input").reshape(record["output_shape"])
        elif op == "softmax":
            x = get("x")
            e = np.exp(x - x.max(axis=-1, keepdims=True))
            value = e / e.sum(axis=-1, keepdims=True)
        elif op == "concat":
            value = np.concatenate([values[v] for v in record["values"]], axis=record["axis"])
        elif op == "slice":
            value = _slice(get("input"), record)
        else:
            raise NotImplementedError(op)
        assert list(value.shape) == list(record["output_shape"]), name
        values[name] = value
    return values
