"""Converts a model file into a KFM model: the example caller of zorvane_kfm.

    scripts/convert MODEL OUT.kfm [options]
    .venv/bin/python tools/convert.py MODEL OUT.kfm [options]

MODEL is a model file, or for an MMdnn IR model the path without its extension
(MODEL.pb beside its weights MODEL.npy). It imports the model with the reader for its format, wraps the result in the
graph object the exporter expects, runs the exporter and writes the bytes. The package and its libraries live in the
checkout's .venv, which scripts/convert sets up on first use; another python finds none of them, and the command
says so in one line.
"""
import gc
import os
import sys

CHECKOUT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

if __name__ == "__main__":
    # The few matrix products of a conversion need no pool of BLAS threads: numpy starts one
    # when it is imported, and on a busy machine starting and ending it took 0.07 s of the command.
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    # The imports make objects that live to the end, which the collector would walk
    # again and again while they are made (0.02-0.03 s of the command's start).
    gc.disable()
    import interruption

    interruption.stop_on_signals()  # from here on, a stopping signal ends the command in one line

import argparse
import contextlib
import importlib.util
import time

try:
    import networkx

    from zorvane import kfmx
    from zorvane.rt.errors import ShapePropagationError
except ModuleNotFoundError as missing:
    if __name__ != "__main__":
        raise
    raise SystemExit("tools/convert.py needs the checkout's environment, which this python lacks (%s): run "
                     "%s/scripts/convert instead, or %s/.venv/bin/python once scripts/setup has made it" % (
                         missing, CHECKOUT, CHECKOUT))

import argument_mistakes
import command_checks
import interruption
import output_files
import plot_cache
import refusal_line
import refusal_words
import restated_lines
import restated_refusals

# What a model that cannot be converted ends in: the library's own errors, and
# what a crafted file can drive numpy, networkx or the allocator into.
REFUSALS = (LookupError, ValueError, AssertionError, AttributeError, TypeError, OSError, ArithmeticError,
            MemoryError, RecursionError, networkx.NetworkXException, ShapePropagationError)

READERS = {".tflite": ("zorvane_kfm.tflite_reader", "TFLiteImporter"),
           ".onnx": ("zorvane_kfm.onnx_reader", "ONNXImporter"),
           ".nnef": ("zorvane_kfm.nnef_reader", "NNEFImporter")}
MMDNN_READER = ("zorvane_kfm.mmdnn_reader", "MMdnnImporter")
# Run as the command, not imported by another program.
AS_COMMAND = __name__ == "__main__"
# Said after a failure to draw or put in place the plan image.
IMAGE_NOTE = "writing the --save-map image"


class ExportGraph:
    """What the exporter reads: the import graph, its model inputs and outputs, and constant data."""

    def __init__(self, graph, inputs, outputs, tensor_dict=None):
        self.dz_nx_graph = graph
        self.orig_inputs = list(inputs)
        self.orig_outputs = list(outputs)
        if tensor_dict is None:
            tensor_dict = {
                name: record["np_tensor"]
                for name, record in graph.nodes(data=True)
                if record.get("op") in ("constant", "variable") and "np_tensor" in record
            }
        self.tensor_dict = dict(tensor_dict)

    def optimize(self):
        """The readers already leave a cleaned graph; nothing more to do here."""


def model_format(path):
    """The reader's key: the extension, or ".nnef" for an NNEF graph directory."""
    if os.path.isdir(path) and os.path.isfile(os.path.join(path, "graph.nnef")):
        return ".nnef"
    return os.path.splitext(path.rstrip("/"))[1].lower()


def reader_class(module_name, class_name):
    module = __import__(module_name, fromlist=[class_name])
    return getattr(module, class_name)


def import_model(path, onnx_options=None, nnef_format="nchw", written=(), image=None):
    """The model's graph, inputs and outputs; none of the `written` paths may be
    a file the conversion reads, and a plan `image` must be in a format matplotlib
    draws (checked before the import's work)."""
    importer = make_importer(path, onnx_options, nnef_format)
    refuse_writing_over_the_model(files_read(path, importer), written)
    if image:
        command_checks.check_image_format(image)
    if model_kind(path) == ".onnx":
        given = onnx_options or {}
        command_checks.check_open_inputs(importer, given.get("default_shape"), given.get("batch"))
    note_weights_beside(path)
    try:
        return run_importer(importer)
    except ValueError as error:
        if model_kind(path) == ".onnx":
            restate(error, restated_refusals.no_onnx_model(error, path))
        raise


def note_weights_beside(path):
    """A graph.nnef given alone gets random weights, though the .dat files beside it hold the real ones."""
    folder = os.path.dirname(path) or "."
    if os.path.basename(path) == "graph.nnef" and os.path.isfile(path) and data_files_in(folder):
        print(refusal_line.shown("The weights are random: %s was given alone; convert its folder %s to use the .dat "
                                 "files beside it" % (path, folder)))


def data_files_in(folder):
    """The .dat files in `folder` and below; links to folders are not followed (two links
    to "." would make the walk endless)."""
    return [os.path.join(root, name) for root, _, names in os.walk(folder) for name in names if name.endswith(".dat")]


def model_kind(path):
    """The reader's key, or "mmdnn" for an MMdnn IR model."""
    return command_checks.MMDNN if is_mmdnn_model(path) else model_format(path)


def make_importer(path, onnx_options, nnef_format):
    if is_mmdnn_model(path):
        try:
            return reader_class(*MMDNN_READER)(graph_prefix=path)
        except ValueError as error:
            restate(error, restated_refusals.another_format(error, path + ".pb", ".pb"))
            raise
    extension = model_format(path)
    if extension not in READERS:
        known = ", ".join(sorted(READERS) + ["MMdnn IR (path without .pb)"])
        raise SystemExit("cannot convert %s: unknown model format %r (known: %s)" % (path, extension, known))
    if extension == ".onnx" and AS_COMMAND:
        load_onnx_messages()
    if extension == ".nnef":
        options = {"nnef_format": nnef_format}
    else:
        options = (onnx_options or {}) if extension == ".onnx" else {}
    try:
        with restated_lines.in_command_words():
            return reader_class(*READERS[extension])(input_model=path, **options)
    except ValueError as error:
        if extension in restated_refusals.FILE_KINDS:
            restate(error, restated_refusals.another_format(error, path, extension))
        raise


def load_onnx_messages():
    """onnx's message classes, all that the ONNX reader uses, without the rest of the onnx package
    (its checker, helpers and text formats took 0.03 s of the command). For the command alone: a
    program that imported onnx after this would find the package without its onnx_ml_pb2 attribute."""
    if "onnx.onnx_ml_pb2" in sys.modules:  # loaded before, or with the whole package
        return
    package = importlib.util.find_spec("onnx")
    spec = importlib.util.spec_from_file_location(
        "onnx.onnx_ml_pb2", os.path.join(os.path.dirname(package.origin), "onnx_ml_pb2.py"))
    messages = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = messages
    spec.loader.exec_module(messages)


def is_mmdnn_model(path):
    return os.path.isfile(path + ".pb")


def files_read(path, importer):
    """The files a conversion of `path` reads, the model file first."""
    if is_mmdnn_model(path):
        return [path + ".pb", path + ".npy"]
    if os.path.isdir(path):
        return [os.path.join(path, "graph.nnef"), os.path.join(path, "graph.quant")] + data_files_in(path)
    data_files = getattr(importer, "data_files", None)
    return [path] + (list(data_files()) if data_files else [])


def run_importer(importer):
    """The importer's graph, inputs and outputs."""
    try:
        imported = importer.run()
    except REFUSALS as error:
        restate(error, restated_refusals.output_advice(error) or restated_refusals.kept_text(error),
                getattr(error, "__notes__", ()))
        raise
    refuse_passed_through(importer)
    return imported


def refuse_passed_through(importer):
    """Operations the reader passed through unconverted would make the model compute wrong numbers."""
    passed_through = list(getattr(importer, "passed_through", []))
    if passed_through:
        error = ValueError("unsupported operations passed through: %s" % ", ".join(passed_through))
        error.add_note("the model would compute wrong numbers; %s" % log_words(importer.log_path))
        raise error


def log_words(log_path):
    """Where the readers' log of what they passed through is, or why it could not be written."""
    from zorvane_kfm import utils

    if utils.log_written(log_path):
        return "the log is at %s" % log_path
    said = utils.log_said(log_path)
    return said[:1].lower() + said[1:]


def restate(error, line, notes=()):
    """The library's `error` said as `line`, in the model's words, when there is one, with `notes`."""
    if line:
        restated = ValueError(line)
        for note in notes:
            restated.add_note(note)
        raise restated from error


def summary(model_bytes, out_path, converting, writing):
    """The closing line; the conversion and the write are timed apart."""
    model = kfmx.Model.GetRootAsModel(model_bytes, 0)
    blocks, block_size = model.BlockCount(), model.BlockSize()
    planned = "%d KiB in %d blocks" % (blocks * block_size // 1024, blocks) if blocks is not None else "not planned"
    line = "Wrote %s: %d layers, %d bytes, activation memory %s, converted in %.2f s, written in %.2f s" % (
        out_path, model.LayersLength(), len(model_bytes), planned, converting, writing)
    return refusal_line.shown(line)


def refuse_writing_over_the_model(model_files, written):
    """The model's files must survive the conversion: no file we write may be one
    of them, by any path. `model_files` lists the model file first."""
    refuse_writing_over([(model_file, "the model file itself" if position == 0 else "a file the model is read from")
                         for position, model_file in enumerate(model_files)], written)


def refuse_writing_over(read, written):
    """No file we write may be one of the files the conversion reads, by any path: `read`
    pairs each of them with what it is to the conversion."""
    for path in written:
        if path is None or not os.path.exists(path):
            continue
        for read_file, what in read:
            if os.path.exists(read_file) and os.path.samefile(read_file, path):
                raise ValueError("%s is %s; choose another path" % (path, what))


def image_path(save_map):
    """The file --save-map names: mem_map.png in a folder (one that a path ending in "/" names, which
    must exist); a path without an extension (or ending in a dot) gets the extension of matplotlib's
    default format, as matplotlib adds it, unless a file that is not a regular one (a device, a FIFO)
    stands there: that is written as given."""
    if not save_map:
        return save_map
    if os.path.isdir(save_map) or save_map.endswith("/"):
        return os.path.join(save_map, "mem_map.png")
    if os.path.splitext(save_map)[1] not in ("", ".") or is_special_file(save_map):
        return save_map
    return save_map.rstrip(".") + drawn_extension(save_map)


def is_special_file(path):
    return os.path.exists(path) and not os.path.isfile(path)


def drawn_extension(path):
    """The extension matplotlib takes the format of an image at `path` from: its own, or its
    default format's where it has none."""
    extension = os.path.splitext(path)[1]
    if extension not in ("", "."):
        return extension
    import matplotlib

    return "." + matplotlib.rcParams["savefig.format"]


class ArgumentParser(argparse.ArgumentParser):
    """argparse's, its mistakes said in the command's own escaped and bounded lines, and in its own words
    where argparse would read the command line other than its writer meant."""

    given = ()

    def parse_args(self, args=None, namespace=None):
        self.given = list(sys.argv[1:] if args is None else args)
        absent = argument_mistakes.absent_option(self.given, self._option_string_actions)
        if absent:
            self.error(absent)
        return super().parse_args(args, namespace)

    def error(self, message):
        if message.startswith("the following arguments are required"):
            message = argument_mistakes.missing_paths(message, self.given, self._option_string_actions)
        self.print_usage(sys.stderr)
        self.exit(2, refusal_line.bounded("%s: error: " % self.prog, message, []) + "\n")


EXAMPLES = """ONNX and NNEF image inputs usually come out channels-last: a 4-D input that convolutions or
poolings read is written [N, H, W, C] for the model's [N, C, H, W] (docs/layouts.md says more).

examples (from the checkout's root; README.md and docs/ say more):
  scripts/convert tests/models/tflite/mobilenet_v2_int8.tflite mobilenet_v2_int8.kfm
  scripts/convert tests/models/onnx/torch/elementwise_legacy.onnx elementwise_batch2.kfm --batch 2
  scripts/convert tests/models/docs/open_image.onnx open_image.kfm --default-shape 1 3 64 64
  scripts/convert tests/models/nnef/small_cnn.nnef small_cnn_nhwc.kfm --nnef-format nhwc
  scripts/convert tests/models/mmdnn/caffe_cnn caffe_cnn.kfm

The third gives the sizes of a channels-first input [batch, 3, height, width] that the model leaves
open, in the model's order. The last converts an MMdnn IR model: its path without .pb (caffe_cnn.pb
and its weights caffe_cnn.npy).
"""


def parse_arguments(argv):
    parser = ArgumentParser(prog="scripts/convert", description="Convert a model into a KFM model file.",
                            epilog=EXAMPLES, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("model", help="model file (.tflite, .onnx), NNEF graph file (.nnef) or graph directory, "
                                      "or an MMdnn IR model's path without .pb")
    parser.add_argument("output", help="KFM file to write")
    parser.add_argument("--name", help="model name stored in the file (default: the model's file name)")
    parser.add_argument("--labels", metavar="FILE", help="text file with one class label per line")
    parser.add_argument("--normalization", default="none", metavar="TEXT",
                        help="image normalization: any text, stored unchecked in the file's "
                             "\"image_normalization\" resource (default none)")
    parser.add_argument("--input-names", nargs="+", metavar="NAME",
                        help="names to give the model inputs, one for each, in model order")
    parser.add_argument("--output-names", nargs="+", metavar="NAME",
                        help="names to give the model outputs, one for each, in model order")
    plan = parser.add_argument_group("activation memory plan")
    plan.add_argument("--no-mem-map", dest="mem_map", action="store_false", help="do not plan activation memory")
    plan.add_argument("--no-opt-map", dest="opt_map", action="store_false",
                      help="give every layer's output blocks of its own, stacked in layer order: no block is "
                           "reused, so activation memory grows to the sum of all outputs")
    plan.add_argument("--save-map", metavar="PATH", help="draw the memory plan into PATH (a folder gets mem_map.png)")
    onnx, nnef = format_groups(parser, ".onnx", ".nnef")
    onnx.add_argument("--batch", type=int, metavar="N",
                      help="batch size of an open batch dimension (default 1; at most 2147483647); an input "
                           "that takes --default-shape takes its first size instead, so the two must agree; a "
                           "model that leaves no input size open takes only the batch it fixes")
    onnx.add_argument("--default-shape", type=int, nargs="+", metavar="SIZE",
                      help="whole shape, batch first and in the model's order, of inputs whose sizes past the first "
                           "the model leaves open (default 1 224 224 3, channels-last: it never fits a channels-first "
                           "input; give one such as 1 3 224 224 for [N, 3, H, W])")
    onnx.add_argument("--input-format", choices=["none", "nchw", "nhwc"],
                      help="layout of 4-D model inputs: nchw marks them channels-first, so that the layers that copy "
                           "their layout (element-wise layers, activations, ...) are written channels-last even where "
                           "no convolution follows; nhwc marks them "
                           "already channels-last, read as given (a Resize of one may then be refused); none (the "
                           "default) leaves it to the layers that read them")
    nnef.add_argument("--nnef-format", choices=["nchw", "nhwc"],
                      help="layout of an NNEF model's 4-D inputs (default nchw: turned channels-last)")
    return parser.parse_args(argv)


def format_groups(parser, *formats):
    """One group of options for each of `formats`, titled with the format they alone apply to."""
    return [parser.add_argument_group("%s models only" % command_checks.FORMAT_NAMES[key]) for key in formats]


def check_command_line(args):
    """Paths and options that cannot work, refused before any work."""
    command_checks.check_model_path(args.model, is_mmdnn_model)
    command_checks.check_plan_options(args.model, args.mem_map, args.save_map)
    for written in (args.output, args.image):
        if written is not None:
            command_checks.check_output_place(written)
    if args.image is not None:
        command_checks.check_image_apart(args.image, args.output)
    if args.labels is not None:
        refuse_writing_over([(args.labels, "the --labels file")], [args.output, args.image])
    kind = model_kind(args.model)
    if kind in command_checks.FORMAT_NAMES:
        command_checks.check_reader_options(args.model, kind,
                                            {key: getattr(args, key) for key in command_checks.OPTION_FORMATS})


def onnx_options(args):
    """The ONNX reader's options; without --batch the reader's own batch (1), so that the checks tell a
    batch asked for from none."""
    options = {"input_format": args.input_format or "none", "default_shape": args.default_shape}
    if args.batch is not None:
        options["batch"] = args.batch
    return options


def main(argv=None):
    args = parse_arguments(argv)
    if args.save_map is not None and AS_COMMAND:
        plot_cache.choose(CHECKOUT)
    args.image = image_path(args.save_map)
    check_command_line(args)
    started = time.perf_counter()
    image = plan_image(args.image)
    try:
        model_bytes = convert_model(args, image)
        converted = time.perf_counter()
        drawn = [image] if image is not None and not image.written_through and not image.is_empty() else []
        written = [args.output] + ([args.image] if image is not None and not image.is_empty() else [])
        output_files.write_output(args.output, model_bytes, along=drawn)
    finally:
        if image is not None:
            image.discard()
    print(summary(model_bytes, " and ".join(written), converted - started, time.perf_counter() - converted))
    return 0


def plan_image(path):
    """The file the exporter draws the plan into, beside the image at `path` and put in its place
    with the model; None without --save-map. Where the image is no regular file (a device, a FIFO)
    it is drawn in the temporary folder and written into the image directly once drawn. Its hidden
    name ends in the extension matplotlib takes the format from: a name it would add an extension
    to would be another file."""
    if path is None:
        return None
    if is_special_file(path):
        return output_files.Through(path, drawn_extension(path), note=IMAGE_NOTE)
    return output_files.Beside(path, os.path.splitext(path)[1], note=IMAGE_NOTE)


def convert_model(args, image=None):
    """The KFM bytes of the model `args` name, the plan drawn into `image` when given. The graph
    and its arrays, as large as the model, are freed before the write, so that the system's cache
    takes the pages they leave instead of fresh ones (on a VM, fresh pages may first have to come
    back from the host)."""
    from zorvane_kfm.model_writer import ZorvaneExporter

    labels = command_checks.read_labels(args.labels) if args.labels else None
    graph, inputs, outputs = import_model(args.model, onnx_options(args), nnef_format=args.nnef_format or "nchw",
                                          written=[args.output, args.image], image=args.image)
    command_checks.check_name_count("--input-names", args.input_names, inputs, "input")
    command_checks.check_name_count("--output-names", args.output_names, outputs, "output")
    command_checks.check_distinct_names(args.input_names, inputs, args.output_names, outputs)
    command_checks.check_names_free(graph, args.input_names, inputs, args.output_names, outputs)
    save_map, drawing = args.image, contextlib.nullcontext()
    if image is not None:
        with output_files.naming(image.path, note=IMAGE_NOTE):
            image.open_named()
        save_map = image.named_path()
    if save_map is not None:  # an error that names no file, or the file drawn, names the image
        drawing = output_files.naming(args.image, instead_of=(None, save_map), note=IMAGE_NOTE)
    exporter = ZorvaneExporter(
        ExportGraph(graph, inputs, outputs),
        name=args.name or model_name(args.model),
        mem_map=args.mem_map,
        opt_map=args.opt_map,
        save_map=save_map,
        labels=labels,
        normalization=args.normalization,
        input_names=args.input_names,
        output_names=args.output_names,
    )
    with drawing:
        model_bytes = exporter.run()
    if image is not None and image.written_through and not image.is_empty():
        image.write_through()
    graph.clear()  # its views hold it in a reference cycle, which only the collector would free
    return model_bytes


def model_name(path):
    """The name stored for the model at `path`: its file name without the extension, text the file
    holds as UTF-8, so a byte of the name that is not UTF-8 stands as U+FFFD."""
    stem = os.path.splitext(os.path.basename(path.rstrip("/")))[0]
    return os.fsencode(stem).decode("utf-8", "replace")


def run_command(argv=None):
    """main() for the command line: a mistake or a model that cannot be converted ends in one line,
    not a traceback."""
    try:
        return main(argv)
    except REFUSALS as error:
        print(failure_line(error), file=sys.stderr)
        return 1
    except SystemExit as stop:  # a mistake refused before any work
        if not isinstance(stop.code, str):
            raise
        print(refusal_line.shown(stop.code), file=sys.stderr)
        return 1


def failure_line(error):
    """The one line a refused model ends in: what is wrong and where, in the model's or the command's words."""
    return refusal_line.bounded("Cannot convert: ", *refusal_words.said(error))


def said_in_order():
    """Progress and warnings (the C++ side's too) go to standard output, the refusal and what the
    libraries log to standard error. Where both reach one pipe or file, each line must be out as it
    is said, not when a buffer fills or the command ends, or the refusal would come before the
    lines that lead to it."""
    for stream in (sys.stdout, sys.stderr):
        if stream is not None:  # None where the command was started with the descriptor closed
            stream.reconfigure(line_buffering=True)


def command():
    """The command: a refused model ends in one line."""
    gc.freeze()  # later collections leave the imports' objects alone
    gc.enable()
    said_in_order()
    code = run_command()
    # The model is in its file: Python's own clean-up of its modules and of the conversion's
    # objects (0.06-0.1 s on a 100 MB model) would only delay the exit.
    plot_cache.remove()
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(code)


if __name__ == "__main__":
    command()
