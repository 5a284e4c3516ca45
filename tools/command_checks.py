"""Mistakes on convert.py's command line, refused in one line that names the path
or option at fault, before anything is converted or written."""
import errno
import io
import os
import stat

import output_files

MMDNN = "mmdnn"
FORMAT_NAMES = {".tflite": "TFLite", ".onnx": "ONNX", ".nnef": "NNEF", MMDNN: "MMdnn IR"}
# The formats whose model is one file, named by its extension (an NNEF model may be a folder).
FILE_FORMATS = {".tflite": "a TFLite", ".onnx": "an ONNX"}
# The one format each reader option applies to.
OPTION_FORMATS = {"batch": ".onnx", "default_shape": ".onnx", "input_format": ".onnx", "nnef_format": ".nnef"}
# A model file holds each size of a shape as an int32.
LARGEST_SIZE = 2**31 - 1


def refuse(path, why):
    raise SystemExit("cannot convert %s: %s" % (path, why))


def option_name(key):
    return "--" + key.replace("_", "-")


def sizes(shape):
    return " ".join(str(size) for size in shape)


KINDS = ((stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
         (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"))


def kind_of(path):
    """What stands at `path`, which is no regular file: "a FIFO", "a folder", ..."""
    if not os.path.exists(path):
        return "a link to nothing"
    mode = os.stat(path).st_mode
    return next((name for test, name in KINDS if test(mode)), "no regular file")


def check_model_path(path, is_mmdnn_model):
    """The model must exist: a file, a folder holding graph.nnef, or an MMdnn IR model's .pb."""
    if is_mmdnn_model(path):
        return
    extension = os.path.splitext(path.rstrip("/"))[1]
    if not os.path.exists(path):
        if not extension and os.path.lexists(path + ".pb"):
            refuse(path, "%s.pb is %s, not a regular file" % (path, kind_of(path + ".pb")))
        refuse(path, "no such file" if extension else "neither %s nor %s.pb (an MMdnn IR model) exists" % (path, path))
    # A graph.nnef that is no regular file is the reader's to refuse, by name.
    if os.path.isdir(path) and not os.path.lexists(os.path.join(path, "graph.nnef")):
        if extension.lower() in FILE_FORMATS:
            refuse(path, "it is a folder, not %s file" % FILE_FORMATS[extension.lower()])
        refuse(path, "the folder holds no graph.nnef")


def check_output_place(path):
    """A written file's folder must exist and take a new file, before the conversion starts; the
    path may name a character device or a FIFO (written directly), but no folder."""
    if not path:
        raise SystemExit('cannot write "": the path is empty')
    folder = os.path.dirname(path) or "."
    if not os.path.isdir(folder):
        what = "is not a folder" if os.path.exists(folder) else "does not exist"
        raise SystemExit("cannot write %s: %s %s" % (path, folder, what))
    if leads_in_a_loop(path):
        raise SystemExit("cannot write %s: it is a symbolic link in a loop of links, which leads to no file" % path)
    if os.path.exists(path) and not os.path.isfile(path):
        mode = os.stat(path).st_mode
        if not (stat.S_ISCHR(mode) or stat.S_ISFIFO(mode)):
            raise SystemExit("cannot write %s: it is %s, not a file" % (path, kind_of(path)))
        return
    name, longest = os.fsencode(os.path.basename(path)), output_files.longest_name(folder)
    if len(name) > longest:
        raise SystemExit("cannot write %s: the file name is too long (%d bytes; the folder takes names of at most "
                         "%d)" % (path, len(name), longest))
    kept = os.path.isfile(path) and output_files.why_not_replaceable(path)
    if kept:
        raise SystemExit("cannot replace the existing file %s: permission denied (%s)" % (path, kept))
    try:
        output_files.try_creating(path)
    except OSError as error:
        raise SystemExit("cannot write %s: no file can be created in %s (%s)" % (
            path, os.path.dirname(os.path.realpath(path)), error.strerror))


def leads_in_a_loop(path):
    """Whether following the links at `path` comes back to one of them: nothing could be put in its place."""
    try:
        os.stat(path)
    except OSError as error:
        return error.errno == errno.ELOOP
    return False


def same_file(first, second):
    """The same path once links are resolved, or two names of one existing file."""
    if os.path.realpath(first) == os.path.realpath(second):
        return True
    return os.path.exists(first) and os.path.exists(second) and os.path.samefile(first, second)


def check_image_apart(image, output):
    """The plan image, put in place after the model, would take the model's place."""
    if same_file(image, output):
        raise SystemExit("cannot write --save-map %s: it is the output %s itself; give the plan image a path of "
                         "its own" % (image, output))


def check_image_format(path):
    """The plan image is drawn in the format its extension names (PNG without one): one matplotlib draws."""
    extension = os.path.splitext(path)[1][1:]
    if not extension:
        return
    from matplotlib.backend_bases import FigureCanvasBase

    formats = FigureCanvasBase.get_supported_filetypes()
    if extension.lower() not in formats:
        raise SystemExit("cannot write --save-map %s: matplotlib draws no .%s images (it draws .%s)" % (
            path, extension, ", .".join(sorted(formats))))


def read_labels(path):
    """The --labels file's non-empty lines. A file, a FIFO (read as its writer writes) or a character
    device (/dev/null: no labels) is read up to the bound of what a model's labels may hold; anything
    else, a file past the bound (/dev/zero), or one that is not UTF-8 text is refused by name."""
    from zorvane_kfm.model_writer import read_label_file

    if not os.path.exists(path):
        raise SystemExit("cannot read --labels %s: no such file" % path)
    mode = os.stat(path).st_mode
    if not (stat.S_ISREG(mode) or stat.S_ISFIFO(mode) or stat.S_ISCHR(mode)):
        raise SystemExit("cannot read --labels %s: it is %s, not a file" % (path, kind_of(path)))
    try:
        content = read_label_file(path)
    except ValueError as error:
        raise SystemExit("cannot read --labels: %s" % error)
    try:
        text = content.decode("utf-8")
    except UnicodeDecodeError as error:
        raise SystemExit("cannot read --labels %s: it is not UTF-8 text (byte 0x%02x at offset %d)" % (
            path, content[error.start], error.start))
    # A byte-order mark, as some editors begin UTF-8 files with, is no part of the first label.
    text = text.removeprefix("\ufeff")
    return [line.rstrip("\n") for line in io.StringIO(text, newline=None) if line.strip()]


def check_plan_options(path, mem_map, save_map):
    """--save-map draws the plan that --no-mem-map leaves out: no image would be written."""
    if save_map is not None and not mem_map:
        refuse(path, "--save-map and --no-mem-map exclude each other: the image draws the activation memory plan, "
                     "which --no-mem-map leaves out")


def check_reader_options(path, kind, options):
    """`options` maps each reader option to its value, None where not given."""
    for key, value in options.items():
        if value is not None and OPTION_FORMATS[key] != kind:
            refuse(path, "%s applies to %s models only, not to %s models" % (
                option_name(key), FORMAT_NAMES[OPTION_FORMATS[key]], FORMAT_NAMES[kind]))
    batch, shape = options["batch"], options["default_shape"]
    if batch is not None and batch < 1:
        refuse(path, "--batch %d: the batch must be positive" % batch)
    if batch is not None and batch > LARGEST_SIZE:
        refuse(path, "--batch %d: the largest batch a model file holds is %d" % (batch, LARGEST_SIZE))
    if shape is not None and min(shape) < 1:
        refuse(path, "--default-shape %s: every size must be positive" % sizes(shape))
    if shape is not None and max(shape) > LARGEST_SIZE:
        refuse(path, "--default-shape %s: the largest size a model file holds is %d" % (sizes(shape), LARGEST_SIZE))
    if batch is not None and shape is not None and batch != shape[0]:
        refuse(path, "--batch %d and --default-shape %s disagree: an input that takes the default shape takes its "
                     "first size as its batch" % (batch, sizes(shape)))


def model_dims(onnx_input):
    """An ONNX graph input's sizes, -1 where the model leaves one open (as the reader reads them)."""
    return [dim.dim_value if dim.HasField("dim_value") else -1 for dim in onnx_input.type.tensor_type.shape.dim]


def shapeless(onnx_input):
    """A tensor input of an element type whose type has no shape (the reader refuses other inputs)."""
    kind = onnx_input.type.WhichOneof("value")
    tensor = onnx_input.type.tensor_type
    return kind == "tensor_type" and tensor.elem_type != 0 and not tensor.HasField("shape")


def keeps(dims, shape):
    return len(dims) == len(shape) and all(size in (-1, given) for size, given in zip(dims, shape))


def check_open_inputs(importer, default_shape, batch):
    """An input open past its first size takes the reader's default shape whole when their
    ranks match, which must keep the sizes the model states and, where --default-shape is not
    given, the batch first; of an input it does not reach, the batch fills only the first open size.
    An input whose type has no shape takes it too, only where --default-shape gives it: the model
    states not even its rank. A --default-shape that no input takes is refused too, as the reader
    refuses it. Inputs no node reads are left to the reader, and so are initializers listed among the
    inputs: they are the constants they hold, which neither option reaches (a --default-shape given
    beside one that states no size is let be, as it was when one was demanded)."""
    onnx_graph, shape = importer.graph_without_weights, list(importer.default_shape)
    read = {name for node in onnx_graph.node for name in node.input}
    weights = {tensor.name for tensor in onnx_graph.initializer}
    described, taken = [], False
    for onnx_input in onnx_graph.input:
        dims = model_dims(onnx_input)
        if onnx_input.name not in read:
            continue
        if onnx_input.name in weights:
            taken = taken or default_shape is not None and all(size == -1 for size in dims)
            continue
        if shapeless(onnx_input):
            if default_shape is None:
                raise ValueError("input %s has no shape in the model: give it with --default-shape" % onnx_input.name)
            taken = True
            continue
        described.append("input %s of shape [%s]" % (onnx_input.name, ",".join(map(str, dims))))
        takes_the_default = -1 in dims[1:] and len(dims) == len(shape)
        taken = taken or takes_the_default
        if default_shape is None and takes_the_default and keeps(dims, shape) and batch not in (None, shape[0]):
            raise ValueError("--batch %d does not reach %s: it takes the default shape %s whole; give "
                             "--default-shape %d %s" % (batch, described[-1], sizes(shape), batch, sizes(shape[1:])))
        if takes_the_default and keeps(dims, shape) or not takes_the_default and dims.count(-1) < 2:
            continue
        if default_shape is None:
            raise ValueError("%s has open sizes: give them with --default-shape" % described[-1])
        if takes_the_default:
            raise ValueError("--default-shape %s changes a size of %s" % (sizes(default_shape), described[-1]))
        raise ValueError("--default-shape %s has %d sizes, but %s has %d" % (
            sizes(default_shape), len(default_shape), described[-1], len(dims)))
    if default_shape is not None and not taken:
        raise ValueError("--default-shape %s applies to no input: none of the same rank leaves a size past the first "
                         "open (%s); --batch fills the first open size" % (sizes(default_shape), ", ".join(described)))
    check_fixed_batch(importer, read, batch)


def check_fixed_batch(importer, read, batch):
    """A model that leaves no size of the inputs its nodes read open keeps the batch it states (that
    of the first of them, at the axis the reader takes it from; an initializer listed among the
    inputs is none): a --batch other than that would go unheeded."""
    if batch is None:
        return
    onnx_graph = importer.graph_without_weights
    weights = {tensor.name for tensor in onnx_graph.initializer}
    shapes = [(onnx_input.name, model_dims(onnx_input)) for onnx_input in onnx_graph.input
              if onnx_input.name in read and onnx_input.name not in weights and onnx_input.type.tensor_type.shape.dim]
    if not shapes or any(-1 in dims for _, dims in shapes):
        return
    name, dims = shapes[0]
    axis = importer.batch_axis(name)
    if axis >= len(dims):  # a rank its reader refuses
        return
    if dims[axis] != batch:
        raise ValueError("--batch %d does not apply to input %s of shape [%s]: the model fixes its batch at %d" % (
            batch, name, ",".join(map(str, dims)), dims[axis]))


def check_name_count(option, names, nodes, what):
    """Alternative names must be one for each model input (or output)."""
    if names and len(names) != len(nodes):
        raise ValueError("%s gives %d names, but the model has %d %s%s" % (
            option, len(names), len(nodes), what, "" if len(nodes) == 1 else "s"))


def check_names_free(graph, input_names, inputs, output_names, outputs):
    """An alternative name is its layer's alone: not empty, not the own name of another layer, and
    one for a model input that is a model output too. Counts are checked first."""
    named = {}
    for option, names, nodes in (("--input-names", input_names, inputs), ("--output-names", output_names, outputs)):
        for name, node in zip(names or (), nodes):
            if not name:
                raise ValueError("%s gives an empty name: each layer needs a name" % option)
            if name != node and name in graph:
                raise ValueError("%s gives the name %s, which another layer of the model bears: each layer needs a "
                                 "name of its own" % (option, name))
            first = named.setdefault(node, (name, option))
            if first[0] != name:
                raise ValueError("%s and %s give model input and output %s two names, %s and %s: a layer takes one" % (
                    first[1], option, node, first[0], name))


def check_distinct_names(input_names, inputs, output_names, outputs):
    """Each alternative name becomes one layer's: a name may go to one node only (a model input that is
    a model output too may take it on both sides). Counts are checked first."""
    given = {}
    for option, names, nodes in (("--input-names", input_names, inputs), ("--output-names", output_names, outputs)):
        for name, node in zip(names or (), nodes):
            first = given.setdefault(name, (node, option))
            if first[0] != node:
                twice = option if first[1] == option else "%s and %s" % (first[1], option)
                raise ValueError("%s give%s the name %s twice: each layer needs a name of its own" % (
                    twice, "s" if first[1] == option else "", name))
