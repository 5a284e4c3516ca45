"""Seeded mutations of the committed NNEF and MMdnn models (and, through the
generators of their fuzz tests, of TFLite, ONNX and KFM files), each converted by
tools/convert.py in a forked process of its own (a KFM file read back by
KFMImporter): a crash shows as the child's signal, a hang as its timeout, and
every child's wall time and peak resident memory are measured.

Run as a script: python mutated_models.py nnef|mmdnn|tflite|onnx|kfm COUNT SEED [--keep DIR]
prints one JSON line with the outcomes, the refusal lines and the time and
memory maxima; --keep copies every file that ended otherwise than in a model or
one line.
"""
import argparse
import collections
import contextlib
import io
import json
import os
import random
import re
import resource
import shutil
import signal
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
MODELS = ROOT / "tests" / "models"
sys.path[:0] = [str(ROOT / "tools")] + [str(ROOT / "tests" / name) for name in ("tflite_reader", "kfm_reader",
                                                                             "onnx_reader")]
import convert  # noqa: E402
from zorvane_kfm import mmdnn_ir as ir  # noqa: E402
# Imported once here, so that every forked child starts with them.
from zorvane_kfm import kfm_reader, mmdnn_reader, model_writer, nnef_reader, onnx_reader, tflite_reader  # noqa: E402,F401

# Below this nothing of a converter fits; above it a crafted file is refused
# before the machine runs out.
ADDRESS_LIMIT = 6 << 30

NNEF_FOLDERS = ["small_cnn.nnef", "arithmetic_float32.nnef", "prelu_l2_norm_float32.nnef", "shaping_ops.nnef",
                "mobilenet_v2_float32.nnef"]
NNEF_FILES = ["small_cnn.graph.nnef", "arithmetic_float32.graph.nnef", "shaping_ops.graph.nnef",
              "prelu_l2_norm_float32.graph.nnef", "mobilenet_v2_float32.graph.nnef"]
MMDNN_MODELS = ["caffe_cnn", "caffe_flatten", "gru", "ssd_head"]

TOKENS = ["-", "(", ")", "[", "]", ",", ";", "=", "<", ">", "'", ":", "{", "}", "#", "relu", "x", "0", "-1",
          "1e30", "nan", "true", "variable", "external", "constant<scalar>", "->", "!", "graph", "version 1.0;"]
NUMBERS = ["0", "-1", "-7", "2", "16384", "65536", "1000000", "4294967296", "9223372036854775807", "1.5", "1e-45",
           "100000000000000000000"]
LABELS = ["../outside", "//tmp/outside", "/../../etc/passwd", "a/../../b", "", ".", "variable1/../variable2"]
IR_OPS = ["Conv", "Pool", "Relu", "Add", "Concat", "Reshape", "Transpose", "Const", "DataInput", "Fill", "Split",
          "Slice", "StridedSlice", "FullyConnected", "BatchNorm", "Pad", "Mystery", "", "CudnnRNN", "Pack",
          "VariableV2", "Shape", "Squeeze", "Mean", "Softmax", "DepthwiseConv", "Flatten"]
EXTREMES = [0, -1, 1, 2, 7, 1 << 14, 10000, 1 << 31, -(1 << 40), (1 << 62)]


# NNEF

# How often each text mutation is drawn: mostly changed numbers and names,
# which reach the handlers; text the parser refuses less often.
TEXT_WEIGHTS = [1, 2, 2, 6, 3, 2, 1, 1, 2]


def mutate_text(text, rng):
    kind = rng.choices(range(len(TEXT_WEIGHTS)), TEXT_WEIGHTS)[0]
    if kind == 0:
        return text[:rng.randrange(len(text))]
    if kind == 1:
        at = rng.randrange(len(text))
        return text[:at] + text[at + rng.randint(1, 20):]
    if kind == 2:
        at = rng.randrange(len(text))
        return text[:at] + rng.choice(TOKENS) + text[at:]
    if kind == 3:
        numbers = list(re.finditer(r"\d+(\.\d+)?", text))
        if numbers:
            match = rng.choice(numbers)
            return text[:match.start()] + rng.choice(NUMBERS) + text[match.end():]
    if kind == 4:
        lines = text.splitlines(keepends=True)
        i, j = rng.randrange(len(lines)), rng.randrange(len(lines))
        choice = rng.randrange(3)
        if choice == 0:
            lines.insert(j, lines[i])
        elif choice == 1:
            lines[i], lines[j] = lines[j], lines[i]
        else:
            del lines[i]
        return "".join(lines)
    if kind == 5:
        names = re.findall(r"[A-Za-z_]\w*", text)
        if names:
            old, new = rng.choice(names), rng.choice(names + ["relu", "conv", "mystery", "box", "reshape"])
            return re.sub(r"\b%s\b" % re.escape(old), new, text, count=rng.choice([1, 0]))
    if kind == 6:
        labels = list(re.finditer(r"label = '([^']*)'", text))
        if labels:
            match = rng.choice(labels)
            return text[:match.start(1)] + rng.choice(LABELS) + text[match.end(1):]
    if kind == 7:
        depth = rng.choice([50, 2000, 30000])
        return text.replace("relu(", "relu(" * depth, 1).replace(");", ")" * depth + ";", 1)
    data = bytearray(text.encode())
    for _ in range(rng.randint(1, 8)):
        data[rng.randrange(len(data))] = rng.randrange(256)
    return data.decode("latin1")


def mutate_bytes(data, rng):
    data = bytearray(data)
    if not data:
        return bytes(rng.randbytes(rng.randint(0, 64)))
    kind = rng.randrange(4)
    if kind == 0:
        return bytes(data[:rng.randrange(len(data))])
    if kind == 1:
        at = rng.randrange(len(data))
        del data[at:at + rng.randint(1, 64)]
    elif kind == 2:
        # NNEF tensor headers and numpy headers hold counts in 32-bit words.
        at = rng.randrange(0, max(1, min(len(data), 128) - 4)) & ~3
        data[at:at + 4] = rng.choice([0, 1, 0x7FFFFFFF, 0xFFFFFFFF, rng.getrandbits(32)]).to_bytes(4, "little")
    else:
        for _ in range(rng.randint(1, 8)):
            data[rng.randrange(len(data))] = rng.randrange(256)
    return bytes(data)


def nnef_case(rng, folder):
    if rng.random() < 0.5:
        source = MODELS / "nnef" / rng.choice(NNEF_FOLDERS)
        model = folder / source.name
        shutil.copytree(source, model)
        graph_file = model / "graph.nnef"
        if rng.random() < 0.25:
            data_file = rng.choice(sorted(model.glob("*.dat")))
            data_file.write_bytes(mutate_bytes(data_file.read_bytes(), rng))
            return model
    else:
        source = MODELS / "nnef" / rng.choice(NNEF_FILES)
        model = graph_file = folder / "graph.nnef"
        shutil.copyfile(source, graph_file)
    text = graph_file.read_text()
    for _ in range(rng.choice([1, 1, 1, 2, 3])):
        text = mutate_text(text, rng) or text
    graph_file.write_bytes(text.encode("utf-8", "surrogateescape") if isinstance(text, str) else text)
    return model


# MMdnn

def mutate_graph(data, rng):
    graph = ir.GraphDef()
    try:
        graph.ParseFromString(data)
    except Exception:  # bytes an earlier mutation left unreadable
        return mutate_bytes(data, rng)
    if not graph.node:
        return data
    target = rng.choice(graph.node)
    kind = rng.randrange(6)
    if kind == 0:
        target.op = rng.choice(IR_OPS)
    elif kind == 1 and target.attr:
        value = target.attr[rng.choice(sorted(target.attr))]
        if value.list.i:
            value.list.i[rng.randrange(len(value.list.i))] = rng.choice(EXTREMES)
        elif value.list.shape:
            shape = rng.choice(value.list.shape)
            if shape.dim:
                shape.dim[rng.randrange(len(shape.dim))].size = rng.choice(EXTREMES)
            else:
                shape.dim.add(size=rng.choice(EXTREMES))
        elif value.HasField("tensor"):
            tensor = value.tensor
            choice = rng.randrange(3)
            if choice == 0:
                tensor.dtype = rng.choice([0, 1, 3, 9, 10, 99])
            elif choice == 1:
                tensor.tensor_shape.dim.add(size=rng.choice(EXTREMES))
            else:
                tensor.tensor_content = tensor.tensor_content[:rng.randrange(len(tensor.tensor_content) + 1)]
        else:
            value.i = rng.choice(EXTREMES)
    elif kind == 2:
        for key in ("dilations", "strides", "kernel_shape", "pads", "axis", "num_split", "group"):
            if key in target.attr and rng.random() < 0.5:
                entries = target.attr[key].list.i
                if entries:
                    entries[rng.randrange(len(entries))] = rng.choice(EXTREMES)
                else:
                    target.attr[key].i = rng.choice(EXTREMES)
    elif kind == 3:
        names = [node.name for node in graph.node]
        choice = rng.randrange(3)
        if choice == 0:
            target.input.append(rng.choice(names + ["missing", target.name, "^" + names[0], names[0] + ":7"]))
        elif choice == 1 and target.input:
            del target.input[rng.randrange(len(target.input))]
        else:
            target.name = rng.choice(names + ["", "a/b", "x\x1b[2J"])
    elif kind == 4:
        graph.node.remove(target)
    else:
        graph.node.append(rng.choice(graph.node))
    return graph.SerializeToString()


def mutate_weights(path, rng):
    weights = np.load(path, allow_pickle=True).item()
    if not weights:
        return
    layer = rng.choice(sorted(weights))
    kind = rng.randrange(5)
    if kind == 0:
        del weights[layer]
    elif kind == 1 and weights[layer]:
        key = rng.choice(sorted(weights[layer]))
        weights[layer][key] = rng.choice([None, "text", 3, [1.0, 2.0], np.zeros(rng.choice([0, 1, 5])),
                                          np.zeros((2, 2), np.float64), np.array(["a"]), {"nested": 1}])
    elif kind == 2 and weights[layer]:
        key = rng.choice(sorted(weights[layer]))
        array = np.asarray(weights[layer][key])
        weights[layer][key] = array.reshape(-1) if rng.random() < 0.5 else array.astype(rng.choice(
            [np.float16, np.int64, np.uint8, np.complex64, object]))
    elif kind == 3:
        # Every layer's arrays one array, shared through the pickle memo.
        shared = next(iter(weights[layer].values()), np.zeros(1))
        for entry in weights.values():
            for key in entry:
                entry[key] = shared
    else:
        weights[rng.choice(["", "x\x1b[2J", layer + "/read"])] = weights[layer]
    np.save(path, weights, allow_pickle=True)


def mmdnn_case(rng, folder):
    name = rng.choice(MMDNN_MODELS)
    prefix = folder / name
    shutil.copyfile(MODELS / "mmdnn" / (name + ".pb"), str(prefix) + ".pb")
    weights = MODELS / "mmdnn" / (name + ".npy")
    if weights.exists() and rng.random() < 0.85:
        shutil.copyfile(weights, str(prefix) + ".npy")
    pb, npy = Path(str(prefix) + ".pb"), Path(str(prefix) + ".npy")
    # Structured changes to the weights are made on the committed file, which
    # this script may unpickle; byte changes after them.
    if npy.exists() and rng.random() < 0.3:
        mutate_weights(str(npy), rng)
        if rng.random() < 0.5:
            return str(prefix)
    for _ in range(rng.choice([1, 1, 2])):
        kind = rng.randrange(4) if npy.exists() else rng.randrange(2)
        if kind == 0:
            pb.write_bytes(mutate_graph(pb.read_bytes(), rng))
        elif kind == 1:
            pb.write_bytes(mutate_bytes(pb.read_bytes(), rng))
        elif kind == 2 or len(npy.read_bytes()) <= 10:  # a file an earlier change cut to its first bytes
            npy.write_bytes(mutate_bytes(npy.read_bytes(), rng))
        else:
            content = npy.read_bytes()
            at = rng.randrange(10, min(len(content), 128))
            npy.write_bytes(content[:at] + mutate_bytes(content[at:at + 16], rng) + content[at + 16:])
    return str(prefix)


# TFLite, ONNX and KFM: the mutations of their fuzz tests, on the same seed files

SEED_FILES = {}


def seed_files(kind, read):
    """The seed files of `kind`, read once per process."""
    if kind not in SEED_FILES:
        SEED_FILES[kind] = read()
    return SEED_FILES[kind]


def tflite_case(rng, folder):
    import fuzz_cases
    from tflite_models import model_path
    bases = seed_files("tflite", lambda: {name: Path(model_path(name)).read_bytes() for name in fuzz_cases.BASES})
    path = folder / "model.tflite"
    path.write_bytes(fuzz_cases.mutate(bases[rng.choice(fuzz_cases.BASES)], rng)[0])
    return path


def kfm_case(rng, folder):
    import fuzz_reader
    path = folder / "model.kfm"
    path.write_bytes(fuzz_reader.mutate(rng.choice(seed_files("kfm", fuzz_reader.seeds)), rng))
    return path


def onnx_case(rng, folder):
    import onnx_fuzz_cases
    data, data_files = rng.choice(seed_files("onnx", lambda: onnx_fuzz_cases.seed_models(2 << 20)))
    return onnx_fuzz_cases.write_case(folder, onnx_fuzz_cases.mutate(data, rng), data_files)


CASES = {"nnef": nnef_case, "mmdnn": mmdnn_case, "tflite": tflite_case, "onnx": onnx_case, "kfm": kfm_case}


# One conversion in a child process

def command(model, out):
    """(exit code, error lines) of tools/convert.py's command on `model`; a KFM
    file, which the command does not convert, is read back by KFMImporter and a
    failure ends in the command's line."""
    if str(model).endswith(".kfm"):
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                kfm_reader.KFMImporter(str(model)).run()
            return 0, []
        except convert.REFUSALS as error:
            return 1, [convert.failure_line(error)]
    errors = io.StringIO()
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(errors):
        code = convert.run_command([str(model), str(out)])
    return code, errors.getvalue().splitlines()


def outcome_of(model, out):
    """How tools/convert.py's command ends for `model`: converted, one line
    (then the line itself after a tab) or an escaped exception (with its type
    and text)."""
    try:
        code, lines = command(model, out)
    except BaseException as error:  # what the caller's command did not end in one line
        return "escaped %s: %s" % (type(error).__name__, str(error)[:200])
    if code == 0:
        return "converted"
    if code == 1 and len(lines) == 1 and lines[0].startswith("Cannot convert: "):
        return "refused in one line\t%s" % lines[0]
    return "ended otherwise (code %s): %s" % (code, " | ".join(lines)[:200])


def run_in_child(model, out, timeout):
    """(outcome, seconds, peak resident MiB) of converting `model` in a forked child."""
    reader, writer = os.pipe()
    started = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        os.close(reader)
        code = 0
        try:
            resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_LIMIT, ADDRESS_LIMIT))
            tempfile.tempdir = str(Path(out).parent)
            os.write(writer, outcome_of(model, out).encode("utf-8", "backslashreplace"))
        except BaseException:
            code = 3
        finally:
            os._exit(code)
    os.close(writer)
    timer = threading.Timer(timeout, os.kill, (pid, signal.SIGKILL))
    timer.start()
    _, status, usage = os.wait4(pid, 0)
    timed_out = not timer.is_alive()
    timer.cancel()
    seconds = time.perf_counter() - started
    with os.fdopen(reader, "rb") as pipe:
        outcome = pipe.read().decode("utf-8", "replace")
    if timed_out:
        outcome = "timeout"
    elif os.WIFSIGNALED(status):
        outcome = "signal %d" % os.WTERMSIG(status)
    elif not outcome:
        outcome = "no outcome (exit %d)" % os.WEXITSTATUS(status)
    return outcome, seconds, usage.ru_maxrss / 1024


def is_sound(outcome):
    return outcome == "converted" or outcome.startswith("refused ")


def run(kind, count, seed, timeout=60, keep=None):
    rng = random.Random(seed)
    outcomes = collections.Counter()
    slowest = (0.0, None)
    largest = (0.0, None)
    faults = []
    lines = []
    with tempfile.TemporaryDirectory() as scratch:
        for case in range(count):
            folder = Path(scratch) / ("case%d" % case)
            folder.mkdir()
            model = CASES[kind](rng, folder)
            outcome, seconds, peak = run_in_child(model, folder / "out.kfm", timeout)
            outcome, _, line = outcome.partition("\t")
            if line:
                lines.append({"case": case, "line": line})
            outcomes[outcome if is_sound(outcome) else outcome.split(":")[0]] += 1
            slowest = max(slowest, (seconds, case))
            largest = max(largest, (peak, case))
            if not is_sound(outcome):
                faults.append({"case": case, "outcome": outcome})
                if keep:
                    shutil.copytree(folder, Path(keep) / ("%s_%d_%d" % (kind, seed, case)), dirs_exist_ok=True)
            shutil.rmtree(folder)
    return {"format": kind, "files": count, "seed": seed, "outcomes": dict(outcomes),
            "max_seconds": round(slowest[0], 2), "slowest_case": slowest[1],
            "max_peak_mib": round(largest[0]), "largest_case": largest[1], "faults": faults[:20],
            "refusal_lines": lines}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("format", choices=sorted(CASES))
    parser.add_argument("count", type=int)
    parser.add_argument("seed", type=int)
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--keep")
    args = parser.parse_args()
    print(json.dumps(run(args.format, args.count, args.seed, args.timeout, args.keep)))


if __name__ == "__main__":
    main()
