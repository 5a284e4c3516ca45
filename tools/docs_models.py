"""The small models the docs' examples convert that no other fixture shows: an ONNX input read only
through a Transpose that swaps its height and channels, which the conversion names in a warning line.

    .venv/bin/python tools/docs_models.py [--out DIR]

Writes tests/models/docs/<name>.onnx (apart from the ONNX corpus that other tests walk) through onnx.helper.
"""
import argparse
from pathlib import Path

DEFAULT_OUT = Path(__file__).resolve().parent.parent / "tests" / "models" / "docs"


def transposed_input():
    """x [1, 4, 5, 6] -> Transpose [0, 2, 1, 3] -> Relu -> y, opset 13."""
    from onnx import TensorProto, helper

    nodes = [helper.make_node("Transpose", ["x"], ["t"], perm=[0, 2, 1, 3]), helper.make_node("Relu", ["t"], ["y"])]
    graph = helper.make_graph(nodes, "transposed_input", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 5, 6])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 5, 4, 6])])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="tools/docs_models.py")


MODELS = {"transposed_input": transposed_input}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=DEFAULT_OUT)
    args = parser.parse_args()
    import onnx

    args.out.mkdir(parents=True, exist_ok=True)
    for name, make in MODELS.items():
        model = make()
        onnx.checker.check_model(model)
        onnx.save(model, str(args.out / (name + ".onnx")))


if __name__ == "__main__":
    main()
