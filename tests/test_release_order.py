"""A call lets go of each object at the step where the plain function does.

The interpreter's comparison releases both operands before the truth test of its result,
and the truth test's result is released before the next step. So a threshold that a
comparison unbinds from the namespace (its call's reference then being the last) is freed
right after that comparison, and its __del__ or weakref callback runs before the next name
is resolved. A finalizer that rebinds a name there is seen by the rest of the call. Each
case here runs the same scenario against the module and against the plain function of the
same body, and compares what the two calls give.
"""

import gc
import weakref

import pytest

from harness import fresh_module, replacement_class
from hostile import (
    FinalizedSelfDeletingThreshold,
    ResultActingOnRelease,
    SelfDeletingThreshold,
    ThresholdWhoseComparisonGives,
    TotalWhoseZeroTestGives,
)
from oracle import PROBES, make_oracle, outcome

pytestmark = [pytest.mark.memcheck, pytest.mark.usefixtures("cache_engages")]

# What the finalizer does to the module it was made for.
ACTIONS = {
    "rebinds HealthStatus": lambda module: setattr(
        module, "HealthStatus", replacement_class("set by a finalizer")),
    "rebinds DEGRADED_THRESHOLD": lambda module: setattr(module, "DEGRADED_THRESHOLD", 0.9),
    # (The threshold being freed may have unbound itself already.)
    "unbinds DEGRADED_THRESHOLD": lambda module: vars(module).pop("DEGRADED_THRESHOLD", None),
    "unbinds HealthStatus": lambda module: vars(module).pop("HealthStatus", None),
}


def with_del(module, name, answer, act):
    return FinalizedSelfDeletingThreshold(module, name, answer, lambda: act(module))


# The weak references of with_weakref_callback, kept alive so that their callbacks run.
references = []


def with_weakref_callback(module, name, answer, act):
    threshold = SelfDeletingThreshold(module, name, answer)
    references.append(weakref.ref(threshold, lambda _: act(module)))
    return threshold


# How the threshold that unbinds itself while it is compared (hostile.SelfDeletingThreshold),
# its call's reference then its last, tells of its release.
FINALIZERS = {"__del__": with_del, "weakref callback": with_weakref_callback}

# Which threshold unbinds itself, what its comparison answers, and the call that reaches it.
COMPARISONS = {
    "unhealthy, exceeded": ("UNHEALTHY_THRESHOLD", True, (100, 30)),
    "unhealthy, not exceeded": ("UNHEALTHY_THRESHOLD", False, (100, 30)),
    "degraded, exceeded": ("DEGRADED_THRESHOLD", True, (100, 10)),
    "degraded, not exceeded": ("DEGRADED_THRESHOLD", False, (100, 10)),
}


def run(module, comparison, finalizer, action):
    name, answer, counts = comparison
    setattr(module, name, finalizer(module, name, answer, action))
    result = outcome(module.calculate_health_status, *counts)
    gc.collect()
    return result


@pytest.mark.parametrize("action", ACTIONS.values(), ids=ACTIONS.keys())
@pytest.mark.parametrize("finalizer", FINALIZERS.values(), ids=FINALIZERS.keys())
@pytest.mark.parametrize("comparison", COMPARISONS.values(), ids=COMPARISONS.keys())
def test_threshold_is_released_right_after_its_comparison(comparison, finalizer, action):
    module = fresh_module()
    for counts in PROBES:
        module.calculate_health_status(*counts)  # the cache holds every name
    oracle = make_oracle(module)
    got = run(module, comparison, finalizer, action)
    expected = run(oracle, comparison, finalizer, action)
    assert repr(got) == repr(expected)
    references.clear()


# The steps whose comparison gives a result, fresh at each comparison, whose truth test
# answers `truth` and whose release runs `act`.
def judged_zero_test(module, truth, act):
    total = TotalWhoseZeroTestGives(lambda: ResultActingOnRelease(truth, act))
    return outcome(module.calculate_health_status, total, 1)


def judged_unhealthy_test(module, truth, act):
    module.UNHEALTHY_THRESHOLD = ThresholdWhoseComparisonGives(
        lambda: ResultActingOnRelease(truth, act))
    return outcome(module.calculate_health_status, 100, 30)


JUDGED = {"zero test": judged_zero_test, "unhealthy test": judged_unhealthy_test}


@pytest.mark.parametrize("truth", [True, False])
@pytest.mark.parametrize("step", JUDGED.values(), ids=JUDGED.keys())
@pytest.mark.parametrize("action", ACTIONS.values(), ids=ACTIONS.keys())
def test_comparison_result_is_released_before_the_next_step(step, truth, action):
    module = fresh_module()
    for counts in PROBES:
        module.calculate_health_status(*counts)
    oracle = make_oracle(module)
    got = step(module, truth, lambda: action(module))
    expected = step(oracle, truth, lambda: action(oracle))
    assert repr(got) == repr(expected)


class Observed:
    """A comparison result whose truth is whether the threshold compared is gone yet."""

    def __init__(self, released):
        self.released = released

    def __bool__(self):
        return self.released["yes"]


def observed_by_del(module, released):
    return FinalizedSelfDeletingThreshold(module, "UNHEALTHY_THRESHOLD", Observed(released),
                                          lambda: released.update(yes=True))


def observed_by_weakref(module, released):
    threshold = SelfDeletingThreshold(module, "UNHEALTHY_THRESHOLD", Observed(released))
    references.append(weakref.ref(threshold, lambda _: released.update(yes=True)))
    return threshold


# How the threshold that unbinds itself while it is compared, answering with an Observed,
# tells of its release.
OBSERVERS = {"__del__": observed_by_del, "weakref callback": observed_by_weakref}


@pytest.mark.parametrize("observed", OBSERVERS.values(), ids=OBSERVERS.keys())
def test_threshold_is_released_before_the_truth_test_of_its_comparison(observed):
    module = fresh_module()
    for counts in PROBES:
        module.calculate_health_status(*counts)
    oracle = make_oracle(module)
    results = []
    for target in (module, oracle):
        released = {"yes": False}
        target.UNHEALTHY_THRESHOLD = observed(target, released)
        results.append(target.calculate_health_status(100, 30))
        assert released["yes"]
    references.clear()
    assert results == [module.HealthStatus.UNHEALTHY] * 2
