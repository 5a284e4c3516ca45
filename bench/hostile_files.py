"""Crafted small files that once cost minutes or gigabytes: each converted by
tools/convert.py (the KFM file read by KFMImporter) in a process of its own,
with its wall time and peak resident memory.

Run: .venv/bin/python bench/hostile_files.py [--before DIR] [--limit-gib 3] [--timeout 120] [--only N ...]
      [--repeat R]
`--before DIR` runs DIR's zorvane_kfm and DIR/convert.py instead (an older
build); the address space is capped at --limit-gib so that an old build fails
instead of exhausting the machine, and each run is stopped after --timeout seconds.
With --repeat, each file is converted R times: the median time with the
fastest and slowest, and the largest peak.
"""
import argparse
import io
import os
import pickle
import statistics
import resource
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np
from nnef.binary import write_tensor

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests" / "tflite_reader"), str(ROOT / "tests" / "kfm_reader"),
                str(ROOT / "tests" / "mmdnn_reader"), str(ROOT / "tests" / "onnx_reader"), str(ROOT / "tests" / "e2e")]

from endless_fifo import endless_fifo  # noqa: E402
from kfm_files import (Layer, Param, concats_of_shared_inputs, conv_of_shared_parameters, model_bytes,  # noqa: E402
                       shared_pads, shared_parameter)
from mmdnn_ir_builder import data, graph, node  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402
from onnx_models import (CHAIN_LINKS, float64_fills, folding_chain, model, shared_external_data,  # noqa: E402
                         shared_outputs, value_info)
from op_models import build, op, reshaped_fills, t, transposed_reshapes  # noqa: E402
from tflite_models import outside_data_model, shared_tensor_table  # noqa: E402
from weight_pickles import (ENCODE, FLOAT32, OBJECT, ORDERED_DICT, SCALAR, array, calls_in_a_list,  # noqa: E402
                            calls_kept_by_the_memo, dictionary_of, element_type, frame_crossed,
                            frozenset_of_tuples, hexed, keyed_by_tuple, layer_weight,
                            layer_weights, long4, memoized, named_pairs, named_type, nested_key,
                            numpy_array, set_hashing_alike, shared_lists, shared_references, text,
                            tuple_of)


def all_live(count):
    tensors = {"x": t([1, 256]), **{"r%d" % i: t([1, 256]) for i in range(count)}}
    return build(tensors, [op("RELU", ["x"], ["r%d" % i]) for i in range(count)],
                 outputs=["r%d" % i for i in range(count)])


def reshape_chain(count):
    tensors = {"x": t([1, 256]), "shape": t([2], "INT32", [1, 256]), **{"s%d" % i: t([1, 256]) for i in range(count)}}
    chain = ["x"] + ["s%d" % i for i in range(count)]
    return build(tensors, [op("RESHAPE", [a, "shape"], [b]) for a, b in zip(chain, chain[1:])])


def fills(count, elements):
    tensors = {"shape": t([1], "INT32", [elements]), "value": t([], data=[1.5])}
    tensors.update({"y%d" % i: t([elements]) for i in range(count)})
    return build(tensors, [op("FILL", ["shape", "value"], ["y%d" % i]) for i in range(count)],
                 outputs=["y%d" % i for i in range(count)])


def tall_plan(count, elements):
    tensors = {"x": t([1, elements]), **{"r%d" % i: t([1, elements]) for i in range(count)}}
    return build(tensors, [op("RELU", ["x"], ["r%d" % i]) for i in range(count)],
                 outputs=["r%d" % i for i in range(count)])


def nnef_graph(body):
    return ("version 1.0;\ngraph g( x ) -> ( y )\n{\n    x = external(shape = [1, 1, 8, 8]);\n%s\n"
            "    y = relu(x);\n}\n" % body).encode()


def nnef_dilation(factor):
    return nnef_graph("    f = variable(shape = [1, 1, 3, 3], label = 'f');\n"
                      "    w = conv(x, f, dilation = [%d, %d], padding = [(0, 0), (0, 0)]);" % (factor, factor))


def nnef_expressions(body):
    """A graph whose body may compute values with operators."""
    return nnef_graph(body).replace(b"version 1.0;\n", b"version 1.0;\nextension KHR_enable_operator_expressions;\n")


def nnef_quant(text):
    """The folder of nnef_folder with `text` as its graph.quant."""
    return dict(nnef_folder(), **{"model.nnef/graph.quant": text.encode()})


def nnef_tagged(tag, entries=1):
    """A folder whose graph.quant quantizes x by myq, a fragment of a string argument, given `tag`; `entries`
    more than one add entries of x0, x1, ... (naming no tensor), each after a comment past ASCII."""
    graph = (b"version 1.0;\nextension KHR_enable_fragment_definitions;\n\n"
             b"fragment myq( input: tensor<scalar>, tag: string ) -> ( output: tensor<scalar> )\n"
             b"{\n    output = copy(input);\n}\n\ngraph g( x ) -> ( y )\n{\n"
             b"    x = external(shape = [1, 4]);\n    y = relu(x);\n}\n")
    quant = b"".join(b"# caf\xc3\xa9 \xff\n\"x%d\": myq(tag = '%s');\n" % (i, tag) for i in range(entries - 1))
    return {"model.nnef/graph.nnef": graph, "model.nnef/graph.quant": quant + b'"x": myq(tag = \'' + tag + b"');\n"}


def nnef_constant(shape, values):
    return nnef_graph("    c = constant(shape = %s, value = [%s]);" % (shape, ", ".join(["1.0"] * values)))


def nnef_list(entries):
    return ", ".join(["1"] * entries)


class Link:
    """A symbolic link to `target`, in place of a file's bytes."""

    def __init__(self, target):
        self.target = target


def nnef_folder(graph=None, weight_shape=(1, 4), **links):
    """An NNEF folder model.nnef: a graph with one weight w, and the given links."""
    with tempfile.TemporaryFile() as data_file:
        write_tensor(data_file, np.ones(weight_shape, np.float32))
        data_file.seek(0)
        weight = data_file.read()
    graph = graph or nnef_graph("    w = variable(shape = [1, 4], label = 'w');\n    v = add(w, w);").replace(
        b"-> ( y )", b"-> ( y, v )")
    files = {"model.nnef/graph.nnef": graph, "model.nnef/w.dat": weight}
    files.update({"model.nnef/" + name: Link(target) for name, target in links.items()})
    return files


def nnef_readers(count, source, lines="    r{0} = add(x, c);\n"):
    """The tensor c, made by the line `source`, read by `count` operations (`lines` filled with a number)."""
    return nnef_graph(source + "".join(lines.format(i) for i in range(count)))


def nnef_outputs(count, lines):
    """`count` tensors made by `lines` (filled with a name), each given out by the graph."""
    names = ["o%d" % i for i in range(count)]
    return nnef_graph("".join(lines.format(name) for name in names)).replace(
        b"-> ( y )", ("-> ( y, %s )" % ", ".join(names)).encode())


def nnef_chain(count, name, call):
    """y at the end of `count` operations, each `call` of the one before (x first)."""
    links = ["x"] + ["%s%d" % (name, i) for i in range(count - 1)] + ["y"]
    return "".join("    %s = %s;\n" % (b, call.format(a)) for a, b in zip(links, links[1:]))


def onnx_reshape(rank):
    target = numpy_helper.from_array(np.array([1] * (rank - 1) + [64], np.int64), "shape")
    return model([helper.make_node("Reshape", ["x", "shape"], ["y"])], [value_info("x", [1, 64])],
                 [value_info("y", None)], [target]).SerializeToString()


def kfm_reshape(rank):
    shape = [1] * (rank - 1) + [4]
    return model_bytes([Layer(1, "in", [1, 4], params=[Param("shape", shape=[1, 4])]),
                        Layer(101, "reshaped", shape, inputs=[0], params=[Param("shape", shape=shape)])])


def mmdnn_conv(name, kernel, dilation=1):
    return node(name, "Conv", ["in"], [1, 8, 8, kernel[3]], kernel_shape=kernel, strides=[1, 1, 1, 1],
                dilations=[1, dilation, dilation, 1], pads=[0] * 8, group=1)


def mmdnn(nodes, weights=None):
    """An MMdnn model as {file name: bytes}; `weights` is the pickled payload of its .npy."""
    files = {"model.pb": graph(data("in", [1, 8, 8, 1]), *nodes).SerializeToString()}
    if weights is not None:
        header = "{'descr': '|O', 'fortran_order': False, 'shape': (), }"
        header += " " * (63 - len(header) % 64) + "\n"
        files["model.npy"] = b"\x93NUMPY\x01\x00" + len(header).to_bytes(2, "little") + header.encode() + weights
    return files


def conv_bias_listing(*entries):
    """conv1, a 1x1 convolution of as many channels as `entries`, with its bias the list of their opcodes."""
    channels = len(entries)
    conv = node("conv1", "Conv", ["in"], [1, 8, 8, channels], kernel_shape=[1, 1, 1, channels],
                strides=[1, 1, 1, 1], dilations=[1, 1, 1, 1], pads=[0] * 8, group=1, use_bias=True)
    return mmdnn([conv], layer_weights("conv1", weights=numpy_array(np.ones((1, 1, 1, channels), np.float32)),
                                       bias=b"(" + b"".join(entries) + b"l"))


def shared_layers(count):
    array = np.ones((16, 16, 1, 1024), np.float32)
    return mmdnn([mmdnn_conv("c%d" % i, [16, 16, 1, 1024]) for i in range(count)],
                 pickle.dumps({"c%d" % i: {"weights": array} for i in range(count)}, protocol=2))


class Rebuilt:
    """Pickles as numpy's array rebuilding without the state that brings its data."""

    def __reduce__(self):
        return np.ndarray.__reduce__(np.zeros(1))[0], (np.ndarray, (1 << 28,), b"f")


def small_arrays(count, last=None):
    """`count` layers of one 2x2 float32 array each, as numpy.save writes them, beside a Relu; `last`
    the weight of one more layer."""
    files = mmdnn([node("r", "Relu", ["in"], [1, 8, 8, 1])])
    weights = {"l%d" % i: {"weights": np.full((2, 2), i, np.float32)} for i in range(count)}
    if last is not None:
        weights["last"] = {"weights": last}
    saved = io.BytesIO()
    np.save(saved, weights, allow_pickle=True)
    files["model.npy"] = saved.getvalue()
    return files


def python2_weights(name="caffe_cnn"):
    """caffe_cnn with its weights as numpy under Python 2 wrote them (python2/`name`.npy)."""
    models = ROOT / "tests" / "models" / "mmdnn"
    return {"model.pb": (models / "caffe_cnn.pb").read_bytes(),
            "model.npy": (models / "python2" / (name + ".npy")).read_bytes()}


def conv1_model(weights):
    """conv1, a 3x3 convolution reading its filter from the pickled payload `weights`."""
    return mmdnn([mmdnn_conv("conv1", [3, 3, 1, 1])], weights)


def weighted_layer(layer, key, value):
    """fc_1 (10 units), conv (10 channels) or bn (1 channel) with its weight `key` the opcodes `value`
    (then the matrix or filter it reads first)."""
    nodes = {"fc_1": node("fc_1", "FullyConnected", ["in"], [1, 10], units=10, use_bias=True),
             "conv": node("conv", "Conv", ["in"], [1, 8, 8, 10], kernel_shape=[1, 1, 1, 10], strides=[1, 1, 1, 1],
                          dilations=[1, 1, 1, 1], pads=[0] * 8, group=1, use_bias=True),
             "bn": node("bn", "BatchNorm", ["in"], [1, 8, 8, 1], epsilon=0.001)}
    first = {"fc_1": np.ones((64, 10), np.float32), "conv": np.ones((1, 1, 1, 10), np.float32)}
    weights = {key: value, **({"weights": numpy_array(first[layer])} if layer in first else {})}
    return mmdnn([nodes[layer]], layer_weights(layer, **weights))


def hex_data(times):
    """A float32 array whose data is _codecs.encode(..., 'hex') applied `times` over, in a layer no node reads."""
    data = hexed(times)
    return mmdnn([node("r", "Relu", ["in"], [1, 8, 8, 1])],
                 array(b"K\x01", tuple_of(b"J" + (1 << (times - 1)).to_bytes(4, "little")), FLOAT32, b"\x89", data,
                       layer="unused"))


def relu_with(weights):
    """A Relu, with the pickled payload `weights` as its weight file (layers no node reads)."""
    return mmdnn([node("r", "Relu", ["in"], [1, 8, 8, 1])], weights)


MEGABYTE = text("x" * 1000000)


def scalars_of_one_text(count):
    """{"zz": {"k0": scalar, ...}}: `count` numpy scalars of V1000000 made from one memoized text of 1 MB."""
    return relu_with(b"\x80\x02}" + text("zz") + memoized(MEGABYTE) + memoized(named_type("V1000000"), 1) +
                     dictionary_of(count, SCALAR) + b"s.")


def shared_data_file(count, elements):
    """The model file and its data file, weights.bin."""
    onnx_model, data, _ = shared_external_data(count, elements)
    return {"model.onnx": onnx_model.SerializeToString(), "weights.bin": data}


def onnx_resize_of_a_huge_input():
    scales = numpy_helper.from_array(np.array([1, 1, 2, 2], np.float32), "scales")
    return model([helper.make_node("Resize", ["x", "", "scales"], ["y"])], [value_info("x", [1, 1 << 40, 1, 4])],
                 [value_info("y", None)], [scales]).SerializeToString()


def onnx_expands(count, elements):
    """`count` Expand nodes of a run-time float64 value to `elements` values each."""
    shape = numpy_helper.from_array(np.array([elements], np.int64), "shape")
    return model([helper.make_node("Expand", ["x", "shape"], ["y%d" % i]) for i in range(count)],
                 [value_info("x", [1], 11)], [value_info("y%d" % i, None) for i in range(count)],
                 [shape]).SerializeToString()


def onnx_relus(count):
    """`count` Relu nodes of one input, each a graph output."""
    return model([helper.make_node("Relu", ["x"], ["r%d" % i]) for i in range(count)], [value_info("x", [1, 4])],
                 [value_info("r%d" % i, None) for i in range(count)]).SerializeToString()


def onnx_string_fills(count, text, elements, read=True):
    """`count` ConstantOfShape nodes of `elements` copies of the string `text`, each a graph output (or, not
    `read`, each read by nothing, beside a Relu that gives the graph's output)."""
    shape = numpy_helper.from_array(np.array([elements], np.int64), "shape")
    value = helper.make_tensor("value", TensorProto.STRING, [1], [text])
    fills = [helper.make_node("ConstantOfShape", ["shape"], ["c%d" % i], value=value) for i in range(count)]
    if not read:
        return model(fills + [helper.make_node("Relu", ["x"], ["y"])], [value_info("x", [1, 4])],
                     [value_info("y", None)], [shape]).SerializeToString()
    return model(fills, [], [value_info("c%d" % i, None, TensorProto.STRING) for i in range(count)],
                 [shape]).SerializeToString()


def onnx_joined_strings(elements):
    """A 200-byte string initializer expanded to `elements` copies and added to itself (numpy joins them)."""
    text = helper.make_tensor("s", TensorProto.STRING, [1], [b"a" * 200])
    shape = numpy_helper.from_array(np.array([elements], np.int64), "shape")
    return model([helper.make_node("Expand", ["s", "shape"], ["e"]), helper.make_node("Add", ["e", "e"], ["y"])], [],
                 [value_info("y", None, TensorProto.STRING)], [text, shape]).SerializeToString()


def onnx_nested_transposes(depth):
    """`depth` transposes to channels-last, then `depth` back: each pair meets once the pair inside it is gone."""
    names = ["x"] + ["t%d" % i for i in range(2 * depth)]
    return model([helper.make_node("Transpose", [a], [b], perm=[0, 2, 3, 1] if i < depth else [0, 3, 1, 2])
                  for i, (a, b) in enumerate(zip(names, names[1:]))],
                 [value_info("x", [1, 2, 3, 4])], [value_info(names[-1], None)]).SerializeToString()


def onnx_transpose_pairs(count):
    """`count` Relu -> Transpose -> Transpose chains that cancel, each ending in a graph output."""
    nodes = []
    for i in range(count):
        nodes += [helper.make_node("Relu", ["x"], ["a%d" % i]),
                  helper.make_node("Transpose", ["a%d" % i], ["b%d" % i], perm=[0, 2, 3, 1]),
                  helper.make_node("Transpose", ["b%d" % i], ["c%d" % i], perm=[0, 3, 1, 2])]
    return model(nodes, [value_info("x", [1, 2, 3, 4])],
                 [value_info("c%d" % i, None) for i in range(count)]).SerializeToString()


def onnx_pads(count):
    """`count` Pad nodes of one input, each a graph output."""
    pads = numpy_helper.from_array(np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64), "pads")
    return model([helper.make_node("Pad", ["x", "pads"], ["p%d" % i]) for i in range(count)],
                 [value_info("x", [1, 2, 3, 4])], [value_info("p%d" % i, None) for i in range(count)],
                 [pads]).SerializeToString()


def tflite_relu(shape):
    return build({"x": t(shape), "y": t(shape)}, [op("RELU", ["x"], ["y"])])


def nnef_constant_at_ranks(extent, ranks):
    """One constant [extent] of one value added to inputs [extent, 1, ...] of each rank."""
    body = "    c = constant(shape = [%d], value = [1.0]);\n" % extent
    body += "".join("    x%d = external(shape = [%s]);\n" % (r, ", ".join([str(extent)] + ["1"] * (r - 1)))
                    for r in ranks)
    body += "".join("    y%d = add(x%d, c);\n" % (r, r) for r in ranks)
    return ("version 1.0;\ngraph g( %s ) -> ( %s )\n{\n%s}\n" % (", ".join("x%d" % r for r in ranks),
                                                             ", ".join("y%d" % r for r in ranks), body)).encode()


def nnef_long_label(length):
    return nnef_graph("    w = variable(shape = [1, 1, 8, 8], label = '%s');\n    v = add(x, w);" % ("a" * length))


CASES = [
    ("6400 live outputs", ".tflite", lambda: all_live(6400), []),
    ("16000 reshapes", ".tflite", lambda: reshape_chain(16000), []),
    ("6000 tensors, one 1 MiB buffer", ".tflite", lambda: shared_tensor_table(6000, 1 << 20), []),
    ("6000 KFM constants, one 1 MiB vector", ".kfm", lambda: shared_parameter(6000, 1 << 18), []),
    ("4 FILL of 1 GiB", ".tflite", lambda: fills(4, 1 << 28), []),
    ("plan image, 200 x 16 MiB live", ".tflite", lambda: tall_plan(200, 1 << 22), ["--save-map", "{folder}"]),
    ("NNEF relu nested 30,000 deep", ".nnef",
     lambda: nnef_graph("    z = " + "relu(" * 30000 + "x" + ")" * 30000 + ";"), []),
    ("NNEF variable [16384, 16384], random data", ".nnef",
     lambda: nnef_graph("    w = variable(shape = [16384, 16384], label = 'w');"), []),
    ("NNEF variable [8192, 8192], the most random data admitted", ".nnef",
     lambda: nnef_graph("    w = variable(shape = [8192, 8192], label = 'w');\n    z = relu(w);"), []),
    ("NNEF 8 constants [16384, 16384]", ".nnef",
     lambda: nnef_graph("\n".join("    c%d = constant(shape = [16384, 16384], value = [1.0]);" % i
                                  for i in range(8))), []),
    ("NNEF 3x3 filter, dilation 20,000", ".nnef", lambda: nnef_dilation(20000), []),
    ("MMdnn 3x3 filter, dilation 20,000", "", lambda: mmdnn([mmdnn_conv("c", [3, 3, 1, 1], 20000)]), []),
    ("MMdnn 8 Conv placeholders of 2^27", "", lambda: mmdnn([mmdnn_conv("c%d" % i, [1 << 13, 1 << 14, 1, 1])
                                                             for i in range(8)]), []),
    ("MMdnn 1 MiB array shared by 1,900 layers", "", lambda: shared_layers(1900), []),
    ("MMdnn array of 2^28 rebuilt without data", "",
     lambda: mmdnn([mmdnn_conv("c", [1, 1, 1, 1])], pickle.dumps({"c": {"weights": Rebuilt()}}, protocol=2)), []),
    ("2000 ONNX initializers, one 1 MiB of external data", ".onnx", lambda: shared_data_file(2000, 1 << 18), []),
    ("NNEF folder linking itself twice (a -> ., b -> .)", ".nnef", lambda: nnef_folder(a=".", b="."), []),
    ("NNEF graph.nnef given alone beside a -> ., b -> .", ".nnef/graph.nnef", lambda: nnef_folder(a=".", b="."), []),
    ("NNEF graph.quant linked to a file outside the folder", ".nnef",
     lambda: dict(nnef_folder(**{"graph.quant": "../outside.txt"}), **{"outside.txt": b"outside text\n" * 1000}), []),
    ("ONNX Reshape to rank 100,000", ".onnx", lambda: onnx_reshape(100000), []),
    ("KFM reshape layer of rank 100,000", ".kfm", lambda: kfm_reshape(100000), []),
    ("NNEF positional shape of 13,000,000 entries (40 MB)", ".nnef",
     lambda: nnef_graph("    z = external([%s]);" % nnef_list(13000000)), []),
    ("NNEF axes = [...] of 20,000,000 entries", ".nnef",
     lambda: nnef_graph("    z = sum_reduce(x, axes = [%s]);" % nnef_list(20000000)), []),
    ("NNEF axes = [0] * 20000000 (operator expressions)", ".nnef",
     lambda: nnef_expressions("    z = sum_reduce(x, axes = [0] * 20000000);"), []),
    ("NNEF axes = [] * 3000000000", ".nnef", lambda: nnef_expressions("    z = sum_reduce(x, axes = [] * 3000000000);"),
     []),
    ("NNEF graph.quant nested 1,000,000 deep", ".nnef",
     lambda: nnef_quant('"x": linear_quantize(min = %s0.0%s, max = 1.0, bits = 8);\n' % ("[" * 1000000, "]" * 1000000)),
     []),
    ("NNEF graph.quant of 500,000 entries", ".nnef",
     lambda: nnef_quant("".join('"t%d": linear_quantize(min = 0.0, max = 1.0, bits = 8);\n' % i
                                for i in range(500000))), []),
    ("NNEF constant [1, 4] of 5,000,000 values", ".nnef", lambda: nnef_constant("[1, 4]", 5000000), []),
    ("NNEF constant [1, 5000000] of 5,000,000 values", ".nnef", lambda: nnef_constant("[1, 5000000]", 5000000), []),
    ("MMdnn pickle: PUT 2_0_0, BINGET 200, key 300,000 deep", "",
     lambda: mmdnn([mmdnn_conv("c", [1, 1, 1, 1])], nested_key(300000, b"K\x00p2_0_0\n0h\xc8")), []),
    ("MMdnn pickle: MARK, POP, key 300,000 deep", "",
     lambda: mmdnn([mmdnn_conv("c", [1, 1, 1, 1])], nested_key(300000, b"(0K\x00")), []),
    ("MMdnn pickle: LONG_BINPUT 2^27", "", lambda: mmdnn([mmdnn_conv("c", [1, 1, 1, 1])],
                                                         layer_weight(b"K\x01r" + (1 << 27).to_bytes(4, "little"))), []),
    ("MMdnn pickle: LONG_BINPUT 2^28", "", lambda: mmdnn([mmdnn_conv("c", [1, 1, 1, 1])],
                                                         layer_weight(b"K\x01r" + (1 << 28).to_bytes(4, "little"))), []),
    ("MMdnn pickle: PUT 2^27 as text", "", lambda: mmdnn([mmdnn_conv("c", [1, 1, 1, 1])],
                                                         layer_weight(b"K\x01p134217728\n")), []),
    ("MMdnn pickle: element type with a state of six entries", "",
     lambda: mmdnn([mmdnn_conv("c", [1, 1, 1, 1])],
                   layer_weight(b"K\x01" b"0cnumpy\ndtype\nX\x02\x00\x00\x00f4\x89\x88\x87R(K\x03X"
                                b"\x01\x00\x00\x00<NJ\xff\xff\xff\xffJ\xff\xff\xff\xffK\x00tb")), []),
    ("MMdnn weight data hex-encoded 26 times (128 MiB), a layer no node reads", "", lambda: hex_data(26), []),
    ("MMdnn weight data hex-encoded 30 times (2 GiB), a layer no node reads", "", lambda: hex_data(30), []),
    ("MMdnn weight state: shape of rank 10,000", "",
     lambda: mmdnn([mmdnn_conv("c", [1, 1, 1, 1])],
                   array(b"K\x01", tuple_of(*[b"K\x01"] * 10000), FLOAT32, b"\x89", b"C\x04" + bytes(4))), []),
    ("MMdnn weight state: a 1 MB dimension (LONG4)", "",
     lambda: mmdnn([mmdnn_conv("c", [1, 1, 1, 1])],
                   array(b"K\x01", tuple_of(b"\x8b" + (1 << 20).to_bytes(4, "little") + b"\x01" * (1 << 20)), FLOAT32,
                         b"\x89", b"C\x04" + bytes(4))), []),
    ("MMdnn weight state: object array [4, 4] listing 1 object", "",
     lambda: mmdnn([mmdnn_conv("c", [1, 1, 1, 1])],
                   array(b"K\x01", tuple_of(b"K\x04", b"K\x04"), OBJECT, b"\x89", b"]K\x01a")), []),
    ("/dev/zero as .onnx", ".onnx", lambda: Link("/dev/zero"), []),
    ("/dev/urandom as .tflite", ".tflite", lambda: Link("/dev/urandom"), []),
    ("/dev/zero as .kfm", ".kfm", lambda: Link("/dev/zero"), []),
    ("FIFO of endless zeros as .tflite", ".tflite", lambda: endless_fifo, []),
    ("ONNX Resize of an input [1, 2^40, 1, 4]", ".onnx", onnx_resize_of_a_huge_input, []),
    ("ONNX 30 Expand of a float64 value to 2^24", ".onnx", lambda: onnx_expands(30, 1 << 24), []),
    ("TFLite input of 2^43 values", ".tflite", lambda: tflite_relu([1, 1 << 30, 1 << 13]), []),
    ("--labels /dev/zero", ".tflite", lambda: tflite_relu([1, 4]), ["--labels", "/dev/zero"]),
    ("--labels a FIFO of endless zeros", ".tflite",
     lambda: {"model.tflite": tflite_relu([1, 4]), "labels.txt": endless_fifo}, ["--labels", "{folder}/labels.txt"]),
    ("--save-map map.kfm", ".tflite", lambda: tflite_relu([1, 4]), ["--save-map", "{folder}/map.kfm"]),
    ("NNEF variable label of 1.9 MB", ".nnef", lambda: {"model.nnef/graph.nnef": nnef_long_label(1900000)}, []),
    ("NNEF constant of 252 MiB added to inputs of ranks 2 to 7", ".nnef",
     lambda: {"model.nnef/graph.nnef": nnef_constant_at_ranks(66060288, range(2, 8))}, []),
    ("ONNX 45,000 Relu nodes, each a graph output", ".onnx", lambda: onnx_relus(45000), []),
    ("ONNX 2 ConstantOfShape of 2^24 strings 'abc'", ".onnx", lambda: onnx_string_fills(2, b"abc", 1 << 24), []),
    ("ONNX 2 ConstantOfShape of 2^24 200-byte strings", ".onnx",
     lambda: onnx_string_fills(2, b"a" * 200, 1 << 24), []),
    ("ONNX 200-byte string expanded to 2^22 and added to itself", ".onnx", lambda: onnx_joined_strings(1 << 22), []),
    ("ONNX 15,000 transposes nested in 15,000 that undo them", ".onnx", lambda: onnx_nested_transposes(15000), []),
    ("ONNX 15,000 transpose pairs that cancel, each a graph output", ".onnx", lambda: onnx_transpose_pairs(15000), []),
    ("ONNX 45,000 Pad nodes, each a graph output", ".onnx", lambda: onnx_pads(45000), []),
    ("MMdnn weight file of 40,000 small arrays (numpy.save)", "", lambda: small_arrays(40000), []),
    ("MMdnn weight file of 40,000 small arrays, then one rebuilt without data", "",
     lambda: small_arrays(40000, Rebuilt()), []),
    ("MMdnn weight file of Python 2 (caffe_cnn)", "", python2_weights, []),
    ("MMdnn weight: lists each holding the one before twice, 24 levels", "",
     lambda: conv1_model(layer_weight(shared_lists(24), layer="conv1")), []),
    ("MMdnn weight: lists each holding the one before twice, 40 levels", "",
     lambda: conv1_model(layer_weight(shared_lists(40), layer="conv1")), []),
    ("MMdnn weight: a list holding itself twice", "",
     lambda: conv1_model(layer_weight(b"]q\x00(h\x00h\x00e", layer="conv1")), []),
    ("MMdnn weight of shape (0, 2^62)", "",
     lambda: conv1_model(array(b"K\x01", tuple_of(b"K\x00", b"\x8a\x08" + (1 << 62).to_bytes(8, "little")), FLOAT32,
                               b"\x89", b"C\x00", layer="conv1")), []),
    ("NNEF constant [1, 1, 8, 8] read by 60,000 operations", ".nnef",
     lambda: nnef_readers(60000, "    c = constant(shape = [1, 1, 8, 8], value = [1.0]);\n"), []),
    ("NNEF 14,000 transposes given out after a chain of 14,000", ".nnef",
     lambda: nnef_outputs(14000, "    r_{0} = relu(x);\n    {0} = transpose(r_{0}, axes = [0, 2, 3, 1]);\n").replace(
         b"    y = relu(x);", nnef_chain(14000, "t", "transpose({0}, axes = [0, 1, 2, 3])").encode()), []),
    ("NNEF variable [1, 1, 8, 8] read by 60,000 operations", ".nnef",
     lambda: nnef_folder(nnef_readers(60000, "    c = variable(shape = [1, 1, 8, 8], label = 'w');\n"),
                         weight_shape=(1, 1, 8, 8)), []),
    ("NNEF variable transposed for 25,000 convs", ".nnef",
     lambda: nnef_folder(nnef_readers(25000, "    w = variable(shape = [1, 1, 3, 3], label = 'w');\n",
                                      "    t{0} = transpose(w, axes = [0, 1, 3, 2]);\n    r{0} = conv(x, t{0});\n"),
                         weight_shape=(1, 1, 3, 3)), []),
    ("NNEF chain of 36,000 transposes, to channels-last and back", ".nnef",
     lambda: nnef_graph("").replace(b"    y = relu(x);", nnef_chain(
         18000, "t", "transpose(transpose({0}, axes = [0, 2, 3, 1]), axes = [0, 3, 1, 2])").encode()), []),
    ("NNEF 55,000 outputs", ".nnef", lambda: {"model.nnef/graph.nnef": nnef_outputs(55000, "    {0} = relu(x);\n")}, []),
    ("NNEF 55,000 outputs, graph.nnef given alone", ".nnef", lambda: nnef_outputs(55000, "    {0} = relu(x);\n"), []),
    ("NNEF 35,000 transposes given out", ".nnef",
     lambda: nnef_outputs(35000, "    {0} = transpose(x, axes = [0, 2, 3, 1]);\n"), []),
    ("NNEF 40,000 inputs", ".nnef",
     lambda: nnef_graph("".join("    i%d = external(shape = [1]);\n" % i for i in range(40000))).replace(
         b"graph g( x )", ("graph g( x, %s )" % ", ".join("i%d" % i for i in range(40000))).encode()), []),
    ("MMdnn pickle: a string across a frame's end hiding a key 300,000 deep", "",
     lambda: conv1_model(frame_crossed(b"}K\x00" + b"\x85" * 300000 + b"K\x01s", layer="conv1")), []),
    ("MMdnn pickle: a string across a frame's end hiding LONG_BINPUT 2^27", "",
     lambda: conv1_model(frame_crossed(b"K\x01r" + (1 << 27).to_bytes(4, "little"), layer="conv1")), []),
    ("MMdnn pickle: a string across a frame's end hiding LONG_BINPUT 2^28", "",
     lambda: conv1_model(frame_crossed(b"K\x01r" + (1 << 28).to_bytes(4, "little"), layer="conv1")), []),
    ("MMdnn pickle: a string across a frame's end hiding BINGET of an entry never stored", "",
     lambda: conv1_model(frame_crossed(b"h\x63", layer="conv1")), []),
    ("MMdnn weight file of Python 2 with a numpy scalar (caffe_cnn_epsilon)", "",
     lambda: python2_weights("caffe_cnn_epsilon"), []),
    ("ONNX 2 ConstantOfShape of 2^24 200-byte strings that nothing reads", ".onnx",
     lambda: onnx_string_fills(2, b"a" * 200, 1 << 24, read=False), []),
    ("MMdnn weight: frozenset of 2,000 references to a tuple of 2,000 references to a 100 KB integer", "",
     lambda: weighted_layer("fc_1", "bias", frozenset_of_tuples(2000, 2000, long4(100000))), []),
    ("MMdnn weight: set of 100,000 integers that hash alike", "",
     lambda: weighted_layer("fc_1", "bias", set_hashing_alike(100000)), []),
    ("MMdnn weight: dictionary keyed by a tuple of 50,000 references to a 1 MB integer", "",
     lambda: weighted_layer("fc_1", "bias", keyed_by_tuple(50000, long4(1 << 20))), []),
    ("MMdnn weight: fc_1 bias of 6,000 references to a text of 100,000 characters", "",
     lambda: weighted_layer("fc_1", "bias", shared_references(6000, text("x" * 100000))), []),
    ("MMdnn weight: conv bias of 6,000 references to 100,000 bytes", "",
     lambda: weighted_layer("conv", "bias", shared_references(6000, b"B" + (100000).to_bytes(4, "little") +
                                                                     bytes(100000))), []),
    ("MMdnn weight: batch-norm mean of 6,000 references to an array of 25,000 float32", "",
     lambda: weighted_layer("bn", "mean", shared_references(6000, numpy_array(np.zeros(25000, np.float32)))), []),
    ("MMdnn weight: fc_1 bias of 660 references to a text of 100,000 characters", "",
     lambda: weighted_layer("fc_1", "bias", shared_references(660, text("x" * 100000))), []),
    ("MMdnn weight: 1,900 _codecs.encode calls on one 1 MB text, a dictionary in a list", "",
     lambda: relu_with(calls_in_a_list(1900, ENCODE, MEGABYTE)), []),
    ("MMdnn weight: 2,000 numpy scalars of V1000000 from one 1 MB text, a layer's values", "",
     lambda: scalars_of_one_text(2000), []),
    ("MMdnn weight: 45,000 _codecs.encode calls on one 1 MB text, a dictionary in a list", "",
     lambda: relu_with(calls_in_a_list(45000, b"h\x01(h\x00h\x02tR", MEGABYTE, b"c_codecs\nencode\n",
                                       text("latin1"))), []),
    ("MMdnn weight: 2,000 OrderedDict calls on one list of 20,000 pairs, kept by the memo alone", "",
     lambda: relu_with(calls_kept_by_the_memo(2000, ORDERED_DICT, named_pairs(20000))), []),
    ("MMdnn weight: 268 _codecs.encode calls on one 1 MB text, the most admitted", "",
     lambda: relu_with(calls_in_a_list(268, ENCODE, MEGABYTE)), []),
    ("MMdnn weight: 265 OrderedDict calls on one list of 10,000 pairs, kept by the memo, the most admitted", "",
     lambda: relu_with(calls_kept_by_the_memo(265, ORDERED_DICT, named_pairs(10000))), []),
    ("MMdnn weight: element type named by a 1 MB shape '(1,1,...)f4'", "",
     lambda: relu_with(element_type(text("(" + "1," * 500000 + ")f4") + b"\x89\x88", b"")), []),
    ("MMdnn weight: element type named by 500,000 fields 'f,f,...' and called 10 times", "",
     lambda: relu_with(calls_in_a_list(10, b"cnumpy\ndtype\n(h\x00\x89\x88tR", text(",".join(["f"] * 500000)))), []),
    ("NNEF graph.quant string argument of byte 0xff", ".nnef", lambda: nnef_tagged(b"\xff"), []),
    ("NNEF graph.quant string argument of a surrogate (ED A0 80)", ".nnef", lambda: nnef_tagged(b"\xed\xa0\x80"), []),
    ("NNEF graph.quant string argument cut inside a character (C3)", ".nnef", lambda: nnef_tagged(b"a\xc3"), []),
    ("NNEF graph.quant string argument 'abc'", ".nnef", lambda: nnef_tagged(b"abc"), []),
    ("NNEF graph.quant of 100,000 string arguments 'caf\u00e9', each after a comment past ASCII", ".nnef",
     lambda: nnef_tagged(b"caf\xc3\xa9", 100000), []),
    ("MMdnn weight: conv1 bias of a 1 MB text and 1,000 references to a short one", "",
     lambda: conv_bias_listing(MEGABYTE, text("y") + b"q\x01", *[b"h\x01"] * 999), []),
    ("MMdnn weight: conv1 bias of 1 MB bytes and 1,000 references to a short one", "",
     lambda: conv_bias_listing(b"B" + (1000000).to_bytes(4, "little") + bytes(1000000), b"C\x01yq\x01",
                               *[b"h\x01"] * 999), []),
    ("MMdnn weight: conv1 bias of 1,000 floats and a 1 MB text", "",
     lambda: conv_bias_listing(*[b"G?\xf0" + bytes(6)] * 1000, MEGABYTE), []),
    ("MMdnn weight: conv1 bias of 1,001 floats, a list", "", lambda: conv_bias_listing(*[b"G?\xf0" + bytes(6)] * 1001), []),
    ("MMdnn IR graph of two nodes named bn1 (BatchNorm, then Relu)", "",
     lambda: mmdnn([node("bn1", "BatchNorm", ["in"], [1, 8, 8, 1], epsilon=0.001),
                    node("bn1", "Relu", ["in"], [1, 8, 8, 1])],
                   layer_weights("bn1", mean=numpy_array(np.zeros(1, np.float32)),
                                 var=numpy_array(np.ones(1, np.float32)))), []),
    ("600 KFM pads whose head and tail share one 200,000-entry vector", ".kfm", lambda: shared_pads(600, 200000), []),
    ("3,000 KFM pads whose head and tail share one 200,000-entry vector", ".kfm", lambda: shared_pads(3000, 200000),
     []),
    ("KFM conv naming one 100,000-entry dilations list 100,000 times", ".kfm",
     lambda: conv_of_shared_parameters(100000, 100000), []),
    ("1,000 KFM concats sharing one list of 200,000 references to a 200-byte name", ".kfm",
     lambda: concats_of_shared_inputs(1000, 200000, "n" * 200), []),
    ("KFM layers x, t, x (x reads t)", ".kfm",
     lambda: model_bytes([Layer(1, "x", [1, 4], params=[Param("shape", shape=[1, 4])]),
                          Layer(42, "t", [1, 4], inputs=[0]), Layer(42, "x", [1, 4], inputs=[1])]), []),
    ("TFLite constant kept outside the FlatBuffer", ".tflite", lambda: outside_data_model([1.0] * 4)[0], []),
    ("ONNX 20 sparse_value constants of 2^24 float64 values, one stored, added together", ".onnx",
     lambda: float64_fills(20, 1 << 24).SerializeToString(), []),
    ("ONNX 20 ConstantOfShape of 2^24 float64 values, added together", ".onnx",
     lambda: float64_fills(20, 1 << 24, form="ConstantOfShape").SerializeToString(), []),
    ("ONNX initializer whose data file is missing", ".onnx", lambda: shared_external_data(1, 4)[0].SerializeToString(),
     []),
    *[("ONNX ConstantOfShape of 2^20 float32, 1,000 %s nodes folding it in a chain, a Slice of its corner" % kind, ".onnx",
       lambda kind=kind: folding_chain(kind, 1000).SerializeToString(), []) for kind in CHAIN_LINKS],
    *[("ONNX 1,000 outputs, each %s of one ConstantOfShape of 2^20 float32" % article, ".onnx",
       lambda kind=kind: shared_outputs(kind, 1000).SerializeToString(), []) for kind, article in
      [("Identity", "an Identity"), ("Reshape", "a Reshape")]],
    ("TFLite FILL of 2^20 float32, then 1,000 TRANSPOSE and RESHAPE pairs", ".tflite",
     lambda: transposed_reshapes(1000), []),
    ("TFLite 1,000 outputs, each a RESHAPE of one FILL of 2^20 float32", ".tflite", lambda: reshaped_fills(1000), []),
]


def run(case, folder, before, limit, timeout, repeat):
    label, extension, make, options = case
    source = Path(folder) / ("model" + extension)
    files = make()
    for name, data in (files if isinstance(files, dict) else {source.name: files}).items():
        path = Path(folder) / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(data, Link):
            path.symlink_to(data.target)
        elif callable(data):  # makes what stands at the path: a FIFO
            data(path)
        else:
            path.write_bytes(data)
    tool = str(Path(before) / "convert.py") if before else str(ROOT / "tools" / "convert.py")
    if extension == ".kfm":
        command = [sys.executable, "-c", "import sys; from zorvane_kfm.kfm_reader import KFMImporter; "
                   "KFMImporter(sys.argv[1]).run()", str(source)]
    else:
        command = [sys.executable, tool, str(source), str(Path(folder) / "out.kfm")]
        command += [option.format(folder=folder) for option in options]
    env = dict(os.environ, PYTHONPATH=before or "", MPLBACKEND="Agg")

    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (limit << 30, limit << 30))

    times, peaks = [], []
    for _ in range(repeat):
        started = time.perf_counter()
        child = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=cap)
        timer = threading.Timer(timeout, child.kill)
        timer.start()
        _, status, usage = os.wait4(child.pid, 0)
        timer.cancel()
        times.append(time.perf_counter() - started)
        peaks.append(usage.ru_maxrss // 1024)
    elapsed = statistics.median(times)
    last = child.stderr.read().decode(errors="replace").strip().splitlines()
    if status == 0:
        outcome = "converted"
    elif last:
        outcome = last[-1][:90] + ("... (%d characters)" % len(last[-1]) if len(last[-1]) > 90 else "")
    elif os.WIFSIGNALED(status) and elapsed < timeout:
        outcome = "killed by signal %d" % os.WTERMSIG(status)
    else:
        outcome = "stopped after %d s" % timeout
    size = sum(os.lstat(os.path.join(root, name)).st_size for root, _, names in os.walk(folder)
               for name in names if name != "out.kfm")
    spread = " (%.2f-%.2f)" % (min(times), max(times)) if repeat > 1 else ""
    print("| %s | %d | %.2f s%s | %d MiB | %s |" % (label, size, elapsed, spread, max(peaks), outcome), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--before")
    parser.add_argument("--limit-gib", type=int, default=3)
    parser.add_argument("--timeout", type=int, default=120)
    parser.add_argument("--only", type=int, nargs="*")
    parser.add_argument("--repeat", type=int, default=1)
    args = parser.parse_args()
    print("| file | bytes | time | peak memory | outcome |")
    print("| --- | ---: | ---: | ---: | --- |")
    for i, case in enumerate(CASES):
        if args.only and i not in args.only:
            continue
        with tempfile.TemporaryDirectory() as folder:
            run(case, folder, args.before, args.limit_gib, args.timeout, args.repeat)


if __name__ == "__main__":
    main()
