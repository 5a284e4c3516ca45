"""Random NNEF graphs that move data between layouts, converted and checked against NumPy.

    .venv/bin/python bench/nnef_layout_cases.py [--cases 1500] [--first-seed 0] [--nnef-format nchw|nhwc]

Each case is a chain of 2-7 operations on a [1, 3, 4, 5] input, drawn from a seeded generator
(seeds --first-seed and on): transposes (any permutation), relu, 1x1 convolutions, additions of
equal shapes, concatenations, slices with strides and an end of 2147483647, products with a
variable of the full shape, spatial pads, 2x2 max pooling, batched matrix products, reshapes that
stay 4-D, softmax and mean reductions, TensorFlow-style 2x2 pools over dimensions 1 and 2,
concatenations with a 4-D variable, pads whose negative amounts crop, and products with an operand
of lower rank (a variable or a constant of the data's first 1-3 dimensions, shared by every
product of its shape, on the 4-D data or on it reshaped to 5-D and back). The last operation is
the model's output. The reference is NumPy on NNEF's own
channels-first data; a converted model's output counts as matching in either layout it may be
handed over in (channels-last, or NNEF's order for a transpose to channels-last kept as the
output). Outcomes are counted by kind: matching, wrong numbers, a written file whose layers
contradict each other (the evaluator cannot run it), refusals by their error type and first words.
"""
import argparse
import collections
import contextlib
import io
import random
import sys
import tempfile
from pathlib import Path

import numpy as np
from nnef.binary import write_tensor

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tools"), str(ROOT / "tests")]

from convert import ExportGraph, import_model  # noqa: E402
from kfm_eval import evaluate  # noqa: E402
from zorvane_kfm.model_writer import ZorvaneExporter  # noqa: E402


class Case:
    """A graph text under construction beside the NumPy values of its tensors."""

    def __init__(self, seed):
        self.pick = random.Random(seed)
        self.rng = np.random.default_rng(seed)
        self.x = (self.rng.random((1, 3, 4, 5)) - 0.5).astype(np.float32)
        self.values = {"x": self.x.astype(np.float64)}
        self.lines = ["x = external(shape = [1, 3, 4, 5]);"]
        self.weights = {}
        self.operands = {}
        self.count = 0

    def name(self):
        self.count += 1
        return "t%d" % self.count

    def variable(self, shape, low):
        label = "w%d" % (len(self.weights) + 1)
        self.weights[label] = (self.rng.random(shape) + low).astype(np.float32)
        self.lines.append("%s = variable(shape = %s, label = '%s');" % (label, list(shape), label))
        return label

    def add(self, text, value):
        name = self.name()
        self.lines.append("%s = %s;" % (name, text))
        self.values[name] = value
        return name

    def operand(self, shape):
        """The one variable or constant of this shape, made at its first reader."""
        if shape not in self.operands:
            if self.pick.random() < 0.5:
                label = self.variable(shape, 0.5)
                self.operands[shape] = label, self.weights[label].astype(np.float64)
            else:
                value = np.round(self.rng.random(shape) + 0.5, 3)
                name = "k%d" % (len(self.operands) + 1)
                self.lines.append("%s = constant(shape = %s, value = [%s]);"
                                  % (name, list(shape), ", ".join(map(str, value.ravel()))))
                self.operands[shape] = name, value
        return self.operands[shape]


def transpose(case, src, a):
    axes = list(range(4))
    case.pick.shuffle(axes)
    return case.add("transpose(%s, axes = %s)" % (src, axes), np.transpose(a, axes))


def conv(case, src, a):
    label = case.variable((case.pick.randint(1, 4), a.shape[1], 1, 1), -0.5)
    w = case.weights[label]
    return case.add("conv(%s, %s, 0.0)" % (src, label), np.einsum("nchw,oc->nohw", a, w[:, :, 0, 0]))


def add(case, src, a):
    other = case.pick.choice([n for n, v in case.values.items() if v.shape == a.shape])
    return case.add("add(%s, %s)" % (src, other), a + case.values[other])


def concat(case, src, a):
    axis = case.pick.randrange(1, 4)
    return case.add("concat([%s, %s], axis = %d)" % (src, src, axis), np.concatenate([a, a], axis))


def strided_slice(case, src, a):
    axis = case.pick.randrange(1, 4)
    if a.shape[axis] < 2:
        return None
    begin, stride = case.pick.randrange(a.shape[axis] - 1), case.pick.choice([1, 2])
    cut = [slice(None)] * 4
    cut[axis] = slice(begin, None, stride)
    return case.add("slice(%s, axes = [%d], begin = [%d], end = [2147483647], stride = [%d])"
                    % (src, axis, begin, stride), a[tuple(cut)])


def full_shape_product(case, src, a):
    label = case.variable(a.shape, 0.5)
    return case.add("mul(%s, %s)" % (src, label), a * case.weights[label])


def lined_up(value, rank):
    """`value` as NNEF broadcasts it against data of `rank` dimensions: its missing trailing dimensions are 1s."""
    return value.reshape(value.shape + (1,) * (rank - value.ndim))


def lower_rank_product(case, src, a):
    """A product with an operand of the first one to three dimensions of `a`; every product of that shape
    reads the same operand, whatever layout its data holds."""
    name, value = case.operand(a.shape[:case.pick.randint(1, 3)])
    return case.add("mul(%s, %s)" % (src, name), a * lined_up(value, 4))


def lower_rank_product_5d(case, src, a):
    """The same product on `a` reshaped to [n, c, h, w, 1], reshaped back after it."""
    name, value = case.operand(a.shape[:case.pick.randint(1, 3)])
    wide = case.add("reshape(%s, shape = %s)" % (src, list(a.shape) + [1]), a[..., None])
    product = case.add("mul(%s, %s)" % (wide, name), a[..., None] * lined_up(value, 5))
    result = case.values[product][..., 0]
    for five_d in (wide, product):  # the other steps read 4-D data
        del case.values[five_d]
    return case.add("reshape(%s, shape = %s)" % (product, list(a.shape)), result)


def pad(case, src, a):
    pairs = [(0, 0), (0, 0), (1, 0), (0, 2)]
    return case.add("pad(%s, padding = %s)" % (src, pairs), np.pad(a, pairs))


def max_pool(case, src, a):
    n, c, h, w = a.shape
    if h < 2 or w < 2:
        return None
    pooled = a[:, :, :h // 2 * 2, :w // 2 * 2].reshape(n, c, h // 2, 2, w // 2, 2).max(axis=(3, 5))
    return case.add("max_pool(%s, size = [1, 1, 2, 2], stride = [1, 1, 2, 2], "
                    "padding = [(0, 0), (0, 0), (0, 0), (0, 0)])" % src, pooled)


def tf_pool(case, src, a):
    """A 2x2 max or average pool over dimensions 1 and 2, as TensorFlow-style graphs pool."""
    n, h, w, c = a.shape
    if h < 2 or w < 2:
        return None
    kind = case.pick.choice(["max", "avg"])
    windows = a[:, :h // 2 * 2, :w // 2 * 2].reshape(n, h // 2, 2, w // 2, 2, c)
    pooled = windows.max(axis=(2, 4)) if kind == "max" else windows.mean(axis=(2, 4))
    return case.add("%s_pool(%s, size = [1, 2, 2, 1], stride = [1, 2, 2, 1], "
                    "padding = [(0, 0), (0, 0), (0, 0), (0, 0)])" % (kind, src), pooled)


def concat_variable(case, src, a):
    axis = case.pick.randrange(1, 4)
    label = case.variable(a.shape, -0.5)
    return case.add("concat([%s, %s], axis = %d)" % (src, label, axis), np.concatenate([a, case.weights[label]], axis))


def crop_pad(case, src, a):
    """A pad of one element more or less at either end of each dimension but the batch."""
    pairs = [(0, 0)] + [(case.pick.randint(-1, 1), case.pick.randint(-1, 1)) for _ in range(3)]
    if any(extent - max(0, -before) - max(0, -after) < 1 for extent, (before, after) in zip(a.shape, pairs)):
        return None
    cut = tuple(slice(max(0, -before), extent - max(0, -after)) for extent, (before, after) in zip(a.shape, pairs))
    padded = np.pad(a[cut], [(max(0, before), max(0, after)) for before, after in pairs])
    return case.add("pad(%s, padding = %s)" % (src, pairs), padded)


def matmul(case, src, a):
    turned = case.add("transpose(%s, axes = [0, 1, 3, 2])" % src, np.swapaxes(a, 2, 3))
    return case.add("matmul(%s, %s)" % (src, turned), a @ case.values[turned])


def reshape(case, src, a):
    shape = [a.shape[0], a.shape[1] * a.shape[2], a.shape[3], 1]
    return case.add("reshape(%s, shape = %s)" % (src, shape), a.reshape(shape))


def softmax(case, src, a):
    axis = case.pick.randrange(1, 4)
    e = np.exp(a - a.max(axis=axis, keepdims=True))
    return case.add("softmax(%s, axes = [%d])" % (src, axis), e / e.sum(axis=axis, keepdims=True))


def mean(case, src, a):
    axes = sorted(case.pick.sample([1, 2, 3], case.pick.randint(1, 2)))
    return case.add("mean_reduce(%s, axes = %s)" % (src, axes), a.mean(axis=tuple(axes), keepdims=True))


def relu(case, src, a):
    return case.add("relu(%s)" % src, np.maximum(a, 0))


STEPS = [transpose, relu, conv, add, concat, strided_slice, full_shape_product, pad, max_pool, matmul, reshape,
         softmax, mean, tf_pool, concat_variable, crop_pad, lower_rank_product, lower_rank_product_5d]


def build(seed):
    case = Case(seed)
    last = None
    for _ in range(case.pick.randint(2, 7)):
        src = case.pick.choice(list(case.values))
        last = case.pick.choice(STEPS)(case, src, case.values[src]) or last
    return case, last


def write(folder, case, output):
    folder.mkdir()
    (folder / "graph.nnef").write_text("version 1.0;\n\ngraph g( x ) -> ( %s )\n{\n%s\n}\n"
                                       % (output, "\n".join(case.lines)))
    for label, data in case.weights.items():
        with open(folder / (label + ".dat"), "wb") as file:
            write_tensor(file, data)


def outcome(folder, case, output, nnef_format):
    channels_last = lambda a: np.transpose(a, (0, 2, 3, 1))  # noqa: E731
    fed = channels_last(case.x) if nnef_format == "nchw" else case.x
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            graph, inputs, outputs = import_model(str(folder), nnef_format=nnef_format)
            model = ZorvaneExporter(ExportGraph(graph, inputs, outputs), name="case").run()
    except Exception as error:  # every refusal is counted by its kind
        return "refused: %s: %s" % (type(error).__name__, " ".join(str(error).split()[:4]))
    try:
        result = evaluate(model, {"x": fed})[output]
    except (AssertionError, ValueError, IndexError):
        return "written, layers contradict each other"
    expected = case.values[output]
    for layout in (channels_last(expected), expected):
        if result.shape == layout.shape and np.allclose(result, layout, atol=1e-5):
            return "matching"
    return "wrong numbers"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", type=int, default=1500)
    parser.add_argument("--first-seed", type=int, default=0)
    parser.add_argument("--nnef-format", default="nchw", choices=["nchw", "nhwc"])
    args = parser.parse_args()
    counts = collections.Counter()
    with tempfile.TemporaryDirectory() as folder:
        for seed in range(args.first_seed, args.first_seed + args.cases):
            case, output = build(seed)
            if output is None:
                continue
            path = Path(folder) / ("case%d.nnef" % seed)
            write(path, case, output)
            counts[outcome(path, case, output, args.nnef_format)] += 1
    for kind, count in counts.most_common():
        print("%6d  %s" % (count, kind))


if __name__ == "__main__":
    main()
