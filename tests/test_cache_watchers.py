"""The cache's dict watcher among others, and in more than one interpreter.

The module follows the dicts it relies on through a dict watcher holding the interpreter's
highest watcher id. Other watchers can run Python code while a change is being notified,
before the change is made; another watcher's callback, run after the module's, could
change a dict again unseen; and a class can be shared by two interpreters. The tests here
are those of the index's rows (src/name_cache.hpp, "index begins") that concern the
watchers, in its order:

- another watcher runs code while a change is notified;
- another watcher's callback runs after ours;
- a dict changed in another interpreter.

Each compares the module, step by step, with a plain Python module of the same body put
through the same steps; where the interpreter must be left with watchers taken, or a
class shared with a sub-interpreter, in a fresh interpreter.
"""

import gc
import sys

import pytest

import status
from harness import fresh_module, member_texts, replacement_class, run_snippet, stand_in
from hostile import churn
from oracle import PROBES, Returned, agrees_with_its_oracle, make_oracle, probe, slot_counts, warm

pytestmark = [pytest.mark.memcheck, pytest.mark.usefixtures("cache_engages")]


# ---------------------------------------------------------------------------------------
# Another watcher runs code while a change is notified
# ---------------------------------------------------------------------------------------


def test_namespace_first_watched_while_another_watcher_was_registered_fills_once_it_is_gone():
    testcapi = pytest.importorskip("_testcapi")
    other = testcapi.add_dict_watcher(0)
    try:
        # The module's namespace is first watched now: no fill can be trusted yet.
        module = fresh_module()
        for _ in range(3):
            module.calculate_health_status(100, 30)
        slot = slot_counts(module.calculate_health_status)["UNHEALTHY_THRESHOLD"]
        assert (slot["fills"], slot["refusals"]) == (0, 2)
    finally:
        testcapi.clear_dict_watcher(other)
    for _ in range(20):
        module.calculate_health_status(100, 30)
    slot = slot_counts(module.calculate_health_status)["UNHEALTHY_THRESHOLD"]
    assert slot["fills"] == 1 and slot["hits"] > 0


def test_dict_first_watched_by_a_refused_fill_before_another_watcher_is_trusted(fresh_status):
    """A fill refused at the first of its dicts (a metaclass's dict holding a key that is
    no str) has watched the others already, the class's own dict among them, while no
    other watcher was registered: a watcher registered later runs before the module's, so
    a fill relying on that dict is made while it is registered."""
    testcapi = pytest.importorskip("_testcapi")
    module = fresh_status

    def member_slot():
        return slot_counts(module.calculate_health_status)["HealthStatus.UNHEALTHY"]

    clean = type("Clean", (type,), {})
    # A class of the clean metaclass first: the dicts of its MRO are watched and trusted.
    module.HealthStatus = clean("Other", (), member_texts("other"))
    module.calculate_health_status(100, 30)
    while member_slot()["unpaid"]:
        module.calculate_health_status(100, 30)
    planted = type("Planted", (type,), {})
    gc.get_referents(vars(planted))[0][1] = "no str"
    holder = planted("Holder", (), member_texts("own"))
    module.HealthStatus = holder
    assert module.calculate_health_status(100, 30) == "own UNHEALTHY"
    refused = member_slot()
    assert refused["refused"] == {"key_not_exact_str": 1}
    other = testcapi.add_dict_watcher(0)
    try:
        holder.__class__ = clean
        for _ in range(4):
            assert module.calculate_health_status(100, 30) == "own UNHEALTHY"
        filled = member_slot()
    finally:
        testcapi.clear_dict_watcher(other)
    assert filled["refused"] == refused["refused"]
    assert filled["fills"] == refused["fills"] + 1 and filled["hits"] > refused["hits"]


WINDOW_CASES = {
    "unhealthy threshold": ("UNHEALTHY_THRESHOLD", lambda: float("0.25"), lambda: float("0.5")),
    "degraded threshold": ("DEGRADED_THRESHOLD", lambda: float("0.01"), lambda: float("0.5")),
    "health status": ("HealthStatus", lambda: stand_in("old"), lambda: stand_in("new")),
    "health status class": ("HealthStatus", lambda: replacement_class("old"),
                            lambda: replacement_class("new")),
}


def window_scenario(module, failing_watcher, name, make_old, make_new, warmed=True,
                    unwatch_first=False):
    """Rebinds `name` while a call made from inside the notification refills the cache.

    Unwarmed, the module has never looked at its namespace: the call in the window is its
    first, and starts watching a dict whose change is already being notified. With
    unwatch_first, the other watcher stops watching the dict before that call.
    """
    setattr(module, name, make_old())
    before = probe(module) if warmed else None
    during = []
    failing_watcher.watch(vars(module))

    def hook(unraisable):
        if unwatch_first:
            failing_watcher.unwatch(vars(module))
        during.append(probe(module))

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(sys, "unraisablehook", hook)
        # The old value is owned by the namespace alone: the store frees it.
        setattr(module, name, make_new())
    # Again after an unwatch in the window: 3.12 writes back the watchers it notified.
    failing_watcher.unwatch(vars(module))
    churn()
    return before, during, probe(module)


WINDOW_TIMINGS = {
    "warm": (True, False),
    "first call in the window": (False, False),
    "first call after the other watcher unwatched": (False, True),
}


@pytest.mark.parametrize(("warmed", "unwatch_first"), WINDOW_TIMINGS.values(),
                         ids=WINDOW_TIMINGS.keys())
@pytest.mark.parametrize(("name", "make_old", "make_new"), WINDOW_CASES.values(),
                         ids=WINDOW_CASES.keys())
def test_call_from_inside_another_watchers_notification(fresh_status, failing_watcher, name,
                                                        make_old, make_new, warmed,
                                                        unwatch_first):
    oracle = make_oracle(fresh_status)
    got = window_scenario(fresh_status, failing_watcher, name, make_old, make_new, warmed,
                          unwatch_first)
    expected = window_scenario(oracle, failing_watcher, name, make_old, make_new, warmed,
                               unwatch_first)
    # As text: the stand-ins of the two runs are different objects.
    assert repr(got) == repr(expected)
    before, during, after = got
    assert len(during) == 1 and during[0] != after
    if warmed:
        assert during[0] == before


def test_first_member_read_inside_a_notification_of_the_class_dict(fresh_twins,
                                                                  failing_watcher):
    class Holder:
        HEALTHY, UNHEALTHY = "h", "u"

    Holder.DEGRADED = "".join(["old ", "degraded"])  # owned by the class dict alone
    warm(fresh_twins)
    fresh_twins.bind(HealthStatus=Holder)
    class_dict = gc.get_referents(vars(Holder))[0]
    during = []
    failing_watcher.watch(class_dict)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(sys, "unraisablehook",
                      lambda unraisable: during.append(fresh_twins.call(100, 6)))
        Holder.DEGRADED = "new degraded"
    failing_watcher.unwatch(class_dict)
    # 3.13 forgets the class's version before the store, so its own type cache can keep
    # what the plain function read in the window; that is the interpreter's to answer for.
    sys._clear_type_cache()
    churn()
    assert during == [Returned(during[0].value)] and during[0].value == "old degraded"
    assert fresh_twins.call(100, 6) == Returned("new degraded")


@pytest.mark.parametrize("name", ["UNHEALTHY_THRESHOLD", "HealthStatus"])
def test_namespace_first_watched_in_a_notification_then_trusted(fresh_status, failing_watcher,
                                                                name):
    """The first look at the namespace inside another watcher's notification: 3.12 undoes
    the watch made then, as it writes the dict's watchers back. Once the other watcher is
    gone the namespace is filled from, and every change of it must still be seen."""
    module = fresh_status
    old, new = (float("0.25"), float("0.5")) if name == "UNHEALTHY_THRESHOLD" else (
        stand_in("old"), stand_in("new"))
    setattr(module, name, old)
    failing_watcher.watch(vars(module))
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(sys, "unraisablehook", lambda unraisable: probe(module))
        setattr(module, name, float("0.3") if name == "UNHEALTHY_THRESHOLD" else stand_in("mid"))
    failing_watcher.unwatch(vars(module))
    failing_watcher.clear()
    for _ in range(40):
        probe(module)  # the namespace is trusted, and its slots filled, by now
    delattr(module, name)
    setattr(module, name, new)
    assert agrees_with_its_oracle(module)
    assert module.calculate_health_status(100, 30) == (
        module.HealthStatus.DEGRADED if name == "UNHEALTHY_THRESHOLD" else "new UNHEALTHY")


# ---------------------------------------------------------------------------------------
# Another watcher's callback runs after ours: the top watcher id
# ---------------------------------------------------------------------------------------

TAKEN_IDS_SNIPPET = """
import _testcapi
if {import_first}:
    # Warmed too, so that its records are made while no other watcher is registered.
    import status
    for _ in range(2):
        [status.calculate_health_status(*counts) for counts in {probes}]
ids = []
while True:
    try:
        ids.append(_testcapi.add_dict_watcher(1))
    except RuntimeError:
        break
failing = max(ids)
for watcher in ids:
    if {free_the_others} and watcher != failing:
        _testcapi.clear_dict_watcher(watcher)
import status
def probe():
    return [repr(status.calculate_health_status(*counts)) for counts in {probes}]
observed = []
status.UNHEALTHY_THRESHOLD = float("0.25")
observed.append(probe())
_testcapi.watch_dict(failing, vars(status))
sys.unraisablehook = lambda unraisable: observed.append(probe())
status.UNHEALTHY_THRESHOLD = float("0.5")
sys.unraisablehook = sys.__unraisablehook__
_testcapi.unwatch_dict(failing, vars(status))
churn()
observed.append(probe())
report(observed=observed)
"""


# When the other watchers take their ids: before the import, every id or only the top one
# (the failing watcher then runs after the module's, which must not cache), or after it,
# every id left (the module holds the top one, and the failing watcher runs before it).
TAKEN_IDS_CASES = {
    "all ids taken": (False, False),
    "top id taken": (False, True),
    "every id left taken after the import": (True, False),
}


@pytest.mark.parametrize(("import_first", "free_the_others"), TAKEN_IDS_CASES.values(),
                         ids=TAKEN_IDS_CASES.keys())
def test_watcher_ids_taken_around_the_import(import_first, free_the_others):
    reported = run_snippet(TAKEN_IDS_SNIPPET.format(import_first=import_first,
                                                    free_the_others=free_the_others,
                                                    probes=PROBES))
    before, during, after = reported["observed"]
    healthy, degraded, unhealthy = (repr(member) for member in status.HealthStatus)
    assert before == during == [healthy, healthy, degraded, unhealthy]
    assert after == [healthy, healthy, degraded, degraded]


def test_the_ids_the_module_probes_with_are_given_back():
    """The module tells whether other dict watchers are registered by taking every free id
    and giving it back: afterwards other code can take all the ids the interpreter and the
    module's own leave."""
    reported = run_snippet(f"""
        import _testcapi, status
        for _ in range(2):
            [status.calculate_health_status(*counts) for counts in {PROBES}]
        # A class of its own: records made for its dict probe the ids again.
        status.HealthStatus = type("Members", (), dict.fromkeys(["HEALTHY", "UNHEALTHY"]))
        [status.calculate_health_status(100, 30) for _ in range(2)]
        ids = []
        while True:
            try:
                ids.append(_testcapi.add_dict_watcher(0))
            except RuntimeError:
                break
        for watcher in ids:
            _testcapi.clear_dict_watcher(watcher)
        report(ids=ids)
        """)
    # Eight ids in all; 3.13 keeps two for itself, and the module holds the top one.
    first_free = 2 if sys.version_info >= (3, 13) else 0
    assert reported["ids"] == list(range(first_free, 7))


def test_the_ids_the_module_tried_are_given_back_when_the_top_one_is_taken():
    """With the top id held by other code the module takes every free id in search of it,
    and keeps none: afterwards other code can take them all again, and the calls, on the
    uncached path, follow every change."""
    reported = run_snippet(f"""
        import _testcapi

        def free_ids():
            ids = []
            while True:
                try:
                    ids.append(_testcapi.add_dict_watcher(0))
                except RuntimeError:
                    break
            for watcher in ids:
                _testcapi.clear_dict_watcher(watcher)
            return ids

        ids = [_testcapi.add_dict_watcher(0) for _ in free_ids()]
        top = max(ids)
        for watcher in ids:
            if watcher != top:
                _testcapi.clear_dict_watcher(watcher)
        before = free_ids()
        import status
        calls = [[repr(status.calculate_health_status(*counts)) for counts in {PROBES}]
                 for _ in range(2)]
        status.UNHEALTHY_THRESHOLD = 0.5
        calls.append(repr(status.calculate_health_status(100, 30)))
        report(top=top, before=before, after=free_ids(), calls=calls)
        """)
    first_free = 2 if sys.version_info >= (3, 13) else 0
    assert reported["top"] == 7
    assert reported["before"] == reported["after"] == list(range(first_free, 7))
    healthy, degraded, unhealthy = (repr(member) for member in status.HealthStatus)
    assert reported["calls"] == [[healthy, healthy, degraded, unhealthy]] * 2 + [degraded]


# ---------------------------------------------------------------------------------------
# A dict changed in another interpreter
# ---------------------------------------------------------------------------------------

SHARED_CLASS = """
import _testcapi, status, sys
from oracle import MEMBERS, make_oracle, outcome

import _testsinglephase  # a single-phase module: its namespace is copied, not remade
shared = _testsinglephase.error
for name in MEMBERS:
    setattr(shared, name, "".join(["old ", name]))  # owned by the class dict alone
oracle = make_oracle(status)
status.HealthStatus = oracle.HealthStatus = shared
for _ in range(3):
    status.calculate_health_status(100, 30)
ran = _testcapi.run_in_subinterp("import gc, _testsinglephase, status\\n" + {change!r})
sys._clear_type_cache()  # the interpreter's own type cache catches up with a raw write
churn()
report(ran=ran, value=shared.UNHEALTHY,
       module=repr(outcome(status.calculate_health_status, 100, 30)),
       oracle=repr(outcome(oracle.calculate_health_status, 100, 30)))
"""

# How the other interpreter changes the class: through setattr, which also moves the
# class's version, or behind its back, which only the dict's event tells.
SHARED_CLASS_CHANGES = {
    "setattr": "_testsinglephase.error.UNHEALTHY = 'new UNHEALTHY'\n",
    "raw write": (
        "gc.get_referents(vars(_testsinglephase.error))[0]['UNHEALTHY'] = 'new UNHEALTHY'\n"),
}


@pytest.mark.parametrize("change", SHARED_CLASS_CHANGES.values(), ids=SHARED_CLASS_CHANGES.keys())
def test_class_shared_with_a_sub_interpreter_changed_there(change):
    pytest.importorskip("_testsinglephase")
    reported = run_snippet(SHARED_CLASS.format(change=change))
    assert reported["ran"] == 0 and reported["value"] == "new UNHEALTHY"
    assert reported["module"] == reported["oracle"] == repr(Returned("new UNHEALTHY"))
