"""MMdnn IR models of many convolution and pooling windows, written by MMdnn's own parsers, to
check that what they write converts the same before and after a change of the reader.

    python tests/models/generators/mmdnn_window_models.py OUT           # re-runs itself with $MMDNN_PYTHON
    python tests/models/generators/mmdnn_window_models.py --fixtures    # tests/models/mmdnn/windows (needs Keras)

Writes OUT/<source>_<name>.pb and .npy:
    caffe_h<H>     Caffe networks over an input of H x H: one branch from the input for each
                   convolution (kernel, stride, pad, dilation) and each pooling (MAX and AVE,
                   kernel, stride, pad; Caffe rounds pooled sizes up), and a global pooling.
    darknet_<name> Darknet networks (padded convolutions, max pooling), when the
                   parser runs (an empty stand-in module takes its stray `torch` import).
    keras_<name>   Keras models of one window each (SAME and VALID, dilated convolutions, global
                   pooling), when keras and tensorflow import (MMdnn's parser takes Keras 2:
                   tensorflow-cpu 2.15 with protobuf 3.20.3 and numpy<2 install beside mmdnn).
Then list them with `bench/layer_listings.py --models OUT` in each checkout.

--fixtures writes the two committed models under tests/models/mmdnn/windows whose stated output is
not what their pads give, as MMdnn writes them: caffe_ceil_pools (pools that round up) and
keras_dilated_same (a dilated SAME convolution).
"""
import os
import subprocess
import sys
import tempfile
import types
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from mmdnn_test_models import MMDNN_PYTHON, OUT, rng_for, save_caffe  # noqa: E402

FIXTURES = OUT / "windows"

CAFFE_SIZES = (2, 3, 7, 8, 9, 13)
CONVOLUTIONS = [(k, s, p, d) for k in (1, 2, 3, 5) for s in (1, 2, 3) for p in (0, 1, 2) for d in (1, 2)]
POOLINGS = [(kind, k, s, p) for kind in ("MAX", "AVE") for k in (1, 2, 3) for s in (1, 2, 3, 4, 5) for p in (0, 1, 2) if p < k]


def mmtoir(*arguments):
    subprocess.run([str(Path(sys.executable).parent / "mmtoir"), *arguments], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def caffe_net(name, size, convolutions, poolings):
    """A Caffe network over a 3-channel size x size input: each window a branch of its own, and a
    global pooling."""
    from mmdnn.conversion.caffe import caffe_pb2
    rng = rng_for("windows/" + name)
    net = caffe_pb2.NetParameter(name=name)
    data = net.layer.add(name="data", type="Input", top=["data"])
    data.input_param.shape.add(dim=[1, 3, size, size])
    blobs = {}
    for k, s, p, d in convolutions:
        if size + 2 * p < d * (k - 1) + 1:
            continue
        layer = "conv_k%d_s%d_p%d_d%d" % (k, s, p, d)
        conv = net.layer.add(name=layer, type="Convolution", bottom=["data"], top=[layer]).convolution_param
        conv.num_output = 4
        conv.kernel_size.append(k)
        conv.stride.append(s)
        conv.pad.append(p)
        conv.dilation.append(d)
        blobs[layer] = [rng.uniform(-0.5, 0.5, (4, 3, k, k)), rng.uniform(-0.5, 0.5, 4)]
    for kind, k, s, p in poolings:
        layer = "pool_%s_k%d_s%d_p%d" % (kind.lower(), k, s, p)
        pool = net.layer.add(name=layer, type="Pooling", bottom=["data"], top=[layer]).pooling_param
        pool.pool = getattr(caffe_pb2.PoolingParameter, kind)
        pool.kernel_size, pool.stride, pool.pad = k, s, p
    net.layer.add(name="global", type="Pooling", bottom=["data"], top=["global"]).pooling_param.global_pooling = True
    return net, blobs


def write_caffe(out, work, name, size, convolutions, poolings):
    prototxt, caffemodel = save_caffe(*caffe_net(name, size, convolutions, poolings), work / name)
    mmtoir("-f", "caffe", "-n", str(prototxt), "-w", str(caffemodel), "-o", str(out / name))


def make_caffe(out, work):
    for size in CAFFE_SIZES:
        write_caffe(out, work, "caffe_h%d" % size, size, CONVOLUTIONS, POOLINGS)


DARKNET = {
    "tiny": [("convolutional", dict(size=3, stride=1, pad=1, filters=4)),
             ("maxpool", dict(size=2, stride=2)),
             ("convolutional", dict(size=3, stride=2, pad=1, filters=4)),
             ("convolutional", dict(size=1, stride=1, pad=1, filters=4)),
             ("maxpool", dict(size=3, stride=2)),
             ("maxpool", dict(size=2, stride=1))],
}


def darknet_cfg(layers, size):
    text = "[net]\nbatch=1\nsubdivisions=1\nwidth=%d\nheight=%d\nchannels=3\n\n" % (size, size)
    for kind, options in layers:
        text += "[%s]\n" % kind
        if kind == "convolutional":
            text += "batch_normalize=1\nactivation=leaky\n"
        text += "".join("%s=%s\n" % item for item in options.items()) + "\n"
    return text


def darknet_weights(layers, rng):
    """Darknet's weight file: a header, then per convolution its batch-norm values and its filter."""
    import numpy as np
    values, channels = [], 3
    for kind, options in layers:
        if kind != "convolutional":
            continue
        filters = options["filters"]
        values += [rng.uniform(-0.5, 0.5, filters), rng.uniform(0.5, 1.5, filters),
                   rng.uniform(-0.5, 0.5, filters), rng.uniform(0.5, 1.5, filters),
                   rng.uniform(-0.5, 0.5, filters * channels * options["size"] ** 2)]
        channels = filters
    header = np.array([0, 2, 0], np.int32).tobytes() + np.array([0], np.int64).tobytes()
    return header + np.concatenate(values).astype(np.float32).tobytes()


def make_darknet(out, work):
    sys.modules.setdefault("torch", types.ModuleType("torch"))
    from mmdnn.conversion.darknet.darknet_parser import DarknetParser
    for name, layers in DARKNET.items():
        cfg, weights = work / (name + ".cfg"), work / (name + ".weights")
        cfg.write_text(darknet_cfg(layers, 16))
        weights.write_bytes(darknet_weights(layers, rng_for("windows/darknet/" + name)))
        parser = DarknetParser(str(cfg), str(weights), "1")
        parser.run(str(out / ("darknet_" + name)))


def keras_layers():
    """(name, layer) for each window: MMdnn's Keras parser takes a Sequential model only."""
    from tensorflow import keras
    layers = keras.layers
    made = []
    for padding in ("same", "valid"):
        for k, s, d in [(3, 1, 1), (3, 2, 1), (2, 2, 1), (5, 3, 1), (3, 1, 2), (2, 1, 3)]:
            made.append(("conv_%s_k%d_s%d_d%d" % (padding, k, s, d),
                         layers.Conv2D(4, k, strides=s, dilation_rate=d, padding=padding)))
        for k, s in [(2, 2), (3, 2), (3, 1), (2, 3)]:
            made.append(("max_%s_k%d_s%d" % (padding, k, s), layers.MaxPooling2D(k, strides=s, padding=padding)))
            made.append(("avg_%s_k%d_s%d" % (padding, k, s), layers.AveragePooling2D(k, strides=s, padding=padding)))
    made.append(("global_avg", layers.GlobalAveragePooling2D()))
    made.append(("global_max", layers.GlobalMaxPooling2D()))
    return made


def make_keras(out, work, made=None):
    from keras.src.engine import input_layer, node as keras_node
    from mmdnn.conversion.keras.keras2_parser import Keras2Parser
    from tensorflow import keras, nest
    # Keras 2.15 gives a node's one inbound layer alone, and an input's shape in a list, where the
    # parser, written for Keras 2.2, takes a list of layers and the shape itself.
    inbound = keras_node.Node.inbound_layers
    keras_node.Node.inbound_layers = property(lambda node: nest.flatten(inbound.fget(node)))
    input_layer.InputLayer.output_shape = property(lambda layer: tuple(layer.output.shape))
    keras.utils.set_random_seed(7)
    for name, layer in made or keras_layers():
        model = keras.Sequential([keras.layers.Input((9, 9, 3)), layer])
        saved = work / (name + ".h5")
        model.save(str(saved))
        Keras2Parser(str(saved)).run(str(out / ("keras_" + name)))


def make_fixtures(work):
    """The committed fixtures: Caffe pools whose stated size rounds up past their pads, and a Keras
    convolution dilated under SAME padding, whose pads MMdnn takes from the undilated kernel."""
    from tensorflow import keras
    FIXTURES.mkdir(parents=True, exist_ok=True)
    write_caffe(FIXTURES, work, "caffe_ceil_pools", 8, [], [("MAX", 3, 4, 2), ("AVE", 2, 5, 0)])
    make_keras(FIXTURES, work, [("dilated_same", keras.layers.Conv2D(4, 3, dilation_rate=2, padding="same"))])
    for path in FIXTURES.glob("*.json"):
        path.unlink()


def main():
    try:
        import mmdnn  # noqa: F401
    except ImportError:
        return subprocess.run([MMDNN_PYTHON, __file__] + sys.argv[1:], check=True).returncode
    with tempfile.TemporaryDirectory() as folder:
        if sys.argv[1:] == ["--fixtures"]:
            make_fixtures(Path(folder))
            return 0
        out = Path(sys.argv[1]).resolve()
        out.mkdir(parents=True, exist_ok=True)
        for source, make in (("caffe", make_caffe), ("darknet", make_darknet), ("keras", make_keras)):
            try:
                make(out, Path(folder))
            except Exception as error:  # a source whose parser cannot run here is said, and the rest made
                print("%s: not made: %s: %s" % (source, type(error).__name__, error), file=sys.stderr)
    for path in sorted(out.glob("*.pb")):
        print(path.stem)
    return 0


if __name__ == "__main__":
    sys.exit(main())
