import json
import subprocess
import sys
from pathlib import Path

import pytest

CASES = 500


def fuzz(script_name, seed):
    script = Path(__file__).with_name(script_name)
    result = subprocess.run([sys.executable, str(script), str(CASES), str(seed)], capture_output=True, text=True,
                            cwd=script.parent, timeout=600)
    assert result.returncode == 0, f"seed {seed} crashed the interpreter: {result.returncode}\n{result.stderr[-2000:]}"
    summary = json.loads(result.stdout.splitlines()[-1])
    assert sum(summary["outcomes"].values()) == CASES
    print(summary)
    return summary["outcomes"]


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_mutated_models_end_in_an_exception_or_a_graph(seed):
    fuzz("fuzz_cases.py", seed)


@pytest.mark.parametrize("seed", [1, 2])
def test_mutated_fields_end_in_a_python_exception_of_a_plain_type_or_a_graph(seed):
    outcomes = fuzz("fuzz_structure.py", seed)
    assert not [outcome for outcome in outcomes if outcome.startswith("unexpected")], outcomes
