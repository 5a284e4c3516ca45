"""File systems as the command may meet them: one that makes no unnamed files, and files the
system keeps from being changed."""
import contextlib
import errno
import os
import subprocess

import pytest

# How the command's files are made: unnamed (O_TMPFILE), or named where the file system makes
# no unnamed ones; with their test ids.
FILES = ["unnamed", "named"]
FILES_IDS = ["unnamed file", "file system without unnamed files"]


def refusing_unnamed_files(system_open):
    """os.open as on a file system that makes no unnamed files (O_TMPFILE): EOPNOTSUPP."""
    def open_(path, flags, *arguments, **options):
        if flags & os.O_TMPFILE == os.O_TMPFILE:
            raise OSError(errno.EOPNOTSUPP, os.strerror(errno.EOPNOTSUPP), path)
        return system_open(path, flags, *arguments, **options)

    return open_


# What chattr says where the process may not set the flag or the file system does not keep it.
CANNOT_MAKE_IMMUTABLE = ("Operation not permitted", "Operation not supported", "Inappropriate ioctl for device")


@contextlib.contextmanager
def immutable(path):
    """`path` made immutable (chattr +i): not even root may rename, replace or add to it."""
    try:
        made = subprocess.run(["chattr", "+i", str(path)], capture_output=True, text=True)
    except FileNotFoundError:
        pytest.skip("making a file immutable needs chattr")
    if made.returncode != 0:
        if any(reason in made.stderr for reason in CANNOT_MAKE_IMMUTABLE):
            pytest.skip("making a file immutable needs CAP_LINUX_IMMUTABLE and a file system that keeps the flag")
        raise AssertionError("chattr +i failed: " + made.stderr)
    try:
        yield path
    finally:
        subprocess.run(["chattr", "-i", str(path)], check=True)
