import networkx as nx
import numpy as np
import pytest

from zorvane import kfmx


class ExportGraph:
    """The graph object a caller hands the exporter."""

    def __init__(self, inputs=(), outputs=(), tensor_dict=None):
        self.dz_nx_graph = nx.DiGraph()
        self.orig_inputs = list(inputs)
        self.orig_outputs = list(outputs)
        self.tensor_dict = dict(tensor_dict or {})
        self.optimized = 0

    def optimize(self):
        self.optimized += 1

    def add(self, name, op, shape, **record):
        self.dz_nx_graph.add_node(name, op=op, output_shape=list(shape), **record)
        for key in ("input", "x", "y"):
            if key in record and record[key] in self.dz_nx_graph:
                self.dz_nx_graph.add_edge(record[key], name)
        return self


def decode(data):
    data = bytes(data)
    assert data[4:8] == b"KFMx"
    return kfmx.Model.GetRootAsModel(data, 0)


def text(value):
    return None if value is None else value.decode()


def vector(table, field):
    if getattr(table, field + "IsNone")():
        return None
    return getattr(table, field + "AsNumpy")().tolist() if getattr(table, field + "Length")() else []


def tensor_view(tensor):
    """A Tensor table as a dict of the fields it holds."""
    view = {"name": text(tensor.Name()), "shape": vector(tensor, "Shape")}
    for field in ("DataRaw", "DataI8", "DataI16", "DataI32", "DataF32"):
        values = vector(tensor, field)
        if values is not None:
            view[field] = values
    if not tensor.DataStrIsNone():
        view["DataStr"] = [text(tensor.DataStr(i)) for i in range(tensor.DataStrLength())]
    return view


def layer_view(layer):
    """A Layer table as a dict of the fields it holds."""
    view = {"type": layer.Type(), "name": text(layer.Name()), "shape": vector(layer, "Shape")}
    for field, key in (("Inputs", "inputs"), ("Scale", "scale"), ("Zero", "zero")):
        values = vector(layer, field)
        if values is not None:
            view[key] = values
    if not layer.ParamsIsNone():
        view["params"] = [tensor_view(layer.Params(i)) for i in range(layer.ParamsLength())]
    for field, key in (("Block", "block"), ("Datatype", "datatype"), ("Axis", "axis"), ("PanelSize", "panel_size")):
        value = getattr(layer, field)()
        if value is not None:
            view[key] = value
    return view


def model_layers(model):
    return [layer_view(model.Layers(i)) for i in range(model.LayersLength())]


def model_meta(model):
    resources = []
    for i in range(model.MetaLength()):
        resource = model.Meta(i)
        content = text(resource.Meta()) if resource.Meta() is not None else bytes(vector(resource, "Data"))
        resources.append((text(resource.Name()), content))
    return resources


@pytest.fixture
def builder():
    from zorvane_kfm.model_writer import BetterBuilder

    return BetterBuilder(0)


@pytest.fixture
def exporter():
    from zorvane_kfm.model_writer import ZorvaneExporter

    return ZorvaneExporter(ExportGraph(), "unit")


def finish_tensor(builder, offset):
    """Wraps one Tensor offset in a layer and model so that it can be read back."""
    layer = finish_layer_params(builder, [offset])
    return layer.Params(0)


def offset_vector(builder, start, offsets):
    start(builder, len(offsets))
    for offset in reversed(offsets):
        builder.PrependUOffsetTRelative(offset)
    return builder.EndVector(len(offsets))


def finish_layer_params(builder, tensors):
    params = offset_vector(builder, kfmx.LayerStartParamsVector, tensors)
    kfmx.LayerStart(builder)
    kfmx.LayerAddParams(builder, params)
    return finish_layers(builder, [kfmx.LayerEnd(builder)]).Layers(0)


def finish_layers(builder, layers):
    vector_offset = offset_vector(builder, kfmx.ModelStartLayersVector, layers)
    kfmx.ModelStart(builder)
    kfmx.ModelAddLayers(builder, vector_offset)
    builder.FinishWithFileIdentifierx(kfmx.ModelEnd(builder), "KFMx")
    return decode(builder.Output())


def int_array(values, dtype):
    return np.array(values, dtype=dtype)
