"""How well the one-line refusals of mutated files say what is wrong: FILES
mutated models per format (the generators of the CI's fuzz tests and of the
mutation campaigns), each converted by tools/convert.py's run_command in this
process (the KFM files read by KFMImporter), and the refusal lines counted that
name no node, tensor, layer, field, option or data file (a bare IndexError,
"cannot reshape array of size 2 into shape (255,)", ...), with the numpy
warnings raised on the way; and the distinct lines (names and numbers left out)
counted with those among them that are not in the model's words: an exception's
class name, or a bare key or index before the words that explain it; and the
refusals holding a name the converter made, a Python class or object, or a
library's own words.

Besides the mutated files, the row "cases" converts the small models of
tests/e2e/model_word_cases.py, one of each refusal once found naming what the
model does not or speaking a library's words.

Run: .venv/bin/python bench/refusal_lines.py [--files 3000] [--seed 9001]
     [--formats cases tflite kfm onnx mmdnn nnef] [--show] [--address-limit 4]
     [--tools DIR]
Prints one table row per format with the most frequent kinds of line naming
nothing; --show prints each such line, and an example of each distinct line
not in the model's words. --tools converts with the command of another
checkout (its tools/ folder), so that main's build and command give the
"before": /work/main/.venv/bin/python bench/refusal_lines.py --tools /work/main/tools
"""
import argparse
import collections
import random
import re
import resource
import shutil
import sys
import tempfile
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

mutated_models = model_word_cases = None  # loaded by load_command


def load_command(tools):
    """The modules making the files, which convert them with the command of `tools` (a checkout's
    tools/ folder; this checkout's when None): that command is loaded first, where the mutations'
    module would find this checkout's."""
    global mutated_models, model_word_cases
    if tools:
        sys.path.insert(0, str(tools))
        import convert  # noqa: F401
    import model_word_cases
    import mutated_models

# What a refusal line may name: a node, tensor, layer, operator, field or
# option by its name, a data file, a position in a model's text, or (for a file
# no parser can read at all) the whole file. The place note the readers add
# where they dispatch is one such name.
PLACE_WORDS = (r"(?:[Nn]odes?|IR node|[Tt]ensors?|[Ll]ayer|[Oo]perator|[Oo]peration|[Ii]nputs?|[Oo]utputs?|[Ii]nitializer|"
               r"[Aa]ttribute|[Pp]arameter|[Vv]ariable|[Cc]onstant|[Ww]eight|[Ff]ield|[Ee]ntry|[Ss]ubgraph|[Bb]uffer|"
               r"[Oo]pcode|Layer block|Pad|Pack|Slice|Strided slice|Gather|Softmax|Filter|GRU|Split|Concat|Conv|Transpose)")
# Words that follow a place word without naming anything ("Packed tensor holds").
NOT_NAMES = {"with", "called", "invocation", "for", "cannot", "was", "can", "holds", "has", "and", "that", "is",
             "of", "shape", "type", "index", "code", "rank", "channels", "produces", "reads", "inside",
             "larger", "definition", "value", "values", "size", "the", "an", "to", "in", "must", "needs",
             "does", "do", "not", "are", "be", "file", "format", "count", "names", "without", "which", "it",
             "dimension", "dimensions", "element", "elements", "length"}
NAMED = [
    re.compile(r"\((?:at|reading) [^)]"),
    re.compile(r"\b%s\b[ (]+('[^']+'|\"[^\"]+\"|[^ ,;:)'\"]+)" % PLACE_WORDS),
    re.compile(r"(?:^|\s)--[a-z]"),
    re.compile(r": ([^ :]+): value -?\d+ does not fit"),
    re.compile(r"(?:required node|dimension to expand): \S|operations passed through: \S"),
    re.compile(r"\.(?:dat|npy|pb)\b|[Ww]eight file |data file|graph\.quant"),
    re.compile(r"\[\d+:\d+\]|\bline \d+|(?:in|at) position \d+"),
    re.compile(r"not a valid TFLite flatbuffer|The TFLite model has no subgraph|not an ONNX model that protobuf can "
               r"parse|not an ONNX model: its bytes do not read as one|not a valid KFM model file|as an MMdnn IR graph|has no outputs; there is nothing to convert|"
               r"is not an? (?:ONNX|TFLite|NNEF graph) file: it holds|is not an MMdnn IR graph: it holds|"
               r"\.onnx is empty: it holds no ONNX model"),
    re.compile(r"^Cannot convert: [a-z_]+ [^ :]+: "),  # an NNEF operation and its node: "max_pool y: ..."
    re.compile(r"^Cannot convert: \w+ \S+ reads its [\w ]+ from "),  # an operator and its node: "Fill f reads its dims from"
]


def names_a_place(line):
    for pattern in NAMED:
        for match in pattern.finditer(line):
            name = match.group(1) if pattern.groups else match.group(0)
            if name.strip("'\"(").lower() not in NOT_NAMES:
                return True
    return False


# What a line in the model's words does not hold: an exception's class name ("ValueError: ",
# "[Errno 36]"), or a bare key or index in front of the words that explain it ("'hs' (tensor ...").
CLASS_NAME = re.compile(r"\b[A-Z]\w*(?:Error|Exception|Warning)\b|\[Errno \d+\]")
BARE_KEY = re.compile(r"^Cannot convert: (?:\w+: )?(?:'[^' ]*'|-?\d+)(?: \(|$)")


def not_in_words(line):
    return bool(CLASS_NAME.search(line) or BARE_KEY.match(line))


# What a line in the model's words does not hold either: a name the converter made for its own
# steps, a Python class or object, or the words of a library the converter calls (its parser's,
# tokenizer's, allocator's or bindings' messages). "numpy .npy" names the weight file's format, and a
# weight pickle names numpy's functions and types itself ("numpy.core.multiarray._reconstruct",
# "a plain numpy type", "numpy's" array state).
FOREIGN = {
    "made name": re.compile(r"_zq"),
    # The writer's name of an operation where the model has its own (a model input, an operator).
    "op word": re.compile(r'\(op "external"\)|op "[a-z_0-9]+" is not supported by the writer'),
    "class or object": re.compile(r"<class '|<[\w.]+ object at 0x|\bobject at 0x[0-9a-f]"),
    "library words": re.compile(
        r"\bnumpy\b(?! \.npy|\.|'s| type)|pybind11|\bprotobuf\b|networkx|Unable to cast|Error parsing message|"
        r"malformed node or string|EOF in multi-line|cannot reshape array|list index out of range|Unable to allocate|"
        r"invalid syntax|unterminated string|unexpected EOF|was never closed|unmatched '|\bast\.[A-Z]\w*|tokenize|"
        r"is out of bounds for axis|could not be broadcast together|negative dimensions are not allowed|"
        r"not enough values to unpack|too many values to unpack|embedded null (?:byte|character)|NoneType|\bndarray\b|"
        r"entry 'np_tensor'|the pickle needs|input-model|invalid literal for|object has no attribute|unhashable type|"
        r"object is not subscriptable|object is not iterable|codec can't decode|array is too big|"
        r"builtin_function_or_method|\bobject data\b|declared object\b|not object\b|\bUNDEFINED\b"),
    # A shape error that names its node but not what is wrong there.
    "bare shape line": re.compile(r"Shape propagation failed at node '[^']*'$"),
}


def foreign_words(line):
    """The kinds of words in `line` that are not the system's (empty when none)."""
    return [kind for kind, pattern in FOREIGN.items() if pattern.search(line)]


def distinct(line):
    """The line with its names, numbers and paths left out, so that alike lines count as one."""
    text = re.sub(r"/\S+", "PATH", line)
    return re.sub(r"\d+", "N", re.sub(r"'[^']*'|\"[^\"]*\"", "'...'", text))[:200]


def kind_of(line):
    """The refusal's error type and first words, numbers and paths left out: the row's label."""
    text = re.sub(r"/\S+", "PATH", line.replace("Cannot convert: ", "", 1))
    return " ".join(re.sub(r"-?\d+", "N", text).split()[:7])[:70]


def case_makers(kind, rng, scratch):
    """A function making case i's model file (or folder or MMdnn prefix)."""
    def make(i):
        folder = scratch / ("case%d" % i)
        folder.mkdir()
        if kind == "cases":
            return list(model_word_cases.CASES.values())[i](folder)
        return mutated_models.CASES[kind](rng, folder)
    return make


def refusal_line(model, out):
    """(converted, first stderr line) of one conversion."""
    code, lines = mutated_models.command(model, out)
    return code == 0, lines[0] if lines else "exit %s without a line" % code


def survey(kind, files, seed, show):
    rng = random.Random(seed)
    converted, unnamed, warned, foreign = 0, collections.Counter(), collections.Counter(), collections.Counter()
    lines = {}  # each distinct line, with its first example
    with tempfile.TemporaryDirectory() as scratch:
        make = case_makers(kind, rng, Path(scratch))
        for i in range(files):
            model = make(i)
            with warnings.catch_warnings(record=True) as raised:
                warnings.simplefilter("always")
                ok, line = refusal_line(model, Path(scratch) / "out.kfm")
            warned.update("%s: %s" % (w.category.__name__, w.message) for w in raised)
            converted += ok
            if not ok:
                lines.setdefault(distinct(line), line)
            for words in foreign_words(line) if not ok else []:
                foreign[words] += 1
                if show:
                    print("  %s case %d, %s: %s" % (kind, i, words, line[:300]))
            if not ok and not names_a_place(line):
                unnamed[kind_of(line)] += 1
                if show:
                    print("  %s case %d: %s" % (kind, i, line[:300]))
            for path in Path(scratch).glob("case*"):
                shutil.rmtree(path)
    return converted, unnamed, warned, lines, foreign


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=9001)
    parser.add_argument("--formats", nargs="+", default=["cases", "tflite", "kfm", "onnx", "mmdnn", "nnef"])
    parser.add_argument("--tools", help="the tools/ folder of the checkout whose command converts")
    parser.add_argument("--show", action="store_true")
    parser.add_argument("--address-limit", type=float, default=4,
                        help="GiB of address space the process may use, where a file that asks for more is refused")
    args = parser.parse_args()
    load_command(args.tools)
    limit = int(args.address_limit * (1 << 30))
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    print("| format | files | converted | refused | refusals naming nothing | numpy warnings | distinct lines "
          "| not in the model's words | made names, classes, library words |")
    print("| --- | ---: | ---: | ---: | --- | ---: | ---: | ---: | --- |")
    for kind in args.formats:
        files = len(model_word_cases.CASES) if kind == "cases" else args.files
        converted, unnamed, warned, lines, foreign = survey(kind, files, args.seed, args.show)
        detail = ", ".join("%d %s" % (n, label) for label, n in unnamed.most_common(5))
        unworded = sorted(example for example in lines.values() if not_in_words(example))
        words = ", ".join("%d %s" % (n, label) for label, n in sorted(foreign.items())) or "0"
        print("| %s | %d | %d | %d | %d%s | %d | %d | %d | %s |" % (
            kind, files, converted, files - converted, sum(unnamed.values()),
            " (%s)" % detail if detail else "", sum(warned.values()), len(lines), len(unworded), words), flush=True)
        if args.show:
            for example in unworded:
                print("  %s, not in the model's words: %s" % (kind, example[:300]))


if __name__ == "__main__":
    main()
