"""Lines the library prints for its callers that speak of the library's arguments, which the command
has not: said again, as they are printed, in the command's words."""
import contextlib
import io
import sys

# The NNEF reader's line for a graph file given without its folder.
WITHOUT_WEIGHTS = "Importing without weights (specify a directory as input-model to import with weights)"
COMMAND_LINES = {
    WITHOUT_WEIGHTS: "Importing without weights: the graph file was given alone, so its variables get random values",
}


class RestatedLines(io.TextIOBase):
    """A text stream passing whole lines on to `out`, those of `restated` said as it maps them."""

    def __init__(self, out, restated):
        super().__init__()
        self.out, self.restated, self.pending = out, restated, ""

    def writable(self):
        return True

    def write(self, text):
        self.pending += text
        while "\n" in self.pending:
            line, _, self.pending = self.pending.partition("\n")
            self.out.write(self.restated.get(line, line) + "\n")
        return len(text)

    def flush(self):
        if self.pending:
            self.out.write(self.pending)
            self.pending = ""
        self.out.flush()


@contextlib.contextmanager
def in_command_words():
    """Standard output, within the block, with the library's lines for its callers in the command's words."""
    stream = RestatedLines(sys.stdout, COMMAND_LINES)
    try:
        with contextlib.redirect_stdout(stream):
            yield
    finally:
        stream.flush()
