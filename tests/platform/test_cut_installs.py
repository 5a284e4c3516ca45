"""scripts/cut_installs.py on a venv of its own: the distributions a stopped pip leaves cut short are
removed with their files, so that the next pip install puts them in again; whole ones stay as they are."""
import base64
import csv
import hashlib
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SITE = "lib/python3.11/site-packages"
TOOL = b"#!/bin/sh\necho tool\n" * 50
MODULE = b"value = 1\n"


def row(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return [path, "sha256=" + digest, str(len(data))]


def install(venv, name, files, rows=None):
    """A distribution as pip leaves it installed: its files, then its RECORD with INSTALLER in it; `rows`
    given are written in place of pip's RECORD, and () writes none."""
    site = venv / SITE
    info = site / ("%s-1.dist-info" % name)
    info.mkdir(parents=True)
    files = {**files, "%s-1.dist-info/METADATA" % name: b"Metadata-Version: 2.1\nName: %s\nVersion: 1\n" % name.encode(),
             "%s-1.dist-info/INSTALLER" % name: b"pip\n"}
    for path, data in files.items():
        (site / path).parent.mkdir(parents=True, exist_ok=True)
        (site / path).write_bytes(data)
    if rows is None:
        rows = [row(path, data) for path, data in files.items()] + [["%s-1.dist-info/RECORD" % name, "", ""]]
    if rows != ():
        with open(info / "RECORD", "w", newline="") as record:
            csv.writer(record).writerows(rows)
    return info


def tool_files(name):
    return {"../../../bin/%s" % name: TOOL, "%s/__init__.py" % name: MODULE}


def whole(venv):
    return install(venv, "whole", tool_files("whole"))


def cut_short(venv):
    info = install(venv, "tool", tool_files("tool"))
    (venv / "bin" / "tool").write_bytes(TOOL[:100])
    return info


def missing(venv):
    info = install(venv, "tool", tool_files("tool"))
    (venv / SITE / "tool" / "__init__.py").unlink()
    return info


def changed(venv):
    info = install(venv, "tool", tool_files("tool"))
    (venv / "bin" / "tool").write_bytes(TOOL.upper())
    return info


def the_wheel_s_record(venv):
    # pip writes the wheel's own RECORD with the dist-info's files and replaces it with its own last: a
    # stop before that leaves one that names the wheel's paths, not INSTALLER.
    files = tool_files("tool")
    wheel_rows = [row("tool-1.data/scripts/tool", TOOL), row("tool/__init__.py", MODULE),
                  ["tool-1.dist-info/RECORD", "", ""]]
    return install(venv, "tool", files, wheel_rows)


def no_record(venv):
    return install(venv, "tool", tool_files("tool"), ())


# How the distribution `tool` is left, the line said for it, and the files of it that are removed (the
# wheel's RECORD names no installed path of the script; without a RECORD only the dist-info can go).
CASES = {
    "a file cut short": (cut_short, "tool-1, cut short: ../../../bin/tool 100 bytes of %d" % len(TOOL),
                         ["bin/tool", SITE + "/tool/__init__.py"]),
    "a file missing": (missing, "tool-1, cut short: tool/__init__.py missing", ["bin/tool"]),
    "a file of the same size with other bytes": (changed, "tool-1, cut short: ../../../bin/tool another hash",
                                                 ["bin/tool", SITE + "/tool/__init__.py"]),
    "the wheel's RECORD": (the_wheel_s_record, "tool-1, cut short: RECORD not written by the installer",
                           [SITE + "/tool/__init__.py"]),
    "no RECORD": (no_record, "tool-1, cut short: no RECORD", []),
}


def listing(venv):
    return sorted(str(path.relative_to(venv)) for path in venv.rglob("*") if not path.is_dir())


def check(venv):
    return subprocess.run([sys.executable, "-I", "-S", str(ROOT / "scripts" / "cut_installs.py"), str(venv)],
                          capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("case", CASES)
def test_a_distribution_cut_short_is_removed_and_a_whole_one_beside_it_stays(tmp_path, case):
    leave, said, removed = CASES[case]
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    whole(venv)
    info = leave(venv)
    before = listing(venv)
    dist_info = [str(path.relative_to(venv)) for path in info.rglob("*")]
    done = check(venv)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == "Removed %s\n" % said
    assert listing(venv) == sorted(set(before) - set(removed) - set(dist_info))
    assert not info.exists()
    again = check(venv)
    assert (again.returncode, again.stdout, again.stderr) == (0, "", "")


def test_whole_distributions_are_kept_untouched(tmp_path):
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    whole(venv)
    # pip lists bytecode without a hash or size; a RECORD written by other tools may list more so.
    files = {"other.py": MODULE, "__pycache__/other.cpython-311.pyc": b"bytecode"}
    rows = [row("other.py", MODULE), ["__pycache__/other.cpython-311.pyc", "", ""],
            row("other-1.dist-info/INSTALLER", b"pip\n"), ["other-1.dist-info/RECORD", "", ""]]
    install(venv, "other", files, rows)
    # pip itself is the venv's: one cut short makes the set-up make the venv again.
    pip = install(venv, "pip", {"pip/__main__.py": MODULE})
    (venv / SITE / "pip" / "__main__.py").write_bytes(b"")
    before = {path: path.read_bytes() for path in venv.rglob("*") if path.is_file()}
    done = check(venv)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    assert {path: path.read_bytes() for path in venv.rglob("*") if path.is_file()} == before
    assert pip.exists()


def test_a_record_reaching_outside_the_venv_removes_nothing_there(tmp_path):
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    outside = tmp_path / "outside.txt"
    outside.write_bytes(b"kept\n")
    info = install(venv, "tool", tool_files("tool"))
    with open(info / "RECORD", "a", newline="") as record:
        csv.writer(record).writerow(row("../../../../outside.txt", b"other\n"))
    done = check(venv)
    assert done.stdout == "Removed tool-1, cut short: ../../../../outside.txt outside the venv\n"
    assert outside.read_bytes() == b"kept\n" and not info.exists()


def test_what_a_stopped_uninstall_stashed_beside_the_packages_is_removed(tmp_path):
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    whole(venv)
    stash = venv / SITE / "~hole"
    stash.mkdir()
    (stash / "__init__.py").write_bytes(MODULE)
    done = check(venv)
    assert done.stdout == "Removed %s, left by a stopped uninstall\n" % stash
    assert not stash.exists() and (venv / SITE / "whole" / "__init__.py").exists()


def test_what_a_stopped_install_wrote_before_the_metadata_is_removed_and_older_files_stay(tmp_path):
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    whole(venv)
    site = venv / SITE
    (site / "venv_links.pth").write_text(str(tmp_path) + "\n")
    mark = venv / ".installing"
    mark.touch()
    os.utime(mark, ns=(1, 1))
    os.utime(site / "venv_links.pth", ns=(0, 0))
    for path in (site / "whole" / "__init__.py", venv / "bin" / "whole"):
        os.utime(path, ns=(0, 0))
    # A package whose files came before its dist-info: an empty folder of it left behind would still
    # import, as a namespace package.
    (site / "numpy" / "core").mkdir(parents=True)
    (site / "numpy" / "__init__.py").write_bytes(MODULE)
    (site / "numpy" / "core" / "multiarray.py").write_bytes(MODULE)
    done = check(venv)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == "Removed numpy, written by a stopped install before its metadata\n"
    assert not (site / "numpy").exists()
    assert (site / "venv_links.pth").exists() and (site / "whole" / "__init__.py").exists()


def test_a_package_cut_short_leaves_no_empty_folder_to_import(tmp_path):
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    install(venv, "tool", {"tool/sub/__init__.py": MODULE, "tool/__init__.py": MODULE})
    (venv / SITE / "tool" / "sub" / "__init__.py").write_bytes(b"")
    assert check(venv).stdout == "Removed tool-1, cut short: tool/sub/__init__.py 0 bytes of %d\n" % len(MODULE)
    assert sorted(path.name for path in (venv / SITE).iterdir()) == []
