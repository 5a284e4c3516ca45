"""Runs one function per task, each in a forked child with a time limit, a few at a time.

    for task, result in forked_runs(function, tasks, jobs=2, timeout=60): ...

The function's result (JSON-able) comes back through a pipe. A child killed by a signal gives
{"outcome": "crash", "detail": "signal N"}, one that overran its time {"outcome": "crash",
"detail": "timeout"}, an exception that escaped the function the exception's type and text.
"""
import json
import os
import select
import signal
import time
import traceback


def child(function, task, writer):
    code = 0
    quiet = os.open(os.devnull, os.O_WRONLY)
    os.dup2(quiet, 1)  # what the runtimes print past Python's streams
    os.dup2(quiet, 2)
    try:
        try:
            result = function(task)
        except BaseException as error:  # the child reports whatever ended it
            result = {"outcome": "crash", "detail": "%s: %s" % (type(error).__name__, str(error)[:300]),
                      "trace": traceback.format_exc()[-2000:]}
        os.write(writer, json.dumps(result).encode())
    except BaseException:
        code = 3
    finally:
        os._exit(code)


def start(function, task):
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(reader)
        child(function, task, writer)
    os.close(writer)
    return pid, reader


def collect(pid, reader, overran):
    chunks = []
    while True:
        chunk = os.read(reader, 1 << 16)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(reader)
    _, status = os.waitpid(pid, 0)
    if overran:
        return {"outcome": "crash", "detail": "timeout"}
    if os.WIFSIGNALED(status):
        return {"outcome": "crash", "detail": "signal %d" % os.WTERMSIG(status)}
    if not chunks:
        return {"outcome": "crash", "detail": "no result (exit %d)" % os.WEXITSTATUS(status)}
    return json.loads(b"".join(chunks))


def forked_runs(function, tasks, jobs=2, timeout=60):
    pending, running = list(tasks), {}
    pending.reverse()
    while pending or running:
        while pending and len(running) < jobs:
            task = pending.pop()
            pid, reader = start(function, task)
            running[reader] = (pid, task, time.monotonic() + timeout)
        ready, _, _ = select.select(list(running), [], [], 0.5)
        now = time.monotonic()
        for reader, (pid, task, deadline) in list(running.items()):
            overran = reader not in ready and now > deadline
            if overran:
                os.kill(pid, signal.SIGKILL)
            if reader in ready or overran:
                del running[reader]
                yield task, collect(pid, reader, overran)
