"""The command's outputs, written whole or not at all: each is written beside its target and put
in the target's place once complete, so that a write that fails partway, or a command stopped
partway, leaves any earlier file as it was. Nothing waits for the disk: the file is in the
system's cache, written to the disk later, as other converters' outputs are; a power cut before
then may lose it."""
import contextlib
import ctypes
import errno
import fcntl
import functools
import os
import secrets
import stat
import sys
import tempfile

import interruption

# What open() answers where a file system makes no unnamed files: EISDIR from kernels that
# know no O_TMPFILE and take it for O_DIRECTORY.
NO_UNNAMED_FILES = {errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL}
# Where the system links an open file under a new name.
OPEN_FILES = "/proc/self/fd"


def new_file_mode(path):
    """An existing file keeps its permissions; a new one gets what open() would give it."""
    if os.path.exists(path):
        return stat.S_IMODE(os.stat(path).st_mode)
    mask = os.umask(0)
    os.umask(mask)
    return 0o666 & ~mask


def unwritable(path):
    return ValueError("%s is not a regular file, a character device or a FIFO; choose another path" % path)


@contextlib.contextmanager
def naming(path, instead_of=None, note=None, doing="write"):
    """A failure of the write names the output, not the file beside it (only a failure that names
    one of `instead_of`, when given), says what was being `doing` to it, and carries `note`."""
    try:
        yield
    except OSError as error:
        if error.errno is None or instead_of is not None and error.filename not in instead_of:
            raise
        named = OSError(error.errno, error.strerror, path)
        named.doing = doing  # for the command's line
        if note:
            named.add_note(note)
        raise named from None


def longest_name(folder):
    with contextlib.suppress(OSError, ValueError):
        return os.pathconf(folder, "PC_NAME_MAX")
    return 255


def hidden_name(folder, stem, extension):
    """A random hidden name for the open `folder` that starts with `stem` and ends in `extension`,
    cut to the longest name the folder takes."""
    stem, extension = os.fsencode(stem), os.fsencode(extension)
    token = secrets.token_hex(4).encode()
    kept = longest_name(folder) - len(extension) - len(token) - 2
    return os.fsdecode(b"." + stem[:kept] + b"." + token + extension)


def under_a_new_name(folder, stem, extension, make):
    """make(name) for a fresh hidden name in the open `folder`, again with another while the name is taken."""
    for _ in range(100):
        name = hidden_name(folder, stem, extension)
        try:
            make(name)
            return name
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "no free name beside the output")


# An open folder that only names it: the *at calls need no permission to read it.
FOLDER_FLAGS = getattr(os, "O_PATH", os.O_RDONLY) | os.O_DIRECTORY | os.O_CLOEXEC


class Beside:
    """A file written beside `path` and put in its place once complete. Where the file system
    makes unnamed files (O_TMPFILE), it is one until it is put in place, so that even a process
    killed outright leaves nothing; elsewhere it has a hidden name beside the target from the start,
    which a failure or a stopping signal removes. Its folder is held open throughout, so that the
    hidden name is removed even where the folder was moved or replaced meanwhile."""

    written_through = False

    def __init__(self, path, extension="", note=None, place=None):
        self.path = path
        self.note = note  # added to a failure that names the path
        self.target = os.path.realpath(path)
        name = os.path.basename(self.target)
        self.stem = name[:len(name) - len(extension)] if name.endswith(extension) else name
        self.extension = extension
        self.place = place or os.path.dirname(self.target)  # the folder the file is written in
        self.folder = None
        self.descriptor = None
        self.name = None

    def hold_folder(self):
        if self.folder is None:
            self.folder = os.open(self.place, FOLDER_FLAGS)

    def open(self):
        """The file, unnamed where the file system can make one."""
        self.hold_folder()
        self.descriptor = self.open_unnamed()
        if self.descriptor is None:
            self.open_named()

    def open_unnamed(self):
        if not hasattr(os, "O_TMPFILE") or not os.path.isdir(OPEN_FILES):
            return None
        try:
            return os.open(".", os.O_TMPFILE | os.O_WRONLY | os.O_CLOEXEC, 0o600, dir_fd=self.folder)
        except OSError as error:
            if error.errno in NO_UNNAMED_FILES:
                return None
            raise

    def open_named(self):
        """The file under a hidden name, recorded for removal at a stop as it is created."""
        def create(name):
            self.descriptor = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600,
                                      dir_fd=self.folder)

        self.hold_folder()
        with interruption.held():
            self.name = under_a_new_name(self.folder, self.stem, self.extension, create)
            interruption.begun(self.folder, self.name)

    def named_path(self):
        """A path to the named file through its open folder, wherever the folder is now."""
        if os.path.isdir(OPEN_FILES):
            return os.path.join(OPEN_FILES, str(self.folder), self.name)
        return os.path.join(self.place, self.name)

    def write(self, data):
        with os.fdopen(self.descriptor, "wb", closefd=False) as stream:
            write_in_pieces(stream, data)

    def is_empty(self):
        return os.fstat(self.descriptor).st_size == 0

    def put_in_place(self):
        """A signal that comes meanwhile is acted on once the file is in place."""
        with interruption.held():
            os.fchmod(self.descriptor, new_file_mode(self.target))
            if self.name is None:
                self.name = under_a_new_name(self.folder, self.stem, self.extension, self.link_unnamed)
                interruption.begun(self.folder, self.name)
            if exchange(self.name, self.target, self.folder):
                self.remove_the_earlier_output()
            else:
                os.replace(self.name, self.target, src_dir_fd=self.folder)
            self.forget_name()

    def link_unnamed(self, name):
        """Names the unnamed file: link() would link /proc's link itself, only linkat follows it."""
        open_files = os.open(OPEN_FILES, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            os.link(str(self.descriptor), name, src_dir_fd=open_files, dst_dir_fd=self.folder)
        finally:
            os.close(open_files)

    def remove_the_earlier_output(self):
        """Unlinks what an exchange left under the hidden name: the earlier output, when it is a
        file. Anything else (a folder put there since it was looked at) is swapped back and kept."""
        if stat.S_ISREG(os.lstat(self.name, dir_fd=self.folder).st_mode):
            os.unlink(self.name, dir_fd=self.folder)
            return
        exchange(self.name, self.target, self.folder)
        raise unwritable(self.path)

    def forget_name(self):
        interruption.ended(self.folder, self.name)
        self.name = None

    def discard(self):
        """Removes what is left of the file: its name, where it is not in place, and its descriptors.
        A name that cannot be removed gives way to the failure that led here."""
        with interruption.held():
            if self.name is not None:
                with contextlib.suppress(OSError):
                    os.unlink(self.name, dir_fd=self.folder)
                self.forget_name()
            for descriptor in (self.descriptor, self.folder):
                if descriptor is not None:
                    os.close(descriptor)
            self.descriptor = self.folder = None


class Through(Beside):
    """A file for the character device or FIFO at `path`, which no rename may replace: written under
    a hidden name in the system's temporary folder, then copied into `path` directly."""

    written_through = True

    def __init__(self, path, extension, note=None):
        super().__init__(path, extension, note, place=tempfile.gettempdir())

    def write_through(self):
        """A failure names the path."""
        with naming(self.path, note=self.note):
            with open(self.named_path(), "rb") as written:
                write_directly(self.path, written.read())


def put_in_place(files):
    """Puts every written file in its place in one step that no signal cuts, each one's failure
    naming its path, and each one in place as soon as it is, for a stop to name; whatever is left
    is removed."""
    placed = []
    try:
        with interruption.held():
            for each in files:
                doing = "replace the existing file" if os.path.isfile(each.path) else "write"
                with naming(each.path, note=each.note, doing=doing):
                    each.put_in_place()
                placed.append(each.path)
                interruption.written(placed)
    finally:
        for each in files:
            each.discard()


def try_creating(path):
    """Creates and removes the file the output at `path` would be written through: what the
    folder answers (a read-only file system, /proc) is known before any work. A write that fails
    later, the folder having changed meanwhile, still names the path."""
    trial = Beside(path)
    try:
        trial.open()
    finally:
        trial.discard()


# Inode flags (FS_IOC_GETFLAGS) under which no rename may replace a file, even root's.
GET_FLAGS = 0x80086601
KEPT_FLAGS = ((0x10, "it is marked immutable"), (0x20, "it is marked append-only"))


def why_not_replaceable(path):
    """Why no rename may replace the existing file at `path`, where that is cheap to tell before
    the conversion: a flag of the file, or a sticky folder that keeps it for its owner. None
    otherwise (what the rename answers still names the file)."""
    target = os.path.realpath(path)
    folder = os.path.dirname(target)
    file_owner, folder_status = os.stat(target).st_uid, os.stat(folder)
    user = os.geteuid()
    if folder_status.st_mode & stat.S_ISVTX and user not in (0, file_owner, folder_status.st_uid):
        return "the folder %s is sticky: only the file's owner replaces it" % folder
    flags = inode_flags(target)
    return next((why for flag, why in KEPT_FLAGS if flags & flag), None)


def inode_flags(path):
    """The file's inode flags; 0 where the system or the file system has none or the file cannot be opened."""
    if not sys.platform.startswith("linux"):
        return 0
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return 0
    try:
        answer = bytearray(8)
        fcntl.ioctl(descriptor, GET_FLAGS, answer)
        return int.from_bytes(answer[:4], sys.byteorder)
    except OSError:
        return 0
    finally:
        os.close(descriptor)


def write_output(path, data, along=()):
    """Writes `data` into a regular file at `path`, and puts it in place together with `along`,
    files written beside theirs already. A character device or a FIFO (/dev/null, a pipe a
    reader waits on) is written directly, as no rename may replace it. A failed write names the
    path."""
    output = Beside(path)
    try:
        with naming(path):
            if os.path.exists(path) and not os.path.isfile(path):
                write_directly(path, data)
                output = None
            else:
                output.open()
                output.write(data)
    except BaseException:
        if output is not None:
            output.discard()
        raise
    put_in_place(([output] if output else []) + list(along))


def write_directly(path, data):
    mode = os.stat(path).st_mode
    if not (stat.S_ISCHR(mode) or stat.S_ISFIFO(mode)):
        raise unwritable(path)
    with open(path, "wb") as stream:
        stream.write(data)


# The page cache takes each write in folios as large as the piece. Folios of up to 32 KiB come
# from the pages this machine has just freed; larger ones, right after another large job, often
# from memory the VM has handed back to its host, faulted in again page by page: 553 MB written
# over an earlier output took 1.81 s in one write, 0.78 s in pieces of 128 KiB and 0.30 s in
# pieces of 32 KiB (bench/README.md).
WRITE_PIECE = 32 << 10


def write_in_pieces(stream, data):
    view = memoryview(data)
    for start in range(0, len(view), WRITE_PIECE):
        stream.write(view[start:start + WRITE_PIECE])


# renameat2's flag: both paths stay, each naming what the other named.
RENAME_EXCHANGE = 2
AT_FDCWD = -100
# What renameat2 answers where it cannot exchange: no such call, a file system without the flag,
# or no file to exchange with.
CANNOT_EXCHANGE = {errno.ENOSYS, errno.EINVAL, errno.EOPNOTSUPP, errno.ENOENT}


def exchange(temporary, target, folder=AT_FDCWD):
    """Swaps `temporary` (in the open `folder`) and an existing `target` in one step; False where
    there is no target or the system cannot swap. ext4 writes a file renamed over another to the
    disk there and then (its guard for programs that replace files without syncing them), which the
    rename waits for; a swap leaves the target whole at every moment without that write."""
    call = renameat2()
    if call is None:
        return False
    if call(folder, os.fsencode(temporary), AT_FDCWD, os.fsencode(target), RENAME_EXCHANGE) == 0:
        return True
    code = ctypes.get_errno()
    if code in CANNOT_EXCHANGE:
        return False
    raise OSError(code, os.strerror(code), target)


@functools.lru_cache(maxsize=None)
def renameat2():
    """Linux's renameat2 from the C library; None elsewhere or where the library lacks it."""
    if not sys.platform.startswith("linux"):
        return None
    call = getattr(ctypes.CDLL(None, use_errno=True), "renameat2", None)
    if call is not None:
        call.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    return call
