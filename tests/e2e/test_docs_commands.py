"""The README and the docs/ pages as a newcomer uses them: every relative link leads to a file
(and heading) of the checkout, every `scripts/convert` line they show runs as written from the
checkout's root, and the lines shown beneath a command are lines that command prints.

A command shown in a fenced block owns the lines after it up to the next command or the block's
end: those are what it prints, "..." standing for a part that changes from run to run (a time).
A command whose shown lines hold a refusal must fail with it; any other must succeed."""
import re
import shlex
import subprocess
from pathlib import Path

import pytest

import command_checks

REPO = Path(__file__).resolve().parents[2]
PAGES = [REPO / "README.md", *sorted((REPO / "docs").glob("*.md"))]
COMMAND = "scripts/convert"
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
REFUSALS = ("Cannot convert: ", "cannot convert ", "cannot write ", "scripts/convert: error: ")


def fenced_blocks(text):
    """The lines of each fenced code block of a page."""
    block = None
    for line in text.splitlines():
        if line.startswith("```"):
            if block is not None:
                yield block
            block = None if block is not None else []
        elif block is not None:
            block.append(line)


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


def run_in_copy_of_root(command, folder):
    """`command` as a newcomer types it at the checkout's root, in `folder`, which holds the
    checkout's scripts and test models by links: the files it writes land in `folder`."""
    for name in ("scripts", "tests"):
        link = folder / name
        if not link.exists():
            link.symlink_to(REPO / name)
    arguments = shlex.split(command, comments=True)
    return subprocess.run(arguments, cwd=folder, capture_output=True, text=True, timeout=120)


def line_pattern(shown):
    return re.compile(".*".join(re.escape(part) for part in shown.split("...")))


def check_command(command, shown, folder):
    arguments = shlex.split(command, comments=True)
    assert "/" not in arguments[2], "%s writes outside the folder it runs in" % command
    ran = run_in_copy_of_root(command, folder)
    printed = [line.strip() for line in (ran.stdout + ran.stderr).splitlines()]
    for line in shown:
        pattern = line_pattern(line)
        assert any(pattern.fullmatch(got) for got in printed), "%r is not printed by %s; it prints:\n%s" % (
            line, command, "\n".join(printed))
    if any(line.startswith(REFUSALS) for line in shown):
        assert ran.returncode != 0, command
    else:
        assert ran.returncode == 0, "%s failed:\n%s" % (command, "\n".join(printed))


@pytest.mark.parametrize("command,shown", page_commands())
def test_command_shown_in_the_docs_runs_as_written(command, shown, tmp_path):
    check_command(command, shown, tmp_path)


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
