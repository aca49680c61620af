"""Shared helpers for the tests of `status`.

`run_python` runs a snippet in a fresh interpreter: the way to test anything
that happens while `status` is imported (environment variables, replaced
modules, failed imports), since an import runs the module body only once per
module object.
"""

import atexit
import json
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

# A directory holding no `status` package, so that the snippet imports the
# installed extension module and never a source tree.
_NEUTRAL_CWD = tempfile.mkdtemp(prefix="status-tests-")
atexit.register(shutil.rmtree, _NEUTRAL_CWD, ignore_errors=True)


def run_python(code: str, env: dict | None = None) -> subprocess.CompletedProcess:
    """Run `code` with this interpreter in a new process and return the result.

    The child sees os.environ without any KELMO_* variable, plus `env`. Its
    stdout and stderr are captured as text; the caller checks `returncode`.
    """
    child_env = {
        key: value for key, value in os.environ.items() if not key.startswith("KELMO_")
    }
    child_env.pop("PYTHONSTARTUP", None)
    if env:
        child_env.update(env)
    return subprocess.run(
        [sys.executable, "-c", code],
        env=child_env,
        cwd=_NEUTRAL_CWD,
        capture_output=True,
        text=True,
        timeout=60,
    )


def run_json(code: str, env: dict | None = None):
    """Run `code` as `run_python` does and decode the JSON its last line of output holds."""
    result = run_python(code, env)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.splitlines()[-1])


@pytest.fixture(name="run_python")
def run_python_fixture():
    return run_python
