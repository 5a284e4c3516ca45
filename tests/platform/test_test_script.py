"""scripts/test keeps the temporary files of the tests, and of the commands they start, in
the checkout: a run leaves nothing in the temporary folder it was given. The script runs in a
checkout of its own that shares this one's tests and environment, its set-up a stand-in."""
import os
import shutil
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
# A test that makes a temporary folder of its own and starts a set-up script in it.
TEST_WITH_TEMPORARY_FILES = "tests/platform/test_setup_script.py::test_a_run_with_nothing_to_do_takes_no_lock"


def checkout(tmp_path):
    root = tmp_path / "checkout"
    (root / "scripts").mkdir(parents=True)
    shutil.copy(ROOT / "scripts" / "test", root / "scripts" / "test")
    (root / "scripts" / "setup").write_text("#!/bin/sh\nexit 0\n")
    (root / "scripts" / "setup").chmod(0o755)
    shutil.copy(ROOT / "pyproject.toml", root / "pyproject.toml")
    (root / "tests").symlink_to(ROOT / "tests")
    (root / ".venv").symlink_to(ROOT / ".venv")
    return root


def test_a_run_leaves_the_system_temporary_folder_empty(tmp_path):
    root = checkout(tmp_path)
    system_temporary = tmp_path / "system-tmp"
    system_temporary.mkdir()
    environment = dict(os.environ, TMPDIR=str(system_temporary))
    run = subprocess.run([str(root / "scripts" / "test"), TEST_WITH_TEMPORARY_FILES, "-p", "no:cacheprovider"],
                         cwd=root, env=environment, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "1 passed" in run.stdout
    assert list(system_temporary.iterdir()) == []
