"""Services the MMdnn and NNEF readers share: their log, kernel dilation and the
SSD box decoding nodes."""
import contextlib
import logging
import os
import secrets
import sys
import tempfile
import threading

import numpy as np

_log_handler = None
_logs = {}  # path -> the handler made for it
_log_lock = threading.Lock()


class _PrivateLogHandler(logging.FileHandler):
    """A log file made on the first record, anew with owner-only access: never
    a file or link that someone planted under its name, and no empty file when
    nothing is logged. A log that cannot be made or written takes no more
    records and keeps why in `failure`; no traceback is printed for it."""

    def __init__(self, path):
        self._made = False
        self.failure = None
        super().__init__(path, encoding="utf-8", delay=True)

    def _open(self):
        flags = os.O_WRONLY | os.O_APPEND | getattr(os, "O_NOFOLLOW", 0)
        if not self._made:
            flags |= os.O_CREAT | os.O_EXCL
        descriptor = os.open(self.baseFilename, flags, 0o600)
        self._made = True
        return open(descriptor, "a", encoding=self.encoding)

    def writable(self):
        """Whether the log is open, or could be made now."""
        with self.lock:
            if self.stream is None and self.failure is None:
                try:
                    self.stream = self._open()
                except OSError as error:
                    self.failure = error
            return self.failure is None

    def emit(self, record):
        if self.writable():
            super().emit(record)

    def handleError(self, record):
        # A write that failed (a full disk) ends the log; the import's line says so.
        self.failure = sys.exc_info()[1] or OSError("the log could not be written")
        stream, self.stream = self.stream, None
        with contextlib.suppress(OSError, ValueError):
            stream.close()


def setup_logger():
    """The path of the package's private log file, which log_records writes.

    The file is made when the first record arrives; one file serves every
    importer of the process, unless it could not be made: the next importer
    tries anew."""
    global _log_handler
    with _log_lock:
        if _log_handler is None or not _log_handler._made and _log_handler.failure is not None:
            name = "zorvane_kfm_%s.log" % secrets.token_hex(8)
            _log_handler = _PrivateLogHandler(os.path.join(tempfile.gettempdir(), name))
            _log_handler.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(message)s"))
            _logs[_log_handler.baseFilename] = _log_handler
        return _log_handler.baseFilename


def log_written(log_path):
    """Whether the package's log at `log_path` holds the records logged so far,
    made now when none was logged yet; a path the package did not name is taken
    to be the caller's own log."""
    log = _logs.get(log_path)
    return log is None or log.writable()


def log_said(log_path):
    """Where the log at `log_path` is, or why it could not be written, as a sentence."""
    if log_written(log_path):
        return "Log is located at %s" % log_path
    failure = _logs[log_path].failure
    reason = getattr(failure, "strerror", None) or str(failure)
    return "The log could not be written in %s (%s)" % (os.path.dirname(log_path), reason[:1].lower() + reason[1:])


def log_records(records):
    """Logs each (level, text) of `records` ("info", "warning") as the root
    logger's records: to the package's log, and to the caller's handlers of the
    root logger, whatever its level; the root logger itself is left as the
    caller set it, so another thread's records meet the caller's level."""
    setup_logger()
    root = logging.getLogger()
    for level, text in records:
        number = getattr(logging, level.upper())
        record = root.makeRecord(root.name, number, __file__, 0, text, None, None)
        _log_handler.handle(record)
        if root.handlers and not root.manager.disable >= number:
            root.handle(record)


def pad_kernel(kernel, dilation_1, dilation_2, spatial_axes=(0, 1)):
    """The kernel spread out for the two dilation factors: zeros between its taps.

    `spatial_axes` are the kernel's two window dimensions, (0, 1) for a
    [height, width, in, out] kernel."""
    kernel = np.asarray(kernel)
    factors = (int(dilation_1), int(dilation_2))
    if min(factors) < 1:
        raise ValueError("Dilation factors must be at least 1, got %d and %d" % factors)
    shape = list(kernel.shape)
    taps = [slice(None)] * kernel.ndim
    for axis, factor in zip(spatial_axes, factors):
        shape[axis] = (shape[axis] - 1) * factor + 1 if shape[axis] else 0
        taps[axis] = slice(None, None, factor)
    spread = np.zeros(shape, dtype=kernel.dtype)
    spread[tuple(taps)] = kernel
    return spread


def _add(graph, name, record, inputs=()):
    graph.add_node(name, **record)
    for producer in inputs:
        graph.add_edge(producer, name)
    return name


def _constant(graph, name, value):
    value = np.asarray(value, dtype=np.float32)
    shape = list(value.shape)
    return _add(graph, name, {"op": "constant", "np_tensor": value, "shape": shape, "dtype": np.float32,
                              "output_shape": list(shape)})


def _binary(graph, name, op, x, y, shape):
    return _add(graph, name, {"op": op, "x": x, "y": y, "output_shape": list(shape)}, (x, y))


def _pair_of_last_axis(graph, name, boxes_name, boxes_shape, first):
    begin = [0] * len(boxes_shape)
    begin[-1] = first
    end = list(boxes_shape)
    end[-1] = first + 2
    shape = list(boxes_shape[:-1]) + [2]
    return _add(graph, name, {"op": "slice", "input": boxes_name, "axes": list(range(len(boxes_shape))),
                              "begin": begin, "end": end, "output_shape": shape}, (boxes_name,))


def gen_ssd_output(importer, boxes_name, boxes_shape, prefix, anchors, scales):
    """Adds the nodes that decode SSD box encodings [..., anchors, (ty, tx, th, tw)]
    against anchors [anchors, (y, x, h, w)] into corners (ymin, xmin, ymax, xmax).

    `scales` holds the y, x, w and h scales, in that order. The corners end in the
    node `prefix` + "_corner_concat"; its name is returned."""
    boxes_shape = [int(size) for size in boxes_shape]
    anchors = np.asarray(anchors, dtype=np.float32)
    if len(boxes_shape) < 2 or boxes_shape[-1] != 4:
        raise ValueError("Box encodings must end in 4 coordinates, got shape %s" % boxes_shape)
    if anchors.shape != (boxes_shape[-2], 4):
        raise ValueError("Anchors of shape %s do not fit box encodings of shape %s"
                         % (list(anchors.shape), boxes_shape))
    y_scale, x_scale, w_scale, h_scale = (float(scale) for scale in scales)
    if 0.0 in (y_scale, x_scale, w_scale, h_scale):
        raise ValueError("Box scales must not be zero, got %s" % list(scales))
    graph = importer.nxgraph
    pair_shape = boxes_shape[:-1] + [2]

    def name(suffix):
        return prefix + "_" + suffix

    encoded_yx = _pair_of_last_axis(graph, name("encoded_yx"), boxes_name, boxes_shape, 0)
    encoded_hw = _pair_of_last_axis(graph, name("encoded_hw"), boxes_name, boxes_shape, 2)
    yx_scale = _constant(graph, name("yx_scale"), [1.0 / y_scale, 1.0 / x_scale])
    hw_scale = _constant(graph, name("hw_scale"), [1.0 / h_scale, 1.0 / w_scale])
    anchor_yx = _constant(graph, name("anchor_yx"), anchors[:, :2])
    anchor_hw = _constant(graph, name("anchor_hw"), anchors[:, 2:])
    half = _constant(graph, name("half"), [0.5])

    offset = _binary(graph, name("yx_scaled"), "mul", encoded_yx, yx_scale, pair_shape)
    offset = _binary(graph, name("yx_offset"), "mul", offset, anchor_hw, pair_shape)
    center = _binary(graph, name("center"), "add", offset, anchor_yx, pair_shape)
    size = _binary(graph, name("hw_scaled"), "mul", encoded_hw, hw_scale, pair_shape)
    size = _add(graph, name("hw_exp"), {"op": "exp", "x": size, "output_shape": list(pair_shape)}, (size,))
    size = _binary(graph, name("hw"), "mul", size, anchor_hw, pair_shape)
    half_size = _binary(graph, name("half_hw"), "mul", size, half, pair_shape)
    corner_min = _binary(graph, name("corner_min"), "sub", center, half_size, pair_shape)
    corner_max = _binary(graph, name("corner_max"), "add", center, half_size, pair_shape)
    return _add(graph, name("corner_concat"), {"op": "concat", "axis": len(boxes_shape) - 1,
                                               "values": [corner_min, corner_max],
                                               "output_shape": list(boxes_shape)}, (corner_min, corner_max))
