"""The harness's guard of what the tests of one process share.

conftest's shared_state_is_restored fails a test that leaves any of harness.shared_state()
changed. Each row here makes one such change, as a careless test would: the guard must
see it, under the part it belongs to, and see nothing once it is undone.
"""

import builtins
import enum
import os
import sys
import types

import pytest

import status
from harness import changes, shared_state


def doubled_switch_interval(patch):
    interval = sys.getswitchinterval()
    sys.setswitchinterval(interval * 2)
    return lambda: sys.setswitchinterval(interval)


def raised_recursion_limit(patch):
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(limit + 100)
    return lambda: sys.setrecursionlimit(limit)


# The change (made through a MonkeyPatch, or undone by what it returns), and the part of
# the shared state it shows in.
CHANGES = {
    "threshold rebound to an equal float": (
        lambda patch: patch.setattr(status, "UNHEALTHY_THRESHOLD", float("0.2")),
        "status namespace",
    ),
    "name deleted from the module": (
        lambda patch: patch.delattr(status, "DEGRADED_THRESHOLD"),
        "status namespace",
    ),
    "attribute added to the class": (
        lambda patch: patch.setattr(status.HealthStatus, "extra", 1, raising=False),
        "HealthStatus dict",
    ),
    "attribute set on a function": (
        lambda patch: patch.setattr(status._get_threshold, "owner", "x", raising=False),
        "function dicts",
    ),
    "annotation replaced": (
        lambda patch: patch.setitem(status.calculate_health_status.__annotations__, "return", str),
        "annotations",
    ),
    "name added to builtins": (
        lambda patch: patch.setattr(builtins, "HealthStatus", object(), raising=False),
        "builtins",
    ),
    "environment variable set": (
        lambda patch: patch.setenv("KELMO_TEST_HARNESS_VARIABLE", "0.5"),
        "os.environ",
    ),
    "os.environ replaced by a copy": (
        lambda patch: patch.setattr(os, "environ", dict(os.environ)),
        "os.environ",
    ),
    "sys.modules entry replaced": (
        lambda patch: patch.setitem(sys.modules, "enum", types.ModuleType("enum")),
        "sys.modules",
    ),
    "enum.Enum replaced": (
        lambda patch: patch.setattr(enum, "Enum", type("Enum", (), {})),
        "enum.Enum",
    ),
    "switch interval changed": (doubled_switch_interval, "switch interval"),
    "recursion limit changed": (raised_recursion_limit, "recursion limit"),
}


@pytest.mark.parametrize(("change", "part"), CHANGES.values(), ids=CHANGES.keys())
def test_the_guard_sees_a_change_until_it_is_undone(change, part):
    before = shared_state()
    with pytest.MonkeyPatch.context() as patch:
        undo = change(patch)
        try:
            during = shared_state()
        finally:
            if undo is not None:
                undo()
    assert list(changes(before, during)) == [part]
    assert changes(before, shared_state()) == {}
