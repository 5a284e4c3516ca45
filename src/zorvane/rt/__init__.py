"""Runtime facts the converter stamps into its files, and the runtime's errors."""
from . import errors

_VERSION = "0.1.0"


def version():
    """Version text of the inference runtime the files are written for."""
    return _VERSION


__all__ = ["errors", "version"]
