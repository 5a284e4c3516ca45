"""What a refused conversion's error says, in the model's or the command's words: the line a person
reads after "Cannot convert: ", without the exception's class and without a bare key or index in
front of the words that explain it. The library's exceptions stay as they are for its callers; only
the command's line is said this way."""
import errno
import re

from zorvane.rt.errors import PlacedKeyError

# The class of a failure a message quotes after its own words: "...: TokenError: ...".
QUOTED_CLASS = re.compile(r"(^|: )[A-Z]\w*(?:Error|Exception): ")
# Notes that only say where an error arose; any other note explains it.
PLACE_NOTES = ("at ", "reading ")
# What the system's error numbers say, in the command's words.
REASONS = {
    errno.ENAMETOOLONG: "the file name is too long",
    errno.ENOSPC: "no space left on the device",
    errno.EDQUOT: "the disk quota is used up",
    errno.EFBIG: "the file is too large for the file size limit (ulimit -f) or the file system",
    errno.EACCES: "permission denied",
    errno.EPERM: "permission denied",
    errno.EROFS: "the file system is read-only",
    errno.EIO: "the device reported an input/output error",
}


# What the error numbers say of an output's path in particular: a part of it gone meanwhile.
OUTPUT_REASONS = {errno.ENOENT: "its folder no longer exists", errno.ENOTDIR: "its folder is no longer a folder"}


def said(error):
    """(line, notes) for `error`: what is wrong and, in the notes, where."""
    notes = [str(note) for note in getattr(error, "__notes__", [])]
    for kind, words in SAYINGS:
        if isinstance(error, kind):
            line, notes = words(error, notes)
            break
    else:
        line, notes = explained(quoted_failures_said(error, str(error)), notes)
    return line or "the conversion stopped without saying why", notes


def quoted_failures_said(error, message):
    """`error`'s message, where it quotes the failure of a library or the system it arose from ("failed
    to open PATH: [Errno 2] ...", "... .npy file: TokenError: ..."), with that failure in words too."""
    for cause in (error.__cause__, error.__context__):
        if isinstance(cause, OSError) and cause.errno is not None and str(cause) in message:
            message = message.replace(str(cause), os_words(cause, [])[0])
    return QUOTED_CLASS.sub(r"\1", message)


def explained(message, notes):
    """A message with nothing to say of its own leaves its first note to say what is wrong."""
    if message.strip() or not notes:
        return message, notes
    return notes[0], notes[1:]


def key_words(error, notes):
    """A key or index error: a sentence as it is; a bare key (a node's name, a tensor's index) gives
    way to the note that explains it, or is said as missing where the notes only place it."""
    key = error.args[0] if len(error.args) == 1 else None
    explains = bool(notes) and not notes[0].startswith(PLACE_NOTES)
    # A name may hold spaces too: the note that explains it names it.
    sentence = isinstance(key, str) and " " in key.strip() and not (explains and key in notes[0])
    if sentence:
        return quoted_failures_said(error, key), notes
    if explains:
        return notes[0], notes[1:]
    if key is None:
        return explained(str(error), notes)
    return "the entry %r that the conversion reads is missing" % (key,), notes


def placed_key_words(error, notes):
    """A key error whose own message says what the key is and why it is missing."""
    return quoted_failures_said(error, str(error)), notes


def decode_words(error, notes):
    """Bytes that are not text: the note that names the field is the line, the byte its detail."""
    encoding = {"utf-8": "UTF-8", "ascii": "ASCII"}.get(error.encoding, error.encoding)
    detail = "byte 0x%02x at position %d: %s" % (error.object[error.start], error.start, error.reason)
    if notes and not notes[0].startswith(PLACE_NOTES):
        return notes[0], [detail] + notes[1:]
    return "a text is not %s (%s)" % (encoding, detail), notes


def memory_words(error, notes):
    return explained(str(error) or "the conversion ran out of memory", notes)


def os_words(error, notes):
    """A system call's failure: what could not be done to which file, and why, in words."""
    reason = reason_words(error)
    doing = getattr(error, "doing", None)
    if error.filename is None:
        return reason, notes
    if doing:
        return "cannot %s %s: %s" % (doing, error.filename, OUTPUT_REASONS.get(error.errno, reason)), notes
    if error.filename2 is not None:
        return "cannot move %s to %s: %s" % (error.filename, error.filename2, reason), notes
    return "cannot open %s: %s" % (error.filename, reason), notes


def reason_words(error):
    if error.errno in REASONS:
        return REASONS[error.errno]
    if not error.strerror:
        return str(error)
    return error.strerror[:1].lower() + error.strerror[1:]


# The first kind an error is an instance of says it; the others say their message.
SAYINGS = [(UnicodeDecodeError, decode_words), (PlacedKeyError, placed_key_words), (LookupError, key_words), (MemoryError, memory_words),
           (OSError, os_words)]
