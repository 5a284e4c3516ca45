"""Feeds mutated and truncated KFM files to KFMImporter in this process.

Run as a script: prints one JSON line counting the files read and how each
ended. A crash ends the process, which the calling test sees.
"""
import collections
import json
import random
import sys
import tempfile
from pathlib import Path

from kfm_files import every_code_layers, model_bytes, small_layers
from zorvane_kfm.kfm_reader import KFMImporter


def seeds():
    small = small_layers()
    return [model_bytes(every_code_layers()), model_bytes(small), model_bytes(small, identifier=None)]


def mutate(data, rng):
    data = bytearray(data)
    kind = rng.randrange(5)
    if kind == 0:  # cut short
        return bytes(data[:rng.randrange(len(data))])
    if kind == 1:  # flip a few bytes
        for _ in range(rng.randint(1, 8)):
            data[rng.randrange(len(data))] = rng.randrange(256)
    elif kind == 2:  # overwrite one 32-bit word: offsets, lengths, indices
        at = rng.randrange(0, len(data) - 4) & ~3
        data[at:at + 4] = rng.choice([0, 1, 0x7FFFFFFF, 0xFFFFFFFF, rng.getrandbits(32)]).to_bytes(4, "little")
    elif kind == 3:  # drop or repeat a block
        at, size = rng.randrange(len(data)), rng.randint(1, 64)
        data[at:at] = data[at:at + size] if rng.random() < 0.5 else b""
        if rng.random() < 0.5:
            del data[at:at + size]
    else:  # random garbage of similar size
        return rng.randbytes(rng.randrange(1, len(data)))
    return bytes(data)


def main(count, seed):
    rng = random.Random(seed)
    outcomes = collections.Counter()
    bases = seeds()
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "fuzz.kfm"
        for _ in range(count):
            path.write_bytes(mutate(rng.choice(bases), rng))
            try:
                KFMImporter(str(path)).run()
                outcomes["graph"] += 1
            except Exception as error:  # every failure must be a Python exception
                outcomes[type(error).__name__] += 1
    print(json.dumps({"files": count, "outcomes": dict(outcomes)}))


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]))
