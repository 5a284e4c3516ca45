"""The example caller keeps the user's files safe: outputs appear whole or not at
all, the model is never overwritten, and a model that cannot be converted ends
in one escaped line."""
import os
import resource
import subprocess
import sys
from pathlib import Path

import networkx
import pytest

import convert

ROOT = Path(__file__).resolve().parents[2]
MODEL = ROOT / "tests" / "models" / "tflite" / "mobilenet_v2_int8.tflite"


def copy_model(tmp_path):
    model = tmp_path / "model.tflite"
    model.write_bytes(MODEL.read_bytes())
    return model


def test_failed_write_keeps_the_earlier_output(tmp_path):
    model = copy_model(tmp_path)
    out = tmp_path / "model.kfm"
    out.write_bytes(b"earlier output")

    def small_file_limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, 64 * 1024))

    done = subprocess.run([sys.executable, str(ROOT / "tools" / "convert.py"), str(model), str(out)],
                          capture_output=True, text=True, preexec_fn=small_file_limit)
    assert done.returncode == 1
    assert done.stderr.splitlines() == ["Cannot convert: OSError: [Errno 27] File too large"]
    assert out.read_bytes() == b"earlier output"
    assert sorted(path.name for path in tmp_path.iterdir()) == ["model.kfm", "model.tflite"]


def test_written_output_replaces_the_earlier_one_with_its_permissions(tmp_path, capsys):
    model = copy_model(tmp_path)
    out = tmp_path / "model.kfm"
    out.write_bytes(b"earlier output")
    out.chmod(0o640)
    assert convert.run_command([str(model), str(out)]) == 0
    assert out.read_bytes()[4:8] == b"KFMx"
    assert out.stat().st_mode & 0o777 == 0o640
    assert sorted(path.name for path in tmp_path.iterdir()) == ["model.kfm", "model.tflite"]


@pytest.mark.parametrize("other_path", [
    lambda model: model,
    lambda model: model.parent / "." / ".." / model.parent.name / model.name,
    lambda model: os.link(model, model.parent / "linked.kfm") or model.parent / "linked.kfm",
    lambda model: os.symlink(model, model.parent / "pointing.kfm") or model.parent / "pointing.kfm",
], ids=["same path", "another spelling", "hard link", "symbolic link"])
@pytest.mark.parametrize("option", [[], ["--save-map"]], ids=["output", "plan image"])
def test_model_file_is_never_written_over(tmp_path, capsys, other_path, option):
    model = copy_model(tmp_path)
    target = other_path(model)
    arguments = [str(model), str(target)] if not option else [str(model), str(tmp_path / "m.kfm"), *option, str(target)]
    assert convert.run_command(arguments) == 1
    assert capsys.readouterr().err == "Cannot convert: ValueError: %s is the model file itself; choose another path\n" % target
    assert model.read_bytes() == MODEL.read_bytes()
    assert not (tmp_path / "m.kfm").exists()


@pytest.mark.parametrize("error", [
    MemoryError(), ZeroDivisionError("division by zero"), IndexError("list index out of range"),
    OverflowError("cannot fit 'int' into an index-sized integer"),
    networkx.NetworkXUnfeasible("Graph contains a cycle or graph changed during iteration"),
    RecursionError("maximum recursion depth exceeded"),
], ids=lambda error: type(error).__name__)
def test_every_refusal_is_one_line(tmp_path, capsys, monkeypatch, error):
    def failing_import(path, onnx_options=None, **options):
        raise error

    monkeypatch.setattr(convert, "import_model", failing_import)
    assert convert.run_command([str(copy_model(tmp_path)), str(tmp_path / "m.kfm")]) == 1
    assert capsys.readouterr().err == "Cannot convert: %s: %s\n" % (type(error).__name__, error)


@pytest.mark.parametrize("raw, shown", [
    ("y\x1b[2J\x07", "y\\x1b[2J\\x07"),
    ("\x9b31m\u202etxt", "\\x9b31m\\u202etxt"),
    ("déjà vu", "déjà vu"),
])
def test_names_from_the_model_are_escaped(tmp_path, capsys, monkeypatch, raw, shown):
    def failing_import(path, onnx_options=None, **options):
        raise ValueError("Model output %s was not imported" % raw)

    monkeypatch.setattr(convert, "import_model", failing_import)
    assert convert.run_command([str(copy_model(tmp_path)), str(tmp_path / "m.kfm")]) == 1
    assert capsys.readouterr().err == "Cannot convert: ValueError: Model output %s was not imported\n" % shown
