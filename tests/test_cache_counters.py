"""What keeps the cache paying for itself, as its own counters show it.

calculate_health_status._cache_info gives, for each name the function resolves and each
member it reads, how often its slot answered (hits), how often the uncached operation ran
(lookups), how often an answer was filled in (fills) or could not be (refusals), how often
a fill was found stale when next needed (invalidations), and how many more misses take
the uncached path before the next try to fill (misses_to_skip). The tests here are those
of the index's last rows (src/name_cache.hpp, "index begins"), in its order:

- a name not found: the NameError carries the name;
- fills that do not pay: the slot backs off;
- the answers the cache gives, counted where _cache_info shows them: a call looks up and
  fills what it reaches, a change invalidates what it must and nothing more, and the
  next call fills again;
- a warm call: it is answered from the warm answers.

The rows between (a recursion through the operands, a call at the recursion limit, a
finalizer set off by a threshold's release) have their tests in test_recursion.py and
test_release_order.py. The answers of the cache after each change are compared with the
plain function in the other test_cache_*.py files.
"""

import builtins

import pytest

from harness import bound_again, fresh_module, replacement_class, run_snippet
from oracle import (
    COUNTS,
    PROBE_PATHS,
    PROBES,
    REFILLED,
    SLOTS,
    change_in_counts,
    make_oracle,
    outcome,
    slot_counts,
    warm,
)

pytestmark = [pytest.mark.memcheck, pytest.mark.usefixtures("cache_engages")]


def counters(module):
    return slot_counts(module.calculate_health_status)


def warm_counts(module):
    return module.calculate_health_status._cache_info["warm answers"]


def call(module, counts):
    return lambda: module.calculate_health_status(*counts)


@pytest.fixture
def module(fresh_status):
    """A module of the test's own, made after cache_engages collected garbage: the records
    its warm calls make are the newest, so that no other object's takes them back."""
    return fresh_status


# Each return of the function: the call that reaches it, and the slots it reads.
PATHS = {path: (counts, reads) for path, (counts, _, reads) in PROBE_PATHS.items()}


# ---------------------------------------------------------------------------------------
# A name not found: the NameError carries the name
# ---------------------------------------------------------------------------------------


@pytest.mark.parametrize(("name", "counts"), [("UNHEALTHY_THRESHOLD", (100, 30)),
                                              ("DEGRADED_THRESHOLD", (100, 6)),
                                              ("HealthStatus", (0, 1))])
def test_name_error_names_the_name(name, counts):
    module = fresh_module()
    warm(module)
    oracle = make_oracle(module)
    delattr(module, name)
    delattr(oracle, name)
    for function in (module.calculate_health_status, oracle.calculate_health_status):
        with pytest.raises(NameError) as caught:
            function(*counts)
        assert caught.value.name == name


# Each name, and a call that resolves it and then raises NameError once it is missing.
MISSING = {
    "UNHEALTHY_THRESHOLD": (100, 30),
    "DEGRADED_THRESHOLD": (100, 6),
    "HealthStatus": (0, 1),
}


@pytest.mark.parametrize(("name", "counts"), MISSING.items(), ids=MISSING.keys())
def test_a_name_error_is_looked_up_each_time_and_fills_nothing(module, name, counts):
    """A NameError is no answer to fill in: each call that raises it looks the name up
    afresh and takes nothing from the slot, whose one fill went stale once. Bound again,
    the name gives what the plain function gives."""
    warm(module)
    oracle = make_oracle(module)
    value = getattr(module, name)
    delattr(module, name)
    delattr(oracle, name)
    before = counters(module)[name]
    for _ in range(3):
        got = outcome(module.calculate_health_status, *counts)
        assert got == outcome(oracle.calculate_health_status, *counts)
        assert got.type is NameError and got.error.name == name
    after = counters(module)[name]
    assert {count: after[count] - before[count] for count in COUNTS} == {
        "hits": 0, "lookups": 3, "fills": 0, "refusals": 0, "invalidations": 1}
    setattr(module, name, value)
    setattr(oracle, name, value)
    for _ in range(2):
        assert [outcome(module.calculate_health_status, *path) for path, _ in PATHS.values()] == [
            outcome(oracle.calculate_health_status, *path) for path, _ in PATHS.values()]


# ---------------------------------------------------------------------------------------
# Fills that do not pay: the slot backs off
# ---------------------------------------------------------------------------------------


def misses_tried(misses):
    """The misses, of the first `misses`, that try a fill when every try is refused: each
    refusal doubles the wait, up to 4095 misses, so the tries come at 1, 3, 7, 15, ..."""
    tried, wait, miss = [], 0, 1
    while miss <= misses:
        tried.append(miss)
        wait = min(2 * wait + 1, 4095)
        miss += wait + 1
    return tried


def test_refused_fills_back_off_doubling_up_to_4095_misses(module):
    # A key that is not a str: every lookup in the namespace may run Python code.
    vars(module)[1] = "not a str key"
    misses = 9000
    tried = set(misses_tried(misses))
    waits = []
    for miss in range(1, misses + 1):
        module.calculate_health_status(100, 30)
        if miss in tried:
            waits.append(counters(module)["UNHEALTHY_THRESHOLD"]["misses_to_skip"])
    slot = counters(module)["UNHEALTHY_THRESHOLD"]
    assert (slot["lookups"], slot["fills"]) == (misses, 0)
    assert slot["refusals"] == len(misses_tried(misses))
    assert slot["refused"] == {"key_not_exact_str": slot["refusals"]}
    # The misses each refusal makes the slot wait: doubled each time, capped at 4095.
    assert waits == [min(2 ** (index + 1) - 1, 4095) for index in range(len(waits))]
    assert waits[-1] == 4095


def wasted_rounds(module, rounds):
    """UNHEALTHY_THRESHOLD deleted and bound again before each call: a fill made in one
    round goes stale in the next before it answered. Returns the fills they made."""
    before = counters(module)["UNHEALTHY_THRESHOLD"]["fills"]
    for _ in range(rounds):
        bound_again("UNHEALTHY_THRESHOLD", 0.2)(module)
        module.calculate_health_status(100, 30)
    return counters(module)["UNHEALTHY_THRESHOLD"]["fills"] - before


def test_fills_that_never_answer_back_off(module):
    module.calculate_health_status(100, 30)
    fills = wasted_rounds(module, 100)
    slot = counters(module)["UNHEALTHY_THRESHOLD"]
    assert slot["hits"] == 0 and slot["lookups"] == 101
    assert fills <= len(misses_tried(100))


def test_a_fill_that_paid_starts_the_backoff_over(module):
    module.calculate_health_status(100, 30)
    while counters(module)["UNHEALTHY_THRESHOLD"]["unpaid"]:
        module.calculate_health_status(100, 30)  # the answers that pay for the fill
    from_the_start = wasted_rounds(module, 20)

    again = fresh_module()
    again.calculate_health_status(100, 30)
    wasted_rounds(again, 60)
    # Calls with no rebinding: the slot fills once its wait is over, then answers until the
    # fill has paid for itself.
    fills = counters(again)["UNHEALTHY_THRESHOLD"]["fills"]
    while (counters(again)["UNHEALTHY_THRESHOLD"]["fills"] == fills
           or counters(again)["UNHEALTHY_THRESHOLD"]["unpaid"]):
        again.calculate_health_status(100, 30)
    assert wasted_rounds(again, 20) == from_the_start > 1


def test_a_fill_pays_for_the_records_it_needed(module):
    """The first fill of a new module's namespace needs a record for it, and owes more
    answers than the same slot's fill once the record is there."""
    module.calculate_health_status(100, 30)
    first = counters(module)["UNHEALTHY_THRESHOLD"]["unpaid"]
    while counters(module)["UNHEALTHY_THRESHOLD"]["unpaid"]:
        module.calculate_health_status(100, 30)
    bound_again("UNHEALTHY_THRESHOLD", 0.2)(module)
    module.calculate_health_status(100, 30)
    slot = counters(module)["UNHEALTHY_THRESHOLD"]
    assert (slot["fills"], slot["invalidations"]) == (2, 1)
    assert first > slot["unpaid"] > 0


def test_a_fill_that_went_stale_owes_nothing(module):
    module.calculate_health_status(100, 30)
    assert counters(module)["UNHEALTHY_THRESHOLD"]["unpaid"] > 0
    bound_again("UNHEALTHY_THRESHOLD", 0.2)(module)
    module.calculate_health_status(100, 30)
    slot = counters(module)["UNHEALTHY_THRESHOLD"]
    # Judged unpaid, the slot waits before its next fill, and nothing is owed meanwhile.
    assert (slot["invalidations"], slot["fills"], slot["unpaid"]) == (1, 1, 0)


MODULES_IN_TURN = """
from harness import fresh_module
module_count, calls_each, rounds = {module_count}, {calls_each}, {rounds}
modules = [fresh_module() for _ in range(module_count)]
for _ in range(rounds):
    for module in modules:
        for _ in range(calls_each):
            module.calculate_health_status(100, 6)
info = modules[0].calculate_health_status._cache_info
report(fills=info["UNHEALTHY_THRESHOLD"]["fills"],
       skipped=info["UNHEALTHY_THRESHOLD"]["misses_to_skip"])
"""


def test_modules_in_turn_whose_fills_do_not_pay_back_off():
    """More modules than records, each called three times in turn: each fill needs a record
    again, and two answers do not pay for one."""
    rounds = 40
    reported = run_snippet(MODULES_IN_TURN.format(module_count=40, calls_each=3, rounds=rounds))
    assert reported["fills"] <= rounds // 4, reported


# ---------------------------------------------------------------------------------------
# The answers the cache gives, counted where _cache_info shows them
# ---------------------------------------------------------------------------------------


def test_the_counters_are_the_function_s_own_and_read_only(module):
    assert set(module.calculate_health_status._cache_info) == {*SLOTS, "warm answers"}
    assert warm_counts(module) == {"taken": 0, "hits": 0}
    info = counters(module)
    assert set(info) == set(SLOTS)
    assert all(set(slot) == {*COUNTS, "refused", "unpaid", "misses_to_skip"}
               for slot in info.values())
    info["HealthStatus"]["hits"] = -1
    assert counters(module)["HealthStatus"]["hits"] == 0
    with pytest.raises(AttributeError):
        module.calculate_health_status._cache_info = {}
    assert "_cache_info" not in dir(module.calculate_health_status)
    assert not hasattr(module._get_threshold, "_cache_info")


@pytest.mark.parametrize(("counts", "reads"), PATHS.values(), ids=PATHS.keys())
def test_first_call_looks_up_and_fills_each_slot_it_reaches(module, counts, reads):
    assert change_in_counts(module, call(module, counts)) == {
        slot: {"lookups": 1, "fills": 1} for slot in reads}


# A change, the call made after it, and the slots the call finds stale; every other slot
# the call reads answers from the cache.
CHANGES = {
    "UNHEALTHY_THRESHOLD deleted and bound again": (
        bound_again("UNHEALTHY_THRESHOLD", 0.2), (100, 6), {"UNHEALTHY_THRESHOLD"}),
    "DEGRADED_THRESHOLD deleted and bound again": (
        bound_again("DEGRADED_THRESHOLD", 0.05), (100, 6), {"DEGRADED_THRESHOLD"}),
    "HealthStatus rebound": (
        lambda m: setattr(m, "HealthStatus", replacement_class("rebound")), (100, 30),
        {"HealthStatus.UNHEALTHY"}),
    "a member set on the class": (
        lambda m: type.__setattr__(m.HealthStatus, "DEGRADED", "set on the class"), (100, 6),
        {"HealthStatus.DEGRADED"}),
}


@pytest.mark.parametrize(("change", "counts", "stale"), CHANGES.values(), ids=CHANGES.keys())
def test_change_invalidates_its_own_slots_and_the_next_call_fills_again(
        module, change, counts, stale):
    warm(module)
    change(module)
    reads = next(reads for path, reads in PATHS.values() if path == counts)
    expected = {slot: REFILLED if slot in stale else {"hits": 1} for slot in reads}
    assert change_in_counts(module, call(module, counts)) == expected
    assert change_in_counts(module, call(module, counts)) == {slot: {"hits": 1} for slot in reads}


def test_change_elsewhere_invalidates_nothing(module, monkeypatch):
    other = fresh_module()
    warm(other)
    warm(module)

    def elsewhere():
        module.unrelated = 1
        other.UNHEALTHY_THRESHOLD = float("0.5")
        del other.DEGRADED_THRESHOLD
        # A name the module namespace holds does not depend on the builtins.
        monkeypatch.setattr(builtins, "UNHEALTHY_THRESHOLD", 0.9, raising=False)
        for counts in PROBES:
            module.calculate_health_status(*counts)

    changed = change_in_counts(module, elsewhere)
    assert all(moved == {"hits": moved["hits"]} for moved in changed.values()), changed


def test_a_failed_allocation_fails_the_read_with_memory_error():
    # Each of the read's allocations made to fail in turn: the dict of every slot, its
    # counts, the names of the member slots. The counters are read whole afterwards.
    result = run_snippet(
        """
        import status
        from oracle import PROBES
        function = status.calculate_health_status
        for counts in PROBES:
            function(*counts)
        before = function._cache_info
        outcomes = failing_each_allocation(lambda: function._cache_info, 200)
        report(outcomes=outcomes, same=function._cache_info == before)
        """
    )
    assert set(result["outcomes"]) == {"MemoryError: ", "returned"}, result["outcomes"]
    assert result["same"] is True


# ---------------------------------------------------------------------------------------
# A warm call: it is answered from the warm answers, taken again once the clock moved
# ---------------------------------------------------------------------------------------


@pytest.mark.parametrize(("counts", "reads"), PATHS.values(), ids=PATHS.keys())
def test_warm_call_is_answered_from_the_cache(module, counts, reads):
    warm(module)
    before = warm_counts(module)
    assert change_in_counts(module, call(module, counts)) == {slot: {"hits": 1} for slot in reads}
    # The warm answers gave it, taken before and not again.
    assert warm_counts(module) == {"taken": before["taken"], "hits": before["hits"] + 1}


def test_warm_answers_take_a_slot_filled_after_them(module):
    """The unhealthy path alone warms the cache; a member filled by a later call, which no
    dict event tells of, still makes its way into the warm answers."""
    for _ in range(20):
        module.calculate_health_status(100, 30)
    for _ in range(20):
        module.calculate_health_status(0, 1)  # HealthStatus.HEALTHY filled
    hits = warm_counts(module)["hits"]
    module.calculate_health_status(0, 1)
    assert warm_counts(module)["hits"] == hits + 1
