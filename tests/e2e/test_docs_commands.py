"""The README and the docs/ pages as a newcomer uses them: every relative link leads to a file
(and heading) of the checkout, every `scripts/convert` line they show runs as written from the
checkout's root, and the lines shown beneath a command are lines that command prints.

A command shown in a fenced block owns the lines after it up to the next command or the block's
end: those are what it prints, "..." standing for a part that changes from run to run (a time).
A block may leave out lines (the node counts, the planner's), but not some lines of a kind it
shows: a line's kind is its label before the first ": " ("WARNING", "Unsupported Op Type").
A command whose shown lines hold a refusal must fail with it; any other must succeed.

Every Python block runs as written from the checkout's root and must succeed; a block marked
`text` right after it (blank lines between them only) shows what it prints, read as a command's,
and a `text` block shows nothing else."""
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

import command_checks

REPO = Path(__file__).resolve().parents[2]
PAGES = [REPO / "README.md", *sorted((REPO / "docs").glob("*.md"))]
COMMAND = "scripts/convert"
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
REFUSALS = ("Cannot convert: ", "cannot convert ", "cannot write ", "scripts/convert: error: ")


def fences(text):
    """(info string, lines, the number of the line that opens it) of each fenced code block of a page."""
    block = None
    for number, line in enumerate(text.splitlines()):
        if line.startswith("```"):
            if block is not None:
                yield block
                block = None
            else:
                block = (line[3:].strip(), [], number)
        elif block is not None:
            block[1].append(line)


def fenced_blocks(text):
    """The lines of each fenced code block of a page."""
    return [lines for _, lines, _ in fences(text)]


def python_blocks_and_outputs(text):
    """(Python block, the `text` block that shows its output or None) for each fenced block of a
    page marked as Python: its output opens right after it, with blank lines between them only."""
    lines = text.splitlines()
    blocks = list(fences(text))
    pairs = []
    for block, following in zip(blocks, blocks[1:] + [None]):
        if block[0] != "python":
            continue
        _, source, opened = block
        output = None
        if following is not None and following[0] == "text":
            between = lines[opened + len(source) + 2:following[2]]
            output = None if any(line.strip() for line in between) else following
        pairs.append((block, output))
    return pairs


def python_examples(text):
    """(source, the lines shown as its output) of each Python block of a page."""
    return [("\n".join(source) + "\n", [line.strip() for line in output[1] if line.strip()] if output else [])
            for (_, source, _), output in python_blocks_and_outputs(text)]


def shown_commands(lines):
    """(command, the lines shown as its output) for each `scripts/convert` line of `lines`."""
    shown = []
    for line in lines:
        if line.startswith(COMMAND + " "):
            shown.append((line, []))
        elif shown and line.strip():
            shown[-1][1].append(line.strip())
    return shown


def outside_fences(text):
    """The page's lines that no fenced block holds."""
    inside = False
    for line in text.splitlines():
        if line.startswith("```"):
            inside = not inside
        elif not inside:
            yield line


def page_commands():
    return [pytest.param(command, output, id="%s: %s" % (page.name, command[len(COMMAND) + 1:]))
            for page in PAGES for block in fenced_blocks(page.read_text())
            for command, output in shown_commands(block)]


def help_text():
    return subprocess.run([str(REPO / COMMAND), "--help"], capture_output=True, text=True, check=True).stdout


def help_commands():
    lines = [line.strip() for line in help_text().splitlines()]
    return [line for line in lines if line.startswith(COMMAND + " ")]


def link_root(folder):
    """`folder` made to stand for the checkout's root: its scripts, test models and tools by links."""
    for name in ("scripts", "tests", "tools"):
        link = folder / name
        if not link.exists():
            link.symlink_to(REPO / name)


def run_in_copy_of_root(command, folder):
    """`command` as a newcomer types it at the checkout's root, in `folder`, which holds the
    checkout's scripts and test models by links: the files it writes land in `folder`."""
    link_root(folder)
    arguments = shlex.split(command, comments=True)
    return subprocess.run(arguments, cwd=folder, capture_output=True, text=True, timeout=120)


def line_pattern(shown):
    return re.compile(".*".join(re.escape(part) for part in shown.split("...")))


def kind(line):
    """A line's label before its first ": ", or None."""
    label, colon, _ = line.partition(": ")
    return label if colon else None


def left_out(shown, printed):
    """The `printed` lines of a kind that `shown` holds which no shown line stands for, each shown
    line standing for one printed line."""
    kinds = [line_pattern(kind(line)) for line in shown if kind(line) is not None]
    unmatched = [line_pattern(line) for line in shown]
    missing = []
    for got in printed:
        if kind(got) is None or not any(label.fullmatch(kind(got)) for label in kinds):
            continue
        match = next((pattern for pattern in unmatched if pattern.fullmatch(got)), None)
        if match is None:
            missing.append(got)
        else:
            unmatched.remove(match)
    return missing


def check_printed(what, shown, ran, refusal_shown):
    """The lines `shown` beneath `what` are printed by its run `ran`, and it fails exactly when
    `refusal_shown`."""
    printed = [line.strip() for line in (ran.stdout + ran.stderr).splitlines()]
    for line in shown:
        pattern = line_pattern(line)
        assert any(pattern.fullmatch(got) for got in printed), "%r is not printed by %s; it prints:\n%s" % (
            line, what, "\n".join(printed))
    assert not left_out(shown, printed), "%s also prints, of the kinds shown:\n%s" % (
        what, "\n".join(left_out(shown, printed)))
    if refusal_shown:
        assert ran.returncode != 0, what
    else:
        assert ran.returncode == 0, "%s failed:\n%s" % (what, "\n".join(printed))


def check_command(command, shown, folder):
    arguments = shlex.split(command, comments=True)
    assert "/" not in arguments[2], "%s writes outside the folder it runs in" % command
    ran = run_in_copy_of_root(command, folder)
    check_printed(command, shown, ran, any(line.startswith(REFUSALS) for line in shown))


WARNINGS = ["WARNING: unsupported op cast", "WARNING: unsupported op floor", "WARNING: unsupported op cast"]
WROTE = "Wrote m.kfm: 3 layers, 900 bytes, activation memory 2 KiB in 2 blocks, converted in 0.21 s, written in 0.00 s"


@pytest.mark.parametrize("shown, printed, missing", [
    (WARNINGS[:1], ["Imported model has 4 nodes", *WARNINGS], WARNINGS[1:]),
    (WARNINGS, ["Imported model has 4 nodes", *WARNINGS, "Max Blocks: 2"], []),
    (["Unsupported Op Type: HardSwish"], ["op_type: \"HardSwish\"", "Unsupported Op Type: HardSwish",
                                          "Unsupported Op Type: HardSigmoid"], ["Unsupported Op Type: HardSigmoid"]),
    (["Wrote m.kfm: ... converted in ... s, written in ... s"], ["Max Blocks: 2", WROTE], []),
    (["Wrote ...: 3 layers, ..."], ["Memory Saved: 0.00", WROTE], []),
], ids=["fewer warnings than printed", "every warning", "fewer of another kind", "times as ...", "kind as ..."])
def test_a_block_that_leaves_out_lines_of_a_kind_it_shows_is_caught(shown, printed, missing):
    assert left_out(shown, printed) == missing


@pytest.mark.parametrize("command,shown", page_commands())
def test_command_shown_in_the_docs_runs_as_written(command, shown, tmp_path):
    check_command(command, shown, tmp_path)


def page_python_examples():
    return [pytest.param(source, shown, id="%s: python %d" % (page.name, index))
            for page in PAGES for index, (source, shown) in enumerate(python_examples(page.read_text()), 1)]


@pytest.mark.parametrize("source, shown", page_python_examples())
def test_python_shown_in_the_docs_runs_as_written(source, shown, tmp_path):
    link_root(tmp_path)
    # The system's temporary folder too, where the package's log goes, is the test's own.
    ran = subprocess.run([sys.executable, "-c", source], cwd=tmp_path, env=dict(os.environ, TMPDIR=str(tmp_path)),
                         capture_output=True, text=True, timeout=120)
    check_printed("this example:\n" + source, shown, ran, refusal_shown=False)


PAGE = """Prose.

```python
print("one")
```

```text
one
```

```python
print("two")
```
Said between them.
```text
two
```

```python
print("three")
```

```sh
scripts/convert m.tflite m.kfm
```
"""


@pytest.mark.parametrize("page", PAGES, ids=lambda page: page.name)
def test_every_text_block_shows_an_examples_output(page):
    """A `text` block that follows no Python example would go unchecked."""
    text = page.read_text()
    outputs = [output for _, output in python_blocks_and_outputs(text) if output is not None]
    assert [block for block in fences(text) if block[0] == "text" and block not in outputs] == []


def test_an_example_shows_as_output_only_the_text_block_right_after_it():
    assert python_examples(PAGE) == [('print("one")\n', ["one"]), ('print("two")\n', []),
                                     ('print("three")\n', [])]
    assert fenced_blocks(PAGE)[-1] == ["scripts/convert m.tflite m.kfm"]


def test_the_help_examples_run_as_written(tmp_path):
    commands = help_commands()
    assert commands, "scripts/convert --help shows no example"
    for index, command in enumerate(commands):
        folder = tmp_path / str(index)
        folder.mkdir()
        check_command(command, [], folder)


@pytest.mark.parametrize("page", PAGES, ids=lambda page: page.name)
def test_every_command_line_is_in_a_fenced_block(page):
    """A command outside a fenced block would go unchecked."""
    assert not [line for line in outside_fences(page.read_text()) if line.strip().startswith(COMMAND + " ")]


def heading_anchors(page):
    """The anchors GitHub gives the headings of `page`."""
    anchors = set()
    for line in outside_fences(page.read_text()):
        heading = re.match(r"#+\s+(.*)", line)
        if heading:
            slug = re.sub(r"[^\w\- ]", "", heading.group(1).strip().lower()).replace(" ", "-")
            number = 0
            while (slug if number == 0 else "%s-%d" % (slug, number)) in anchors:
                number += 1
            anchors.add(slug if number == 0 else "%s-%d" % (slug, number))
    return anchors


def relative_links(page):
    text = "\n".join(outside_fences(page.read_text()))
    text = re.sub(r"`[^`\n]*`", "", text)  # a link shown as code is no link
    return [target for target in LINK.findall(text) if not re.match(r"[a-z]+:", target)]


@pytest.mark.parametrize("page", PAGES, ids=lambda page: page.name)
def test_every_relative_link_resolves(page):
    for target in relative_links(page):
        path, _, anchor = target.partition("#")
        linked = (page.parent / path).resolve() if path else page
        assert linked.is_relative_to(REPO) and linked.exists(), "%s: %s leads nowhere" % (page.name, target)
        if anchor:
            assert anchor in heading_anchors(linked), "%s: %s names no heading of %s" % (page.name, target, linked.name)


def test_options_of_one_format_are_in_its_group_of_the_help():
    """The options the command refuses for other formats are listed under their format's name."""
    groups = re.split(r"\n(?=\S[^\n]*:\n)", help_text())
    for key, format_key in command_checks.OPTION_FORMATS.items():
        title = "%s models only:" % command_checks.FORMAT_NAMES[format_key]
        (group,) = [group for group in groups if group.startswith(title)]
        assert command_checks.option_name(key) in group, (key, group)


HANDLER_PAGES = [("onnx.md", "zorvane_kfm.onnx_reader", "ONNXImporter"),
                 ("nnef.md", "zorvane_kfm.nnef_reader", "NNEFImporter"),
                 ("mmdnn.md", "zorvane_kfm.mmdnn_reader", "MMdnnImporter")]


def listed_operators(page):
    """The operator names of the paragraph that starts "The reader has a handler for"."""
    paragraphs = "\n".join(outside_fences(page.read_text())).split("\n\n")
    (listing,) = [paragraph for paragraph in paragraphs if paragraph.startswith("The reader has a handler for")]
    return re.findall(r"`([^`]+)`", listing)


@pytest.mark.parametrize("page,module,class_name", HANDLER_PAGES, ids=[page for page, _, _ in HANDLER_PAGES])
def test_every_operator_a_page_lists_has_a_handler(page, module, class_name):
    importer = getattr(__import__(module, fromlist=[class_name]), class_name)
    listed = listed_operators(REPO / "docs" / page)
    assert listed
    assert not [name for name in listed if not hasattr(importer, "import_" + name)]
