"""The command as a user runs it, held at a known moment so that a test's signal lands there on any
machine, however busy:

    python held_command.py READY_FD MOMENT FILES MODEL OUT [options]

MOMENT "write": the output's write stops after its first piece, writes a byte to READY_FD and
waits for the signal that ends the command. MOMENT "put in place": the command sends itself SIGTERM
while its output takes the earlier one's place. FILES "unnamed" leaves the system as it is; "named"
refuses unnamed files (O_TMPFILE) as some file systems do."""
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


def hold_the_write(ready):
    def write_then_wait(stream, data):
        stream.write(data[:output_files.WRITE_PIECE])
        stream.flush()
        os.write(ready, b"w")
        while True:  # a signal's handler ends the process; it runs at the latest when a sleep ends
            time.sleep(1)

    output_files.write_in_pieces = write_then_wait


def signal_while_put_in_place():
    exchange = output_files.exchange

    def exchange_and_signal(*arguments):
        exchanged = exchange(*arguments)
        os.kill(os.getpid(), signal.SIGTERM)
        return exchanged

    output_files.exchange = exchange_and_signal


def main():
    ready, moment, files = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    if files == "named":
        os.open = refusing_unnamed_files(os.open)
    if moment == "write":
        hold_the_write(ready)
    else:
        signal_while_put_in_place()
    sys.argv[1:] = sys.argv[4:]
    convert.command()


if __name__ == "__main__":
    main()
