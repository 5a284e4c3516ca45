"""Files that never end: what a model or labels path must not be read to the end of."""
import os
import threading


def endless_fifo(path):
    """A FIFO whose writer, a thread of this process, writes zeros until its reader closes it."""
    os.mkfifo(path)

    def write():
        pipe = os.open(path, os.O_WRONLY)
        try:
            while True:
                os.write(pipe, bytes(1 << 20))
        except BrokenPipeError:
            pass
        finally:
            os.close(pipe)

    threading.Thread(target=write, daemon=True).start()


def zero_device(path):
    """A link to /dev/zero, a character device of endless zeros."""
    os.symlink("/dev/zero", path)
