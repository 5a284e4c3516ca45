"""Regenerate the TFLite test models under tests/models/tflite/.

The models are Keras networks and small tf.functions with random weights (fixed seeds), converted
with TensorFlow's own TFLite converter. Each model is written in up to four variants:

    float32        plain conversion
    float16        weights stored as float16 (DEQUANTIZE ops feed the float graph)
    int8           full-integer quantization with a representative dataset, int8 input/output
    int8_floatio   full-integer weights/activations but float input/output (QUANTIZE/DEQUANTIZE)
    int16x8        16-bit activations, 8-bit weights, float input/output (int64 biases)

Beside every `<model>.tflite` the script writes
    `<model>.json`  the TFLite interpreter's view: operators (opcode, inputs, outputs, options) and
                    every tensor by name (index, shape, dtype, quantization, kind, and values for
                    tensors of <= 64 elements that are constant or computable from constants);
    `<model>.npz`   the fixed random input(s) fed to the interpreter and the outputs it produced.
and an INDEX.md table of files, variants, operators and sizes.

TensorFlow is NOT a project dependency; run this from a separate venv:

    python3.11 -m venv /work/tfvenv
    /work/tfvenv/bin/pip install tensorflow-cpu       # brings keras 3, numpy, flatbuffers
    /work/tfvenv/bin/python tests/models/generators/make_test_models.py [--only NAME ...] [--out DIR]

The models themselves are listed in tests/models/generators/tflite_test_models.py. A full run also regenerates the
MMdnn IR models of tests/models/generators/mmdnn_test_models.py and the ONNX models of tests/models/generators/onnx_test_models.py and
tests/models/generators/onnx_tensor_models.py, tests/models/generators/onnx_layer_models.py, tests/models/generators/onnx_e2e_models.py, tests/models/generators/onnx_layout_models.py, tests/models/generators/onnx_input_order_models.py, tests/models/generators/onnx_open_batch_models.py and tests/models/generators/onnx_qdq_models.py (see there for the venvs they need), and the TFLite models of tests/models/generators/keras_open_size_models.py. Re-running gives the same
weights, inputs and files (seeds derive from model names); known converter noise: the order of
two requantizing QUANTIZE ops in shaping_int8 and the serialized node of the Flex op in
flex_custom_float32 can vary between runs.
"""

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
os.environ.setdefault("TF_ENABLE_ONEDNN_OPTS", "0")

import flatbuffers  # noqa: E402
import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402
import keras  # noqa: E402
from tensorflow.lite.python import schema_py_generated as schema  # noqa: E402
from tensorflow.python.framework.convert_to_constants import (  # noqa: E402
    convert_variables_to_constants_v2)
from tflite_test_models import MODELS, seed_of  # noqa: E402

REPO = Path(__file__).resolve().parents[3]
DEFAULT_OUT = REPO / "tests" / "models" / "tflite"
MAX_VALUE_ELEMENTS = 64
REPRESENTATIVE_SAMPLES = 8

OPCODE_NAMES = {v: k for k, v in vars(schema.BuiltinOperator).items() if not k.startswith("_")}


# ---------------------------------------------------------------- conversion

# Keras starts these at 0 or 1; random values keep biases and folded batch norms non-trivial
# and stop the converter from sharing or dropping all-zero biases.
NON_TRIVIAL_INIT = {"bias": (-0.2, 0.2), "beta": (-0.2, 0.2), "moving_mean": (-0.2, 0.2),
                    "gamma": (0.5, 1.5), "moving_variance": (0.5, 1.5)}


def randomize_trivial_weights(model, rng):
    for weight in model.weights:
        bounds = NON_TRIVIAL_INIT.get(weight.path.split("/")[-1])
        if bounds:
            weight.assign(rng.uniform(*bounds, weight.shape).astype(weight.dtype))


def concrete_function(spec, model):
    if isinstance(model, keras.Model):
        randomize_trivial_weights(model, np.random.default_rng(seed_of(spec.name + "/weights")))
        sigs = [tf.TensorSpec(shape, tf.as_dtype(dtype), name=f"input_{i}")
                for i, (shape, dtype) in enumerate(spec.inputs)]
        fn = tf.function(lambda *xs: model(list(xs) if len(xs) > 1 else xs[0], training=False),
                         input_signature=sigs)
        # Keras 3 variables stay resource reads unless the function is frozen first
        return convert_variables_to_constants_v2(fn.get_concrete_function()), model
    return model.get_concrete_function(), model


def sample_inputs(spec, rng):
    lo, hi = spec.input_range
    return [rng.uniform(lo, hi, shape).astype(dtype)
            for shape, (_, dtype) in zip(feed_shapes(spec), spec.inputs)]


def convert(spec, variant):
    keras.utils.set_random_seed(seed_of(spec.name))
    model = spec.build()
    func, trackable = concrete_function(spec, model)
    converter = tf.lite.TFLiteConverter.from_concrete_functions([func], trackable)
    if spec.flex:
        converter.target_spec.supported_ops = [tf.lite.OpsSet.TFLITE_BUILTINS,
                                               tf.lite.OpsSet.SELECT_TF_OPS]
    if variant == "float16":
        converter.optimizations = [tf.lite.Optimize.DEFAULT]
        converter.target_spec.supported_types = [tf.float16]
    elif variant.startswith("int8") or variant == "int16x8":
        rep_rng = np.random.default_rng(seed_of(spec.name + "/representative"))
        samples = [sample_inputs(spec, rep_rng) for _ in range(REPRESENTATIVE_SAMPLES)]
        converter.optimizations = [tf.lite.Optimize.DEFAULT]
        converter.representative_dataset = lambda: iter(samples)
        converter.target_spec.supported_ops = [
            tf.lite.OpsSet.EXPERIMENTAL_TFLITE_BUILTINS_ACTIVATIONS_INT16_WEIGHTS_INT8 if variant == "int16x8"
            else tf.lite.OpsSet.TFLITE_BUILTINS_INT8]
        if variant == "int8":
            converter.inference_input_type = tf.int8
            converter.inference_output_type = tf.int8
    content = converter.convert()
    return edited(content, spec.edit) if spec.edit else content


def edited(content, edit):
    """The model rebuilt after `edit` changed its object form."""
    model = schema.ModelT.InitFromObj(schema.Model.GetRootAsModel(content, 0))
    edit(model)
    builder = flatbuffers.Builder(len(content))
    builder.Finish(model.Pack(builder), file_identifier=b"TFL3")
    return bytes(builder.Output())


# ---------------------------------------------------------------- interpreter view

def parse_operators(content):
    model = schema.ModelT.InitFromObj(schema.Model.GetRootAsModel(content, 0))
    graph = model.subgraphs[0]
    operators = []
    for index, op in enumerate(graph.operators):
        code = model.operatorCodes[op.opcodeIndex]
        entry = {"index": index,
                 "opcode": OPCODE_NAMES[max(code.builtinCode, code.deprecatedBuiltinCode)],
                 "inputs": [int(i) for i in op.inputs],
                 "outputs": [int(i) for i in op.outputs]}
        if code.customCode:
            entry["custom_code"] = code.customCode.decode()
        if op.builtinOptions is not None:
            entry["options"] = {k: plain(v) for k, v in vars(op.builtinOptions).items()}
        operators.append(entry)
    buffers = {i: model.buffers[t.buffer].data.tobytes() for i, t in enumerate(graph.tensors)
               if model.buffers[t.buffer].data is not None and len(model.buffers[t.buffer].data)}
    return operators, buffers, len(model.subgraphs)


def plain(value):
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, bytes):
        return value.decode("latin-1")
    if isinstance(value, (np.integer, np.floating, np.bool_)):
        return value.item()
    return value


def computable_tensors(operators, constants, static_shape):
    """Tensors that are constants or depend only on constants (or on static shapes)."""
    known = set(constants)
    for op in operators:
        ins = [i for i in op["inputs"] if i >= 0]
        shape_of_static = op["opcode"] == "SHAPE" and all(static_shape(i) for i in ins)
        if shape_of_static or (ins and all(i in known for i in ins)):
            known.update(op["outputs"])
    return known


def feed_shapes(spec):
    return spec.feed_shapes or [[1 if d is None else d for d in shape] for shape, _ in spec.inputs]


def run_interpreter(interp, spec, rng):
    """Feed the fixed random input (quantized for integer inputs) and invoke."""
    for detail, shape in zip(interp.get_input_details(), feed_shapes(spec)):
        if list(detail["shape"]) != shape:
            interp.resize_tensor_input(detail["index"], shape)
    interp.allocate_tensors()
    feeds = {}
    for detail, value in zip(interp.get_input_details(), sample_inputs(spec, rng)):
        if detail["dtype"] != value.dtype:
            scale, zero = detail["quantization"]
            info = np.iinfo(detail["dtype"])
            value = np.clip(np.round(value / scale) + zero, info.min, info.max)
        value = value.astype(detail["dtype"])
        interp.set_tensor(detail["index"], value)
        feeds[detail["name"]] = value
    interp.invoke()
    results = {d["name"]: interp.get_tensor(d["index"]) for d in interp.get_output_details()}
    return feeds, results


def interpreter_view(content, spec, rng):
    # reference kernels only: a delegate (XNNPACK) swallows the DEQUANTIZE of float16 weights and
    # leaves its output tensor unwritten
    interp = tf.lite.Interpreter(
        model_content=content, experimental_preserve_all_tensors=True,
        experimental_op_resolver_type=tf.lite.experimental.OpResolverType.BUILTIN_WITHOUT_DEFAULT_DELEGATES)
    feeds, results = run_interpreter(interp, spec, rng) if spec.runnable else ({}, {})

    operators, buffers, subgraphs = parse_operators(content)
    details = interp.get_tensor_details()
    by_index = {d["index"]: d for d in details}
    inputs = [d["index"] for d in interp.get_input_details()]
    outputs = [d["index"] for d in interp.get_output_details()]
    computable = computable_tensors(
        operators, set(buffers), lambda i: -1 not in list(by_index[i]["shape_signature"]))

    def values(index):
        if index in buffers:
            return np.frombuffer(buffers[index], dtype=by_index[index]["dtype"])
        return interp.get_tensor(index) if spec.runnable else None

    tensors = {}
    for d in sorted(details, key=lambda d: d["index"]):
        index = d["index"]
        q = d["quantization_parameters"]
        entry = {
            "index": index,
            "shape": [int(s) for s in d["shape"]],
            "shape_signature": [int(s) for s in d["shape_signature"]],
            "dtype": np.dtype(d["dtype"]).name,
            "quantization": {"scales": [float(s) for s in q["scales"]],
                             "zero_points": [int(z) for z in q["zero_points"]],
                             "quantized_dimension": int(q["quantized_dimension"])},
            "kind": ("input" if index in inputs else "constant" if index in buffers
                     else "computable" if index in computable else "activation"),
        }
        if index in outputs:
            entry["is_output"] = True
        small = int(np.prod(d["shape"])) <= MAX_VALUE_ELEMENTS
        if index in computable and small and values(index) is not None:
            entry["values"] = values(index).reshape(-1).tolist()
        name = d["name"]
        if name in tensors:
            name = f"{name}#{index}"
        tensors[name] = entry

    view = {
        "tensorflow_version": tf.__version__,
        "subgraphs": subgraphs,
        "inputs": inputs,
        "outputs": outputs,
        "operators": operators,
        "tensors": tensors,
    }
    return view, feeds, results


# ---------------------------------------------------------------- driver

def opcode_set(view):
    return {op["opcode"] for op in view["operators"]}


def opcode_order(view):
    seen = []
    for op in view["operators"]:
        name = op["opcode"] + (f"({op['custom_code']})" if "custom_code" in op else "")
        if name not in seen:
            seen.append(name)
    return seen


def dump_view(view):
    """JSON with one operator or tensor per line: compact, yet readable in a diff."""
    def one(value):
        return json.dumps(value, separators=(",", ":"))

    lines = []
    for key, value in view.items():
        if isinstance(value, dict) and value:
            items = [f"  {one(k)}: {one(v)}" for k, v in value.items()]
            lines.append(f"{one(key)}: {{\n" + ",\n".join(items) + "\n }")
        elif isinstance(value, list) and value and isinstance(value[0], dict):
            items = [f"  {one(v)}" for v in value]
            lines.append(f"{one(key)}: [\n" + ",\n".join(items) + "\n ]")
        else:
            lines.append(f"{one(key)}: {one(value)}")
    return "{\n " + ",\n ".join(lines) + "\n}\n"


def write_variant(spec, variant, out_dir):
    content = convert(spec, variant)
    stem = f"{spec.name}_{variant}"
    rng = np.random.default_rng(seed_of(spec.name + "/input"))
    view, feeds, results = interpreter_view(content, spec, rng)
    view.update({"model": spec.name, "variant": variant})
    (out_dir / f"{stem}.tflite").write_bytes(content)
    (out_dir / f"{stem}.json").write_text(dump_view(view))
    arrays = {f"input:{k}": v for k, v in feeds.items()}
    arrays.update({f"output:{k}": v for k, v in results.items()})
    if arrays:
        np.savez_compressed(out_dir / f"{stem}.npz", **arrays)

    expected = (spec.expect if variant == "float32" else set()) | spec.extra_expect.get(variant, set())
    missing = sorted(expected - opcode_set(view))
    return {"file": f"{stem}.tflite", "variant": variant, "size": len(content),
            "ops": opcode_order(view), "missing": missing}


def write_index(out_dir, rows, failures):
    lines = ["# TFLite test models", "",
             f"Generated by `tests/models/generators/make_test_models.py` with TensorFlow {tf.__version__} "
             f"(Keras {keras.__version__}). Each `.tflite` has a `.json` (interpreter view) and "
             "an `.npz` (input and outputs) beside it.", "",
             "| file | variant | size (bytes) | operators |", "| --- | --- | ---: | --- |"]
    for r in rows:
        ops = ", ".join(r["ops"])
        if r["missing"]:
            ops += f" (missing: {', '.join(r['missing'])})"
        lines.append(f"| {r['file']} | {r['variant']} | {r['size']} | {ops} |")
    lines += ["", "## Sidecars", "",
              "`<model>.json`: `inputs`/`outputs` (tensor indices), `operators` (opcode, custom_code, "
              "inputs, outputs, builtin `options` with the schema's field names, enums as numbers), "
              "`tensors` keyed by name (index, shape, shape_signature, dtype, quantization, kind = "
              "input | constant | computable | activation, `is_output`, and flat `values` for "
              "constant or computable tensors of <= 64 elements). Values come from the reference "
              "kernels (no delegate). `<model>.npz`: `input:<name>` as fed, `output:<name>` as produced.",
              "",
              "An `int8` file holding DEQUANTIZE ... QUANTIZE pairs inside the graph is the converter "
              "falling back to float kernels for operators without an int8 kernel."]
    notes = [f"- `{s.name}`: {s.notes}" for s in MODELS if s.notes]
    if notes:
        lines += ["", "## Notes", ""] + notes
    if failures:
        lines += ["", "## Variants that failed to convert", ""]
        lines += [f"- `{name}_{variant}`: {reason}" for name, variant, reason in failures]
    (out_dir / "INDEX.md").write_text("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=DEFAULT_OUT)
    parser.add_argument("--only", nargs="*", help="model names to regenerate (no INDEX.md)")
    parser.add_argument("--nnef", action="store_true",
                        help="then regenerate tests/models/nnef with tests/models/generators/nnef_test_models.py, run by the "
                             "interpreter NNEF_TOOLS_PYTHON names (default /work/tools-venv/bin/python)")
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)

    rows, failures = [], []
    for spec in MODELS:
        if args.only and spec.name not in args.only:
            continue
        for variant in spec.variants:
            try:
                row = write_variant(spec, variant, args.out)
            except Exception as exc:  # a variant the converter refuses is recorded, not fatal
                reason = " ".join(str(exc).split())[:300]
                failures.append((spec.name, variant, reason))
                print(f"FAILED {spec.name}_{variant}: {reason}", file=sys.stderr)
                continue
            rows.append(row)
            print(f"{row['file']:45s} {row['size']:9d}  {' '.join(row['ops'])}"
                  + (f"  MISSING {row['missing']}" if row["missing"] else ""))

    if not args.only:
        write_index(args.out, rows, failures)
        import mmdnn_test_models  # MMdnn IR models, made in MMdnn's own venv
        mmdnn_test_models.main()
        import onnx_test_models  # ONNX models, made with torch and onnx from the tools venv
        onnx_test_models.main([])
        import onnx_tensor_models  # ONNX shaping models, likewise
        onnx_tensor_models.main([])
        import onnx_layer_models  # ONNX layer, recurrent and quantized models, likewise
        onnx_layer_models.main([])
        import onnx_e2e_models  # torch-exported ONNX networks for the end-to-end checks, likewise
        onnx_e2e_models.main([])
        import onnx_layout_models  # ONNX models whose numbers hang on the channels-last rewrite, likewise
        onnx_layout_models.main([])
        import onnx_input_order_models  # ONNX models whose input order the converter decides, likewise
        onnx_input_order_models.main([])
        import onnx_open_batch_models  # ONNX models whose reshapes need the batch they run at, likewise
        onnx_open_batch_models.main([])
        import onnx_qdq_models  # QDQ ONNX models with outputs and pad values inside quantized chains, likewise
        onnx_qdq_models.main([])
        import onnx_eager_quant_models  # torch's eager-mode quantized networks by its older exporter, likewise
        onnx_eager_quant_models.main([])
        import keras_open_size_models  # keras inputs of open height and width, with this TensorFlow
        keras_open_size_models.main([])
    covered = {op.split("(")[0] for r in rows for op in r["ops"]}
    print(f"{len(rows)} files, {sum(r['size'] for r in rows)} bytes, "
          f"{len(covered)} distinct operators, {len(failures)} failed variants")
    if args.nnef:
        # The NNEF models are made from these TFLite files by nnef-tools, which needs torch and
        # onnxruntime rather than TensorFlow: another interpreter runs them.
        python = os.environ.get("NNEF_TOOLS_PYTHON", "/work/tools-venv/bin/python")
        subprocess.run([python, str(Path(__file__).with_name("nnef_test_models.py"))], check=True)


if __name__ == "__main__":
    main()
