"""What every snippet that harness.run_snippet runs starts with.

run_snippet puts tests/ on the child's sys.path and runs `from snippet_prelude import *`
before the snippet itself, so that a snippet has these names (and sys, os, json,
textwrap, types) as globals of its own. Nothing here imports status: a snippet decides
when and how status is imported. A snippet can take what else it needs from oracle.py or
hostile.py, which import nothing of status either.
"""

import json
import os
import sys
import textwrap
import types

from hostile import Boom, churn, repeats

__all__ = [
    "ARMED",
    "Boom",
    "Entries",
    "SubinterpreterFailed",
    "attempt_import",
    "boom",
    "churn",
    "describe",
    "destroy",
    "failure",
    "failing_each_allocation",
    "json",
    "names",
    "new_interpreter",
    "os",
    "plant_enum",
    "repeats",
    "report",
    "run_in",
    "status_namespace",
    "sys",
    "textwrap",
    "types",
]

boom = Boom("raised by the test")


def report(**fields):
    """Prints the snippet's values as the line run_snippet returns, in JSON; a value
    JSON has no form for is given as its repr."""
    print(json.dumps(fields, default=repr), flush=True)


def failure(exc):
    """An exception as [type name, message]; None for none."""
    return None if exc is None else [type(exc).__name__, str(exc)]


def failing_each_allocation(operation, allocations, empty_free_lists=True):
    """Runs operation() once for each of its first `allocations` memory allocations, with
    that one allocation failing (_testcapi.set_nomemory), and returns what the runs gave:
    {outcome: how many runs}, where an outcome is "returned" or "<exception type>: <its
    message>". The allocator is whole again before an outcome is looked at.

    With empty_free_lists, each run starts with the interpreter's free lists taken, which
    would otherwise hand out dicts, their keys, floats, tuples and lists without allocating
    (they are given back after the run); without, the operation's allocations are those
    of a run in a process left as it is."""
    import _testcapi

    outcomes = {}
    for index in range(allocations):
        held = _empty_free_lists() if empty_free_lists else None
        # The allocation made after `index` others fails.
        _testcapi.set_nomemory(index, index + 1)
        try:
            operation()
        except Exception as exc:
            _testcapi.remove_mem_hooks()
            outcome = f"{type(exc).__name__}: {exc}"
        else:
            _testcapi.remove_mem_hooks()
            outcome = "returned"
        del held
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
    return outcomes


def _empty_free_lists():
    return ([{} for _ in range(200)], [{"key": index} for index in range(200)],
            [index + 0.5 for index in range(200)], [[] for _ in range(200)],
            [(index,) for index in range(4000)], [(index, index) for index in range(4000)],
            [(index, index, index) for index in range(4000)])


def names(objects):
    """Classes by name, other objects as <their type's name>."""
    return [o.__name__ if isinstance(o, type) else f"<{type(o).__name__}>" for o in objects]


# Set just before the import: for fakes that must not act while the snippet itself
# defines classes with them. A snippet tests it by its truth alone.
ARMED = []


def attempt_import():
    """Imports status; returns the exception the import raised, or None."""
    if not ARMED:
        ARMED.append(True)
    try:
        import status  # noqa: F401 (imported for what the import does)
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


# --- Sub-interpreters: _xxsubinterpreters on 3.12, _interpreters on 3.13 ------------------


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


# What code run by run_in starts with: its report(...) appends to the file CHANNEL. A
# sub-interpreter has a sys.path of its own, without tests/, so this is source, not an
# import.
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
