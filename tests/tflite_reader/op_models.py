"""Small hand-written TFLite models for the operator handlers, described by
tensor names; compiled by flatc through tflite_models."""

import numpy as np

from tflite_models import model, operator, tensor
from zorvane_kfm.tflite_reader import TFLiteImporter

NUMPY_TYPES = {"FLOAT32": "<f4", "FLOAT16": "<f2", "INT32": "<i4", "UINT8": "u1", "INT64": "<i8", "INT8": "i1", "INT16": "<i2"}


def t(shape, type_="FLOAT32", data=None, quant=None):
    """A tensor: its shape, type, stored values (a constant) and (scales, zero points, axis); None
    leaves that vector out."""
    return {"shape": shape, "type": type_, "data": data, "quant": quant}


def op(code, inputs, outputs, options_type=None, **options):
    """An operator by BuiltinOperator name over tensor names (None: an omitted input)."""
    return {"code": code, "inputs": inputs, "outputs": outputs, "options_type": options_type, "options": options}


def build(tensors, operators, outputs=None):
    """Model bytes. Inputs are the tensors without data that no operator
    produces; outputs the last operator's unless named."""
    index = {name: i for i, name in enumerate(tensors)}
    produced = {name for o in operators for name in o["outputs"]}
    buffers, entries = [], []
    for name, described in tensors.items():
        extra = {}
        buffer = 0
        if described["data"] is not None:
            buffers.append(list(np.asarray(described["data"], NUMPY_TYPES[described["type"]]).tobytes()))
            buffer = len(buffers)
        if described["quant"] is not None:
            scales, zero_points, axis = described["quant"]
            vectors = {"scale": scales, "zero_point": zero_points}
            extra["quantization"] = {"quantized_dimension": axis,
                                     **{key: values for key, values in vectors.items() if values is not None}}
        entries.append(tensor(name, described["shape"], described["type"], buffer, **extra))
    codes, ops = [], []
    for o in operators:
        if o["code"] not in codes:
            codes.append(o["code"])
        entry = operator(codes.index(o["code"]), [-1 if n is None else index[n] for n in o["inputs"]],
                         [index[n] for n in o["outputs"]])
        if o["options_type"]:
            entry["builtin_options_type"] = o["options_type"]
            entry["builtin_options"] = o["options"]
        ops.append(entry)
    inputs = [index[n] for n, s in tensors.items() if s["data"] is None and n not in produced]
    outputs = [index[n] for n in (outputs or operators[-1]["outputs"])]
    return model(codes, entries, inputs, outputs, ops, buffers=buffers)


def dispatched(tensors, operators, outputs=None):
    """The importer after its operators were dispatched, before the clean-up."""
    return imported_operators(build(tensors, operators, outputs))


def imported_operators(source):
    """The importer of a model (path or bytes) after every operator was dispatched, before the clean-up."""
    importer = TFLiteImporter(source)
    importer.generate_import_graph()
    importer.import_inputs()
    importer.import_constants()
    importer.import_operations()
    return importer


def record(importer, name):
    return importer.nxgraph.nodes[name]


def in_edges(importer, name):
    return [source for source, _ in importer.nxgraph.in_edges(name)]


def transposed_reshapes(count):
    """A FILL of 512 x 2048 float32 values, then `count` TRANSPOSE and RESHAPE pairs: numpy reshapes each
    transposed view into a copy of its own."""
    tensors = {"dims": t([2], "INT32", [512, 2048]), "perm": t([2], "INT32", [1, 0]), "value": t([], data=[1.5]),
               "f": t([512, 2048])}
    operators, source = [op("FILL", ["dims", "value"], ["f"])], "f"
    for index in range(count):
        tensors.update({"t%d" % index: t([2048, 512]), "r%d" % index: t([512, 2048])})
        operators += [op("TRANSPOSE", [source, "perm"], ["t%d" % index]),
                      op("RESHAPE", ["t%d" % index, "dims"], ["r%d" % index])]
        source = "r%d" % index
    return build(tensors, operators)


def reshaped_fills(count):
    """A FILL f of 2 ** 20 float32 values and `count` outputs, each a RESHAPE of f."""
    tensors = {"dims": t([1], "INT32", [1 << 20]), "value": t([], data=[1.5]), "f": t([1 << 20]),
               **{"o%d" % index: t([1 << 20]) for index in range(count)}}
    operators = [op("FILL", ["dims", "value"], ["f"])]
    operators += [op("RESHAPE", ["f", "dims"], ["o%d" % index]) for index in range(count)]
    return build(tensors, operators, outputs=["o%d" % index for index in range(count)])
