import json
import resource
import subprocess
import sys
from pathlib import Path

import pytest

CASES = 400
# Room for the interpreter and its libraries, and well below what a small file once took.
ADDRESS_SPACE = 3 << 30


def limited_memory():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_mutated_and_truncated_models_convert_or_end_in_one_refusal(seed):
    script = Path(__file__).with_name("onnx_fuzz_cases.py")
    result = subprocess.run([sys.executable, str(script), str(CASES), str(seed)], capture_output=True, text=True,
                            cwd=script.parent, timeout=600, preexec_fn=limited_memory)
    assert result.returncode == 0, f"seed {seed} crashed the interpreter: {result.returncode}\n{result.stderr[-2000:]}"
    summary = json.loads(result.stdout.splitlines()[-1])
    outcomes = summary["outcomes"]
    assert sum(outcomes.values()) == CASES
    assert not [outcome for outcome in outcomes if outcome.startswith("unexpected")], outcomes
    assert outcomes.get("converted", 0) > CASES // 20, outcomes
    assert summary["slowest"] < 20
