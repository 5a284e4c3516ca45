"""The ways to put a converted model into its file, each writing over its own output of the round
before, as a user converting a model again does.

    .venv/bin/python bench/write_choices.py [--size MB] [--repeat 7] [--folder DIR] [--after-peer MODEL]
                                           [--choices NAME ...]

Every choice writes the same bytes (a bytearray of --size MB, as the exporter hands over) into a
temporary file beside the target and then puts it in the target's place:
  fsync          pieces of 8 MiB, each one's disk write started at once (fadvise), fsync at the
                 end, then a rename over the target (the write before this change);
  rename         one write, no sync, a rename over the target: ext4 (auto_da_alloc) starts the
                 disk write of the whole new file at the rename, and the rename waits while it
                 is submitted;
  unlink-rename  one write, no sync, the target unlinked first, then the rename (no flush, but
                 for a moment there is no output at all: for comparison only);
  exchange       one write, no sync, the temporary file and the target exchanged (renameat2
                 RENAME_EXCHANGE), then the earlier output, now under the temporary name,
                 unlinked: the target is whole at every moment, and ext4 starts no disk write;
  exchange-N     as exchange, written in pieces of N KiB (tools/convert.py's write before it
                 wrote unnamed files);
  command        tools/output_files.py's write_output, the command's write: an unnamed file
                 (O_TMPFILE) in pieces of 32 KiB, named (linkat) once complete, then exchanged.
--after-peer MODEL runs OpenVINO's conversion of MODEL (bench/.venv-peers) before each write, as
bench/command_bench.py's after-peer and rerun states do. Rounds are interleaved, the first choice
moving by one each round; medians and best of each.
"""
import argparse
import functools
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))
import output_files  # noqa: E402
from command_bench import OPENVINO_CONVERT, PEERS  # noqa: E402
from convert_bench import rounds  # noqa: E402


def temporary_beside(target):
    return tempfile.mkstemp(dir=os.path.dirname(target), prefix="." + os.path.basename(target) + ".")


def write_pieces(handle, data, piece):
    with os.fdopen(handle, "wb") as stream:
        view = memoryview(data)
        for start in range(0, len(view), piece):
            stream.write(view[start:start + piece])


def with_fsync(target, data):
    handle, temporary = temporary_beside(target)
    with os.fdopen(handle, "wb") as stream:
        view = memoryview(data)
        for start in range(0, len(view), 8 << 20):
            stream.write(view[start:start + (8 << 20)])
            stream.flush()
            os.posix_fadvise(stream.fileno(), start, 8 << 20, os.POSIX_FADV_DONTNEED)
        os.fsync(stream.fileno())
    os.replace(temporary, target)


def with_rename(target, data):
    handle, temporary = temporary_beside(target)
    write_pieces(handle, data, len(data))
    os.replace(temporary, target)


def with_unlink_rename(target, data):
    handle, temporary = temporary_beside(target)
    write_pieces(handle, data, len(data))
    os.unlink(target)
    os.rename(temporary, target)


def with_exchange(target, data, piece=None):
    handle, temporary = temporary_beside(target)
    write_pieces(handle, data, piece or len(data))
    if not output_files.exchange(temporary, target):
        raise SystemExit("this system exchanges no files (renameat2 RENAME_EXCHANGE)")
    os.unlink(temporary)


CHOICES = {"fsync": with_fsync, "rename": with_rename, "unlink-rename": with_unlink_rename, "exchange": with_exchange}
CHOICES.update({"exchange-%d" % kib: functools.partial(with_exchange, piece=kib << 10) for kib in (16, 32, 64, 128, 256, 1024)})
CHOICES["command"] = output_files.write_output


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=553, help="MB written")
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--folder", help="where the outputs go (default: a temporary folder)")
    parser.add_argument("--after-peer", metavar="MODEL", help="OpenVINO converts MODEL before each write")
    parser.add_argument("--choices", nargs="+", choices=list(CHOICES), default=list(CHOICES), metavar="NAME",
                        help="the choices compared (default all: %s)" % ", ".join(CHOICES))
    args = parser.parse_args()
    data = bytearray(os.urandom(1 << 20)) * (args.size * 10**6 >> 20)
    with tempfile.TemporaryDirectory(dir=args.folder) as folder:
        targets = {name: os.path.join(folder, name + ".kfm") for name in args.choices}
        for target in targets.values():
            with_rename(target, data)  # the earlier output each round writes over
        times = {name: [] for name in args.choices}
        load = os.getloadavg()[0]
        for name in rounds(args.choices, args.repeat):
            if args.after_peer:
                subprocess.run([PEERS, "-c", OPENVINO_CONVERT, args.after_peer, os.path.join(folder, "openvino.xml")],
                               check=True, stdout=subprocess.DEVNULL)
            started = time.perf_counter()
            CHOICES[name](targets[name], data)
            times[name].append(time.perf_counter() - started)
        print("| choice | median | best |")
        print("|---|---|---|")
        for name, seconds in times.items():
            print("| %s | %.3f s | %.3f s |" % (name, statistics.median(seconds), min(seconds)))
        print("<!-- %d MB, %d rounds%s, load average %.1f -> %.1f -->" % (
            len(data) // 10**6, args.repeat, ", after OpenVINO" if args.after_peer else "", load, os.getloadavg()[0]))


if __name__ == "__main__":
    main()
