import json
import subprocess
import sys
from pathlib import Path

import pytest

CASES = 400


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_mutated_and_truncated_models_end_in_a_plain_python_exception_or_a_graph(seed):
    script = Path(__file__).with_name("onnx_fuzz_cases.py")
    result = subprocess.run([sys.executable, str(script), str(CASES), str(seed)], capture_output=True, text=True,
                            cwd=script.parent, timeout=600)
    assert result.returncode == 0, f"seed {seed} crashed the interpreter: {result.returncode}\n{result.stderr[-2000:]}"
    outcomes = json.loads(result.stdout.splitlines()[-1])["outcomes"]
    assert sum(outcomes.values()) == CASES
    assert not [outcome for outcome in outcomes if outcome.startswith("unexpected")], outcomes
