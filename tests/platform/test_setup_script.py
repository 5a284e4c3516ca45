"""scripts/setup in a checkout of its own, with a stand-in for python3 whose venv
holds a python that only records what it was asked: the one line a run that has
work to do prints, silence when there is none, and the log's end on a failure."""
import os
import shutil
import stat
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

# python3 -m venv DIR makes DIR/bin/python, which logs its arguments, and an activate
# script that puts it first on the PATH.
FAKE_PYTHON3 = """#!/bin/sh
[ "$1 $2" = "-m venv" ] || { echo "python3 $*: not here" >&2; exit 3; }
mkdir -p "$3/bin"
printf '#!/bin/sh\\necho "python $*"\\n' > "$3/bin/python"
chmod +x "$3/bin/python"
echo "PATH=\\"$(cd "$3" && pwd)/bin:\\$PATH\\"" > "$3/bin/activate"
"""
FAILING_PYTHON3 = "#!/bin/sh\necho 'no venv module here' >&2\nexit 3\n"


def checkout(tmp_path, python3):
    root = tmp_path / "checkout"
    for folder in ("scripts", "cpp", "schema", "src", "cmake"):
        (root / folder).mkdir(parents=True)
    shutil.copy(ROOT / "scripts" / "setup", root / "scripts" / "setup")
    for name in ("pyproject.toml", "CMakeLists.txt", "src/module.py"):
        (root / name).write_text("")
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    (stubs / "python3").write_text(python3)
    (stubs / "python3").chmod(0o755)
    return root, {**os.environ, "PATH": "%s:%s" % (stubs, os.environ["PATH"])}


def setup(root, env):
    return subprocess.run(["bash", str(root / "scripts" / "setup")], capture_output=True, text=True, env=env)


def test_first_run_says_so_in_one_line_and_later_runs_are_silent(tmp_path):
    root, env = checkout(tmp_path, FAKE_PYTHON3)
    log = root / ".venv" / "setup.log"
    first = setup(root, env)
    assert (first.returncode, first.stdout) == (0, "")
    assert first.stderr == "First run: setting up the environment in %s/.venv (a few minutes); log: %s\n" % (root, log)
    assert "python -m pip install -q --no-build-isolation .[test]" in log.read_text()

    again = setup(root, env)
    assert (again.returncode, again.stdout, again.stderr) == (0, "", "")

    (root / "src" / "module.py").write_text("changed = True\n")
    rebuilt = setup(root, env)
    assert (rebuilt.returncode, rebuilt.stdout) == (0, "")
    assert rebuilt.stderr == "A source changed: rebuilding the package; log: %s\n" % log
    assert log.read_text() == "python -m pip install -q --no-build-isolation --no-deps .\n"


def test_a_failed_setup_shows_the_end_of_its_log(tmp_path):
    root, env = checkout(tmp_path, FAILING_PYTHON3)
    log = root / ".venv" / "setup.log"
    done = setup(root, env)
    assert done.returncode == 3
    assert done.stderr.splitlines() == [
        "First run: setting up the environment in %s/.venv (a few minutes); log: %s" % (root, log),
        "Setup failed; the end of its log (%s):" % log,
        "no venv module here",
    ]
