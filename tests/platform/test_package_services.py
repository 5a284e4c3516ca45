"""The package's services for the MMdnn and NNEF readers: the log, kernel dilation
and the SSD box decoding nodes."""
import logging
import os
import subprocess
import sys
import stat
import threading

import networkx as nx
import numpy as np
import pytest

from zorvane_kfm.utils import gen_ssd_output, log_records, pad_kernel, setup_logger


@pytest.mark.parametrize("shape, axes, spread_shape, taps", [
    ((2, 3, 1, 1), (0, 1), (3, 7, 1, 1), (slice(None, None, 2), slice(None, None, 3))),
    ((4, 1, 2, 2), (2, 3), (4, 1, 3, 4), (slice(None), slice(None), slice(None, None, 2), slice(None, None, 3))),
])
def test_pad_kernel_spreads_the_window_axes(shape, axes, spread_shape, taps):
    kernel = np.arange(1, np.prod(shape) + 1, dtype=np.float32).reshape(shape)
    spread = pad_kernel(kernel, 2, 3, spatial_axes=axes)
    assert spread.shape == spread_shape and spread.dtype == kernel.dtype
    np.testing.assert_array_equal(spread[taps], kernel)
    assert spread.sum() == kernel.sum()


def test_pad_kernel_refuses_a_factor_below_one():
    with pytest.raises(ValueError, match="Dilation factors must be at least 1, got 0 and 2"):
        pad_kernel(np.ones((3, 3, 1, 1)), 0, 2)


def test_log_is_a_private_file_that_receives_the_package_s_records():
    path = setup_logger()
    assert path == setup_logger()
    log_records([("info", "a record for the log"), ("warning", "a warning for the log")])
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    text = open(path).read()
    assert " INFO a record for the log\n" in text and " WARNING a warning for the log\n" in text


def caller_set_up():
    root = logging.getLogger()
    return root.level, list(root.handlers), list(root.filters)


class CallerHandler(logging.Handler):
    """The caller's handler; as it receives the package's record, another thread and a library log."""

    def __init__(self):
        super().__init__()
        self.lock = None  # the other thread's record comes in while this one is handled
        self.seen = []

    def emit(self, record):
        self.seen.append(record.getMessage())
        if record.getMessage() == "the package's own record":
            other = threading.Thread(target=logging.warning, args=("another thread's record",))
            other.start()
            other.join()
            logging.getLogger("library").warning("a library's record")


@pytest.mark.parametrize("level", [logging.WARNING, logging.INFO, logging.NOTSET])
def test_records_of_the_caller_another_library_or_thread_stay_out_of_the_log(level):
    path = setup_logger()
    root = logging.getLogger()
    caller = CallerHandler()
    before = root.level
    root.setLevel(level)
    root.addHandler(caller)
    try:
        set_up = caller_set_up()
        log_records([("info", "the package's own record")])
        assert caller_set_up() == set_up
        logging.warning("the caller's record")
    finally:
        root.removeHandler(caller)
        root.setLevel(before)
    text = open(path).read()
    assert "the package's own record" in text
    assert not any(word in text for word in ("another thread's", "a library's", "the caller's"))
    # The caller's handler receives the package's record as well as its own.
    assert caller.seen == ["the package's own record", "another thread's record", "a library's record",
                           "the caller's record"]


def test_logs_of_a_test_run_stay_in_the_runs_own_folder(temporary_files_in_the_runs_folder):
    child = subprocess.run([sys.executable, "-c", "from zorvane_kfm.utils import setup_logger; print(setup_logger())"],
                           capture_output=True, text=True, check=True)
    for path in (setup_logger(), child.stdout.strip()):
        assert os.path.dirname(path) == str(temporary_files_in_the_runs_folder)


LOG_RUN = """
import logging, os, sys
from zorvane_kfm.utils import log_records, setup_logger
path = setup_logger()
print(path)
print(os.path.exists(path))
if sys.argv[1] == "plant":
    with open(path, "w") as planted:
        planted.write("planted\\n")
log_records([("info", "first record")])
logging.shutdown()
"""


@pytest.mark.parametrize("mode, exists_after, content", [
    ("quiet", False, None),
    ("plant", True, "planted\n"),
], ids=["nothing logged", "file planted under its name"])
def test_log_file_is_made_by_the_first_record_only(mode, exists_after, content):
    run = subprocess.run([sys.executable, "-c", LOG_RUN, mode], capture_output=True, text=True, check=True)
    path, existed = run.stdout.split()
    try:
        assert existed == "False"
        if mode == "quiet":
            # The record went to the file; a process that logs nothing leaves none.
            silent = subprocess.run([sys.executable, "-c", "from zorvane_kfm.utils import setup_logger; "
                                     "print(setup_logger())"], capture_output=True, text=True, check=True)
            assert not os.path.exists(silent.stdout.strip())
            assert "first record" in open(path).read()
        else:
            # The planted file is never opened: the record is refused, not written into it.
            assert open(path).read() == content
            assert "Logging error" in run.stderr
    finally:
        os.unlink(path)


class Holder:
    def __init__(self):
        self.nxgraph = nx.DiGraph()
        self.nxgraph.add_node("boxes", op="external", output_shape=[1, 2, 4])


@pytest.mark.parametrize("shape, anchors, scales, message", [
    ([1, 2, 3], np.ones((2, 4)), [1, 1, 1, 1], "Box encodings must end in 4 coordinates"),
    ([1, 2, 4], np.ones((3, 4)), [1, 1, 1, 1], "Anchors of shape \\[3, 4\\] do not fit box encodings"),
    ([1, 2, 4], np.ones((2, 4)), [1, 0, 1, 1], "Box scales must not be zero"),
])
def test_box_decoding_refuses_what_it_cannot_decode(shape, anchors, scales, message):
    with pytest.raises(ValueError, match=message):
        gen_ssd_output(Holder(), "boxes", shape, "ssd", anchors, scales)
