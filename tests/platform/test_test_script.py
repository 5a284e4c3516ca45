"""scripts/test keeps the temporary files of the tests, and of the commands they start, in
the checkout: a run leaves nothing in the temporary folder it was given."""
import os
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
# A test that makes a temporary folder of its own and starts scripts/setup in it.
TEST_WITH_TEMPORARY_FILES = "tests/platform/test_setup_script.py::test_a_run_with_nothing_to_do_takes_no_lock"


def test_a_run_leaves_the_system_temporary_folder_empty(tmp_path):
    system_temporary = tmp_path / "system-tmp"
    system_temporary.mkdir()
    environment = dict(os.environ, TMPDIR=str(system_temporary))
    run = subprocess.run([str(ROOT / "scripts" / "test"), TEST_WITH_TEMPORARY_FILES, "-p", "no:cacheprovider"],
                         cwd=ROOT, env=environment, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "1 passed" in run.stdout
    assert list(system_temporary.iterdir()) == []
