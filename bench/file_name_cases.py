"""The whole command on the files a user may hand it by odd names: each committed format under a
name holding the byte 0xff (with the output, the plan image and the labels named so too), an
output that is the --labels file, a plan image on /dev/null, and the same model by a plain name.

    .venv/bin/python bench/file_name_cases.py [--repeat 5]

Each case runs `python tools/convert.py ...` in a process of its own, round by round (the first
case moving by one each round); the line gives the median wall time, the median peak resident set
of the process (wait4), its exit status and the last line it printed.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from convert_bench import rounds

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PYTHON = os.path.join(ROOT, ".venv", "bin", "python")
CONVERT = os.path.join(ROOT, "tools", "convert.py")
MODELS = os.path.join(ROOT, "tests", "models")
TFLITE = os.path.join(MODELS, "tflite", "mobilenet_v2_int8.tflite")
BYTE_FF = "\udcff"


def odd_named_models(folder):
    """Each format's committed model under a name holding the byte: (case, model path)."""
    shutil.copy(TFLITE, os.path.join(folder, "m%s.tflite" % BYTE_FF))
    shutil.copy(os.path.join(MODELS, "onnx", "torch", "small_cnn_dynamo.onnx"), os.path.join(folder, "o%s.onnx" % BYTE_FF))
    shutil.copy(os.path.join(MODELS, "onnx", "torch", "small_cnn_dynamo.onnx.data"), folder)
    shutil.copytree(os.path.join(MODELS, "nnef", "small_cnn.nnef"), os.path.join(folder, "n%s.nnef" % BYTE_FF))
    for extension in (".pb", ".npy"):
        shutil.copy(os.path.join(MODELS, "mmdnn", "caffe_cnn" + extension), os.path.join(folder, "c%s" % BYTE_FF + extension))
    return [(kind, os.path.join(folder, name)) for kind, name in [
        ("tflite", "m%s.tflite" % BYTE_FF), ("onnx, external data", "o%s.onnx" % BYTE_FF),
        ("nnef folder", "n%s.nnef" % BYTE_FF), ("mmdnn", "c%s" % BYTE_FF)]]


def cases(folder):
    """(case, arguments of the command)."""
    odd = os.path.join(folder, "d" + BYTE_FF)
    os.mkdir(odd)
    labels = os.path.join(odd, "labels%s.txt" % BYTE_FF)
    with open(labels, "w") as handle:
        handle.write("cat\ndog\n")
    written = [os.path.join(odd, "out%s.kfm" % BYTE_FF), "--save-map", os.path.join(odd, "plan%s.png" % BYTE_FF),
               "--labels", labels]
    plain_labels = os.path.join(folder, "labels.txt")
    shutil.copy(labels, plain_labels)
    return [("0xff names: " + kind, [model, *written]) for kind, model in odd_named_models(odd)] + [
        ("output is the --labels file", [TFLITE, plain_labels, "--labels", plain_labels]),
        ("--save-map /dev/null", [TFLITE, os.path.join(folder, "null.kfm"), "--save-map", "/dev/null"]),
        ("plain names, --save-map", [TFLITE, os.path.join(folder, "plain.kfm"), "--save-map",
                                     os.path.join(folder, "plain.png")]),
        ("plain names", [TFLITE, os.path.join(folder, "plain.kfm")]),
    ]


def run(arguments):
    started = time.perf_counter()
    child = subprocess.Popen([PYTHON, CONVERT, *arguments], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    printed = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    lines = printed.decode(errors="replace").splitlines() or [""]
    return time.perf_counter() - started, usage.ru_maxrss, os.waitstatus_to_exitcode(status), lines[-1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        listed = cases(folder)
        results = {name: [] for name, _ in listed}
        for name, arguments in rounds(listed, args.repeat):
            results[name].append(run(arguments))
            with open(os.path.join(folder, "labels.txt"), "w") as handle:  # an unfixed command writes over it
                handle.write("cat\ndog\n")
    for name, runs in results.items():
        seconds = statistics.median(run[0] for run in runs)
        peak = statistics.median(run[1] for run in runs) / 1024
        print("%-34s %6.2f s %6.0f MiB  exit %d  %s" % (name, seconds, peak, runs[-1][2], runs[-1][3][:110]))


if __name__ == "__main__":
    sys.exit(main())
