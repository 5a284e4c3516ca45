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
        self.lock = None  # the other thread's records come in while this one is handled
        self.seen = []

    def emit(self, record):
        self.seen.append(record.getMessage())
        if record.getMessage() == "the package's own record":
            for log in (logging.info, logging.warning):
                other = threading.Thread(target=log, args=("another thread's %s record" % log.__name__,))
                other.start()
                other.join()
            logging.getLogger("library").warning("a library's record")


# The package's records reach the caller's handlers whatever the root logger's level; the caller's
# level still holds for every other record, also while the package logs.
@pytest.mark.parametrize("level, other_info_seen", [(logging.WARNING, False), (logging.INFO, True),
                                                    (logging.NOTSET, True)])
def test_records_of_the_caller_another_library_or_thread_stay_out_of_the_log(level, other_info_seen):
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
    assert caller.seen == ["the package's own record", *["another thread's info record"] * other_info_seen,
                           "another thread's warning record", "a library's record", "the caller's record"]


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
            # The planted file is never opened: the record is refused, not written into it, without a traceback.
            assert open(path).read() == content
            assert run.stderr == ""
    finally:
        os.unlink(path)


UNWRITABLE_LOG = """
import logging, sys, tempfile
tempfile.tempdir = sys.argv[1]
from zorvane_kfm.nnef_reader import NNEFImporter

class Caller(logging.Handler):
    def emit(self, record):
        print("caller:", record.getMessage())

logging.getLogger().addHandler(Caller())
for model in sys.argv[2:]:
    NNEFImporter(model).run()
"""


def unwritable_folder(tmp_path, kind):
    if kind == "a file":
        (tmp_path / "file").write_text("")
        return tmp_path / "file"
    return {"a missing folder": tmp_path / "missing", "a read-only file system": "/proc",
            "a device": "/dev/full"}[kind]


# Each passed-through operation's records reach the caller; the import's line says once that the log
# could not be written, and no line names a log that does not exist.
@pytest.mark.parametrize("kind, reason", [
    ("a file", "not a directory"), ("a missing folder", "no such file or directory"),
    ("a read-only file system", None), ("a device", "not a directory"),
])
def test_a_log_that_cannot_be_made_is_said_once_and_the_records_still_reach_the_caller(tmp_path, kind, reason):
    folder = unwritable_folder(tmp_path, kind)
    models = []
    for name, operation in (("one", "sin"), ("two", "cos")):
        (tmp_path / name).mkdir()
        (tmp_path / name / "graph.nnef").write_text(
            "version 1.0;\ngraph g( x ) -> ( y )\n{\nx = external(shape = [1, 3, 4, 4]);\ny = %s(x);\n}\n" % operation)
        models.append(str(tmp_path / name))
    run = subprocess.run([sys.executable, "-c", UNWRITABLE_LOG, str(folder), *models], capture_output=True, text=True,
                         check=True)
    assert run.stderr == ""
    lines = run.stdout.splitlines()
    said = [line for line in lines if line.startswith("Model imported")]
    assert [line.split(". ")[0] for line in said] == [
        "Model imported with unsupported operations passed through: sin",
        "Model imported with unsupported operations passed through: cos"]
    for line in said:
        assert line.split(". ", 1)[1].startswith("The log could not be written in %s (" % folder)
        assert reason is None or line.endswith("(%s)" % reason)
    assert "caller: Generating log for unsupported node: y" in lines and "caller: Operation type: sin" in lines
    assert not any("Log is located" in line for line in lines)
    assert not list(tmp_path.glob("**/zorvane_kfm_*"))


def test_a_log_whose_writes_fail_takes_no_more_records_and_says_why(monkeypatch):
    from zorvane_kfm import utils
    monkeypatch.setattr(utils, "_log_handler", None)
    path = setup_logger()
    monkeypatch.setattr(utils._PrivateLogHandler, "_open", lambda handler: open("/dev/full", "a"))
    log_records([("info", "a record the disk has no room for"), ("warning", "another")])
    assert utils.log_said(path) == "The log could not be written in %s (no space left on device)" % (
        os.path.dirname(path))
    assert not os.path.exists(path)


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
