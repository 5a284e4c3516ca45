"""Where matplotlib keeps its font cache and configuration for the command (--save-map): in the
checkout, beside the tests', unless MPLCONFIGDIR says otherwise. A user who cannot write the checkout
(another user's, shared) gets a temporary folder, removed when the command ends: matplotlib's own
stand-in for such a place warns in two lines, and the command, which ends without Python's clean-up,
would leave it behind."""
import os

# The temporary folder made for this run, if any.
_made = []


def choose(checkout):
    """Sets MPLCONFIGDIR, before matplotlib is imported, where it is not set."""
    if "MPLCONFIGDIR" in os.environ:
        return
    kept = os.path.join(checkout, ".venv", "cache", "matplotlib")
    try:
        os.makedirs(kept, exist_ok=True)
    except OSError:
        pass
    if os.path.isdir(kept) and os.access(kept, os.W_OK):
        os.environ["MPLCONFIGDIR"] = kept
        return
    import atexit  # the few users who need these pay for their import, not every start of the command
    import tempfile

    _made.append(tempfile.mkdtemp(prefix="zorvane-matplotlib-"))
    atexit.register(remove)
    os.environ["MPLCONFIGDIR"] = _made[-1]


def remove():
    """Removes the temporary folder made for this run."""
    if not _made:
        return
    import shutil

    for folder in _made:
        shutil.rmtree(folder, ignore_errors=True)
    _made.clear()
