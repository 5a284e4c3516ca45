"""What every test shares: the readers' log files stay in the run's own temporary folder."""
import tempfile

import pytest


@pytest.fixture(scope="session", autouse=True)
def temporary_files_in_the_runs_folder(tmp_path_factory):
    """The MMdnn and NNEF readers log to a file in the temporary folder, one per process:
    this process's and those of the commands the tests start land under the run's
    folder, which pytest clears with its old runs."""
    folder = tmp_path_factory.mktemp("temporary")
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(tempfile, "tempdir", str(folder))
        patch.setenv("TMPDIR", str(folder))
        yield folder
