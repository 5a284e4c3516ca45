"""`python3 scripts/NAME ARGS` runs `bash scripts/NAME ARGS`: the scripts are written for bash, and their
Python part hands their arguments here."""
import os
import sys


def run_by_bash(argv):
    try:
        os.execvp("bash", ["bash", *argv])
    except OSError as error:
        sys.exit("%s: cannot run bash, which it needs: %s" % (argv[0], error.strerror))
