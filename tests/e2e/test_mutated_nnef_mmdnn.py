"""Seeded mutations of the NNEF and MMdnn test models through the README's
command: each ends in a converted model or one "Cannot convert" line, in a
process that neither crashes nor passes 20 s or 1.5 GiB."""
import json
import subprocess
import sys
from pathlib import Path

import pytest

CASES = 300


@pytest.mark.parametrize("kind, seed", [("nnef", 1), ("mmdnn", 1)])
def test_mutated_models_end_in_a_model_or_one_line(kind, seed):
    script = Path(__file__).with_name("mutated_models.py")
    run = subprocess.run([sys.executable, str(script), kind, str(CASES), str(seed), "--timeout", "20"],
                         capture_output=True, text=True, timeout=900)
    assert run.returncode == 0, run.stderr[-2000:]
    summary = json.loads(run.stdout.splitlines()[-1])
    assert summary["faults"] == []
    assert sum(summary["outcomes"].values()) == CASES
    assert all(outcome == "converted" or outcome.startswith("refused ") for outcome in summary["outcomes"])
    # Some mutations must reach the handlers and the writer, not only the loaders.
    assert summary["outcomes"].get("converted", 0) > CASES // 50
    assert summary["max_seconds"] < 20 and summary["max_peak_mib"] < 1536
