"""The plain helpers the test files share (their fixtures are in conftest.py).

- `run_snippet(code, env=None)` runs a snippet in a fresh interpreter, after
  snippet_prelude.py, and returns the values it reported: the way to test anything that
  happens while `status` is imported (environment variables, replaced modules, failed
  imports), since an import runs the module body only once per module object, anything
  that could bring the interpreter down, and anything that would leave the process
  changed for the tests after it. A snippet reports values (types, messages, reprs), not
  verdicts, so that a failed comparison shows what differed; `reported(member)` is what a
  snippet reports for a call that returned a member of its module's class.
  `run_child(code, env=None)` runs a snippet the same way and returns the child as it
  ended, for a test that must tell a child killed by a signal from one that reported.
- `fresh_module()` makes a status module object of the caller's own.
- `stand_in(tag)` and `replacement_class(tag)` are what tests bind to HealthStatus in
  place of the class, with the members of `member_texts(tag)`; `base_first_metaclass()`
  makes classes whose MRO does not start with themselves. `bound_again(name, value)` is
  the change of a name that no rebinding tells of.
- `shared_state()` is what the tests of one process share, which each must leave as it
  found it (conftest's guard compares it before and after each test).
- `params(table, memcheck=...)` turns a table of cases into pytest parameters.

The tables of what status holds (its names, members, functions, and the calls that reach
each return) are in oracle.py, beside the oracles made from the same rendering.
"""

import atexit
import builtins
import enum
import importlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import types
from pathlib import Path

import pytest

from oracle import FUNCTION_NAMES, MEMBERS

TESTS = Path(__file__).resolve().parent

# A directory holding no `status` package, so that a snippet imports the installed
# extension module and never a source tree.
_NEUTRAL_CWD = tempfile.mkdtemp(prefix="status-tests-")
atexit.register(shutil.rmtree, _NEUTRAL_CWD, ignore_errors=True)

# What run_snippet puts before every snippet: tests/ on sys.path, then the prelude.
_SNIPPET_HEAD = f"import sys\nsys.path.insert(0, {str(TESTS)!r})\nfrom snippet_prelude import *\n"


def run_snippet(code: str, env: dict | None = None):
    """Run snippet_prelude and then `code` (dedented) in a fresh interpreter; return the
    values of the snippet's last report(...).

    The child is this interpreter, run in a directory without a `status` package; it
    sees os.environ without any KELMO_* variable, plus `env`. A child that fails
    fails the test, with its output.
    """
    result = run_child(code, env)
    assert result.returncode == 0, result.stdout + result.stderr
    return last_report(result)


def run_child(code: str, env: dict | None = None) -> subprocess.CompletedProcess:
    """The child of run_snippet(code, env), as it ended, for a test that must see a child
    die: its exit status (negative: the signal that killed it), stdout and stderr."""
    child_env = {
        key: value for key, value in os.environ.items() if not key.startswith("KELMO_")
    }
    child_env.pop("PYTHONSTARTUP", None)
    if env:
        child_env.update(env)
    return subprocess.run(
        [sys.executable, "-c", _SNIPPET_HEAD + textwrap.dedent(code)],
        env=child_env,
        cwd=_NEUTRAL_CWD,
        capture_output=True,
        text=True,
        timeout=600,
    )


def last_report(result: subprocess.CompletedProcess):
    """The values of the last report(...) of a child that run_child() ran."""
    lines = result.stdout.splitlines()
    assert lines, "the snippet reported nothing\n" + result.stderr
    return json.loads(lines[-1])


def reported(member):
    """What a snippet reports, as [repr(result), result is the member], for a call that
    returned the member `member` of its module's HealthStatus."""
    return [f"<HealthStatus.{member}: '{member.lower()}'>", True]


def fresh_module():
    """A new status module object, made from the module's definition (its body runs
    again, reading the environment afresh); sys.modules keeps the shared one."""
    import status

    del sys.modules["status"]
    try:
        fresh = importlib.import_module("status")
    finally:
        sys.modules["status"] = status
    assert fresh is not status
    return fresh


# --- What tests bind to HealthStatus in place of the class --------------------------------


def member_texts(tag):
    """The members "<tag> HEALTHY", "<tag> DEGRADED" and "<tag> UNHEALTHY", by name: the
    namespace of a class to bind to HealthStatus."""
    return {member: f"{tag} {member}" for member in MEMBERS}


def stand_in(tag):
    """An object whose members are the texts of member_texts(tag). It is in no reference
    cycle, so its last reference frees it."""
    return types.SimpleNamespace(**member_texts(tag))


class Replacing:
    """The base of every replacement_class, so that a member is looked up along an MRO
    with a class between the replacement and object, as for the real class."""


def replacement_class(tag):
    """A class of its own (freed by a collection once unbound) whose members are the
    texts of member_texts(tag)."""
    return type(f"Replacement {tag}", (Replacing,), member_texts(tag))


def base_first(mro):
    """The MRO with its first two classes swapped: the class's first base ahead of the
    class itself (an MRO of two classes, the class and object, as it is)."""
    return [mro[1], mro[0], *mro[2:]] if len(mro) > 2 else list(mro)


def base_first_metaclass(switch=None):
    """A metaclass whose mro() puts a class's first base ahead of the class (base_first):
    always, or, given a dict `switch`, while switch["on"] is true. The interpreter computes
    an MRO again when a class's __bases__ is assigned, with no event of any dict."""

    class BaseFirst(type):
        def mro(cls):
            standard = super().mro()
            return base_first(standard) if switch is None or switch["on"] else standard

    return BaseFirst


# --- What tests do to a module's namespace ------------------------------------------------


def bound_again(name, value):
    """A change of a module: the name deleted and bound again, which the cache cannot
    follow as it follows a rebinding."""

    def change(module):
        delattr(module, name)
        setattr(module, name, value)

    return change


# --- What the process shares ------------------------------------------------------------

# pytest itself sets this one for each phase of each test.
_PYTEST_VARIABLE = "PYTEST_CURRENT_TEST"


def shared_state():
    """What the tests of one process share, by identity where identity is what a test
    could break: conftest's shared_state_is_restored compares it before and after each
    test."""
    import status

    health_status = status.HealthStatus
    return {
        "sys.modules": {name: id(sys.modules.get(name)) for name in ("status", "enum", "os")},
        "status namespace": {key: id(value) for key, value in vars(status).items()},
        "HealthStatus dict": {key: id(value) for key, value in vars(health_status).items()},
        "HealthStatus type": id(type(health_status)),
        "function dicts": [dict(vars(getattr(status, name))) for name in FUNCTION_NAMES],
        "annotations": [
            list(getattr(status, name).__annotations__.items()) for name in FUNCTION_NAMES
        ],
        "builtins": {key: id(value) for key, value in vars(builtins).items()},
        "os.environ": (
            id(os.environ),
            {key: value for key, value in os.environ.items() if key != _PYTEST_VARIABLE},
        ),
        "enum.Enum": id(enum.Enum),
        "switch interval": sys.getswitchinterval(),
        "recursion limit": sys.getrecursionlimit(),
    }


def changes(before, after):
    """What differs between two shared_state(): for each part, (before, after), or for a
    mapping the entries that differ, key -> (before, after)."""
    return {key: _difference(before[key], after[key]) for key in before
            if before[key] != after[key]}


def _difference(before, after):
    if isinstance(before, dict) and isinstance(after, dict):
        return {key: (before.get(key, "<unset>"), after.get(key, "<unset>"))
                for key in before.keys() | after.keys() if before.get(key) != after.get(key)}
    return before, after


# --- Tables of cases ----------------------------------------------------------------------


def params(table, memcheck=()):
    """The rows of `table` (id: the row's values) as pytest parameters; the rows whose
    ids are in `memcheck` are marked for the memcheck slice (scripts/valgrind.sh)."""
    unknown = set(memcheck) - set(table)
    assert not unknown, f"no such rows: {unknown}"
    return [
        pytest.param(*row, id=name, marks=[pytest.mark.memcheck] if name in memcheck else [])
        for name, row in table.items()
    ]
