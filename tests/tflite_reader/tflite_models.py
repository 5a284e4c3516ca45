"""TFLite models for the reader's tests: the committed TensorFlow-made files with
their interpreter sidecars, and small hand-written models compiled from JSON by
flatc against the reader's own schema."""

import json
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
MODELS = ROOT / "tests" / "models" / "tflite"
SCHEMA = ROOT / "schema" / "tflite.fbs"


def interpreter_output(model, x):
    """The TFLite interpreter's first output for `x` fed to the first input of `model` (its bytes)."""
    from ai_edge_litert.interpreter import Interpreter
    interpreter = Interpreter(model_content=bytes(model))
    interpreter.allocate_tensors()
    interpreter.set_tensor(interpreter.get_input_details()[0]["index"], x)
    interpreter.invoke()
    return interpreter.get_tensor(interpreter.get_output_details()[0]["index"])


def model_path(name):
    return str(MODELS / f"{name}.tflite")


def sidecar(name):
    return json.loads((MODELS / f"{name}.json").read_text())


def flatc():
    local = Path(sys.executable).parent / "flatc"
    return str(local) if local.exists() else shutil.which("flatc")


def compile_model(model):
    """The binary of a model given as the schema's JSON form."""
    with tempfile.TemporaryDirectory() as folder:
        source = Path(folder) / "model.json"
        source.write_text(json.dumps(model))
        subprocess.run([flatc(), "-b", "-o", folder, str(SCHEMA), str(source)], check=True)
        return (Path(folder) / "model.bin").read_bytes()


def decoded(name, folder):
    """A committed model in the schema's JSON form (flatc's decoding, made in `folder`)."""
    subprocess.run([flatc(), "--json", "--strict-json", "--raw-binary", "-o", folder, str(SCHEMA), "--",
                    model_path(name)], check=True, capture_output=True)
    return json.loads((Path(folder) / f"{name}.json").read_text())


def tensor(name, shape, type_="FLOAT32", buffer=0, **extra):
    entry = {"name": name, "type": type_, "buffer": buffer, **extra}
    if shape is not None:
        entry["shape"] = shape
    return entry


def operator(opcode_index, inputs, outputs, **extra):
    return {"opcode_index": opcode_index, "inputs": inputs, "outputs": outputs, **extra}


def float_bytes(*values):
    import numpy as np

    return list(np.asarray(values, dtype="<f4").tobytes())


def int32_bytes(*values):
    import numpy as np

    return list(np.asarray(values, dtype="<i4").tobytes())


def model(codes, tensors, inputs, outputs, operators, buffers=None, subgraphs=1):
    """A one-subgraph model (the subgraph repeated `subgraphs` times); codes are
    BuiltinOperator names or (deprecated_builtin_code, builtin_code) pairs."""
    operator_codes = []
    for code in codes:
        if isinstance(code, tuple):
            operator_codes.append({"deprecated_builtin_code": code[0], "builtin_code": code[1]})
        else:
            operator_codes.append({"builtin_code": code})
    subgraph = {"tensors": tensors, "inputs": inputs, "outputs": outputs, "operators": operators}
    return compile_model(
        {
            "version": 3,
            "operator_codes": operator_codes,
            "subgraphs": [subgraph] * subgraphs,
            "buffers": [{}] + [({"data": data} if data else {}) for data in (buffers or [])],
        }
    )


def shared_tensor_table(count, size):
    """A TFLite tensor list pointing `count` times at one constant table over a
    buffer of `size` bytes (float32 values), all of them model outputs."""
    import numpy as np
    from zorvane.flatbuffers import Builder

    b = Builder(0)

    def vector(values, prepend=Builder.PrependInt32):
        b.StartVector(4, len(values), 4)
        for value in reversed(values):
            prepend(b, value)
        return b.EndVector(len(values))

    data = b.CreateNumpyVector(np.zeros(size, np.uint8))
    b.StartObject(1)
    b.PrependUOffsetTRelativeSlot(0, data, 0)
    buffer = b.EndObject()
    b.StartObject(1)
    empty = b.EndObject()
    shape, name = vector([size // 4]), b.CreateString("c")
    b.StartObject(4)
    b.PrependUOffsetTRelativeSlot(0, shape, 0)
    b.PrependInt32Slot(2, 1, 0)
    b.PrependUOffsetTRelativeSlot(3, name, 0)
    shared = b.EndObject()
    tensors = vector([shared] * count, Builder.PrependUOffsetTRelative)
    inputs, outputs = vector([]), vector(list(range(count)))
    operators = vector([], Builder.PrependUOffsetTRelative)
    b.StartObject(4)
    b.PrependUOffsetTRelativeSlot(0, tensors, 0)
    b.PrependUOffsetTRelativeSlot(1, inputs, 0)
    b.PrependUOffsetTRelativeSlot(2, outputs, 0)
    b.PrependUOffsetTRelativeSlot(3, operators, 0)
    subgraph = b.EndObject()
    subgraphs = vector([subgraph], Builder.PrependUOffsetTRelative)
    buffers = vector([empty, buffer], Builder.PrependUOffsetTRelative)
    codes = vector([], Builder.PrependUOffsetTRelative)
    b.StartObject(5)
    b.PrependInt32Slot(0, 3, 0)
    b.PrependUOffsetTRelativeSlot(1, codes, 0)
    b.PrependUOffsetTRelativeSlot(2, subgraphs, 0)
    b.PrependUOffsetTRelativeSlot(4, buffers, 0)
    b.Finish(b.EndObject(), file_identifier=b"TFL3")
    return bytes(b.Output())


def converted_output(model, x):
    """The first output of `model` (its bytes) imported, written as KFM and run through the NumPy
    evaluator, for `x` fed to its first input."""
    from convert import ExportGraph
    from kfm_eval import evaluate
    from zorvane_kfm.model_writer import ZorvaneExporter
    from zorvane_kfm.tflite_reader import TFLiteImporter

    graph, inputs, outputs = TFLiteImporter(bytes(model)).run()
    kfm_bytes = ZorvaneExporter(ExportGraph(graph, inputs, outputs), name="model").run()
    return evaluate(kfm_bytes, {inputs[0]: x})[outputs[0]]


def outside_data_model(values):
    """y = x + c, with c's float32 values kept after the FlatBuffer at the offset its buffer
    gives (the form of models past 2 GB); the model's bytes and that offset."""
    import numpy as np

    def compiled(offset):
        return compile_model({
            "version": 3, "operator_codes": [{"builtin_code": "ADD"}],
            "subgraphs": [{"tensors": [tensor("x", [1, 4]), tensor("c", [1, 4], buffer=1), tensor("y", [1, 4])],
                           "inputs": [0], "outputs": [2],
                           "operators": [operator(0, [0, 1], [2], builtin_options_type="AddOptions",
                                                  builtin_options={})]}],
            "buffers": [{}, {"offset": offset, "size": 4 * len(values)}]})
    end = len(compiled(2))
    offset = -(-end // 16) * 16
    body = compiled(offset)
    assert len(body) == end
    return body + bytes(offset - end) + np.asarray(values, "<f4").tobytes(), offset

