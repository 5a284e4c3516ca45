"""The command stopped by a signal, as Ctrl-C, `timeout`, a closed terminal or a cancelled job stop
it: the earlier output and plan image stay whole, nothing is left beside them, one line says what
happened, and the command ends of the signal, so that its shell and its parent see how it ended."""
import contextlib
import errno
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

import output_files
import stopping_signals
from file_systems import FILES, FILES_IDS

ROOT = Path(__file__).resolve().parents[2]
CONVERT = ROOT / "tools" / "convert.py"
HELD = Path(__file__).with_name("held_command.py")
MODEL = ROOT / "tests" / "models" / "tflite" / "mobilenet_v2_int8.tflite"
EARLIER_OUTPUT = b"earlier output " * 5000
EARLIER_IMAGE = b"earlier image"
STOPPING = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]


def earlier_files(folder):
    """The model, and the output and plan image of an earlier conversion."""
    (folder / "model.tflite").write_bytes(MODEL.read_bytes())
    (folder / "out.kfm").write_bytes(EARLIER_OUTPUT)
    (folder / "plan.png").write_bytes(EARLIER_IMAGE)
    return [str(folder / "model.tflite"), str(folder / "out.kfm"), "--save-map", str(folder / "plan.png")]


def listing(folder):
    return sorted(path.name for path in folder.iterdir())


def assert_earlier_files_whole(folder):
    assert listing(folder) == ["model.tflite", "out.kfm", "plan.png"]
    assert (folder / "out.kfm").read_bytes() == EARLIER_OUTPUT
    assert (folder / "plan.png").read_bytes() == EARLIER_IMAGE


@contextlib.contextmanager
def started(arguments, **options):
    """The command started with `arguments`, the stopping signals at their default; killed at the
    end if a failed check left it waiting."""
    command = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               preexec_fn=stopping_signals.at_default, **options)
    try:
        yield command
    finally:
        if command.poll() is None:
            command.kill()
            command.communicate()


@contextlib.contextmanager
def held_command(moment, files, arguments, starter=()):
    """The command held at `moment` (held_command.py), started through `starter`; the test's end of
    the socket the command says it is there on, and what the command's end is to the system."""
    ready, for_the_command = socket.socketpair()
    link = os.readlink("/proc/self/fd/%d" % for_the_command.fileno())
    held = [*starter, sys.executable, str(HELD), str(for_the_command.fileno()), moment, files, *arguments]
    given = {"pass_fds": [for_the_command.fileno()], "stdin": subprocess.DEVNULL}
    with ready, for_the_command, started(held, **given) as command:
        for_the_command.close()
        yield command, ready, link


def wait_for_the_write(command, ready):
    """The command's process id once its write is under way; an end of the socket means the command
    ended first."""
    with ready.makefile("rb") as stream:
        said = stream.readline()
    assert said.endswith(b"\n"), command.communicate()
    return int(said)


@pytest.mark.parametrize("files", FILES, ids=FILES_IDS)
@pytest.mark.parametrize("signum", STOPPING, ids=lambda signum: signum.name)
def test_a_signal_during_the_write_leaves_the_earlier_files_and_ends_the_command(tmp_path, signum, files):
    with held_command("write", files, earlier_files(tmp_path)) as (command, ready, _):
        wait_for_the_write(command, ready)
        command.send_signal(signum)
        _, errors = command.communicate(timeout=120)
    assert command.returncode == -signum
    assert errors == "Conversion interrupted by %s: nothing was written\n" % signum.name
    assert_earlier_files_whole(tmp_path)


def makes_unnamed_files(folder):
    try:
        os.close(os.open(folder, os.O_TMPFILE | os.O_WRONLY, 0o600))
    except OSError as error:
        if error.errno not in output_files.NO_UNNAMED_FILES:
            raise
        return False
    return True


def test_a_command_killed_during_the_write_leaves_nothing_beside_the_earlier_output(tmp_path):
    if not makes_unnamed_files(tmp_path):
        pytest.skip("the test folder's file system makes no unnamed files, which a killed command would leave")
    arguments = earlier_files(tmp_path)[:2]
    with held_command("write", "unnamed", arguments) as (command, ready, _):
        wait_for_the_write(command, ready)
        command.kill()
        command.communicate(timeout=120)
    assert command.returncode == -signal.SIGKILL
    assert_earlier_files_whole(tmp_path)


@pytest.mark.parametrize("files", FILES, ids=FILES_IDS)
def test_a_signal_while_the_output_is_put_in_place_is_acted_on_once_both_files_are(tmp_path, files):
    arguments = earlier_files(tmp_path)
    with held_command("put in place", files, arguments) as (command, ready, _):
        ready.close()
        _, errors = command.communicate(timeout=120)
    assert command.returncode == -signal.SIGTERM
    assert errors == "Conversion interrupted by SIGTERM after writing %s and %s\n" % (arguments[1], arguments[3])
    assert listing(tmp_path) == ["model.tflite", "out.kfm", "plan.png"]
    assert (tmp_path / "out.kfm").read_bytes()[4:8] == b"KFMx"
    assert (tmp_path / "plan.png").read_bytes().startswith(b"\x89PNG")


def open_for_writing_once_read(fifo, command):
    """The FIFO's write end, once the command has opened it to read."""
    while True:
        try:
            return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as error:
            if error.errno != errno.ENXIO or command.poll() is not None:
                raise
        time.sleep(0.01)


# The read call's number, by machine.
READ_CALLS = {"x86_64": "0", "aarch64": "63"}


def wait_until_it_reads(command, link, pid=None):
    """Returns once the command (process `pid`, the one started by default) waits in a read of the
    file `link` names: a signal then interrupts the read, and its handler runs at once. (Before the
    read, the handler would wait for the next Python step, which a read that blocks would keep from
    coming.)"""
    read_call = READ_CALLS.get(os.uname().machine)
    if read_call is None or not os.path.exists("/proc/self/syscall"):
        pytest.skip("telling that a process waits in a read needs /proc/PID/syscall on x86_64 or aarch64")
    pid = pid or command.pid
    while command.poll() is None:
        call = Path("/proc/%d/syscall" % pid).read_text().split()
        if call[0] == read_call and os.readlink("/proc/%d/fd/%d" % (pid, int(call[1], 16))) == link:
            return
        time.sleep(0.01)
    raise AssertionError(command.communicate())


@pytest.mark.parametrize("signum", STOPPING, ids=lambda signum: signum.name)
def test_a_signal_before_the_write_ends_the_command_in_one_line(tmp_path, signum):
    # The command reads its labels from a FIFO that stays open and empty: it waits there.
    labels = tmp_path / "labels"
    os.mkfifo(labels)
    arguments = earlier_files(tmp_path)
    with started([sys.executable, str(CONVERT), *arguments, "--labels", str(labels)]) as command:
        held_open = open_for_writing_once_read(labels, command)
        try:
            wait_until_it_reads(command, str(labels))
            command.send_signal(signum)
            printed, errors = command.communicate(timeout=120)
        finally:
            os.close(held_open)
    assert command.returncode == -signum
    assert (printed, errors) == ("", "Conversion interrupted by %s: nothing was written\n" % signum.name)
    labels.unlink()
    assert_earlier_files_whole(tmp_path)


# How scripts start the command with a stopping signal ignored, and the signal they leave ignored.
IGNORING = {
    "nohup": (["nohup"], signal.SIGHUP),
    "trap '' HUP": (["bash", "-c", "trap '' HUP; exec \"$@\"", "bash"], signal.SIGHUP),
    "trap '' INT": (["bash", "-c", "trap '' INT; exec \"$@\"", "bash"], signal.SIGINT),
    "trap '' TERM": (["bash", "-c", "trap '' TERM; exec \"$@\"", "bash"], signal.SIGTERM),
    # a shell without job control starts its background jobs with SIGINT ignored
    "background job of a script": (["bash", "-c", "\"$@\" & wait $!", "bash"], signal.SIGINT),
}


@pytest.mark.parametrize("starter, signum", IGNORING.values(), ids=IGNORING)
def test_a_signal_the_command_was_started_with_ignored_stays_ignored(tmp_path, starter, signum):
    arguments = earlier_files(tmp_path)
    with held_command("write, then on", "unnamed", arguments, starter) as (command, ready, link):
        pid = wait_for_the_write(command, ready)
        wait_until_it_reads(command, link, pid)
        os.kill(pid, signum)
        ready.send(b"g")
        printed, errors = command.communicate(timeout=120)
    assert (command.returncode, errors) == (0, "")
    assert printed.splitlines()[-1].startswith("Wrote %s and %s: " % (arguments[1], arguments[3]))
    assert listing(tmp_path) == ["model.tflite", "out.kfm", "plan.png"]
    assert (tmp_path / "out.kfm").read_bytes()[4:8] == b"KFMx"
    assert (tmp_path / "plan.png").read_bytes().startswith(b"\x89PNG")


@pytest.mark.parametrize("files", FILES, ids=FILES_IDS)
def test_a_stop_after_a_file_that_cannot_be_put_in_place_names_those_that_are(tmp_path, files):
    # The model goes in place, then a folder stands where its plan image goes; the line shows what
    # a terminal would obey in the folder's name as escapes.
    folder = tmp_path / "stopped\n\x1b[2J"
    folder.mkdir()
    arguments = earlier_files(folder)
    with held_command("put in place, image blocked", files, arguments) as (command, ready, _):
        ready.close()
        _, errors = command.communicate(timeout=120)
    assert command.returncode == -signal.SIGTERM
    assert errors == "Conversion interrupted by SIGTERM after writing %s/stopped\\n\\x1b[2J/out.kfm\n" % tmp_path
    assert listing(folder) == ["model.tflite", "out.kfm", "plan.png"]
    assert (folder / "out.kfm").read_bytes()[4:8] == b"KFMx"
    assert list((folder / "plan.png").iterdir()) == []


def sends_itself(signum):
    """Python code that sends its process `signum`."""
    return "import os\nos.kill(os.getpid(), %d)\n" % signum


@pytest.mark.parametrize("signum", STOPPING, ids=lambda signum: signum.name)
def test_a_signal_while_python_starts_ends_the_command_in_one_line(tmp_path, signum):
    # Python runs sitecustomize while it starts, before the command's first line: the signal comes there.
    starting = tmp_path / "starting"
    starting.mkdir()
    (starting / "sitecustomize.py").write_text(sends_itself(signum))
    files = tmp_path / "files"
    files.mkdir()
    arguments = earlier_files(files)
    with started([str(ROOT / "scripts" / "convert"), *arguments],
                 env={**os.environ, "PYTHONPATH": str(starting)}) as command:
        printed, errors = command.communicate(timeout=120)
    assert command.returncode == -signum
    assert (printed, errors) == ("", "Conversion interrupted by %s: nothing was written\n" % signum.name)
    assert_earlier_files_whole(files)


def checkout_with_set_up(tmp_path, set_up):
    """A checkout whose scripts/convert is this one's, its set-up the shell code `set_up`, and its
    tools and environment this one's."""
    root = tmp_path / "checkout"
    (root / "scripts").mkdir(parents=True)
    shutil.copy(ROOT / "scripts" / "convert", root / "scripts" / "convert")
    (root / "scripts" / "setup").write_text("#!/usr/bin/env bash\n" + set_up)
    (root / "scripts" / "setup").chmod(0o755)
    for shared in ("tools", ".venv"):
        (root / shared).symlink_to(ROOT / shared)
    return root


SET_UP_STOPPED_LINE = "Setup interrupted; the next run of the set-up takes it up (log: .venv/setup.log)\n"
# A set-up stopped as it ends, with the command: (its code, what the command then says). `scripts/setup
# --check` tells whether there is work to do.
SET_UPS_STOPPED = {
    # nothing to do: the stop is the command's to say, and nothing is converted
    "with nothing to do": ('kill -s $SIGNAL $PPID\nexit 0\n',
                           "Conversion interrupted by SIG{signal}: nothing was written\n"),
    # at work: it says so itself, and the command says no more
    "at work": ('[ "${1:-}" != --check ] || exit 1\necho "%s" >&2\nkill -s $SIGNAL $PPID\n'
                '[ $SIGNAL != INT ] || { trap - INT; kill -s INT $$; }\nexit $((128 + $(kill -l $SIGNAL)))\n'
                % SET_UP_STOPPED_LINE.strip(), SET_UP_STOPPED_LINE),
}


@pytest.mark.parametrize("signum", STOPPING, ids=lambda signum: signum.name)
@pytest.mark.parametrize("set_up", SET_UPS_STOPPED)
def test_a_signal_during_the_set_up_ends_the_command_in_one_line(tmp_path, signum, set_up):
    code, line = SET_UPS_STOPPED[set_up]
    root = checkout_with_set_up(tmp_path, code)
    files = tmp_path / "files"
    files.mkdir()
    arguments = earlier_files(files)
    with started([str(root / "scripts" / "convert"), *arguments],
                 env={**os.environ, "SIGNAL": signum.name[3:]}) as command:
        printed, errors = command.communicate(timeout=120)
    assert command.returncode == -signum
    assert (printed, errors) == ("", line.format(signal=signum.name[3:]))
    assert_earlier_files_whole(files)
