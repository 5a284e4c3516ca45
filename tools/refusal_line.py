"""The line a refused model ends in, and every other line of the command that names what it was
given, made safe and short enough to read.

Names in the line come from the model file or the command line and may be of any length or hold
characters a terminal would obey. Such characters are written as escapes; a long name keeps both
its ends, so that names alike at the start stay apart and a path keeps its file name; and the line
as printed stays within a bound, its longest parts cut in the middle, so that the short notes that
name the place stay whole.
"""
import re

# A name (a run without spaces) printing longer than this keeps this much of each end.
MOST_NAME_CHARACTERS = 256
NAME_END_CHARACTERS = 100
# A path's last part, when no longer than a file name can be, is kept whole.
MOST_FILE_NAME_CHARACTERS = 255
# The whole line as printed.
MOST_LINE_CHARACTERS = 4096
# No character prints as more than 10 ("\U000e0001"): a run of 25 prints within a name's bound.
NAME_RUN = re.compile(r"[^ ]{26,}")


def bounded(head, message, notes):
    """`head`, then `message` and each note in parentheses, escaped, names and line within their bounds."""
    parts = [NAME_RUN.sub(lambda run: name_kept(run.group(0)), part) for part in [message, *notes]]
    parts = fitted(parts, MOST_LINE_CHARACTERS - len(head) - len(" ()") * (len(parts) - 1))
    return head + escaped(parts[0]) + "".join(" (%s)" % escaped(note) for note in parts[1:])


def shown(line):
    """A line of the command's own that names paths or values it was given: escaped, its names and
    the line within their bounds."""
    return bounded("", line, [])


def escaped(text):
    """`text` with every character that is not printable (which a terminal would obey) written as its escape."""
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else c.encode("unicode_escape").decode("ascii") for c in text)


def width(text, most):
    """How many characters `text` prints as, or `most` + 1 when it prints as more than `most`."""
    return min(len(escaped(text[:most + 1])), most + 1)


def name_kept(name):
    """A name printing past its bound: its start, how many characters were cut, and its end (from
    the last slash on, when what follows it is no longer than a file name)."""
    if width(name, MOST_NAME_CHARACTERS) <= MOST_NAME_CHARACTERS:
        return name
    slash = name.rfind("/")
    tail = NAME_END_CHARACTERS
    if slash >= 0 and len(name) - slash - 1 <= MOST_FILE_NAME_CHARACTERS:
        tail = max(tail, width(name[slash:], len(name)))
    return ends_kept(name, NAME_END_CHARACTERS, tail)


def fitted(parts, most):
    """`parts` printing within `most` characters in all: the parts shorter than an even share of
    what the others leave stay whole, the others are cut in the middle to that share."""
    widths = [width(part, most) for part in parts]
    if sum(widths) <= most:
        return parts
    left, longer = most, len(parts)
    for part_width in sorted(widths):
        if part_width * longer > left:
            break
        left -= part_width
        longer -= 1
    share = left // longer
    return [part if part_width <= share else cut_to(part, share) for part, part_width in zip(parts, widths)]


def cut_to(text, most):
    """`text` cut in the middle to print within `most` characters."""
    kept = max(0, most - len(mark(len(text))))
    return ends_kept(text, kept - kept // 2, kept // 2)


def ends_kept(text, head_width, tail_width):
    """The start of `text` printing within `head_width`, the mark of the cut and its end printing within `tail_width`."""
    head = kept_count(text, head_width)
    tail = kept_count(reversed(text[head:]), tail_width)
    return text[:head] + mark(len(text) - head - tail) + text[len(text) - tail:]


def kept_count(characters, most):
    """How many of `characters`, from the first, print within `most`."""
    printed = count = 0
    for character in characters:
        printed += len(escaped(character))
        if printed > most:
            break
        count += 1
    return count


def mark(count):
    return "[... %d characters cut ...]" % count
