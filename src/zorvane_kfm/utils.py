"""Services the NNEF and MMdnn readers share: the log of unsupported operations
and the expansion of a filter for dilation."""
import logging
import os
import tempfile

import numpy as np

_log_handler = None


def setup_logger():
    """Sends the root logger's info and warning records to a log file of this
    process and returns the file's path.

    The file is created private (mode 0600) with a fresh name in the temporary
    folder, so no other user can plant a link where it is written.
    """
    global _log_handler
    if _log_handler is None:
        descriptor, path = tempfile.mkstemp(prefix="zorvane_kfm_", suffix=".log")
        os.close(descriptor)
        handler = logging.FileHandler(path, encoding="utf-8")
        handler.setLevel(logging.INFO)
        handler.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(message)s"))
        root = logging.getLogger()
        root.addHandler(handler)
        if root.getEffectiveLevel() > logging.INFO:
            root.setLevel(logging.INFO)
        _log_handler = handler
    return _log_handler.baseFilename


def pad_kernel(kernel, dilation_h, dilation_w, spatial_axes=(2, 3)):
    """The filter `kernel` with dilation_h - 1 and dilation_w - 1 zeros between
    neighbouring taps of its two spatial axes: (2, 3) for filters laid out
    (out, in, h, w), (0, 1) for (h, w, in, out)."""
    kernel = np.asarray(kernel)
    axis_h, axis_w = spatial_axes
    shape = list(kernel.shape)
    shape[axis_h] = (shape[axis_h] - 1) * int(dilation_h) + 1
    shape[axis_w] = (shape[axis_w] - 1) * int(dilation_w) + 1
    dilated = np.zeros(shape, dtype=kernel.dtype)
    taps = [slice(None)] * kernel.ndim
    taps[axis_h] = slice(None, None, int(dilation_h))
    taps[axis_w] = slice(None, None, int(dilation_w))
    dilated[tuple(taps)] = kernel
    return dilated
