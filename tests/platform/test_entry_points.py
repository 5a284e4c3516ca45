"""The ways the README and docs start the command, the tests and the benchmarks: each runs as
shown, from any shell and through a link, and writes nothing into the home folder."""
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
MODEL = ROOT / "tests" / "models" / "tflite" / "conv_ops_float32.tflite"
# Only a run that is stuck takes this long (seconds).
STUCK = 300


def clean_environment(home):
    """What `env -i HOME=... PATH=...` leaves: none of the cache places the test run itself sets."""
    return {"HOME": str(home), "PATH": "/usr/local/bin:/usr/bin:/bin"}


def test_a_conversion_drawing_its_plan_leaves_the_home_folder_empty(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    run = subprocess.run([str(ROOT / "scripts" / "convert"), str(MODEL), str(tmp_path / "m.kfm"),
                          "--save-map", str(tmp_path / "plan.png")],
                         capture_output=True, text=True, env=clean_environment(home), timeout=STUCK)
    assert run.returncode == 0, run.stderr
    assert (tmp_path / "plan.png").read_bytes().startswith(b"\x89PNG")
    assert list(home.iterdir()) == []


def linked(tmp_path, script):
    link = tmp_path / ("linked-" + script)
    link.symlink_to(ROOT / "scripts" / script)
    return [str(link)]


def under_sh(tmp_path, script):
    return ["sh", "scripts/" + script]


def under_python3_through_a_link(tmp_path, script):
    return [sys.executable, *linked(tmp_path, script)]


@pytest.mark.parametrize("script, arguments, shown", [
    ("convert", ["--help"], "usage: scripts/convert"),
    ("test", ["--version"], "pytest "),
    ("setup", [], ""),
])
@pytest.mark.parametrize("started", [linked, under_sh, under_python3_through_a_link],
                         ids=["through a link", "under sh", "under python3 through a link"])
def test_the_scripts_run_through_a_link_under_sh_and_under_python3(tmp_path, started, script, arguments, shown):
    run = subprocess.run(started(tmp_path, script) + arguments, cwd=ROOT, capture_output=True, text=True,
                         env={**clean_environment(tmp_path), "TMPDIR": str(tmp_path)}, timeout=STUCK)
    assert run.returncode == 0, run.stderr
    assert (run.stdout + run.stderr).startswith(shown)


def test_python3_runs_the_command_as_bash_does(tmp_path):
    run = subprocess.run([sys.executable, "scripts/convert", str(MODEL), str(tmp_path / "m.kfm")], cwd=ROOT,
                         capture_output=True, text=True, env={**clean_environment(tmp_path), "TMPDIR": str(tmp_path)},
                         timeout=STUCK)
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout.splitlines()[-1].startswith("Wrote %s: " % (tmp_path / "m.kfm"))


@pytest.fixture
def open_folder():
    """A folder every user may write, reached through folders every user may search (the test's own
    temporary folders are root's alone, and matplotlib takes a folder it cannot reach so for one it cannot
    write)."""
    place = ROOT / ".venv" / "tmp"
    place.mkdir(exist_ok=True)
    folder = Path(tempfile.mkdtemp(dir=place))
    folder.chmod(0o777)
    yield folder
    shutil.rmtree(folder)


def test_a_user_who_cannot_write_the_checkout_draws_the_plan_and_leaves_nothing_behind(tmp_path, open_folder):
    setpriv = shutil.which("setpriv")
    if os.geteuid() != 0 or setpriv is None:
        pytest.skip("running the command as a user who cannot write the checkout needs root and setpriv")
    nobody = pwd.getpwnam("nobody")
    temporary = open_folder / "tmp"
    temporary.mkdir(mode=0o777)
    temporary.chmod(0o777)
    # nobody may read and search every folder (the environment's python may live in root's home folder), as a
    # shared checkout's users may, but writes only open folders.
    as_nobody = [setpriv, "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid, "--clear-groups",
                 "--inh-caps=+dac_read_search", "--ambient-caps=+dac_read_search"]
    # Whether a folder is writable is asked without that right (access(2) drops it), as matplotlib asks of its
    # cache folder.
    if subprocess.run([*as_nobody, "test", "-w", str(temporary)]).returncode != 0:
        pytest.skip("user nobody cannot reach a folder in the checkout: a folder above it is closed to other users")
    run = subprocess.run([*as_nobody, str(ROOT / "scripts" / "convert"), str(MODEL), str(open_folder / "m.kfm"),
                          "--save-map", str(open_folder / "plan.png")], capture_output=True, text=True,
                         env={**clean_environment(tmp_path), "TMPDIR": str(temporary)}, timeout=STUCK)
    assert (run.returncode, run.stderr) == (0, "")
    assert (open_folder / "plan.png").read_bytes().startswith(b"\x89PNG")
    assert list(temporary.iterdir()) == []


def test_the_command_module_under_a_python_without_the_package_says_so_in_one_line(tmp_path):
    # -S leaves out site-packages: the interpreter holds only the standard library, as the system's python would.
    run = subprocess.run([sys.executable, "-S", str(ROOT / "tools" / "convert.py"), str(MODEL), str(tmp_path / "m.kfm")],
                         capture_output=True, text=True, timeout=STUCK)
    assert (run.returncode, run.stdout) == (1, "")
    assert run.stderr == ("tools/convert.py needs the checkout's environment, which this python lacks (No module named "
                          "'networkx'): run %s/scripts/convert instead, or %s/.venv/bin/python once scripts/setup has "
                          "made it\n" % (ROOT, ROOT))
    assert not os.path.exists(tmp_path / "m.kfm")


# The benchmarks run with the checkout's python: --help says their arguments, and is taken for none of them
# (make_vgg16_onnx.py would write 553 MB into a file named --help).
@pytest.mark.parametrize("script, usage", [
    ("kfm_reader.py", "[-h] [blocks] [channels]"),
    ("emitters.py", "[-h] [blocks] [channels]"),
    ("kfm_reader_builds.py", "[-h] base changed"),
    ("make_vgg16_onnx.py", "[-h] out"),
    ("onnx_string_values.py", "[-h] [count]"),
])
def test_a_benchmark_s_help_says_its_arguments(tmp_path, script, usage):
    run = subprocess.run([sys.executable, str(ROOT / "bench" / script), "--help"], cwd=tmp_path, capture_output=True,
                         text=True, timeout=STUCK)
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout.startswith("usage: %s %s\n" % (script, usage))
    assert list(tmp_path.iterdir()) == []
