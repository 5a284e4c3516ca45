"""The example caller keeps the user's files safe: outputs appear whole or not at
all, the model is never overwritten, and a model that cannot be converted ends
in one escaped line."""
import contextlib
import errno
import os
import re
import resource
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import networkx
import pytest

import convert
import output_files
from file_systems import FILES, FILES_IDS, immutable, refusing_unnamed_files

ROOT = Path(__file__).resolve().parents[2]
MODELS = ROOT / "tests" / "models"
MODEL = MODELS / "tflite" / "mobilenet_v2_int8.tflite"


def copy_model(tmp_path):
    model = tmp_path / "model.tflite"
    model.write_bytes(MODEL.read_bytes())
    return model


def test_failed_write_keeps_the_earlier_output(tmp_path):
    model = copy_model(tmp_path)
    out = tmp_path / "model.kfm"
    out.write_bytes(b"earlier output")

    def small_file_limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, 64 * 1024))

    done = subprocess.run([sys.executable, str(ROOT / "tools" / "convert.py"), str(model), str(out)],
                          capture_output=True, text=True, preexec_fn=small_file_limit)
    assert done.returncode == 1
    assert done.stderr.splitlines() == ["Cannot convert: cannot write %s: the file is too large for the file size "
                                        "limit (ulimit -f) or the file system" % out]
    assert out.read_bytes() == b"earlier output"
    assert sorted(path.name for path in tmp_path.iterdir()) == ["model.kfm", "model.tflite"]


@pytest.fixture(params=FILES, ids=FILES_IDS)
def files(request, monkeypatch):
    """Outputs written as unnamed files, or where the file system makes none."""
    if request.param == "named":
        monkeypatch.setattr(os, "open", refusing_unnamed_files(os.open))
    return request.param


def test_written_output_replaces_the_earlier_one_with_its_permissions(tmp_path, capsys, files):
    model = copy_model(tmp_path)
    out = tmp_path / "model.kfm"
    out.write_bytes(b"earlier output")
    out.chmod(0o640)
    assert convert.run_command([str(model), str(out)]) == 0
    assert out.read_bytes()[4:8] == b"KFMx"
    assert out.stat().st_mode & 0o777 == 0o640
    assert sorted(path.name for path in tmp_path.iterdir()) == ["model.kfm", "model.tflite"]


def test_a_reader_of_the_earlier_output_keeps_reading_it_whole(tmp_path, capsys):
    # The new output is a file of its own put in place, never the earlier one written over.
    model = copy_model(tmp_path)
    out = tmp_path / "model.kfm"
    earlier = os.urandom(3 * output_files.WRITE_PIECE + 5)
    out.write_bytes(earlier)
    with open(out, "rb") as reader:
        assert convert.run_command([str(model), str(out)]) == 0
        assert reader.read() == earlier
    assert out.read_bytes()[4:8] == b"KFMx"
    assert sorted(path.name for path in tmp_path.iterdir()) == ["model.kfm", "model.tflite"]


def stopping_after_the_first_piece(stop):
    def write(stream, data):
        stream.write(data[:output_files.WRITE_PIECE])
        stream.flush()
        raise stop
    return write


@pytest.mark.parametrize("stop", [KeyboardInterrupt(), OSError(28, "No space left on device")],
                         ids=["interrupted", "disk full"])
def test_a_write_stopped_partway_leaves_the_earlier_output_whole(tmp_path, monkeypatch, files, stop):
    out = tmp_path / "model.kfm"
    out.write_bytes(b"earlier output")
    monkeypatch.setattr(output_files, "write_in_pieces", stopping_after_the_first_piece(stop))
    with pytest.raises(type(stop)):
        output_files.write_output(str(out), bytes(3 * output_files.WRITE_PIECE))
    assert out.read_bytes() == b"earlier output"
    assert [path.name for path in tmp_path.iterdir()] == ["model.kfm"]


def test_an_output_removed_while_it_is_written_is_put_in_its_place(tmp_path, monkeypatch, files):
    # With no earlier file left to exchange with, the new one is renamed into place.
    out = tmp_path / "model.kfm"
    out.write_bytes(b"earlier output")
    write = output_files.write_in_pieces

    def write_and_remove_the_output(stream, data):
        write(stream, data)
        out.unlink()

    monkeypatch.setattr(output_files, "write_in_pieces", write_and_remove_the_output)
    data = os.urandom(2 * output_files.WRITE_PIECE + 3)
    output_files.write_output(str(out), data)
    assert out.read_bytes() == data
    assert [path.name for path in tmp_path.iterdir()] == ["model.kfm"]


def test_an_earlier_output_the_system_keeps_is_kept_and_named(tmp_path, files):
    out = tmp_path / "model.kfm"
    out.write_bytes(b"earlier output")
    with immutable(out):
        with pytest.raises(PermissionError) as raised:
            output_files.write_output(str(out), b"new output")
        assert [path.name for path in tmp_path.iterdir()] == ["model.kfm"]
    assert raised.value.filename == str(out) and raised.value.errno == errno.EPERM
    assert out.read_bytes() == b"earlier output"


@contextlib.contextmanager
def removed(folder):
    folder.rmdir()
    yield


# The write fails in the output's folder: the line names the output, not a file beside it.
@pytest.mark.parametrize("folder_state, line", [
    (removed, "[Errno 2] No such file or directory: '{out}'"),
    (immutable, "[Errno 1] Operation not permitted: '{out}'"),
], ids=["folder removed", "folder the system keeps"])
def test_a_failed_write_names_the_output(tmp_path, files, folder_state, line):
    folder = tmp_path / "outputs"
    folder.mkdir()
    out = folder / "model.kfm"
    with folder_state(folder):
        with pytest.raises(OSError) as raised:
            output_files.write_output(str(out), b"new output")
        assert not folder.exists() or list(folder.iterdir()) == []
    assert str(raised.value) == line.format(out=out)


# Names up to the longest a folder takes (255 bytes here), and the hidden name beside them cut to fit.
@pytest.mark.parametrize("length", [251, 255])
def test_an_output_named_as_long_as_the_folder_takes_is_written(tmp_path, capsys, files, length):
    model = copy_model(tmp_path)
    out = tmp_path / ("m" * (length - 4) + ".kfm")
    image = tmp_path / ("p" * (length - 4) + ".png")
    out.write_bytes(b"earlier output")
    assert convert.run_command([str(model), str(out), "--save-map", str(image)]) == 0, capsys.readouterr().err
    assert out.read_bytes()[4:8] == b"KFMx"
    assert image.read_bytes().startswith(b"\x89PNG")
    assert sorted(path.name for path in tmp_path.iterdir()) == sorted([out.name, image.name, "model.tflite"])


def full_device_output(tmp_path):
    os.symlink("/dev/full", tmp_path / "out.kfm")


# The plan image is written beside its place and put there with the model: a conversion that
# fails after drawing it, or that is refused for having no plan to draw, leaves the earlier image.
@pytest.mark.parametrize("made, options, code", [
    (full_device_output, [], 1),
    (lambda tmp_path: (tmp_path / "out.kfm").write_bytes(b"earlier output"), ["--no-mem-map"], 1),
], ids=["output on a full device", "no plan drawn"])
def test_the_earlier_plan_image_stays_unless_a_model_is_written_with_a_new_one(tmp_path, capsys, made, options, code):
    model = copy_model(tmp_path)
    made(tmp_path)
    image = tmp_path / "plan.png"
    image.write_bytes(b"earlier image")
    before = sorted(path.name for path in tmp_path.iterdir())
    assert convert.run_command([str(model), str(tmp_path / "out.kfm"), "--save-map", str(image), *options]) == code
    assert image.read_bytes() == b"earlier image"
    assert sorted(path.name for path in tmp_path.iterdir()) == before


@pytest.mark.parametrize("options, looped", [
    (["out.kfm", "--save-map", "a.png"], "a.png"),
    (["a.png"], "a.png"),
    (["out.kfm", "--save-map", "b.png"], "b.png"),
], ids=["plan image", "output", "plan image by the other link"])
def test_a_loop_of_links_is_refused_before_any_work_and_leaves_the_earlier_output(
        tmp_path, capsys, monkeypatch, options, looped):
    model = copy_model(tmp_path)
    os.symlink("b.png", tmp_path / "a.png")
    os.symlink("a.png", tmp_path / "b.png")
    (tmp_path / "out.kfm").write_bytes(b"earlier output")
    monkeypatch.chdir(tmp_path)
    assert convert.run_command([str(model), *options]) == 1
    assert capsys.readouterr() == ("", "cannot write %s: it is a symbolic link in a loop of links, which leads to no "
                                       "file\n" % looped)
    assert (tmp_path / "out.kfm").read_bytes() == b"earlier output"
    assert sorted(path.name for path in tmp_path.iterdir()) == ["a.png", "b.png", "model.tflite", "out.kfm"]


def test_a_folder_put_in_place_of_the_output_while_it_is_written_is_kept(tmp_path, monkeypatch, files):
    out = tmp_path / "model.kfm"
    out.write_bytes(b"earlier output")
    mode = output_files.new_file_mode

    def folder_in_its_place(path):
        given = mode(path)
        out.unlink()
        out.mkdir()
        (out / "kept.txt").write_text("kept")
        return given

    monkeypatch.setattr(output_files, "new_file_mode", folder_in_its_place)
    with pytest.raises(ValueError, match="is not a regular file, a character device or a FIFO"):
        output_files.write_output(str(out), b"new output")
    assert [path.name for path in out.iterdir()] == ["kept.txt"]
    assert [path.name for path in tmp_path.iterdir()] == ["model.kfm"]


def earlier_outputs(tmp_path, image_folder):
    """The model, and an earlier output in out/ and plan image in `image_folder`."""
    (tmp_path / "out").mkdir(exist_ok=True)
    (tmp_path / image_folder).mkdir(exist_ok=True)
    (tmp_path / "out" / "m.kfm").write_bytes(b"earlier output")
    (tmp_path / image_folder / "m.png").write_bytes(b"earlier image")
    return copy_model(tmp_path), tmp_path / "out" / "m.kfm", tmp_path / image_folder / "m.png"


def moved(folder):
    folder.rename(folder.with_name(folder.name + ".moved"))


def replaced_by_a_file(folder):
    moved(folder)
    folder.write_text("a file where the folder was")


# A folder that changes while the model is written, and the failure it leads to.
FOLDER_CHANGES = {
    "moved": (moved, "its folder no longer exists"),
    "replaced by a file": (replaced_by_a_file, "its folder is no longer a folder"),
}
# The folder that changes: the output's, which holds the plan image too, or the plan image's alone;
# the path the failure names, and what it adds.
CHANGED_FOLDERS = {
    "output's folder": ("out", "out", "{out}", ""),
    "plan image's folder": ("plans", "plans", "{image}", " (writing the --save-map image)"),
}


@pytest.mark.parametrize("image_folder, changed, named, note", CHANGED_FOLDERS.values(), ids=CHANGED_FOLDERS)
@pytest.mark.parametrize("change, failure", FOLDER_CHANGES.values(), ids=FOLDER_CHANGES)
def test_a_folder_changed_during_the_write_keeps_nothing_hidden_and_the_path_given_is_named(
        tmp_path, capsys, monkeypatch, files, image_folder, changed, named, note, change, failure):
    model, out, image = earlier_outputs(tmp_path, image_folder)
    write = output_files.write_in_pieces

    def write_then_change(stream, data):
        write(stream, data)
        change(tmp_path / changed)

    monkeypatch.setattr(output_files, "write_in_pieces", write_then_change)
    assert convert.run_command([str(model), str(out), "--save-map", str(image)]) == 1
    path = named.format(out=out, image=image)
    assert capsys.readouterr().err == "Cannot convert: cannot write %s: %s%s\n" % (path, failure, note)
    left = sorted(str(path.relative_to(tmp_path)) for path in tmp_path.rglob("*"))
    assert not [name for name in left if "/." in name], left
    assert (tmp_path / (changed + ".moved") / "m.png").read_bytes() == b"earlier image"
    if changed == "out":  # the model could not be put in place: the earlier output moved with its folder
        assert (tmp_path / "out.moved" / "m.kfm").read_bytes() == b"earlier output"
    else:  # the model was in place before the plan image failed
        assert out.read_bytes()[4:8] == b"KFMx"


# Paths to a file: the path itself, or another path, hard link or symbolic link to it.
OTHER_PATHS = {
    "same path": lambda path: path,
    "another spelling": lambda path: path.parent / "." / ".." / path.parent.name / path.name,
    "hard link": lambda path: os.link(path, path.with_stem("linked")) or path.with_stem("linked"),
    "symbolic link": lambda path: os.symlink(path, path.with_stem("pointing")) or path.with_stem("pointing"),
}


@pytest.mark.parametrize("other_path", OTHER_PATHS.values(), ids=OTHER_PATHS)
@pytest.mark.parametrize("option", [[], ["--save-map"]], ids=["output", "plan image"])
def test_model_file_is_never_written_over(tmp_path, capsys, other_path, option):
    model = copy_model(tmp_path)
    target = other_path(model)
    arguments = [str(model), str(target)] if not option else [str(model), str(tmp_path / "m.kfm"), *option, str(target)]
    assert convert.run_command(arguments) == 1
    assert capsys.readouterr().err == "Cannot convert: %s is the model file itself; choose another path\n" % target
    assert model.read_bytes() == MODEL.read_bytes()
    assert not (tmp_path / "m.kfm").exists()


@pytest.mark.parametrize("other_path", OTHER_PATHS.values(), ids=OTHER_PATHS)
@pytest.mark.parametrize("option", [[], ["--save-map"]], ids=["output", "plan image"])
def test_labels_file_is_never_written_over(tmp_path, capsys, other_path, option):
    model = copy_model(tmp_path)
    # As a plan image, a name matplotlib draws into: only the refusal keeps the labels.
    labels = tmp_path / ("labels.png" if option else "labels.txt")
    labels.write_text("cat\ndog\n")
    target = other_path(labels)
    out = target if not option else tmp_path / "m.kfm"
    arguments = [str(model), str(out), "--labels", str(labels), *option, *map(str, [target] if option else [])]
    assert convert.run_command(arguments) == 1
    assert capsys.readouterr() == ("", "Cannot convert: %s is the --labels file; choose another path\n"
                                       % target)
    assert labels.read_text() == "cat\ndog\n"
    assert sorted(path.name for path in tmp_path.iterdir()) == sorted({"model.tflite", labels.name, target.name})


# The plan image at the output's place, by the same path or another, in the test's folder: the
# output, --save-map, and the image the refusal names.
IMAGE_AT_THE_OUTPUT = {
    "same path": ("same.png", "same.png", "same.png"),
    "another spelling": ("same.png", "./sub/../same.png", "./sub/../same.png"),
    "link to the output": ("m.kfm", "map.png", "map.png"),
    "link to where the output goes": ("new.kfm", "dangling.png", "dangling.png"),
    "hard link": ("m.kfm", "hard.png", "hard.png"),
    "folder the output is mem_map.png of": ("sub/mem_map.png", "sub", "sub/mem_map.png"),
    "the extension matplotlib adds": ("plan.png", "plan.", "plan.png"),
}


@pytest.mark.parametrize("output, image, shown", IMAGE_AT_THE_OUTPUT.values(), ids=IMAGE_AT_THE_OUTPUT)
def test_a_plan_image_at_the_output_is_refused_before_any_work(tmp_path, capsys, monkeypatch, output, image, shown):
    model = copy_model(tmp_path)
    (tmp_path / "sub").mkdir()
    for name in ("same.png", "m.kfm", "sub/mem_map.png", "plan.png"):
        (tmp_path / name).write_bytes(b"earlier output")
    os.symlink("m.kfm", tmp_path / "map.png")
    os.symlink("new.kfm", tmp_path / "dangling.png")
    os.link(tmp_path / "m.kfm", tmp_path / "hard.png")
    before = {path: path.read_bytes() for path in tmp_path.rglob("*") if path.is_file()}
    monkeypatch.chdir(tmp_path)
    assert convert.run_command([str(model), output, "--save-map", image]) == 1
    assert capsys.readouterr() == ("", "cannot write --save-map %s: it is the output %s itself; give the plan image "
                                       "a path of its own\n" % (shown, output))
    assert {path: path.read_bytes() for path in tmp_path.rglob("*") if path.is_file()} == before
    assert not os.path.lexists(tmp_path / "new.kfm")


@pytest.mark.parametrize("error, line", [
    (MemoryError(), "the conversion ran out of memory"), (ZeroDivisionError("division by zero"), "division by zero"),
    (IndexError("list index out of range"), "list index out of range"),
    (OverflowError("cannot fit 'int' into an index-sized integer"), "cannot fit 'int' into an index-sized integer"),
    (networkx.NetworkXUnfeasible("Graph contains a cycle or graph changed during iteration"),
     "Graph contains a cycle or graph changed during iteration"),
    (RecursionError("maximum recursion depth exceeded"), "maximum recursion depth exceeded"),
], ids=lambda case: type(case).__name__)
def test_every_refusal_is_one_line(tmp_path, capsys, monkeypatch, error, line):
    def failing_import(path, onnx_options=None, **options):
        raise error

    monkeypatch.setattr(convert, "import_model", failing_import)
    assert convert.run_command([str(copy_model(tmp_path)), str(tmp_path / "m.kfm")]) == 1
    assert capsys.readouterr().err == "Cannot convert: %s\n" % line


MANY_NAMES = "Model output %s was not imported" % ("a " * 3000)


# Names are escaped; a name printing past 256 characters keeps the first and the last 100 it prints.
@pytest.mark.parametrize("raw, shown", [
    ("y\x1b[2J\x07", "y\\x1b[2J\\x07"),
    ("\x9b31m\u202etxt", "\\x9b31m\\u202etxt"),
    ("déjà vu", "déjà vu"),
    ("n" * 256, "n" * 256),
    ("w" * 1900000, "w" * 100 + "[... 1899800 characters cut ...]" + "w" * 100),
    ("\x1b" * 300, "\\x1b" * 25 + "[... 250 characters cut ...]" + "\\x1b" * 25),
    ("\x1b" * 64, "\\x1b" * 64),
])
def test_names_from_the_model_are_escaped_and_cut(tmp_path, capsys, monkeypatch, raw, shown):
    def failing_import(path, onnx_options=None, **options):
        raise ValueError("Model output %s was not imported" % raw)

    monkeypatch.setattr(convert, "import_model", failing_import)
    assert convert.run_command([str(copy_model(tmp_path)), str(tmp_path / "m.kfm")]) == 1
    assert capsys.readouterr().err == "Cannot convert: Model output %s was not imported\n" % shown


def test_a_refusal_naming_many_names_is_cut_in_the_middle_and_keeps_its_note(tmp_path, capsys, monkeypatch):
    def failing_import(path, onnx_options=None, **options):
        error = ValueError(MANY_NAMES)
        error.add_note("at Add node y")
        raise error

    monkeypatch.setattr(convert, "import_model", failing_import)
    assert convert.run_command([str(copy_model(tmp_path)), str(tmp_path / "m.kfm")]) == 1
    line = capsys.readouterr().err
    head, cut, tail = re.fullmatch(r"Cannot convert: (.*)\[\.\.\. (\d+) characters cut \.\.\.\](.*) "
                                   r"\(at Add node y\)\n", line).groups()
    assert len(line) - 1 == 4096 and len(head) + int(cut) + len(tail) == len(MANY_NAMES)
    assert MANY_NAMES.startswith(head) and MANY_NAMES.endswith(tail)
    assert tail.endswith(" was not imported") and len(head) - len(tail) in (0, 1)


def copy_tree(source, target):
    shutil.copytree(source, target)
    return target


def nnef_model(tmp_path):
    return copy_tree(MODELS / "nnef" / "small_cnn.nnef", tmp_path / "small_cnn.nnef")


def mmdnn_model(tmp_path, folder_named_like_it=False):
    for extension in (".pb", ".npy"):
        shutil.copy(MODELS / "mmdnn" / ("caffe_cnn" + extension), tmp_path)
    if folder_named_like_it:
        (tmp_path / "caffe_cnn").mkdir()
    return tmp_path / "caffe_cnn"


def onnx_model_with_data(tmp_path):
    for name in ("small_cnn_dynamo.onnx", "small_cnn_dynamo.onnx.data"):
        shutil.copy(MODELS / "onnx" / "torch" / name, tmp_path)
    return tmp_path / "small_cnn_dynamo.onnx"


# Each model with one of the files its conversion reads, and what that file is to it.
MODEL_FILES = [
    (nnef_model, lambda model: model / "graph.nnef", "the model file itself"),
    (nnef_model, lambda model: model / "variable6.dat", "a file the model is read from"),
    (lambda tmp_path: mmdnn_model(tmp_path, True), lambda model: Path(str(model) + ".pb"), "the model file itself"),
    (mmdnn_model, lambda model: Path(str(model) + ".npy"), "a file the model is read from"),
    (onnx_model_with_data, lambda model: Path(str(model) + ".data"), "a file the model is read from"),
]


@pytest.mark.parametrize("made, target, what", MODEL_FILES,
                         ids=["nnef graph", "nnef variable", "mmdnn graph beside a folder", "mmdnn weights",
                              "onnx external data"])
@pytest.mark.parametrize("option", [[], ["--save-map"]], ids=["output", "plan image"])
def test_no_file_the_conversion_reads_is_written_over(tmp_path, capsys, made, target, what, option):
    model = made(tmp_path)
    path = target(model)
    before = path.read_bytes()
    out = tmp_path / "m.kfm"
    arguments = [str(model), str(path)] if not option else [str(model), str(out), *option, str(path)]
    assert convert.run_command(arguments) == 1
    assert capsys.readouterr().err == "Cannot convert: %s is %s; choose another path\n" % (path, what)
    assert path.read_bytes() == before
    assert not out.exists()


def test_an_mmdnn_model_converts_again_over_its_earlier_output(tmp_path, capsys):
    model = mmdnn_model(tmp_path)
    out = tmp_path / "cnn.kfm"
    assert convert.run_command([str(model), str(out)]) == 0
    first = out.read_bytes()
    assert convert.run_command([str(model), str(out)]) == 0
    assert capsys.readouterr().err == ""
    assert out.read_bytes()[4:8] == b"KFMx" and len(out.read_bytes()) == len(first)


def character_device(path):
    try:
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))  # what /dev/null is
    except PermissionError:
        pytest.skip("making a device node needs root")
    return path


def test_a_character_device_output_is_written_through_and_stays_a_device(tmp_path, capsys):
    device = character_device(tmp_path / "null")
    assert convert.run_command([str(copy_model(tmp_path)), str(device)]) == 0
    assert stat.S_ISCHR(device.stat().st_mode)
    assert sorted(path.name for path in tmp_path.iterdir()) == ["model.tflite", "null"]


def read_to_the_end(descriptor, received):
    with open(descriptor, "rb") as stream:
        received.append(stream.read())


def run_into_fifo(fifo, arguments):
    """The command's exit code and what a reader of `fifo` received while it ran. The test
    holds a write end of its own, so the reader sees the end of the data only once the test
    lets go of it, after the conversion, whatever it did."""
    read_end = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    held_write_end = os.open(fifo, os.O_WRONLY)
    os.set_blocking(read_end, True)
    received = []
    reader = threading.Thread(target=read_to_the_end, args=(read_end, received), daemon=True)
    reader.start()
    try:
        code = convert.run_command(arguments)
    finally:
        os.close(held_write_end)
    reader.join(60)
    return code, received[0]


def test_a_fifo_output_is_written_through_to_its_reader(tmp_path, capsys):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    code, received = run_into_fifo(fifo, [str(copy_model(tmp_path)), str(fifo)])
    assert code == 0
    assert stat.S_ISFIFO(fifo.stat().st_mode)
    assert received[4:8] == b"KFMx"


def test_an_output_that_is_a_folder_is_refused_before_any_work_and_kept(tmp_path, capsys):
    folder = tmp_path / "out"
    folder.mkdir()
    (folder / "kept.txt").write_text("kept")
    assert convert.run_command([str(copy_model(tmp_path)), str(folder)]) == 1
    assert capsys.readouterr() == ("", "cannot write %s: it is a folder, not a file\n" % folder)
    assert [path.name for path in folder.iterdir()] == ["kept.txt"]


def refusing_new_files(code):
    """os.open as in a folder where no file can be created: every creation fails with `code`."""
    system_open = os.open

    def open_(path, flags, *arguments, **options):
        if flags & os.O_CREAT or flags & os.O_TMPFILE == os.O_TMPFILE:
            raise OSError(code, os.strerror(code), path)
        return system_open(path, flags, *arguments, **options)

    return open_


@contextlib.contextmanager
def read_only(folder, monkeypatch):
    monkeypatch.setattr(os, "open", refusing_new_files(errno.EROFS))
    yield


@contextlib.contextmanager
def kept_by_the_system(folder, monkeypatch):
    with immutable(folder):
        yield


# /proc takes no new file: root is told there is no such file, anyone else that it may not.
PROC_REASON = os.strerror(errno.ENOENT if os.geteuid() == 0 else errno.EACCES)


@pytest.mark.parametrize("folder_state, reason", [
    (read_only, "Read-only file system"),
    (kept_by_the_system, "Operation not permitted"),
    (None, PROC_REASON),
], ids=["read-only file system", "folder the system keeps", "/proc"])
def test_an_output_where_no_file_can_be_created_is_refused_before_any_work(tmp_path, capsys, monkeypatch,
                                                                           folder_state, reason):
    model = copy_model(tmp_path)
    folder = tmp_path / "outputs" if folder_state else Path("/proc")
    out = folder / "model.kfm"
    if folder_state:
        folder.mkdir()
    with folder_state(folder, monkeypatch) if folder_state else contextlib.nullcontext():
        assert convert.run_command([str(model), str(out)]) == 1
    assert capsys.readouterr() == ("", "cannot write %s: no file can be created in %s (%s)\n" % (out, folder, reason))
    assert not out.exists()
    if folder_state:
        assert list(folder.iterdir()) == []


# A plan image that is a FIFO or a device is written into as given, as the output is: a name
# without an extension (or ending in a dot) gets none added, and it is drawn as PNG.
@pytest.mark.parametrize("name", ["plan", "plan."])
def test_a_fifo_plan_image_is_written_through_to_its_reader(tmp_path, capsys, monkeypatch, name):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "temporary"))
    (tmp_path / "temporary").mkdir()
    fifo = tmp_path / name
    os.mkfifo(fifo)
    code, received = run_into_fifo(fifo, [str(copy_model(tmp_path)), str(tmp_path / "m.kfm"), "--save-map", str(fifo)])
    assert code == 0, capsys.readouterr().err
    assert stat.S_ISFIFO(fifo.stat().st_mode)
    assert received.startswith(b"\x89PNG")
    assert sorted(path.name for path in tmp_path.iterdir()) == sorted(["m.kfm", "model.tflite", name, "temporary"])
    assert list((tmp_path / "temporary").iterdir()) == []


def file_state(path):
    """Which file stands at `path` and when it was last written, None where none does."""
    with contextlib.suppress(FileNotFoundError):
        status = os.stat(path)
        return status.st_ino, status.st_mtime_ns
    return None


def test_dev_null_as_plan_image_takes_the_image_and_stays_alone(tmp_path, capsys):
    beside = "/dev/null.png"
    before = file_state(beside)
    try:
        assert convert.run_command([str(copy_model(tmp_path)), str(tmp_path / "m.kfm"), "--save-map", "/dev/null"]) == 0
        assert "Saved" in capsys.readouterr().out
        assert file_state(beside) == before
    finally:
        if before is None and os.path.exists(beside):
            os.unlink(beside)
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)
    assert (tmp_path / "m.kfm").read_bytes()[4:8] == b"KFMx"
