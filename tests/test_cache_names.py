"""The cache's entries of the three names: a name rebound, deleted or bound again, and a
name found among the builtins.

calculate_health_status remembers what UNHEALTHY_THRESHOLD, DEGRADED_THRESHOLD and
HealthStatus resolved to, in slots that follow each name's entry in the dict that answered
it. The tests here are those of the index's first rows (src/name_cache.hpp, "index
begins"), in its order:

- a name rebound in the dict that answered it; a name deleted, or bound where a lookup
  finds it first;
- a name of the builtins bound in the module namespace.

Each settles the cache, changes a name and calls again: the result must be what a plain
Python module of the same body, changed alike, gives at that moment (oracle.Twins); the
counters (_cache_info) show that a rebinding is followed rather than looked up again.
"""

import builtins
import enum
import types

import pytest

import status
from harness import replacement_class, stand_in
from hostile import TotalGivingRateThatRebinds
from oracle import (
    MEMBERS,
    REFILLED,
    Raised,
    Returned,
    change_in_counts,
    outcome,
    probe,
    warm,
)

pytestmark = [pytest.mark.memcheck, pytest.mark.usefixtures("cache_engages")]

HealthStatus = status.HealthStatus

# How a test settles the cache before it changes a name: one round of the probes (each
# slot the calls reach filled, its fill not yet paid for), or until every fill has paid and
# the warm answers are taken.
SETTLE = {"after one round": probe, "warm": warm}
settles = pytest.mark.parametrize("settle", SETTLE.values(), ids=SETTLE.keys())


def name_error(name):
    return Raised(NameError(f"name '{name}' is not defined"))


def returned_member(name):
    """The outcome of a call that returned the member `name` of the module's class."""
    return lambda module: Returned(getattr(module.HealthStatus, name))


# ---------------------------------------------------------------------------------------
# A name rebound in the dict that answered it; a name deleted, or bound where a lookup
# finds it first
# ---------------------------------------------------------------------------------------

# A change of the module namespace, a call, and what the call then gives (of the module
# as the change left it).
NAMESPACE_CHANGES = {
    "raise-unhealthy": (
        lambda t: t.bind(UNHEALTHY_THRESHOLD=0.5), (100, 30), returned_member("DEGRADED")),
    "int-unhealthy": (
        lambda t: t.bind(UNHEALTHY_THRESHOLD=-1), (100, 1), returned_member("UNHEALTHY")),
    "lower-degraded": (
        lambda t: t.bind(DEGRADED_THRESHOLD=0.0), (100, 1), returned_member("DEGRADED")),
    "str-degraded": (
        lambda t: t.bind(DEGRADED_THRESHOLD="x"), (100, 6),
        lambda m: Raised(TypeError("'>' not supported between instances of 'float' and 'str'"))),
    "unbind-unhealthy": (
        lambda t: t.unbind("UNHEALTHY_THRESHOLD"), (100, 1),
        lambda m: name_error("UNHEALTHY_THRESHOLD")),
    "unbind-degraded": (
        lambda t: t.unbind("DEGRADED_THRESHOLD"), (100, 6),
        lambda m: name_error("DEGRADED_THRESHOLD")),
    "rebind-health-status": (
        lambda t: t.bind(HealthStatus=stand_in("other")), (100, 6),
        lambda m: Returned(m.HealthStatus.DEGRADED)),
    "unbind-health-status": (
        lambda t: t.unbind("HealthStatus"), (0, 1), lambda m: name_error("HealthStatus")),
    "other-enum": (
        lambda t: t.bind(HealthStatus=enum.Enum("Other", MEMBERS)), (100, 6),
        returned_member("DEGRADED")),
    "health-status-without-two-members": (
        lambda t: t.bind(HealthStatus=types.SimpleNamespace(HEALTHY="h")), (100, 6),
        lambda m: Raised(AttributeError(
            "'types.SimpleNamespace' object has no attribute 'DEGRADED'"))),
}


@settles
@pytest.mark.parametrize(("change", "counts", "then"), NAMESPACE_CHANGES.values(),
                         ids=NAMESPACE_CHANGES.keys())
def test_change_of_the_namespace_is_seen_at_once(twins, change, counts, then, settle):
    before = settle(twins)
    change(twins)
    assert probe(twins) != before
    assert twins.call(*counts) == then(twins.module)
    # The return annotation is the class bound at the import, whatever the name holds now.
    assert twins.module.calculate_health_status.__annotations__["return"] is HealthStatus


def test_rebinding_back_and_forth(twins):
    other = enum.Enum("Other", MEMBERS)
    for value in (0.5, 0.01, 0.2, 0.5, 0.2):
        twins.bind(UNHEALTHY_THRESHOLD=value)
        warm(twins)
    for bound in (other, HealthStatus, other, stand_in("x"), HealthStatus):
        twins.bind(HealthStatus=bound)
        assert warm(twins)[2] == Returned(bound.DEGRADED)


def test_unbound_then_bound_again(twins):
    warm(twins)
    twins.unbind("DEGRADED_THRESHOLD")
    assert twins.call(100, 6).type is NameError
    twins.bind(DEGRADED_THRESHOLD=0.01)
    assert twins.call(100, 2) == Returned(HealthStatus.DEGRADED)


def rebind_degraded_and_class(module):
    module.DEGRADED_THRESHOLD = "new"
    module.HealthStatus = types.SimpleNamespace(HEALTHY="new-healthy", DEGRADED="new-degraded")


def unbind_degraded(module):
    del module.DEGRADED_THRESHOLD


@pytest.mark.parametrize(
    ("rebind", "expected"),
    [
        (rebind_degraded_and_class, Returned("new-degraded")),
        (unbind_degraded, Raised(NameError("name 'DEGRADED_THRESHOLD' is not defined"))),
    ],
    ids=["rebind", "unbind"],
)
def test_names_read_after_the_first_comparison(twins, monkeypatch, rebind, expected):
    """Each name is read when its step is reached, even within one call."""
    warm(twins)
    monkeypatch.setattr(status, "HealthStatus", HealthStatus)
    for module in (twins.module, twins.oracle):
        total = TotalGivingRateThatRebinds(module, rebind)
        assert outcome(module.calculate_health_status, total, 1) == expected
        assert total.rate.compared_with[0] == 0.2


def test_each_function_follows_its_own_namespace(twins, fresh_twins):
    original, fresh = twins, fresh_twins
    assert fresh.module.HealthStatus is not HealthStatus
    original_before, fresh_before = warm(original), warm(fresh)

    fresh.bind(UNHEALTHY_THRESHOLD=0.5)
    assert fresh.call(100, 30) == Returned(fresh.module.HealthStatus.DEGRADED)
    assert probe(original) == original_before

    original.bind(DEGRADED_THRESHOLD=0.5)
    assert original.call(100, 30) == Returned(HealthStatus.UNHEALTHY)
    assert original.call(100, 6) == Returned(HealthStatus.HEALTHY)
    assert fresh.call(100, 6) == fresh_before[2]


# A rebinding, the call made after it and what that call returns: the cache follows the
# rebinding, and answers with the new value at once.
REBINDINGS = {
    "UNHEALTHY_THRESHOLD": ("UNHEALTHY_THRESHOLD", 0.5, (100, 30), "DEGRADED"),
    "DEGRADED_THRESHOLD": ("DEGRADED_THRESHOLD", 0.01, (100, 2), "DEGRADED"),
}


@pytest.mark.parametrize(("name", "value", "counts", "member"), REBINDINGS.values(),
                         ids=REBINDINGS.keys())
def test_rebinding_is_followed_by_the_cache(fresh_status, name, value, counts, member):
    module = fresh_status
    warm(module)
    setattr(module, name, value)
    results = []
    changed = change_in_counts(module, lambda: results.append(
        module.calculate_health_status(*counts)))
    assert results == [getattr(module.HealthStatus, member)]
    assert name in changed
    assert all(moved == {"hits": 1} for moved in changed.values()), changed


def test_rebinding_health_status_is_followed_and_its_members_read_afresh(fresh_status):
    module = fresh_status
    warm(module)
    module.HealthStatus = replacement = replacement_class("rebound")
    results = []
    changed = change_in_counts(module, lambda: results.append(
        module.calculate_health_status(100, 6)))
    assert results == [replacement.DEGRADED]
    assert changed["HealthStatus"] == {"hits": 1}
    assert changed["HealthStatus.DEGRADED"] == REFILLED


# ---------------------------------------------------------------------------------------
# A name of the builtins, and one bound in the module namespace over it
# ---------------------------------------------------------------------------------------


@settles
def test_threshold_from_builtins(twins, monkeypatch, settle):
    monkeypatch.delattr(builtins, "DEGRADED_THRESHOLD", raising=False)
    twins.unbind("DEGRADED_THRESHOLD")
    settle(twins)
    assert twins.call(100, 6).type is NameError

    monkeypatch.setattr(builtins, "DEGRADED_THRESHOLD", 0.01, raising=False)
    assert twins.call(100, 2) == Returned(HealthStatus.DEGRADED)
    assert twins.call(100, 1) == Returned(HealthStatus.HEALTHY)
    builtins.DEGRADED_THRESHOLD = 0.1
    assert twins.call(100, 6) == Returned(HealthStatus.HEALTHY)

    twins.bind(DEGRADED_THRESHOLD=0.01)
    assert twins.call(100, 6) == Returned(HealthStatus.DEGRADED)
    twins.unbind("DEGRADED_THRESHOLD")
    assert twins.call(100, 6) == Returned(HealthStatus.HEALTHY)

    monkeypatch.delattr(builtins, "DEGRADED_THRESHOLD")
    assert twins.call(100, 6).type is NameError
    assert twins.call(100, 30) == Returned(HealthStatus.UNHEALTHY)


@settles
def test_module_name_shadows_the_builtins(twins, monkeypatch, settle):
    settle(twins)
    monkeypatch.setattr(builtins, "UNHEALTHY_THRESHOLD", 0.0, raising=False)
    assert twins.call(100, 6) == Returned(HealthStatus.DEGRADED)


@settles
def test_health_status_from_builtins(twins, monkeypatch, settle):
    monkeypatch.delattr(builtins, "HealthStatus", raising=False)
    settle(twins)
    in_builtins = stand_in("builtins")
    monkeypatch.setattr(builtins, "HealthStatus", in_builtins, raising=False)
    assert settle(twins)[2] == Returned(HealthStatus.DEGRADED)

    twins.unbind("HealthStatus")
    assert settle(twins)[2] == Returned(in_builtins.DEGRADED)
    builtins.HealthStatus = HealthStatus
    assert settle(twins)[2] == Returned(HealthStatus.DEGRADED)
    monkeypatch.delattr(builtins, "HealthStatus")
    assert all(result.type is NameError for result in probe(twins))


def test_builtins_are_shared(twins, fresh_twins, monkeypatch):
    modules = [twins, fresh_twins]
    for pair in modules:
        warm(pair)
        pair.unbind("UNHEALTHY_THRESHOLD")
    monkeypatch.setattr(builtins, "UNHEALTHY_THRESHOLD", 0.01, raising=False)
    for pair in modules:
        assert pair.call(100, 6) == Returned(pair.module.HealthStatus.UNHEALTHY)


def test_a_name_of_the_builtins_follows_its_entry_there(fresh_status, monkeypatch):
    module = fresh_status
    del module.DEGRADED_THRESHOLD
    monkeypatch.setattr(builtins, "DEGRADED_THRESHOLD", 0.01, raising=False)
    warm(module)
    monkeypatch.setattr(builtins, "DEGRADED_THRESHOLD", 0.5)
    results = []
    changed = change_in_counts(module, lambda: results.append(
        module.calculate_health_status(100, 6)))
    assert results == [module.HealthStatus.HEALTHY]
    assert changed["DEGRADED_THRESHOLD"] == {"hits": 1}
    # Bound in the module namespace again, it shadows the builtins' entry.
    module.DEGRADED_THRESHOLD = 0.01
    assert change_in_counts(module, lambda: module.calculate_health_status(100, 6))[
        "DEGRADED_THRESHOLD"] == REFILLED
    assert module.calculate_health_status(100, 6) is module.HealthStatus.DEGRADED
