"""scripts/setup in a checkout of its own, with a stand-in for python3 whose venv
holds a python that only records what it was asked: the one line a run that has
work to do prints, silence when there is none, the log's end on a failure, a stop
at each stage said in one line and taken up by the next run, runs at once that wait
for one set-up instead of building side by side, caches kept in the checkout, and
a user who cannot write the checkout told what to do."""
import base64
import contextlib
import fcntl
import hashlib
import os
import pwd
import select
import shutil
import signal
import subprocess
import sys
import sysconfig
import time
import zipfile
from pathlib import Path

import pytest

import stopping_signals

ROOT = Path(__file__).resolve().parents[2]
MODEL = ROOT / "tests" / "models" / "tflite" / "conv_ops_float32.tflite"
# Only a run that is stuck takes this long (seconds).
STUCK = 300

# A tool of the set-up held until a signal ends it: it leaves a folder in the temporary folder, as pip
# and the compiler do, and writes its process id into the file $1 names once it is held. Where
# $SETUP_TOOL_EXITS is set it ends as pip does when Ctrl-C stops it, with status 1; where $SETUP_TOOL_MISSES
# is, it misses the first signal, as a tool that has not yet taken signals does, and ends of the next;
# where $SETUP_TOOL_CHILD names a file, it first starts a child of its process group that writes its
# process id there, takes no signal and ends a second after the tool, as the pip that `python3 -m venv`
# runs outlives it;
# otherwise it ends of the signal, as a compiler does.
STALL = """mktemp -d --tmpdir pip-unpack-XXXXXXXX >/dev/null
if [ -n "$SETUP_TOOL_CHILD" ]; then
  sh -c 'trap "" INT TERM HUP; echo $$ > "$1.part"; mv "$1.part" "$1"
    while kill -0 "$2" 2>/dev/null; do sleep 0.05; done; sleep 1' child "$SETUP_TOOL_CHILD" $$ </dev/null >/dev/null 2>&1 &
  while [ ! -f "$SETUP_TOOL_CHILD" ]; do sleep 0.01; done
fi
if [ -n "$SETUP_TOOL_EXITS" ]; then
  trap 'kill $! 2>/dev/null; exit 1' INT TERM HUP
  echo $$ > "${0}"; sleep 300 >/dev/null 2>&1 & wait
elif [ -n "$SETUP_TOOL_MISSES" ]; then
  trap 'trap - INT TERM HUP' INT TERM HUP
  echo $$ > "${0}"; while :; do sleep 0.05; done
else
  echo $$ > "${0}"; exec sleep 300 >/dev/null 2>&1
fi"""
# python3 -m venv DIR makes DIR/bin/python, which logs its arguments, then DIR/pyvenv.cfg naming the python3
# that made it (python3 -c tells its own name, or $SETUP_PYTHON3 where set), then pip, then the activate
# script, in the order Python's venv module makes them. It writes pip as ensurepip does, its metadata first,
# and keeps a pip whose metadata it finds: "import pip" works once lib/pip/__init__.py is written, pip's
# commands only once lib/pip/_vendor is, as the real pip's need pip._vendor.rich. Both append their calls
# to $SETUP_CALLS; the venv's python fails to install while $SETUP_FAILS is set, and tells where its caches go into
# $SETUP_CACHES. Where $SETUP_STALLS names a file, the venv's python stalls when asked for pip with
# arguments holding $SETUP_STALL_AT (an upgrade of pip leaves pip without lib/pip/_vendor, as one cut
# short does); where $SETUP_VENV_STALLS does, the making of the venv stalls while it writes pip.
FAKE_PYTHON3 = """#!/bin/sh
if [ "$1" = -c ]; then
  echo "${SETUP_PYTHON3:-$(readlink -f "$0")}"
  exit
fi
[ "$1 $2" = "-m venv" ] || { echo "python3 $*: not here" >&2; exit 3; }
echo "python3 $*" >> "$SETUP_CALLS"
mkdir -p "$3/bin" "$3/lib"
cat > "$3/bin/python" <<'PYTHON'
#!/bin/sh
echo "python $*"
echo "python $*" >> "$SETUP_CALLS"
[ -z "$SETUP_FAILS" ] || [ "$*" = "-m pip install --help" ] || exit 4
[ -z "$SETUP_CACHES" ] || echo "pip $PIP_CACHE_DIR, ccache $CCACHE_DIR" >> "$SETUP_CACHES"
lib="$(dirname "$0")/../lib"
case "$*" in
  -c*) [ -f "$lib/pip/__init__.py" ] || exit 1 ;;
  "-m pip "*) [ -f "$lib/pip/_vendor" ] || { echo "No module named 'pip._vendor.rich'" >&2; exit 1; } ;;
esac
case "$*" in
  "-m pip "*"$SETUP_STALL_AT"*) [ -z "$SETUP_STALLS" ] || {
    [ "$SETUP_STALL_AT" != "--upgrade pip" ] || rm "$lib/pip/_vendor"
    %s
  } ;;
esac
PYTHON
chmod +x "$3/bin/python"
echo "executable = ${SETUP_PYTHON3:-$(readlink -f "$0")}" > "$3/pyvenv.cfg"
if [ ! -d "$3/lib/pip.dist-info" ]; then
  mkdir "$3/lib/pip.dist-info" "$3/lib/pip"
  touch "$3/lib/pip/__init__.py"
  [ -z "$SETUP_VENV_STALLS" ] || { %s
  }
  touch "$3/lib/pip/_vendor"
fi
echo "PATH=\\"$(cd "$3" && pwd)/bin:\\$PATH\\"" > "$3/bin/activate"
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
    system_temporary = tmp_path / "system-tmp"
    system_temporary.mkdir()
    return root, {**os.environ, "PATH": "%s:%s" % (stubs, os.environ["PATH"]), "SETUP_CALLS": str(tmp_path / "calls"),
                  "TMPDIR": str(system_temporary)}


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
    (fresh_checkout, "install", first_run_line),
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


def dependencies_changed(root, env):
    assert setup(root, env).returncode == 0
    (root / "pyproject.toml").write_text("# changed\n")


@pytest.mark.parametrize("prepare, announcement, checks_installs", [
    (fresh_checkout, first_run_line, False),
    (source_changed, rebuild_line, False),
    (dependencies_changed, dependencies_line, True),
], ids=["first run", "a source changed", "dependencies changed"])
def test_packages_are_checked_for_cuts_only_where_installs_come_over_a_venv_made_before(tmp_path, prepare,
                                                                                         announcement, checks_installs):
    root, env = checkout(tmp_path, FAKE_PYTHON3)
    prepare(root, env)
    calls(root)
    done = setup(root, env)
    assert (done.returncode, done.stderr) == (0, announcement(root))
    assert ("scripts/cut_installs.py .venv" in calls(root)) == checks_installs


def test_a_venv_another_python3_made_is_made_again(tmp_path):
    root, env = checkout(tmp_path, FAKE_PYTHON3)
    source_changed(root, env)
    calls(root)
    retried = setup(root, {**env, "SETUP_PYTHON3": "/another/python3"})
    assert (retried.returncode, retried.stdout, retried.stderr) == (0, "", first_run_line(root))
    done = calls(root)
    assert "python3 -m venv" in done and "python -m pip install -q --no-build-isolation .[test]" in done
    assert "executable = /another/python3" in (root / ".venv" / "pyvenv.cfg").read_text()


def ended_by(signal_number):
    """The status a stopped set-up ends with: of SIGINT, so that a calling script stops too; with 128 + the
    number of another signal, of which a calling bash would add a line naming it."""
    return -signal_number if signal_number == signal.SIGINT else 128 + signal_number


def interrupted_line(root):
    return "Setup interrupted; the next run of the set-up takes it up (log: %s/.venv/setup.log)\n" % root


def held_tool(began, run):
    """The process id of the set-up's tool once it is held, or None where the set-up ended first."""
    while run.poll() is None:
        if began.exists() and began.read_text().endswith("\n"):
            return int(began.read_text())
        time.sleep(0.01)
    return None


def is_running(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def stopped_setup(root, env, stage, signal_number, to_the_group=True):
    """A set-up stopped once the tool of `stage` is held: by a signal to its process group, as Ctrl-C
    and `timeout` send it, or to the set-up alone, as a job's cancel may. Gives its status, what it
    printed, and whether the tool still ran when the set-up had ended."""
    began = root.parent / "held"
    stalling = "SETUP_VENV_STALLS" if stage == "venv" else "SETUP_STALLS"
    given = {**env, stalling: str(began), "SETUP_STALL_AT": STALL_AT.get(stage, "")}
    run = subprocess.Popen(["bash", str(root / "scripts" / "setup")], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, env=given, start_new_session=True, preexec_fn=stopping_signals.at_default)
    tool = None
    try:
        tool = held_tool(began, run)
        assert tool is not None, run.communicate()
        (os.killpg if to_the_group else os.kill)(run.pid, signal_number)
        out, err = run.communicate(timeout=STUCK)
        return run.returncode, out, err, is_running(tool)
    finally:
        for group in (run.pid, tool):
            with contextlib.suppress(ProcessLookupError, TypeError):
                os.killpg(group, signal.SIGKILL)


# What the venv's python stalls on at each stage that pip runs: its upgrade, the build tools, the
# first build with the dependencies, a rebuild.
STALL_AT = {"pip": "--upgrade pip", "tools": "scikit-build-core", "build": ".[test]", "rebuild": "--no-deps"}
# Each stage, the checkout it starts from, what the stopped run and the next one announce, whether
# the next run makes the venv again, and whether it first removes the packages pip left cut short.
STAGES = {
    "making the venv": ("venv", fresh_checkout, first_run_line, first_run_line, True, False),
    "upgrading pip": ("pip", fresh_checkout, first_run_line, first_run_line, True, False),
    "installing the build tools": ("tools", fresh_checkout, first_run_line, first_run_line, False, True),
    "building": ("build", fresh_checkout, first_run_line, first_run_line, False, True),
    "rebuilding": ("rebuild", source_changed, rebuild_line, rebuild_line, False, True),
}
# How a stop comes: Ctrl-C and `timeout` signal the whole process group; a cancelled job or `kill`
# may signal the set-up alone; a closed terminal sends SIGHUP.
STOPS = {
    "Ctrl-C": (signal.SIGINT, True),
    "timeout": (signal.SIGTERM, True),
    "kill": (signal.SIGTERM, False),
    "closed terminal": (signal.SIGHUP, True),
}


@pytest.mark.parametrize("stage", STAGES)
@pytest.mark.parametrize("stop", STOPS)
def test_a_stopped_set_up_says_so_in_one_line_and_the_next_run_does_the_work(tmp_path, stage, stop):
    step, prepare, announcement, retry_announcement, venv_again, checks_installs = STAGES[stage]
    signal_number, to_the_group = STOPS[stop]
    root, env = checkout(tmp_path, FAKE_PYTHON3)
    prepare(root, env)
    status, out, err, tool_runs = stopped_setup(root, env, step, signal_number, to_the_group)
    # It ends after its tool, so that nothing goes on building; what the tool left in the temporary folder
    # stays in the checkout, not in the system's.
    assert (status, out, err, tool_runs) == (ended_by(signal_number), "", announcement(root) + interrupted_line(root),
                                             False)
    assert list(Path(env["TMPDIR"]).iterdir()) == []
    calls(root)

    retried = setup(root, env)
    assert (retried.returncode, retried.stdout, retried.stderr) == (0, "", retry_announcement(root))
    done = calls(root)
    assert "python -m pip install -q --no-build-isolation" in done
    assert ("python3 -m venv" in done) == venv_again
    assert ("scripts/cut_installs.py .venv" in done) == checks_installs
    assert not (root / ".venv" / "tmp").exists() or listing(root / ".venv" / "tmp") == []
    again = setup(root, env)
    assert (again.returncode, again.stdout, again.stderr) == (0, "", "")


# How the stopped tool ends, and what makes the stand-in end so.
TOOL_ENDS = {
    "with status 1, as pip": {"SETUP_TOOL_EXITS": "1"},
    "of the signal, as a compiler": {},
    "of a second signal, as one that had not yet taken signals": {"SETUP_TOOL_MISSES": "1"},
}


@pytest.mark.parametrize("signal_number", [signal.SIGINT, signal.SIGTERM], ids=lambda number: number.name)
@pytest.mark.parametrize("tool_ends", TOOL_ENDS)
def test_a_stop_is_said_as_a_stop_however_the_stopped_tool_ends(tmp_path, signal_number, tool_ends):
    root, env = checkout(tmp_path, FAKE_PYTHON3)
    status, _, err, tool_runs = stopped_setup(root, {**env, **TOOL_ENDS[tool_ends]}, "build", signal_number)
    assert (status, err, tool_runs) == (ended_by(signal_number), first_run_line(root) + interrupted_line(root), False)


@pytest.mark.parametrize("stage", ["venv", "build"])
@pytest.mark.parametrize("signal_number", [signal.SIGINT, signal.SIGTERM], ids=lambda number: number.name)
def test_a_stopped_set_up_says_so_once_the_tool_s_children_have_ended(tmp_path, stage, signal_number):
    root, env = checkout(tmp_path, FAKE_PYTHON3)
    child = tmp_path / "child"
    status, _, err, tool_runs = stopped_setup(root, {**env, "SETUP_TOOL_CHILD": str(child)}, stage, signal_number)
    assert (status, err, tool_runs) == (ended_by(signal_number), first_run_line(root) + interrupted_line(root), False)
    assert not is_running(int(child.read_text()))


def test_help_says_how_to_run_the_set_up_and_does_nothing(tmp_path):
    root, env = checkout(tmp_path, FAKE_PYTHON3)
    for option in ("--help", "-h"):
        asked = subprocess.run(["bash", str(root / "scripts" / "setup"), option], capture_output=True, text=True,
                               env=env, timeout=STUCK)
        assert (asked.returncode, asked.stderr) == (0, "")
        assert asked.stdout.splitlines()[0] == "Usage: scripts/setup [--check]"
        assert "--check only tells" in asked.stdout
    assert not (root / ".venv").exists() and calls(root) == ""


@pytest.mark.parametrize("prepare", [fresh_checkout, setup], ids=["never set up", "set up"])
@pytest.mark.parametrize("arguments, unknown", [
    (["--check", "extra"], "extra"), (["extra"], "extra"), (["--chek"], "--chek"), (["--check", "--check"], "--check"),
    (["--check", ""], ""),
], ids=["after --check", "alone", "misspelt", "--check twice", "empty"])
def test_an_unknown_argument_is_refused_in_one_line_and_nothing_is_done(tmp_path, prepare, arguments, unknown):
    root, env = checkout(tmp_path, FAKE_PYTHON3)
    prepare(root, env)
    calls(root)
    before = listing(root)
    refused = subprocess.run(["bash", str(root / "scripts" / "setup"), *arguments], capture_output=True, text=True,
                             env=env, timeout=STUCK)
    assert (refused.returncode, refused.stdout) == (2, "")
    assert refused.stderr == 'scripts/setup: unknown argument "%s"; usage: scripts/setup [--check]\n' % unknown
    assert (calls(root), listing(root)) == ("", before)


@pytest.mark.parametrize("stop", STOPS)
def test_a_set_up_stopped_while_it_waits_for_another_says_so_in_one_line(tmp_path, stop):
    signal_number, to_the_group = STOPS[stop]
    root, env = checkout(tmp_path, FAKE_PYTHON3)
    with HeldLock(root):
        run = subprocess.Popen(["bash", str(root / "scripts" / "setup")], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=env, start_new_session=True,
                               preexec_fn=stopping_signals.at_default)
        try:
            assert first_line_on_stderr(run) == WAITING_LINE
            (os.killpg if to_the_group else os.kill)(run.pid, signal_number)
            out, err = run.communicate(timeout=STUCK)
        finally:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(run.pid, signal.SIGKILL)
    assert (run.returncode, out, err) == (ended_by(signal_number), "", interrupted_line(root))
    assert calls(root) == ""
    retried = setup(root, env)
    assert (retried.returncode, retried.stderr) == (0, first_run_line(root))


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


def setup_by_a_user_who_cannot_write(root, env):
    """scripts/setup run by a user who reads the checkout but cannot write it, and that user's name: root,
    who writes everything, runs it as nobody (with the right to read and search every folder, as a shared
    checkout lets its users); another user makes the checkout read-only meanwhile."""
    if os.geteuid() == 0:
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            pytest.skip("running the set-up as a user who cannot write the checkout needs setpriv when the tests "
                        "run as root")
        nobody = pwd.getpwnam("nobody")
        runner = [setpriv, "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid, "--clear-groups",
                  "--inh-caps=+dac_read_search", "--ambient-caps=+dac_read_search"]
        return subprocess.run([*runner, "bash", str(root / "scripts" / "setup")], capture_output=True, text=True,
                              env=env, timeout=STUCK), "nobody"
    folders = [folder for folder, _, _ in os.walk(root)]
    for folder in folders:
        os.chmod(folder, 0o555)
    try:
        return setup(root, env), pwd.getpwuid(os.geteuid()).pw_name
    finally:
        for folder in folders:
            os.chmod(folder, 0o755)


def listing(folder):
    return sorted(str(path.relative_to(folder)) for path in folder.rglob("*"))


@pytest.mark.parametrize("prepare, owned_place", [(source_changed, ".venv"), (fresh_checkout, ".")],
                         ids=["a source changed", "never set up"])
def test_a_user_who_cannot_write_the_checkout_is_told_what_to_do(tmp_path, prepare, owned_place):
    root, env = checkout(tmp_path, FAKE_PYTHON3)
    prepare(root, env)
    before = listing(root)
    owner = pwd.getpwuid((root / owned_place).stat().st_uid).pw_name
    done, user = setup_by_a_user_who_cannot_write(root, env)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == ("Cannot set up %s/.venv: user %s cannot write it; have %s run %s/scripts/setup, or use a "
                           "checkout of your own\n" % (root, user, owner, root))
    assert listing(root) == before


def test_a_user_who_cannot_write_the_checkout_runs_what_is_set_up(tmp_path):
    root, env = checkout(tmp_path, FAKE_PYTHON3)
    assert setup(root, env).returncode == 0
    done, _ = setup_by_a_user_who_cannot_write(root, env)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")


@pytest.mark.parametrize("prepare, status", [(fresh_checkout, 1), (source_changed, 1), (setup, 0)],
                         ids=["never set up", "a source changed", "set up"])
def test_a_check_says_in_its_status_alone_whether_there_is_work(tmp_path, prepare, status):
    root, env = checkout(tmp_path, FAKE_PYTHON3)
    prepare(root, env)
    calls(root)
    before = listing(root)
    checked = subprocess.run(["bash", str(root / "scripts" / "setup"), "--check"], capture_output=True, text=True,
                             env=env, timeout=STUCK)
    assert (checked.returncode, checked.stdout, checked.stderr) == (status, "", "")
    assert (calls(root), listing(root)) == ("", before)


# The real python3 and pip, stopped inside `python3 -m venv` or inside pip's upgrade of itself, where a stop
# leaves pip's metadata with the package cut short: a stand-in leaves pip so (pip._vendor.rich gone) once
# the real tool is done, and waits for the signal; or stopped while pip writes a tool the package needs,
# the tool's metadata already in place: the stand-in holds pip once it has written part of the tool. The
# checkout's package is a stand-in that builds at once, and the venv reaches this checkout's installed
# packages (a .pth file): pip finds the build tools installed and takes the tool from a folder of wheels,
# with no index, and the command converts with this checkout's build.
REAL_PYTHON3 = os.path.realpath(sys._base_executable)
CUT = '''"""Stands in for a stop inside the set-up's python3 -m venv, pip's upgrade of itself, or pip's
install of a tool."""
import os
import shutil
import sys
import time


def held():
    with open(os.environ["SETUP_HELD"], "w") as told:
        told.write("%d\\n" % os.getpid())
    time.sleep(300)


def cut():
    shutil.rmtree(os.path.join(os.path.dirname(__file__), "pip", "_vendor", "rich"))
    held()


def copy_cut_short(source, destination, *arguments):
    if getattr(destination, "name", "").endswith(os.sep + "stand-in-tool"):
        destination.write(source.read(100))
        destination.flush()
        held()
    copy(source, destination, *arguments)


if os.environ.get("SETUP_CUT") == "pip upgrade" and sys.orig_argv[-2:] == ["--upgrade", "pip"]:
    cut()
if os.environ.get("SETUP_CUT") == "tool install" and ".[test]" in sys.orig_argv:
    copy = shutil.copyfileobj
    shutil.copyfileobj = copy_cut_short
'''
CUTTING_PYTHON3 = """#!/bin/sh
[ "$1 $2" = "-m venv" ] || exec %(python3)s "$@"
%(python3)s "$@" || exit
packages=$(echo "$3"/lib/python3*/site-packages)
echo %(packages)s > "$packages/checkout_packages.pth"
cp %(cut)s "$packages/setup_cut.py"
echo "import setup_cut" > "$packages/setup_cut.pth"
[ "$SETUP_CUT" != "python3 -m venv" ] || exec "$3/bin/python" -c "import setup_cut; setup_cut.cut()"
"""
STAND_IN_PROJECT = """[build-system]
requires = []
build-backend = "stand_in_build"
backend-path = ["."]

[project]
name = "stand-in"
version = "1"

[project.optional-dependencies]
test = []
"""
# A tool the stand-in package needs, which pip installs into the venv's bin folder.
TOOL = "#!/bin/sh\necho stand-in tool\n" + "# padding\n" * 200
STAND_IN_BUILD = '''"""Builds the stand-in package: a wheel of its metadata alone."""
import os
import zipfile

INFO = "stand_in-1.dist-info/"
FILES = {INFO + "METADATA": "Metadata-Version: 2.1\\nName: stand-in\\nVersion: 1\\nRequires-Dist: stand-in-tool\\n"
                             "Provides-Extra: test\\n",
         INFO + "WHEEL": "Wheel-Version: 1.0\\nGenerator: stand-in\\nRoot-Is-Purelib: true\\nTag: py3-none-any\\n"}


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    name = "stand_in-1-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w") as wheel:
        for path, text in FILES.items():
            wheel.writestr(path, text)
        wheel.writestr(INFO + "RECORD", "".join("%s,,\\n" % path for path in [*FILES, INFO + "RECORD"]))
    return name
'''


def tool_wheel(folder):
    """The stand-in tool as a wheel whose script pip installs into the venv's bin folder."""
    folder.mkdir()
    info, script = "stand_in_tool-1.dist-info/", "stand_in_tool-1.data/scripts/stand-in-tool"
    files = {script: TOOL, info + "METADATA": "Metadata-Version: 2.1\nName: stand-in-tool\nVersion: 1\n",
             info + "WHEEL": "Wheel-Version: 1.0\nGenerator: stand-in\nRoot-Is-Purelib: true\nTag: py3-none-any\n"}
    rows = ["%s,sha256=%s,%d" % (path, base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest())
                                  .rstrip(b"=").decode(), len(text)) for path, text in files.items()]
    with zipfile.ZipFile(folder / "stand_in_tool-1-py3-none-any.whl", "w") as wheel:
        for path, text in files.items():
            entry = zipfile.ZipInfo(path)
            entry.external_attr = (0o100755 if path == script else 0o100644) << 16
            wheel.writestr(entry, text)
        wheel.writestr(info + "RECORD", "\n".join(rows + [info + "RECORD,,"]) + "\n")


def checkout_with_real_tools(tmp_path):
    root = tmp_path / "checkout"
    for folder in ("scripts", "cpp", "schema", "src", "cmake"):
        (root / folder).mkdir(parents=True)
    (root / "CMakeLists.txt").write_text("")
    for script in ("setup", "cache_dirs", "cut_installs.py", "convert", "by_bash.py"):
        shutil.copy(ROOT / "scripts" / script, root / "scripts" / script)
    (root / "tools").symlink_to(ROOT / "tools")
    tool_wheel(tmp_path / "wheels")
    (root / "pyproject.toml").write_text(STAND_IN_PROJECT)
    (root / "stand_in_build.py").write_text(STAND_IN_BUILD)
    (tmp_path / "setup_cut.py").write_text(CUT)
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    (stubs / "python3").write_text(CUTTING_PYTHON3 % {"python3": REAL_PYTHON3, "cut": tmp_path / "setup_cut.py",
                                                      "packages": sysconfig.get_paths()["purelib"]})
    (stubs / "python3").chmod(0o755)
    system_temporary = tmp_path / "system-tmp"
    system_temporary.mkdir()
    return root, {"HOME": str(tmp_path), "PATH": "%s:/usr/local/bin:/usr/bin:/bin" % stubs, "PIP_NO_INDEX": "1",
                  "PIP_FIND_LINKS": str(tmp_path / "wheels"), "TMPDIR": str(system_temporary),
                  "SETUP_HELD": str(tmp_path / "held")}


@pytest.mark.parametrize("stage", ["python3 -m venv", "pip upgrade", "tool install"])
def test_a_first_set_up_stopped_where_pip_is_cut_short_is_taken_up_and_the_command_converts(tmp_path, stage):
    root, env = checkout_with_real_tools(tmp_path)
    run = subprocess.Popen(["bash", str(root / "scripts" / "setup")], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, env={**env, "SETUP_CUT": stage}, start_new_session=True,
                           preexec_fn=stopping_signals.at_default)
    try:
        assert held_tool(tmp_path / "held", run) is not None, run.communicate()
        os.killpg(run.pid, signal.SIGTERM)
        _, err = run.communicate(timeout=STUCK)
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(run.pid, signal.SIGKILL)
    assert (run.returncode, err) == (ended_by(signal.SIGTERM), first_run_line(root) + interrupted_line(root))

    converted = subprocess.run([str(root / "scripts" / "convert"), str(MODEL), str(tmp_path / "m.kfm")],
                               capture_output=True, text=True, env=env, timeout=STUCK)
    assert (converted.returncode, converted.stderr) == (0, first_run_line(root)), converted.stdout
    assert converted.stdout.splitlines()[-1].startswith("Wrote %s: " % (tmp_path / "m.kfm"))
    assert list(Path(env["TMPDIR"]).iterdir()) == []
    tool = subprocess.run([str(root / ".venv" / "bin" / "stand-in-tool")], capture_output=True, text=True, env=env)
    assert (tool.returncode, tool.stdout) == (0, "stand-in tool\n")
