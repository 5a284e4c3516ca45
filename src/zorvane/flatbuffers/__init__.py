"""The FlatBuffers builder and number types the model writer builds files with."""
from flatbuffers import builder as _builder
from flatbuffers import encode, number_types, packer, util


class Builder(_builder.Builder):
    """The published builder; `EndVector` also takes the element count callers pass."""

    def EndVector(self, vectorNumElems=None):
        return super().EndVector()


__all__ = ["Builder", "encode", "number_types", "packer", "util"]
