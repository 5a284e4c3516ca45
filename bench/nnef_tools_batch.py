"""Converts ONNX and TFLite models to NNEF with nnef-tools, in the venv that holds it (bench/.venv-nnef).

    bench/.venv-nnef/bin/python bench/nnef_tools_batch.py LIST

LIST names one MODEL.onnx or MODEL.tflite a line; each becomes the folder MODEL.nnef beside it, or
nothing where nnef-tools fails on it. One process converts them all, so its imports are paid once.
"""
import contextlib
import io
import os
import runpy
import sys


def convert(path):
    stem, extension = os.path.splitext(path)
    sys.argv = ["nnef_tools.convert", "--input-format", extension[1:], "--output-format", "nnef", "--keep-io-names",
                "--input-model", path, "--output-model", stem + ".nnef"]
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        try:
            runpy.run_module("nnef_tools.convert", run_name="__main__")
        except BaseException:  # a model nnef-tools cannot convert is left without its folder
            pass


def main():
    with open(sys.argv[1]) as listed:
        for line in listed:
            if line.strip():
                convert(line.strip())


if __name__ == "__main__":
    main()
