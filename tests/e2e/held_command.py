"""The command as a user runs it, held at a known moment so that a test's signal lands there on any
machine, however busy:

    python held_command.py SOCKET_FD MOMENT FILES MODEL OUT [options]

MOMENT "write": the output's write stops after its first piece, writes the command's process id and a
newline to SOCKET_FD and waits for the signal that ends the command. "write, then on": the same, but
the write goes on once a byte comes on SOCKET_FD. "put in place": the command sends itself SIGTERM
while its output takes the earlier one's place. "put in place, image blocked": the same, and a folder
then takes the place of the plan image (--save-map), which cannot be put there. FILES "unnamed" leaves
the system as it is; "named" refuses unnamed files (O_TMPFILE) as some file systems do."""
import os
import signal
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
import interruption  # noqa: E402

interruption.stop_on_signals()
import convert  # noqa: E402
import output_files  # noqa: E402
from file_systems import refusing_unnamed_files  # noqa: E402


def hold_the_write(socket, goes_on):
    write = output_files.write_in_pieces

    def write_then_wait(stream, data):
        stream.write(data[:output_files.WRITE_PIECE])
        stream.flush()
        os.write(socket, b"%d\n" % os.getpid())
        if goes_on:
            os.read(socket, 1)
            write(stream, memoryview(data)[output_files.WRITE_PIECE:])
            return
        while True:  # a signal's handler ends the process; it runs at the latest when a sleep ends
            time.sleep(1)

    output_files.write_in_pieces = write_then_wait


def signal_while_put_in_place(image=None):
    """SIGTERM as each file is put in place; a folder at `image` once the first one is."""
    exchange = output_files.exchange
    blocked = []

    def exchange_and_signal(*arguments):
        exchanged = exchange(*arguments)
        os.kill(os.getpid(), signal.SIGTERM)
        if image is not None and not blocked:
            os.unlink(image)
            os.mkdir(image)
            blocked.append(image)
        return exchanged

    output_files.exchange = exchange_and_signal


def main():
    socket, moment, files = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    arguments = sys.argv[4:]
    if files == "named":
        os.open = refusing_unnamed_files(os.open)
    if moment.startswith("write"):
        hold_the_write(socket, goes_on=moment == "write, then on")
    else:
        image = arguments[arguments.index("--save-map") + 1] if moment.endswith("image blocked") else None
        signal_while_put_in_place(image)
    sys.argv[1:] = arguments
    convert.command()


if __name__ == "__main__":
    main()
