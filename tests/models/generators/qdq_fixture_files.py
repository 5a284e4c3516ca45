"""Writing small ONNX fixtures and their QDQ twins: onnxruntime's quantize_static (activations
uint8, weights int8, one scale per tensor) calibrated on a few random inputs seeded by the
file's name, and every file checked by onnx and loaded by onnxruntime as it is written."""
import zlib

import numpy as np


def quantize(float_path, path, shape):
    from onnxruntime.quantization import CalibrationDataReader, QuantFormat, QuantType, quantize_static

    class Reader(CalibrationDataReader):
        def __init__(self):
            rng = np.random.default_rng(zlib.crc32(path.stem.encode()))
            self.feeds = iter([{"input": rng.standard_normal(shape).astype(np.float32)} for _ in range(8)])

        def get_next(self):
            return next(self.feeds, None)

    quantize_static(str(float_path), str(path), Reader(), quant_format=QuantFormat.QDQ,
                    activation_type=QuantType.QUInt8, weight_type=QuantType.QInt8)


def write_checked(model, path):
    import onnx
    import onnxruntime

    onnx.checker.check_model(model)
    onnx.save(model, str(path))
    onnxruntime.InferenceSession(str(path))
    print(f"{path.parent.name}/{path.stem}")


def write_with_qdq_twin(model, folder, stem, shape):
    """STEM_float.onnx and STEM_qdq.onnx in FOLDER; the float file's path."""
    import onnx

    float_path = folder / f"{stem}_float.onnx"
    write_checked(model, float_path)
    quantized = folder / f"{stem}_qdq.onnx"
    quantize(float_path, quantized, shape)
    write_checked(onnx.load(str(quantized)), quantized)
    return float_path
