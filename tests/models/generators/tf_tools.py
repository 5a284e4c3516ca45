"""What the generators that need TensorFlow share: their --out option, and running them again
under a Python that has TensorFlow (TF_TOOLS_PYTHON) when this one has not."""
import argparse
import importlib.util
import os
import subprocess
from pathlib import Path

TF_PYTHON = os.environ.get("TF_TOOLS_PYTHON", "/work/tfvenv/bin/python")


def out_folder(script, description, default_out, argv=None, modules=("tensorflow",)):
    """The folder to write into, or None when `script` ran again under TF_PYTHON instead, for
    want of one of `modules` here."""
    parser = argparse.ArgumentParser(description=description.splitlines()[0])
    parser.add_argument("--out", type=Path, default=default_out)
    out = parser.parse_args(argv).out
    if not all(importlib.util.find_spec(module) for module in modules):
        subprocess.run([TF_PYTHON, script, "--out", str(out)], check=True)
        return None
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
    out.mkdir(parents=True, exist_ok=True)
    return out
