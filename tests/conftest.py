"""The fixtures the test files share; their plain helpers are in harness.py, the oracles
and the tables of what status holds in oracle.py.

- `fresh_status`: a status module object of the test's own (harness.fresh_module), free
  to be changed: the shared module in sys.modules stays as it is.
- `twins`, `fresh_twins`: the shared module, or a fresh one, with its oracle
  (oracle.Twins), the thresholds at their defaults.
- `pristine`: fresh_status's namespace as it was imported (hostile.Pristine), for a test
  that vandalises it: `pristine.restore()` puts it back.
- `cache_engages`: for the tests of the cache, a check before each that the cache does
  answer warm calls in this process, so that they do not test the uncached path unawares.
  It runs before the test's other fixtures, so that a fresh_status is made after it.
- `failing_watcher`, `type_watcher`: another dict watcher (hostile.FailingWatcher), or a
  type watcher, whose callback fails at every event, so that sys.unraisablehook runs
  while the interpreter notifies a change; given back after the test.

Every test runs with `shared_state_is_restored`: whatever it changes of what the process
shares (the shared module, its class and functions, builtins, os.environ, sys.modules'
entries, the switch interval, the recursion limit) must be as it found it when it ends,
or the test errors. A change that cannot be undone (a dict left in CPython's general
layout, for one) belongs in a fresh interpreter: harness.run_snippet.
"""

import builtins
import enum
import gc
import os

import pytest

import hostile
from harness import changes, fresh_module, shared_state
from oracle import DEFAULT_THRESHOLDS, Twins, slot_counts, warm


@pytest.fixture
def fresh_status():
    """A status module object of the test's own; sys.modules keeps the shared one."""
    return fresh_module()


@pytest.fixture
def pristine(fresh_status):
    """The namespace of fresh_status as it was imported: its restore() puts it back."""
    return hostile.Pristine(fresh_status)


def _twins(module, monkeypatch):
    # Bound through monkeypatch, so that the thresholds are put back after the test
    # whatever it stores in them.
    pair = Twins(module, monkeypatch)
    pair.bind(**DEFAULT_THRESHOLDS)
    return pair


@pytest.fixture
def twins(monkeypatch):
    """The shared status module and its oracle, with the default thresholds."""
    import status

    return _twins(status, monkeypatch)


@pytest.fixture
def fresh_twins(fresh_status, monkeypatch):
    """The test's own status module (fresh_status) and its oracle, with the default
    thresholds."""
    return _twins(fresh_status, monkeypatch)


@pytest.fixture
def cache_engages():
    """Fails a test of the cache when the cache does not engage before it: a warm call of a
    new module object must be answered from the cache, every slot it reads counting a hit
    and none a lookup. (Something left behind by an earlier test, another dict watcher for
    one, could leave every fill refused.) Garbage is collected first, so that the dicts of
    earlier tests' objects give their records back."""
    gc.collect()
    module = fresh_module()
    warm(module)
    before = slot_counts(module.calculate_health_status)
    warm(module)
    after = slot_counts(module.calculate_health_status)
    for slot, counts in after.items():
        assert counts["lookups"] == before[slot]["lookups"], (slot, before[slot], counts)
        assert counts["hits"] > before[slot]["hits"], (slot, before[slot], counts)


@pytest.fixture
def failing_watcher():
    """A dict watcher of _testcapi whose callback fails at every event, registered when it
    first watches (hostile.FailingWatcher); its id is given back after the test."""
    watcher = hostile.FailingWatcher(pytest.importorskip("_testcapi"))
    try:
        yield watcher
    finally:
        watcher.clear()


@pytest.fixture
def type_watcher():
    """A type watcher id of _testcapi whose callback fails at every event; cleared after."""
    testcapi = pytest.importorskip("_testcapi")
    watcher = testcapi.add_type_watcher(1)
    try:
        yield watcher
    finally:
        testcapi.clear_type_watcher(watcher)


@pytest.fixture(autouse=True)
def shared_state_is_restored():
    """Fails the test that leaves the process's shared state changed."""
    import status

    # Held for the test, so that no id above can be reused by another object meanwhile.
    held = [status, *vars(status).values(), *vars(status.HealthStatus).values(),
            *vars(builtins).values(), os.environ, enum.Enum]
    before = shared_state()
    yield
    after = shared_state()
    del held
    changed = changes(before, after)
    assert not changed, f"the test left the shared state changed: {changed}"


def pytest_collection_finish(session):
    if hostile.LIGHT:
        # In a light run (under valgrind) a collection that walks the whole of pytest's
        # heap takes a second; what the tests collect is their own objects.
        gc.collect()
        gc.freeze()
