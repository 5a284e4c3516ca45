"""scripts/setup in a checkout of its own, with a stand-in for python3 whose venv
holds a python that only records what it was asked: the one line a run that has
work to do prints, silence when there is none, the log's end on a failure, runs
at once that wait for one set-up instead of building side by side, and caches
kept in the checkout."""
import contextlib
import fcntl
import os
import select
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
# Only a run that is stuck takes this long (seconds).
STUCK = 300

# What pip does when Ctrl-C stops it: it ends with status 1. The stall first leaves the file $1
# for the test to wait on.
STALL = 'touch "${}"; trap "exit 1" INT TERM; sleep 300 >/dev/null 2>&1 3>&- & wait'
# python3 -m venv DIR makes DIR/bin/python, which logs its arguments, and an activate
# script that puts it first on the PATH, then pip (DIR/bin/pip, which "python -c 'import pip'"
# looks for). Both also append their calls to $SETUP_CALLS; the venv's python fails while
# $SETUP_FAILS is set, and tells where its caches go into $SETUP_CACHES. Where $SETUP_STALLS
# names a file, pip stalls; where $SETUP_VENV_STALLS does, the making of the venv stalls
# before pip is in it.
FAKE_PYTHON3 = """#!/bin/sh
[ "$1 $2" = "-m venv" ] || { echo "python3 $*: not here" >&2; exit 3; }
echo "python3 $*" >> "$SETUP_CALLS"
mkdir -p "$3/bin"
printf '#!/bin/sh\\necho "python $*"\\necho "python $*" >> "$SETUP_CALLS"\\n[ -z "$SETUP_FAILS" ] || exit 4\\n' > "$3/bin/python"
printf '[ -z "$SETUP_CACHES" ] || echo "pip $PIP_CACHE_DIR, ccache $CCACHE_DIR" >> "$SETUP_CACHES"\\n' >> "$3/bin/python"
printf '[ "$1" != -c ] || [ -f "$(dirname "$0")/pip" ] || exit 1\\n' >> "$3/bin/python"
printf '[ "$1 $2" != "-m pip" ] || [ -z "$SETUP_STALLS" ] || { %s; }\\n' >> "$3/bin/python"
chmod +x "$3/bin/python"
echo "PATH=\\"$(cd "$3" && pwd)/bin:\\$PATH\\"" > "$3/bin/activate"
[ -z "$SETUP_VENV_STALLS" ] || { %s; }
touch "$3/bin/pip"
""" % (STALL.format("SETUP_STALLS"), STALL.format("SETUP_VENV_STALLS"))
FAILING_PYTHON3 = "#!/bin/sh\necho 'no venv module here' >&2\nexit 3\n"


def checkout(tmp_path, python3):
    root = tmp_path / "checkout"
    for folder in ("scripts", "cpp", "schema", "src", "cmake"):
        (root / folder).mkdir(parents=True)
    for script in ("setup", "cache_dirs"):
        shutil.copy(ROOT / "scripts" / script, root / "scripts" / script)
    for name in ("pyproject.toml", "CMakeLists.txt", "src/module.py"):
        (root / name).write_text("")
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    (stubs / "python3").write_text(python3)
    (stubs / "python3").chmod(0o755)
    return root, {**os.environ, "PATH": "%s:%s" % (stubs, os.environ["PATH"]), "SETUP_CALLS": str(tmp_path / "calls")}


def setup(root, env):
    return subprocess.run(["bash", str(root / "scripts" / "setup")], capture_output=True, text=True, env=env,
                          timeout=STUCK)


def calls(root):
    """What the set-ups so far asked python3 and the venv's python, forgotten once read."""
    record = root.parent / "calls"
    text = record.read_text() if record.exists() else ""
    record.write_text("")
    return text


def first_run_line(root):
    return "First run: setting up the environment in %s/.venv (a few minutes); log: %s/.venv/setup.log\n" % (root, root)


def dependencies_line(root):
    return "Dependencies changed: updating the environment in %s/.venv; log: %s/.venv/setup.log\n" % (root, root)


def rebuild_line(root):
    return "A source changed: rebuilding the package; log: %s/.venv/setup.log\n" % root


WAITING_LINE = "Waiting for another set-up of .venv to finish\n"


class HeldLock:
    """The set-up's lock on the checkout's .venv, held by the test."""

    def __init__(self, root):
        (root / ".venv").mkdir(exist_ok=True)
        self.file = open(root / ".venv" / "setup.lock", "a")

    def __enter__(self):
        fcntl.flock(self.file, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        self.file.close()


def first_line_on_stderr(run):
    # The run then blocks on the lock, so nothing beyond this line is read ahead.
    ready, _, _ = select.select([run.stderr], [], [], STUCK)
    assert ready, "no line on standard error"
    return run.stderr.readline()


def fresh_checkout(root, env):
    pass


def source_changed(root, env):
    assert setup(root, env).returncode == 0
    (root / "src" / "module.py").write_text("changed = True\n")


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


@pytest.mark.parametrize("prepare, failing_step, retry_announcement", [
    (fresh_checkout, "venv", first_run_line),
    (fresh_checkout, "install", dependencies_line),
    (source_changed, "install", rebuild_line),
])
def test_after_a_failed_set_up_the_next_run_does_the_work(tmp_path, prepare, failing_step, retry_announcement):
    root, env = checkout(tmp_path, FAKE_PYTHON3)
    prepare(root, env)
    stub = tmp_path / "stubs" / "python3"
    if failing_step == "venv":
        stub.write_text(FAILING_PYTHON3)
    failed = setup(root, {**env, "SETUP_FAILS": "1"} if failing_step == "install" else env)
    assert failed.returncode != 0
    stub.write_text(FAKE_PYTHON3)
    calls(root)

    # Neither waiting on the failed run's lock nor taking its work for done.
    retried = setup(root, env)
    assert (retried.returncode, retried.stdout, retried.stderr) == (0, "", retry_announcement(root))
    assert "python -m pip install -q --no-build-isolation" in calls(root)
    again = setup(root, env)
    assert (again.returncode, again.stdout, again.stderr) == (0, "", "")


def interrupted_line(root):
    return "Setup interrupted; the next run of the set-up takes it up (log: %s/.venv/setup.log)\n" % root


def stopped_setup(root, env, stalling, signal_number):
    """A set-up stopped as Ctrl-C (or `timeout`) stops it, by a signal to its whole process group,
    once the step that `stalling` names has begun."""
    began = root.parent / "stalled"
    run = subprocess.Popen(["bash", str(root / "scripts" / "setup")], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, env={**env, stalling: str(began)}, start_new_session=True)
    try:
        while not began.exists() and run.poll() is None:
            time.sleep(0.01)
        os.killpg(run.pid, signal_number)
        out, err = run.communicate(timeout=STUCK)
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(run.pid, signal.SIGKILL)  # the stalled step's sleep
    return run.returncode, out, err


@pytest.mark.parametrize("prepare, stalling, announcement, retry_announcement", [
    (fresh_checkout, "SETUP_VENV_STALLS", first_run_line, dependencies_line),
    (fresh_checkout, "SETUP_STALLS", first_run_line, dependencies_line),
    (source_changed, "SETUP_STALLS", rebuild_line, rebuild_line),
], ids=["making the venv", "installing", "rebuilding"])
@pytest.mark.parametrize("signal_number, code", [(signal.SIGINT, 130), (signal.SIGTERM, 143)], ids=["INT", "TERM"])
def test_a_stopped_set_up_says_so_in_one_line_and_the_next_run_does_the_work(
        tmp_path, prepare, stalling, announcement, retry_announcement, signal_number, code):
    root, env = checkout(tmp_path, FAKE_PYTHON3)
    prepare(root, env)
    assert stopped_setup(root, env, stalling, signal_number) == (code, "", announcement(root) + interrupted_line(root))
    calls(root)

    retried = setup(root, env)
    assert (retried.returncode, retried.stdout, retried.stderr) == (0, "", retry_announcement(root))
    done = calls(root)
    assert "python -m pip install -q --no-build-isolation" in done
    assert ("python3 -m venv" in done) == (stalling == "SETUP_VENV_STALLS")
    again = setup(root, env)
    assert (again.returncode, again.stdout, again.stderr) == (0, "", "")


@pytest.mark.parametrize("prepare, announcement", [(fresh_checkout, first_run_line), (source_changed, rebuild_line)])
def test_runs_at_once_wait_for_one_set_up_and_do_its_work_once(tmp_path, prepare, announcement):
    alone, alone_env = checkout(tmp_path / "alone", FAKE_PYTHON3)
    prepare(alone, alone_env)
    calls(alone)
    assert setup(alone, alone_env).returncode == 0
    work_of_one_run = calls(alone)

    root, env = checkout(tmp_path / "at_once", FAKE_PYTHON3)
    prepare(root, env)
    calls(root)
    script = str(root / "scripts" / "setup")
    with HeldLock(root):
        runs = [subprocess.Popen(["bash", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
                for _ in range(3)]
        assert [first_line_on_stderr(run) for run in runs] == [WAITING_LINE] * 3
    rest = [run.communicate(timeout=STUCK) for run in runs]
    assert [run.returncode for run in runs] == [0, 0, 0]
    assert [out for out, _ in rest] == ["", "", ""]
    # One run does the work and says so; the others find it done and say nothing more.
    assert sorted(err for _, err in rest) == sorted(["", "", announcement(root)])
    assert calls(root) == work_of_one_run
    assert (root / ".venv" / "setup.lock").exists()


def test_a_run_with_nothing_to_do_takes_no_lock(tmp_path):
    root, env = checkout(tmp_path, FAKE_PYTHON3)
    assert setup(root, env).returncode == 0
    with HeldLock(root):
        again = setup(root, env)
    assert (again.returncode, again.stdout, again.stderr) == (0, "", "")


def test_without_flock_a_run_sets_up_unlocked(tmp_path):
    root, env = checkout(tmp_path, FAKE_PYTHON3)
    tools = tmp_path / "tools"
    tools.mkdir()
    for name in ("bash", "cat", "chmod", "cut", "dirname", "find", "mkdir", "readlink", "rm", "sha1sum", "sort", "tail",
                 "touch"):
        (tools / name).symlink_to(shutil.which(name))
    env["PATH"] = "%s:%s" % (tmp_path / "stubs", tools)
    first = setup(root, env)
    assert (first.returncode, first.stdout, first.stderr) == (0, "", first_run_line(root))
    assert "python -m pip install -q --no-build-isolation .[test]\n" in calls(root)
    assert not (root / ".venv" / "setup.lock").exists()


def test_the_caches_of_the_set_up_stay_in_the_checkout(tmp_path):
    root, env = checkout(tmp_path, FAKE_PYTHON3)
    home = tmp_path / "home"
    home.mkdir()
    caches = tmp_path / "caches"
    clean = {"HOME": str(home), "PATH": env["PATH"], "SETUP_CALLS": env["SETUP_CALLS"], "SETUP_CACHES": str(caches)}
    assert setup(root, clean).returncode == 0
    kept = "pip %s/.venv/cache/pip, ccache %s/.venv/cache/ccache" % (root, root)
    assert set(caches.read_text().splitlines()) == {kept}
    assert list(home.iterdir()) == []


@pytest.mark.parametrize("tool, question", [
    ("pip", [sys.executable, "-m", "pip", "cache", "dir"]),
    ("ccache", ["ccache", "--get-config", "cache_dir"]),
])
def test_the_build_tools_take_the_cache_places_the_set_up_gives(tmp_path, tool, question):
    home = tmp_path / "home"
    home.mkdir()
    path = "%s:%s" % (Path(sys.executable).parent, "/usr/local/bin:/usr/bin:/bin")
    if shutil.which(question[0], path=path) is None:
        pytest.skip("%s is not installed beside the test's python" % tool)
    asked = subprocess.run(["bash", "-c", '. scripts/cache_dirs && exec "$@"', "bash", *question], cwd=ROOT,
                           capture_output=True, text=True, env={"HOME": str(home), "PATH": path}, check=True)
    assert asked.stdout.strip() == str(ROOT / ".venv" / "cache" / tool)
