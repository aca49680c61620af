"""Shared helpers for the tests of `status`.

`run_snippet(code, env=None)` runs a snippet in a fresh interpreter, after PRELUDE,
and returns the values it reported: the way to test anything that happens while
`status` is imported (environment variables, replaced modules, failed imports), since
an import runs the module body only once per module object, and anything that could
bring the interpreter down. A snippet reports values (types, messages, reprs), not
verdicts, so that a failed comparison shows what differed.
"""

import atexit
import gc
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import hostile

TESTS = Path(__file__).resolve().parent

# A directory holding no `status` package, so that the snippet imports the
# installed extension module and never a source tree.
_NEUTRAL_CWD = tempfile.mkdtemp(prefix="status-tests-")
atexit.register(shutil.rmtree, _NEUTRAL_CWD, ignore_errors=True)

# What every snippet starts with. It imports nothing of status. tests/ is on sys.path,
# so that a snippet can take what else it needs from oracle.py or hostile.py.
PRELUDE = f"import sys\nsys.path.insert(0, {str(TESTS)!r})\n" + r'''
import json, os, textwrap, types
from hostile import Boom, churn, repeats

boom = Boom("raised by the test")


def report(**fields):
    """Prints the snippet's values as the line run_snippet returns, in JSON; a value
    JSON has no form for is given as its repr."""
    print(json.dumps(fields, default=repr), flush=True)


def failure(exc):
    """An exception as [type name, message]; None for none."""
    return None if exc is None else [type(exc).__name__, str(exc)]


def names(objects):
    """Classes by name, other objects as <their type's name>."""
    return [o.__name__ if isinstance(o, type) else f"<{type(o).__name__}>" for o in objects]


# Set just before the import: for fakes that must not act while the snippet itself
# defines classes with them.
ARMED = []


def attempt_import():
    """Imports status; returns the exception the import raised, or None."""
    ARMED.append(True)
    try:
        import status
    except BaseException as exc:
        return exc
    return None


def status_namespace():
    return vars(sys.modules["status"])


def plant_enum(enum_object):
    """Makes enum_object what `from enum import Enum` gives."""
    fake = types.ModuleType("enum")
    fake.Enum = enum_object
    sys.modules["enum"] = fake


class Entries:
    """A base that is no type and stands for what its __mro_entries__ gives."""

    def __init__(self, make):
        self.make = make
        self.calls = []

    def __mro_entries__(self, bases):
        self.calls.append(bases)
        return self.make()


def describe(cls):
    return {
        "bases": [repr(base) for base in cls.__bases__],
        "metaclass": repr(type(cls)),
        "dict": {key: repr(value) for key, value in vars(cls).items()
                 if key not in ("__dict__", "__weakref__")},
    }


# Sub-interpreters: _xxsubinterpreters on 3.12, _interpreters on 3.13.
def _subinterpreters():
    if sys.version_info >= (3, 13):
        import _interpreters
        return _interpreters
    import _xxsubinterpreters
    return _xxsubinterpreters


def new_interpreter(kind):
    """A sub-interpreter: "legacy" (the main GIL, any extension module) or
    "isolated" (a GIL of its own, extension modules checked)."""
    if sys.version_info >= (3, 13):
        return _subinterpreters().create(kind)
    return _subinterpreters().create(isolated=kind == "isolated")


def destroy(interpreter):
    _subinterpreters().destroy(interpreter)


class SubinterpreterFailed(Exception):
    pass


# What code run by run_in starts with: its report(...) appends to the file CHANNEL.
SUBINTERPRETER_PRELUDE = r"""
import json
def report(**fields):
    with open(CHANNEL, "a") as channel:
        channel.write(json.dumps(fields, default=repr) + "\n")
"""


def run_in(interpreter, code):
    """Runs code (dedented) in the sub-interpreter; returns the list of what its
    report(...) calls gave. An exception there raises SubinterpreterFailed here."""
    import tempfile
    handle, channel = tempfile.mkstemp(prefix="status-subinterpreter-")
    os.close(handle)
    script = f"CHANNEL = {channel!r}\n" + SUBINTERPRETER_PRELUDE + textwrap.dedent(code)
    try:
        if sys.version_info >= (3, 13):
            error = _subinterpreters().run_string(interpreter, script)
            if error is not None:
                raise SubinterpreterFailed(error.errdisplay)
        else:
            try:
                _subinterpreters().run_string(interpreter, script)
            except _subinterpreters().RunFailedError as error:
                raise SubinterpreterFailed(str(error)) from None
        with open(channel) as reports:
            return [json.loads(line) for line in reports]
    finally:
        os.remove(channel)

'''


def run_snippet(code: str, env: dict | None = None):
    """Run PRELUDE and then `code` (dedented) in a fresh interpreter; return the
    values of the snippet's last report(...).

    The child is this interpreter, run in a directory without a `status` package; it
    sees os.environ without any KELMO_* variable, plus `env`. A child that fails
    fails the test, with its output.
    """
    child_env = {
        key: value for key, value in os.environ.items() if not key.startswith("KELMO_")
    }
    child_env.pop("PYTHONSTARTUP", None)
    if env:
        child_env.update(env)
    result = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(code)],
        env=child_env,
        cwd=_NEUTRAL_CWD,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert lines, "the snippet reported nothing\n" + result.stderr
    return json.loads(lines[-1])


def pytest_collection_finish(session):
    if hostile.LIGHT:
        # In a light run (under valgrind) a collection that walks the whole of pytest's
        # heap takes a second; what the tests collect is their own objects.
        gc.collect()
        gc.freeze()
