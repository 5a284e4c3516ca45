"""scripts/test keeps what the tests write in the checkout: a run leaves nothing in the
temporary folder it was given nor in the home folder, where the libraries keep their caches.
The script runs in a checkout of its own that shares this one's tests, tools and environment
(but for the environment's temporary folder, its own), its set-up a stand-in."""
import os
import pwd
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
# Tests that make temporary folders of their own and start onnxruntime and matplotlib.
TESTS_WRITING_FILES = ["tests/e2e/test_onnx_legacy_shape_chains.py",
                       "tests/model_writer/test_memory_image.py::test_other_path_is_used_as_given"]


def checkout(tmp_path):
    root = tmp_path / "checkout"
    (root / "scripts").mkdir(parents=True)
    shutil.copy(ROOT / "scripts" / "test", root / "scripts" / "test")
    (root / "scripts" / "setup").write_text("#!/bin/sh\nexit 0\n")
    (root / "scripts" / "setup").chmod(0o755)
    shutil.copy(ROOT / "pyproject.toml", root / "pyproject.toml")
    for shared in ("tests", "tools"):
        (root / shared).symlink_to(ROOT / shared)
    (root / ".venv").mkdir()
    for entry in (ROOT / ".venv").iterdir():
        if entry.name != "tmp":
            (root / ".venv" / entry.name).symlink_to(entry)
    # Any user who runs the tests writes here, as in a temporary folder.
    (root / ".venv" / "tmp").mkdir()
    (root / ".venv" / "tmp").chmod(0o1777)
    return root


def test_a_run_leaves_the_temporary_and_home_folders_empty(tmp_path):
    root = checkout(tmp_path)
    system_temporary, home = tmp_path / "system-tmp", tmp_path / "home"
    system_temporary.mkdir()
    home.mkdir()
    environment = {"PATH": os.environ["PATH"], "HOME": str(home), "TMPDIR": str(system_temporary)}
    run = subprocess.run([str(root / "scripts" / "test"), *TESTS_WRITING_FILES, "-p", "no:cacheprovider"],
                         cwd=root, env=environment, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert " passed" in run.stdout and "skipped" not in run.stdout
    assert list(system_temporary.iterdir()) == []
    assert list(home.iterdir()) == []


def test_a_user_who_cannot_write_the_checkout_runs_the_tests_without_pytest_s_cache(tmp_path):
    """Root runs the script as nobody, who may read and search every folder, as a shared checkout's users
    may; any other user runs it in a checkout made read-only."""
    root = checkout(tmp_path)
    home = tmp_path / "home"
    home.mkdir(mode=0o777)
    home.chmod(0o777)
    environment = {"PATH": os.environ["PATH"], "HOME": str(home)}
    command = [str(root / "scripts" / "test"),
               "tests/e2e/test_refusal_words.py::test_errors_without_a_model_said_in_words"]
    user = pwd.getpwuid(os.geteuid()).pw_name
    if os.geteuid() == 0:
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            pytest.skip("running the tests as a user who cannot write the checkout needs setpriv when they run as root")
        nobody, user = pwd.getpwnam("nobody"), "nobody"
        command = [setpriv, "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid, "--clear-groups",
                   "--inh-caps=+dac_read_search", "--ambient-caps=+dac_read_search", *command]
    root.chmod(0o555)
    try:
        run = subprocess.run(command, cwd=root, env=environment, capture_output=True, text=True, timeout=300)
    finally:
        root.chmod(0o755)
    assert run.returncode == 0, run.stdout + run.stderr
    assert " passed" in run.stdout and "warning" not in run.stdout + run.stderr
    assert not (root / ".pytest_cache").exists()
    # Its temporary files too stay in the checkout's .venv, not in the system's temporary folder.
    assert (root / ".venv" / "tmp" / ("pytest-of-" + user)).is_dir()
