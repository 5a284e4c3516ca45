"""Removes from a venv every distribution that a stopped pip left cut short, so that the set-up's
next pip install puts it in again: `python -I -S scripts/cut_installs.py VENV`.

pip writes a distribution's files in place, the dist-info's with them, and its own RECORD (naming
INSTALLER, which it writes just before) only once every file is whole and executable where it
should be. A stop before that leaves the wheel's RECORD, or none; a stop while pip uninstalls
leaves a RECORD whose files are gone. Both read as installed to pip, which then never mends them.
A stop before the dist-info leaves files no distribution names, which the build's imports may find.
A distribution is kept only when its RECORD is pip's and every file it lists with a hash has its
size and hash (pip lists bytecode without one). pip itself is left alone: the set-up makes the
venv again where its pip does not start. The folders pip stashes an uninstall in (named ~...) go
too, and so do the files written since the set-up marked its installs (VENV/.installing) that no
distribution names. Says on standard output what it removed; the standard library only, as the venv's own
packages may be the ones cut."""
import base64
import csv
import glob
import hashlib
import os
import shutil
import sys


def site_folders(venv):
    found = {}
    for folder in sorted(glob.glob(os.path.join(venv, "lib*", "python*", "site-packages"))):
        found.setdefault(os.path.realpath(folder), folder)
    return list(found.values())


def inside(root, path):
    """Whether path, its folders' links resolved, lies in root, which is resolved."""
    parent = os.path.realpath(os.path.dirname(path))
    return parent == root or parent.startswith(root + os.sep)


def digest(path, algorithm):
    with open(path, "rb") as file:
        found = hashlib.file_digest(file, algorithm).digest()
    return base64.urlsafe_b64encode(found).rstrip(b"=").decode()


def file_fault(path, hashed, size):
    """Why a file a RECORD lists with its hash is not the file pip wrote, or None."""
    algorithm, _, expected = hashed.partition("=")
    if not os.path.isfile(path) or os.path.islink(path):
        return "missing"
    if size and os.path.getsize(path) != int(size):
        return "%d bytes of %s" % (os.path.getsize(path), size)
    if algorithm not in hashlib.algorithms_guaranteed or digest(path, algorithm) != expected:
        return "another hash"
    return None


def record_rows(info):
    try:
        with open(os.path.join(info, "RECORD"), newline="", encoding="utf-8") as record:
            return [row for row in csv.reader(record) if row]
    except (OSError, UnicodeDecodeError, csv.Error):
        return None


def fault(site, info, root):
    """Why the distribution of the dist-info folder `info` is not whole, or None."""
    rows = record_rows(info)
    if rows is None:
        return "no RECORD"
    name = os.path.basename(info)
    if not any(row[0] == name + "/INSTALLER" for row in rows):
        return "RECORD not written by the installer"
    for path, hashed, size, *_ in (row + ["", ""] for row in rows):
        if not hashed:
            continue
        full = os.path.normpath(os.path.join(site, path))
        if not inside(root, full):
            return "%s outside the venv" % path
        found = file_fault(full, hashed, size)
        if found:
            return "%s %s" % (path, found)
    return None


def remove_file(site, path):
    """Removes the file, then the folders it leaves empty in the site folder: an empty package folder
    imports as a namespace package, which hides the package until pip puts it in again."""
    os.remove(path)
    folder = os.path.dirname(path)
    while folder.startswith(site + os.sep) and not os.listdir(folder):
        os.rmdir(folder)
        folder = os.path.dirname(folder)


def remove(site, info, root):
    """The distribution's files that lie in the venv, then its dist-info folder, last: a stop on the way
    leaves a dist-info the next check removes."""
    for path, *_ in record_rows(info) or []:
        full = os.path.normpath(os.path.join(site, path))
        if not full.startswith(info + os.sep) and inside(root, full) and (
                os.path.isfile(full) or os.path.islink(full)):
            remove_file(site, full)
    shutil.rmtree(info)


def claimed(site):
    """Every file that a distribution of the site folder names."""
    named = set()
    for entry in os.listdir(site):
        if entry.endswith(".dist-info"):
            named.update(os.path.normpath(os.path.join(site, row[0])) for row in record_rows(os.path.join(site, entry))
                          or [])
    return named


def unclaimed(site, since):
    """Files written since `since` (ns) that no distribution names: what a stopped install wrote of a
    package before its dist-info, which pip writes last."""
    named = claimed(site)
    for top, folders, files in os.walk(site):
        folders[:] = sorted(folder for folder in folders if not folder.endswith(".dist-info"))
        for name in sorted(files):
            path = os.path.join(top, name)
            if path not in named and os.lstat(path).st_mtime_ns > since:
                yield path


def main(venv):
    root = os.path.realpath(venv)
    mark = os.path.join(venv, ".installing")
    for site in site_folders(venv):
        for entry in sorted(os.listdir(site)):
            path = os.path.join(site, entry)
            if entry.startswith("~"):
                print("Removed %s, left by a stopped uninstall" % path)
                shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.remove(path)
            elif entry.endswith(".dist-info") and os.path.isdir(path) and not entry.startswith("pip-"):
                found = fault(site, path, root)
                if found:
                    remove(site, path, root)
                    print("Removed %s, cut short: %s" % (entry[:-len(".dist-info")], found))
        if os.path.exists(mark):
            written = list(unclaimed(site, os.stat(mark).st_mtime_ns))
            for path in written:
                remove_file(site, path)
            for top in sorted({os.path.relpath(path, site).split(os.sep)[0] for path in written}):
                print("Removed %s, written by a stopped install before its metadata" % top)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: python -I -S scripts/cut_installs.py VENV")
    main(sys.argv[1])
