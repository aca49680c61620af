"""Objects that fight back, shared by the tests and by the memory checks: their one home.

Almost every step of a call runs Python code of the caller's objects: the zero test's
``__eq__`` and the truth test of its result, the division, the threshold comparisons
and their truth tests, the member read, the keyword names' comparisons, and for
``_get_threshold`` the ``os.environ.get`` and the conversion to ``float``. The objects
here do that code's worst: they unbind or rebind the very names the call is
resolving, drop the last reference to an object the call is using, collect garbage
and reuse the freed memory, run code while a dict watcher is notified, or raise.
tests/test_hostile.py, the cache's tests (test_cache_*.py), test_release_order.py,
test_leaks.py, test_threads.py and test_module_function.py put them into calls;
scripts/valgrind.sh runs those tests under memcheck, and scripts/sanitize.sh under ASan.

`repeats(normal, light)` is the knob of those runs: with STATUS_TESTS_LIGHT=1 in the
environment (scripts/valgrind.sh sets it, and fresh interpreters inherit it) each
test takes its paths as often as `light` says, not `normal`, and races are bounded by
calls rather than time. `repeat_without_drift(one_round, module, ...)` repeats a round
that way and checks that no reference was lost or kept; `Pristine(module)` puts back a
namespace that a round vandalised. Nothing here imports status, nor the tests' oracle.
"""

import builtins
import gc
import os
import sys

LIGHT = os.environ.get("STATUS_TESTS_LIGHT", "") not in ("", "0")


def repeats(normal, light):
    """How many times a test repeats a path: `normal`, or `light` in a light run."""
    return light if LIGHT else normal


# How many times repeat_without_drift repeats a round.
ROUNDS = repeats(15, 2)


def churn():
    """Frees garbage and reallocates enough small objects to reuse its memory."""
    gc.collect()
    junk = [[index] for index in range(500)] + [float(index) for index in range(200)]
    del junk


def dead(reference):
    """Whether the weakly referenced object is gone, once garbage is collected."""
    gc.collect()
    return reference() is None


class Boom(Exception):
    """What a hostile callback raises."""


class Replacement:
    """What a hostile callback binds to HealthStatus."""

    HEALTHY, DEGRADED, UNHEALTHY = "replaced healthy", "replaced degraded", "replaced unhealthy"


# --- Rounds that vandalise a module, repeated -------------------------------------------


class Pristine:
    """A module's namespace as it is when this is made: restore() puts every entry back,
    the same objects, and original(member) reads a member of the HealthStatus it held."""

    def __init__(self, module):
        self.module = module
        self.namespace = dict(vars(module))

    def restore(self):
        namespace = vars(self.module)
        namespace.clear()
        namespace.update(self.namespace)

    def original(self, member):
        return getattr(self.namespace["HealthStatus"], member)


def repeat_without_drift(one_round, module, *watched):
    """Runs `one_round` ROUNDS times and once more; the reference counts of `watched` and
    of the module's own objects are the same after as before."""
    one_round()
    watched = (
        module.calculate_health_status,
        module._get_threshold,
        module.HealthStatus,
        *module.HealthStatus,
        Replacement,
        *watched,
    )
    gc.collect()
    before = [sys.getrefcount(item) for item in watched]
    for _ in range(ROUNDS):
        one_round()
    gc.collect()
    assert [sys.getrefcount(item) for item in watched] == before


def assert_name_error(call, name):
    """call() raises the NameError of a lookup of `name` that found nothing."""
    try:
        call()
    except NameError as error:
        assert str(error) == f"name '{name}' is not defined", error
    else:
        raise AssertionError(f"no NameError for {name}")


# --- Actions a callback takes on a module's namespace ----------------------------------


def rebind(module, name, value):
    return lambda: setattr(module, name, value)


def unbind(module, name):
    return lambda: delattr(module, name)


def raise_(error):
    def action():
        raise error

    return action


# --- Thresholds, totals and classes that act in the middle of a call -------------------


class SelfDeletingThreshold:
    """`rate > threshold` ends in this reflected __lt__, which deletes the
    threshold from the namespace (the call's reference is then the last one),
    collects, churns memory and only then answers."""

    def __init__(self, module, name, answer):
        self.module, self.name, self.answer = module, name, answer

    def __lt__(self, rate):
        delattr(self.module, self.name)
        churn()
        return self.answer


class SelfDeletingStatus:
    """Bound to HealthStatus: reading a member unbinds HealthStatus first."""

    def __init__(self, module):
        self.module = module

    def __getattr__(self, member):
        del self.module.HealthStatus
        churn()
        return ("impostor", member)


class FinalizedSelfDeletingThreshold(SelfDeletingThreshold):
    """A SelfDeletingThreshold whose release (its __del__) runs `action`."""

    def __init__(self, module, name, answer, action):
        super().__init__(module, name, answer)
        self.action = action

    def __del__(self):
        self.action()


# Comparison results: what the zero test or a threshold's comparison gives, whose truth
# test or release runs Python code of the test's choosing.


class ResultActingOnTruthTest:
    """A comparison result whose truth test first runs `action` (on the namespace, say),
    then churns memory, and only then answers `truth`."""

    def __init__(self, truth, action):
        self.truth, self.action = truth, action

    def __bool__(self):
        self.action()
        churn()
        return self.truth


class ResultActingOnRelease:
    """A comparison result whose truth test answers `truth`, and whose release (its
    __del__) runs `action`."""

    def __init__(self, truth, action):
        self.truth, self.action = truth, action

    def __bool__(self):
        return self.truth

    def __del__(self):
        self.action()


class TotalWhoseZeroTestGives:
    """A total_files whose `== 0` gives what `make_result()` makes (a fresh object each
    time, or the same one); its division gives 0.3."""

    def __init__(self, make_result):
        self.make_result = make_result

    def __eq__(self, other):
        return self.make_result()

    __hash__ = object.__hash__

    def __rtruediv__(self, other):
        return 0.3


class ThresholdWhoseComparisonGives:
    """A threshold whose comparison with the rate (`rate > threshold`, through its
    reflected __lt__) gives what `make_result()` makes."""

    def __init__(self, make_result):
        self.make_result = make_result

    def __lt__(self, rate):
        return self.make_result()


class DoomedThreshold(float):
    """A threshold whose release runs `action` (set on the instance)."""

    def __del__(self):
        self.action()


class RebindingDivisor:
    """A total_files whose division rebinds UNHEALTHY_THRESHOLD, releasing the
    last reference to the old one in the middle of the call."""

    def __init__(self, module):
        self.module = module

    def __rtruediv__(self, error_count):
        self.module.UNHEALTHY_THRESHOLD = 0.5
        churn()
        return 0.3


class RateThatRebinds:
    """A rate that calls `rebind(module)` from inside the first comparison, answering
    False, and answers each later comparison with whether the threshold is "new"; it
    keeps what it was compared with."""

    def __init__(self, module, rebind):
        self.module = module
        self.rebind = rebind
        self.compared_with = []

    def __gt__(self, other):
        self.compared_with.append(other)
        if len(self.compared_with) == 1:
            self.rebind(self.module)
            return False
        return other == "new"


class TotalGivingRateThatRebinds:
    """A total_files, not zero, whose division gives a RateThatRebinds (its `rate`)."""

    def __init__(self, module, rebind):
        self.rate = RateThatRebinds(module, rebind)

    def __eq__(self, other):
        return False

    __hash__ = object.__hash__

    def __rtruediv__(self, other):
        return self.rate


# --- os.environ replaced from inside its own get -----------------------------------------


class Environ:
    """A mapping whose get runs `action` before answering."""

    def __init__(self, answer, action):
        self.answer, self.action = answer, action

    def get(self, key):
        self.action()
        churn()
        return self.answer


class ReplacingValue:
    """A variable's value whose conversion replaces os.environ, then fails."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        os.environ = {}
        churn()
        raise self.error


def replace_environ():
    os.environ = {}


def delete_environ():
    del os.environ


# --- Keys that collide with the names a call resolves ----------------------------------


class CollidingKey(str):
    """A key with the hash of `target` that equals nothing; armed, its __eq__
    runs `action` once, in the middle of the dictionary lookup of `target`."""

    def __new__(cls, target, action):
        key = super().__new__(cls, "colliding " + target)
        key.target, key.action, key.armed = target, action, False
        return key

    def __hash__(self):
        return hash(self.target)

    def __eq__(self, other):
        if self.armed:
            self.armed = False
            self.action()
        return False


def plant(namespace, target, action):
    """Puts a colliding key ahead of `target` in the dictionary's probe order."""
    value = namespace.pop(target)
    key = CollidingKey(target, action)
    namespace[key] = "planted"
    namespace[target] = value
    return key


def colliding_key_compared(module, target, where, counts, expected):
    """Plants a key colliding with `target` and calls a Python function reading the
    global, then calculate_health_status(*counts), three times each; returns how often the
    key was compared by each, and what the calls returned, as [repr, whether it is
    `expected`]. `where` the key is planted: ahead of the name in the module namespace
    ("module"), ahead of it among the builtins, where the name is moved ("builtins"), or
    in the module namespace, which a lookup of the name moved to the builtins searches in
    vain first ("module, name in builtins"). Everything planted or moved is put back."""
    compared = []
    module_namespace, builtins_namespace = vars(module), vars(builtins)
    if where == "module":
        key = plant(module_namespace, target, lambda: compared.append(True))
    else:
        builtins_namespace[target] = module_namespace.pop(target)
    try:
        if where == "builtins":
            key = plant(builtins_namespace, target, lambda: compared.append(True))
        elif where == "module, name in builtins":
            key = CollidingKey(target, lambda: compared.append(True))
            module_namespace[key] = "planted"

        python_function = {}
        exec(f"def classify():\n    return {target}\n", module_namespace, python_function)
        for _ in range(3):
            key.armed = True
            python_function["classify"]()
        by_python = len(compared)

        compared.clear()
        results = []
        for _ in range(3):
            key.armed = True
            result = module.calculate_health_status(*counts)
            results.append([repr(result), result is expected])
        return {"python function": by_python, "module": len(compared), "results": results}
    finally:
        key.armed = False
        for namespace in (module_namespace, builtins_namespace):
            for planted in [item for item in namespace if isinstance(item, CollidingKey)]:
                del namespace[planted]
        builtins_namespace.pop(target, None)


class KeyEqualWhileTold(str):
    """A key `text` with the hash of `name`, equal to `name` only while told["equal"]: a
    lookup of the name compares it, and whether the name is there follows its answer at
    that moment, with no change to the dict."""

    def __new__(cls, text, name, told):
        key = super().__new__(cls, text)
        key.name, key.told = name, told
        return key

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        return self.told["equal"] and other == self.name


class ChurningKeyword(str):
    """A keyword name equal to a parameter's, whose comparison frees and reuses memory."""

    def __eq__(self, other):
        churn()
        return str.__eq__(self, other)

    __hash__ = str.__hash__


# --- One object raising from the hook of choice ----------------------------------------


class Raising:
    """One object playing every role, raising `error` from the chosen hook."""

    def __init__(self, hook, error):
        self.hook, self.error = hook, error

    def _maybe_raise(self, hook):
        if self.hook == hook:
            raise self.error.with_traceback(None)

    def __eq__(self, other):
        self._maybe_raise("__eq__")
        return RaisingTruth(self)

    __hash__ = object.__hash__

    def __rtruediv__(self, other):
        self._maybe_raise("__rtruediv__")
        return 0.3

    def __lt__(self, other):
        self._maybe_raise("__lt__")
        return RaisingTruth(self)

    def __getattr__(self, name):
        self._maybe_raise("__getattr__")
        raise AttributeError(name)

    def get(self, key):
        self._maybe_raise("get")
        return self

    def __float__(self):
        self._maybe_raise("__float__")
        return 0.5


class RaisingTruth:
    def __init__(self, owner):
        self.owner = owner

    def __bool__(self):
        self.owner._maybe_raise("__bool__")
        return False


# --- Another dict watcher, whose callback runs code while a change is notified ---------


class FailingWatcher:
    """A dict watcher of _testcapi (`testcapi`), registered after the module's, whose
    callback fails at every event.

    The interpreter reports the failure through sys.unraisablehook while it notifies the
    change, before the change is made: Python code running in that window. It is
    registered when it first watches, so that what the module looked at before was looked
    at while no other watcher existed.
    """

    def __init__(self, testcapi):
        self.testcapi = testcapi
        self.id = None

    def watch(self, namespace):
        if self.id is None:
            self.id = self.testcapi.add_dict_watcher(1)
        self.testcapi.watch_dict(self.id, namespace)

    def unwatch(self, namespace):
        self.testcapi.unwatch_dict(self.id, namespace)

    def clear(self):
        """Gives the watcher's id back, if it took one."""
        if self.id is not None:
            self.testcapi.clear_dict_watcher(self.id)
            self.id = None


# --- Values an os.environ stand-in hands out -------------------------------------------


class FloatRaises:
    """A value whose conversion to float raises `error`."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        # The same error each time, with no traceback kept from an earlier raise.
        raise self.error.with_traceback(None)

    def __repr__(self):
        return f"FloatRaises({self.error!r})"


class NoGet:
    """An os.environ stand-in without a get."""
