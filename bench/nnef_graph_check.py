"""What the look at the graph text before the NNEF parser costs real models.

    .venv/bin/python bench/nnef_graph_check.py [--repeat 5]

For each graph the importer is constructed twice: on the graph as it is
(check, parse, shape inference) and on the same text with its first token
broken, which the check reads in full and the parser refuses at once, so that
its time is the check's own (with the importer's fixed steps, measured on a
one-line file and subtracted). Times are the best of --repeat runs.
"""
import argparse
import contextlib
import io
import tempfile
import time
from pathlib import Path

from zorvane_kfm.nnef_reader import NNEFImporter

ROOT = Path(__file__).resolve().parents[1]
MODELS = ROOT / "tests" / "models" / "nnef"


def chain(count):
    body = ["    y0 = external<scalar>(shape = [1, 64]);"]
    body += ["    y%d = relu(y%d);" % (i + 1, i) for i in range(count)]
    return "version 1.0;\n\ngraph g( y0 ) -> ( y%d )\n{\n%s\n}\n" % (count, "\n".join(body))


def labelled(count):
    """A graph of `count` variables, each with a label (a string the check decodes), summed in a chain."""
    body = ["    x = external<scalar>(shape = [1, 4]);", "    y0 = copy(x);"]
    for i in range(count):
        body.append("    w%d = variable<scalar>(shape = [1, 4], label = 'layer%d/weight');" % (i, i))
        body.append("    y%d = add(y%d, w%d);" % (i + 1, i, i))
    return "version 1.0;\n\ngraph g( x ) -> ( y%d )\n{\n%s\n}\n" % (count, "\n".join(body))


def best(path, repeat):
    times = []
    for _ in range(repeat):
        started = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):
            try:
                NNEFImporter(str(path), "nchw")
            except ValueError:
                pass
        times.append(time.perf_counter() - started)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    graphs = [(name, (MODELS / name).read_text()) for name in ("mobilenet_v2_float32.graph.nnef",
                                                                "small_cnn.graph.nnef")]
    graphs.append(("100,000 relu (synthetic)", chain(100000)))
    graphs.append(("20,000 labelled variables (synthetic)", labelled(20000)))
    print("| graph | bytes | check | check, parse and shapes | share |")
    print("| --- | ---: | ---: | ---: | ---: |")
    with tempfile.TemporaryDirectory() as folder:
        fixed_path = Path(folder) / "fixed.nnef"
        fixed_path.write_text("broken")
        fixed = best(fixed_path, args.repeat)
        for name, text in graphs:
            whole, broken = Path(folder) / "whole.nnef", Path(folder) / "broken.nnef"
            whole.write_text(text)
            broken.write_text("0" + text)
            check = max(best(broken, args.repeat) - fixed, 0.0)
            total = best(whole, args.repeat) - fixed
            print("| %s | %d | %.3f ms | %.1f ms | %.2f %% |" % (name, len(text), check * 1e3, total * 1e3,
                                                                100 * check / total))


if __name__ == "__main__":
    main()
