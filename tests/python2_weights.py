"""Writes an MMdnn weight file as numpy under Python 2 wrote it, for tests of
files of that era: cPickle's protocol 2 with byte strings as SHORT_BINSTRING
and BINSTRING, memo entries numbered from 1, arrays rebuilt through
numpy.core.multiarray._reconstruct, numpy scalars through
numpy.core.multiarray.scalar with their data as a byte string, element types
made as dtype(name, 0, 1), and the .npy header padded to 16 bytes.

Run: python tests/python2_weights.py [--epsilon] SOURCE.npy OUT.npy
(the committed fixtures: tests/models/mmdnn/caffe_cnn.npy ->
tests/models/mmdnn/python2/caffe_cnn.npy; and with `--epsilon`, bn1 given an
epsilon of np.float64(1e-5) beside its arrays ->
tests/models/mmdnn/python2/caffe_cnn_epsilon.npy)
"""
import collections
import struct
import sys

import numpy as np

BATCH = 1000  # cPickle's batch of APPENDS and SETITEMS
# numpy's placeholder element type, one object as Python 2 keeps its one-character strings.
PLACEHOLDER = b"b"


class Ndarray:
    """Stands for numpy.ndarray among _reconstruct's arguments."""


class Python2Pickler:
    """The opcodes cPickle writes for dictionaries (ordered ones too), lists,
    tuples, byte strings, numbers and numpy arrays, each object memoized once by identity."""

    def __init__(self):
        self.out = bytearray(b"\x80\x02")
        self.memo = {}
        self.kept = []  # what the memo's identities stand for stays alive

    def dump(self, value):
        self.save(value)
        self.out += b"."
        return bytes(self.out)

    def put(self, key):
        index = len(self.memo) + 1
        self.memo[key] = index
        self.out += b"q" + bytes([index]) if index < 256 else b"r" + struct.pack("<I", index)

    def fetched(self, key):
        index = self.memo.get(key)
        if index is None:
            return False
        self.out += b"h" + bytes([index]) if index < 256 else b"j" + struct.pack("<I", index)
        return True

    def save(self, value):
        if value is Ndarray:
            self.save_global(b"numpy", b"ndarray")
        elif value is None:
            self.out += b"N"
        elif isinstance(value, np.generic):
            self.save_scalar(value)
        elif isinstance(value, bool):
            self.out += b"\x88" if value else b"\x89"
        elif isinstance(value, int):
            self.save_int(value)
        elif isinstance(value, float):
            self.out += b"G" + struct.pack(">d", value)
        elif isinstance(value, (str, bytes)):
            self.save_string(value.encode("latin1") if isinstance(value, str) else value, id(value), value)
        elif isinstance(value, tuple):
            self.save_tuple(value)
        elif isinstance(value, list):
            self.save_list(value)
        elif isinstance(value, collections.OrderedDict):
            # Python 2's OrderedDict pickled itself as OrderedDict([[key, value], ...]).
            pairs = [[key, item] for key, item in value.items()]
            self.kept.append(pairs)
            self.save_reduced(id(value), b"collections", b"OrderedDict", (pairs,))
        elif isinstance(value, dict):
            self.save_dict(value)
        elif isinstance(value, np.ndarray):
            self.save_array(value)
        elif isinstance(value, np.dtype):
            self.save_dtype(value)
        else:
            raise TypeError("no Python 2 form for %r" % type(value))

    def save_int(self, value):
        if 0 <= value < 256:
            self.out += b"K" + bytes([value])
        elif 0 <= value < 65536:
            self.out += b"M" + struct.pack("<H", value)
        else:
            self.out += b"J" + struct.pack("<i", value)

    def save_string(self, data, key, owner):
        if self.fetched(key):
            return
        self.out += (b"U" + bytes([len(data)]) if len(data) < 256 else b"T" + struct.pack("<i", len(data))) + data
        self.kept.append(owner)
        self.put(key)

    def save_global(self, module, name):
        if not self.fetched((module, name)):
            self.out += b"c%s\n%s\n" % (module, name)
            self.put((module, name))

    def save_tuple(self, value):
        if not value:
            self.out += b")"
            return
        if self.fetched(id(value)):
            return
        if len(value) > 3:
            self.out += b"("
        for item in value:
            self.save(item)
        self.out += b"t" if len(value) > 3 else b"\x85\x86\x87"[len(value) - 1:len(value)]
        self.kept.append(value)
        self.put(id(value))

    def save_batches(self, items, one, many):
        for start in range(0, len(items), BATCH):
            batch = items[start:start + BATCH]
            if len(batch) > 1:
                self.out += b"("
            for item in batch:
                for part in item:
                    self.save(part)
            self.out += one if len(batch) == 1 else many

    def save_list(self, value):
        self.save_container(value, b"]", [(item,) for item in value], b"a", b"e")

    def save_dict(self, value):
        self.save_container(value, b"}", list(value.items()), b"s", b"u")

    def save_container(self, value, empty, items, one, many):
        """An empty container, memoized, then filled with `items` in batches."""
        if self.fetched(id(value)):
            return
        self.out += empty
        self.kept.append(value)
        self.put(id(value))
        self.save_batches(items, one, many)

    def save_reduced(self, key, module, name, arguments, state=None):
        """A REDUCE of module.name with `arguments`, memoized, then BUILD from `state` if given."""
        self.save_global(module, name)
        self.save_tuple(arguments)
        self.out += b"R"
        self.put(key)
        if state is not None:
            self.save_tuple(state)
            self.out += b"b"

    def save_dtype(self, value):
        # One object per element type, as numpy's built-in types are.
        key = ("dtype", value.str)
        if self.fetched(key):
            return
        name = "%s%d" % (value.kind, value.itemsize)
        order = "<" if value.byteorder == "=" else value.byteorder
        self.save_reduced(key, b"numpy", b"dtype", (name, 0, 1),
                          (3, order, None, None, None, -1, -1, value.flags))

    def save_scalar(self, value):
        # cPickle writes only Python's own int and float as numbers (by exact type,
        # np.float64 aside): a numpy scalar it reduces.
        if self.fetched(id(value)):
            return
        self.kept.append(value)
        self.save_reduced(id(value), b"numpy.core.multiarray", b"scalar", (value.dtype, value.tobytes()))

    def save_array(self, value):
        if self.fetched(id(value)):
            return
        self.kept.append(value)
        data = value.ravel().tolist() if value.dtype.hasobject else value.tobytes()
        self.save_reduced(id(value), b"numpy.core.multiarray", b"_reconstruct",
                          (Ndarray, tuple([0]), PLACEHOLDER), (1, value.shape, value.dtype, False, data))


def python2_npy(weights):
    """The bytes of an .npy file that numpy under Python 2 wrote for the dictionary `weights`."""
    header = "{'descr': '|O', 'fortran_order': False, 'shape': (), }"
    header += " " * (16 - (10 + len(header) + 1) % 16) + "\n"
    held = np.empty((), dtype=object)
    held[()] = weights
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header.encode() + Python2Pickler().dump(held)


def with_epsilon(weights):
    """`weights` with bn1 given its epsilon beside its arrays, a numpy scalar."""
    return {layer: dict(arrays, epsilon=np.float64(1e-5)) if layer == "bn1" else arrays
            for layer, arrays in weights.items()}


def main():
    arguments = [argument for argument in sys.argv[1:] if argument != "--epsilon"]
    source, out = arguments
    weights = np.load(source, allow_pickle=True).item()
    if "--epsilon" in sys.argv[1:]:
        weights = with_epsilon(weights)
    with open(out, "wb") as handle:
        handle.write(python2_npy(weights))


if __name__ == "__main__":
    main()
