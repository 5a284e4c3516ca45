"""NNEF graph text whose strings or names are not UTF-8, or that holds a character
past ASCII outside strings and comments. The parser hands strings to Python
undecoded and the process dies of it, and it reads no byte past ASCII elsewhere
(a byte-order mark, U+0085 in a name: its own message then does not decode), so
the command refuses such text in one line naming the file and the place before
the parser reads it; a comment (to a CR or LF), which the parser skips unread,
a graph.quant key, which it only matches with the graph's names, and what
follows a NUL, where its reading ends, still convert. Each case runs the real
command in a child process, so that a crash fails the test instead of ending
the run."""
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from nnef.binary import write_tensor

TOOLS = Path(__file__).resolve().parents[2] / "tools"
HEADER = b"version 1.0;\n\ngraph g( x ) -> ( y )\n{\n"
RELU = b"x = external(shape = [1, 4]);\ny = relu(x);\n"
QUANT = b'"x": linear_quantize(min = 0.0, max = 1.0, bits = 8);\n'
DECODE = "does not decode as UTF-8: "
ASCII_ONLY = ": the NNEF parser reads nothing but ASCII outside strings and comments"
# A quantization operation of a string argument, which the parser hands to Python as it does the graph's strings.
TAGGED = (b"version 1.0;\nextension KHR_enable_fragment_definitions;\n\n"
          b"fragment myq( input: tensor<scalar>, tag: string ) -> ( output: tensor<scalar> )\n"
          b"{\n    output = copy(input);\n}\n\ngraph g( x ) -> ( y )\n{\n")


def tagged(tag):
    """graph.quant quantizing x by myq with `tag` (from line 1, column 17 on)."""
    return b'"x": myq(tag = \'' + tag + b"');\n"



def labelled(label):
    """A graph adding a variable of that label (line 6, the label from column 39 on) to its input."""
    return (b"x = external(shape = [1, 4]);\nw = variable(shape = [1, 4], label = '" + label + b"');\n"
            b"y = add(x, w);\n")


def write_model(folder, body, quant=None, header=HEADER, trailer=b""):
    """A model folder: graph.nnef of `body` (`trailer` after the graph), graph.quant when given, and a data
    file for a variable's label."""
    folder.mkdir()
    (folder / "graph.nnef").write_bytes(header + body + b"}\n" + trailer)
    if quant is not None:
        (folder / "graph.quant").write_bytes(quant)
    if b"label = '" in body:
        label = body.split(b"label = '")[1].split(b"'")[0]
        with open(folder / (label.decode("utf-8", "surrogateescape") + ".dat"), "wb") as data:
            write_tensor(data, np.full((1, 4), 0.5, np.float32))
    return folder


def convert(model, out):
    return subprocess.run([sys.executable, str(TOOLS / "convert.py"), str(model), str(out)],
                          capture_output=True, text=True, timeout=120)


# (graph body, graph.quant, header, where the refusal points and what it says; None: converts)
REFUSED = {
    "label": (labelled(b"w\xffx"), None, HEADER, "line 6, column 40: byte 0xff " + DECODE + "invalid start byte"),
    "label after a two-byte character": (labelled(b"\xc3\xa9\xff"), None, HEADER,
                                         "line 6, column 40: byte 0xff " + DECODE + "invalid start byte"),
    "label with a lone continuation byte": (labelled(b"w\x80"), None, HEADER,
                                            "line 6, column 40: byte 0x80 " + DECODE + "invalid start byte"),
    "label with an overlong character": (labelled(b"w\xc0\x80"), None, HEADER,
                                         "line 6, column 40: byte 0xc0 " + DECODE + "invalid start byte"),
    "label with a surrogate": (labelled(b"w\xed\xa0\x80"), None, HEADER,
                               "line 6, column 40: byte 0xed " + DECODE + "invalid continuation byte"),
    "label cut inside a character": (labelled(b"w\xe2\x82"), None, HEADER,
                                     "line 6, column 40: byte 0xe2 " + DECODE + "unexpected end of data"),
    "string attribute": (b"x = external(shape = [1, 1, 4, 4]);\n"
                         b"y = max_pool(x, size = [1, 1, 2, 2], border = \"ign\xffore\");\n", None, HEADER,
                         "line 6, column 51: byte 0xff " + DECODE + "invalid start byte"),
    "name in the body": (b"x = external(shape = [1, 4]);\nz\xff = relu(x);\ny = relu(x);\n", None, HEADER,
                         "line 6, column 2: byte 0xff " + DECODE + "invalid start byte"),
    "graph name": (RELU, None, b"version 1.0;\n\ngraph g\xff( x ) -> ( y )\n{\n",
                   "line 3, column 8: byte 0xff " + DECODE + "invalid start byte"),
    "graph.quant, after an entry": (RELU, QUANT + b'"y": linear_quantize(min = 0.0, max = 1.0, bits = 8) \xfe;\n',
                                    HEADER, "graph.quant: line 2, column 54: byte 0xfe " + DECODE + "invalid start byte"),
    "graph.quant string argument": (RELU, tagged(b"\xff"), TAGGED,
                                    "graph.quant: line 1, column 17: byte 0xff " + DECODE + "invalid start byte"),
    "graph.quant string argument with a surrogate": (
        RELU, tagged(b"\xed\xa0\x80"), TAGGED, "graph.quant: line 1, column 17: byte 0xed " + DECODE +
        "invalid continuation byte"),
    "graph.quant string argument cut inside a character": (
        RELU, tagged(b"a\xc3"), TAGGED, "graph.quant: line 1, column 18: byte 0xc3 " + DECODE + "unexpected end of data"),
    "graph.quant string argument after a key that does not decode": (
        RELU, b'"x\xff": linear_quantize(min = 0.0, max = 1.0, bits = 8);\n' + tagged(b"\xc3\xa9\xff"),
        TAGGED, "graph.quant: line 2, column 18: byte 0xff " + DECODE + "invalid start byte"),
    "graph.quant operation name": (RELU, b'"x": linear_\xffquantize(min = 0.0, max = 1.0, bits = 8);\n', HEADER,
                                   "graph.quant: line 1, column 13: byte 0xff " + DECODE + "invalid start byte"),
    # the parser reads on after a CR that ends a comment, and crashes on the label
    "label after a comment ended by a CR": (
        b"x = external(shape = [1, 4]); # note\rw = variable(shape = [1, 4], label = 'w\xffx');\ny = add(x, w);\n",
        None, HEADER, "line 6, column 40: byte 0xff " + DECODE + "invalid start byte"),
    "byte-order mark": (RELU, None, b"\xef\xbb\xbf" + HEADER,
                        "line 1, column 1: character U+FEFF (byte-order mark)" + ASCII_ONLY),
    "graph.quant byte-order mark": (RELU, b"\xef\xbb\xbf" + QUANT, HEADER,
                                    "graph.quant: line 1, column 1: character U+FEFF (byte-order mark)" + ASCII_ONLY),
    "U+0085 in a name": (b"x = external(shape = [1, 4]);\nz\xc2\x85 = relu(x);\ny = relu(x);\n", None, HEADER,
                         "line 6, column 2: character U+0085" + ASCII_ONLY),
    "letter past ASCII in a name, then a byte that does not decode": (
        b"x = external(shape = [1, 4]);\nz\xc3\xa9\xff = relu(x);\ny = relu(x);\n", None, HEADER,
        "line 6, column 2: character U+00E9" + ASCII_ONLY),
    "no-break space": (b"x = external(shape = [1, 4]);\xc2\xa0\ny = relu(x);\n", None, HEADER,
                       "line 5, column 30: character U+00A0" + ASCII_ONLY),
    "line separator": (b"x = external(shape = [1, 4]);\n\xe2\x80\xa8y = relu(x);\n", None, HEADER,
                       "line 6, column 1: character U+2028" + ASCII_ONLY),
    "graph.quant U+0085 between entries": (
        RELU, QUANT + b'\xc2\x85"y": linear_quantize(min = 0.0, max = 1.0, bits = 8);\n', HEADER,
        "graph.quant: line 2, column 1: character U+0085" + ASCII_ONLY),
    "lines broken by CRs alone": (b"x = external(shape = [1, 4]);\rz\xc2\x85 = relu(x);\ry = relu(x);\r", None,
                                  HEADER.replace(b"\n", b"\r"), "line 6, column 2: character U+0085" + ASCII_ONLY),
}


@pytest.mark.parametrize("name", sorted(REFUSED))
def test_text_that_is_not_utf8_is_refused_in_one_line_naming_the_place(tmp_path, name):
    body, quant, header, refusal = REFUSED[name]
    model = write_model(tmp_path / "model", body, quant, header)
    run = convert(model, tmp_path / "out.kfm")
    assert (run.returncode, run.stderr.splitlines()) == (
        1, ["Cannot convert: failed to open %s: %s" % (model, refusal)])
    assert not (tmp_path / "out.kfm").exists()


def test_graph_file_alone_names_itself(tmp_path):
    graph = write_model(tmp_path / "model", labelled(b"w\xffx")) / "graph.nnef"
    run = convert(graph, tmp_path / "out.kfm")
    assert (run.returncode, run.stderr.splitlines()) == (
        1, ["Cannot convert: failed to open %s: line 6, column 40: byte 0xff %sinvalid start byte"
            % (graph, DECODE)])


@pytest.mark.parametrize("body, quant, trailer", [
    (b"x = external(shape = [1, 4]);\n# caf\xe9 \xff\xfe\ny = relu(x); # \xc0\x80\n", None, b""),
    (RELU, b"# \xff\n" + QUANT, b""),
    # the parser only matches graph.quant's keys with the graph's names, and skips those naming no tensor
    (RELU, QUANT + b'"x\xff": linear_quantize(min = 0.0, max = 1.0, bits = 8);\n', b""),
    (labelled(b"w\xc3\xa9"), None, b""),
    # the parser's reading ends at a NUL where a token starts
    (RELU, None, b"\0\xef\xbb\xbf \xff\xfe"),
], ids=["comments", "graph.quant comment", "graph.quant key naming no tensor", "two-byte character in a label",
        "bytes after a NUL"])
def test_text_the_parser_reads_still_converts(tmp_path, body, quant, trailer):
    run = convert(write_model(tmp_path / "model", body, quant, trailer=trailer), tmp_path / "out.kfm")
    assert run.returncode == 0, run.stderr
    assert (tmp_path / "out.kfm").read_bytes()[4:8] == b"KFMx"


@pytest.mark.parametrize("quant", [tagged(b"abc"), tagged(b"caf\xc3\xa9 \xe2\x82\xac")], ids=["ASCII", "past ASCII"])
def test_graph_quant_string_argument_that_decodes_converts_as_without_it(tmp_path, quant):
    (tmp_path / "plain").mkdir()
    plain = tmp_path / "plain.kfm"
    assert convert(write_model(tmp_path / "plain" / "model", RELU, None, TAGGED), plain).returncode == 0
    run = convert(write_model(tmp_path / "model", RELU, quant, TAGGED), tmp_path / "out.kfm")
    assert run.returncode == 0, run.stderr
    assert (tmp_path / "out.kfm").read_bytes() == plain.read_bytes()
