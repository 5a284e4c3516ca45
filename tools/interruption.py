"""What the command does when it is told to stop (Ctrl-C, `timeout`, a cancelled job, a closed
terminal): it removes the files it has begun beside its outputs, says so in one line and ends
of the signal, so that the shell and the parent process see how it ended."""
import contextlib
import os
import signal
import sys

import plot_cache
import refusal_line

STOPPING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

# Named files begun beside an output and not yet put in its place: (open folder, name).
_leftovers = set()
# The outputs the last step put in place.
_written = []
# Steps that must not be cut in two: their depth, and a signal that came meanwhile.
_held = {"depth": 0, "signal": None}


def stop_on_signals():
    """Stopping signals end the command in one line from here on; one the command was started with
    ignored (nohup, a background job of a script) stays ignored, as the starter asked. scripts/convert
    starts Python with them blocked, so that one that comes while Python starts waits for this."""
    for signum in STOPPING_SIGNALS:
        if signal.getsignal(signum) in (signal.SIG_DFL, signal.default_int_handler):
            signal.signal(signum, _on_signal)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOPPING_SIGNALS)


def _on_signal(signum, frame):
    if _held["depth"]:
        _held["signal"] = _held["signal"] or signum
        return
    stop(signum)


@contextlib.contextmanager
def held():
    """A signal that comes while the block runs is acted on once it is done: a file is created
    and recorded, or put in place and forgotten, never one without the other."""
    _held["depth"] += 1
    try:
        yield
    finally:
        _held["depth"] -= 1
        if not _held["depth"] and _held["signal"]:
            stop(_held["signal"])


def begun(folder, name):
    _leftovers.add((folder, name))


def ended(folder, name):
    _leftovers.discard((folder, name))


def written(paths):
    _written[:] = paths


def stop(signum):
    """Removes the files begun, says what the signal stopped, and ends of the signal."""
    for each in STOPPING_SIGNALS:  # a second signal waits for the clean-up
        signal.signal(each, signal.SIG_IGN)
    for folder, name in list(_leftovers):
        with contextlib.suppress(OSError):
            os.unlink(name, dir_fd=folder)
    _leftovers.clear()
    plot_cache.remove()
    name = signal.Signals(signum).name
    if _written:
        line = "Conversion interrupted by %s after writing %s" % (name, " and ".join(_written))
    else:
        line = "Conversion interrupted by %s: nothing was written" % name
    with contextlib.suppress(Exception):
        print(refusal_line.shown(line), file=sys.stderr, flush=True)
    signal.signal(signum, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [signum])
    os.kill(os.getpid(), signum)
    os._exit(128 + signum)  # not reached: the signal's default ends the process
