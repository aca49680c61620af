"""Objects that fight back, shared by the tests and by the memory checks.

Almost every step of a call runs Python code of the caller's objects: the zero test's
``__eq__`` and the truth test of its result, the division, the threshold comparisons
and their truth tests, the member read, the keyword names' comparisons, and for
``_get_threshold`` the ``os.environ.get`` and the conversion to ``float``. The objects
here do that code's worst: they unbind or rebind the very names the call is
resolving, drop the last reference to an object the call is using, collect garbage
and reuse the freed memory, or raise. tests/test_hostile.py, test_leaks.py,
test_threads.py and test_module_function.py put them into calls; scripts/valgrind.sh
runs those tests under memcheck, and scripts/sanitize.sh under ASan.

`repeats(normal, light)` is the knob of those runs: with STATUS_TESTS_LIGHT=1 in the
environment (scripts/valgrind.sh sets it, and fresh interpreters inherit it) each
test takes its paths as often as `light` says, not `normal`, and races are bounded by
calls rather than time. Nothing here imports status.
"""

import gc
import os

LIGHT = os.environ.get("STATUS_TESTS_LIGHT", "") not in ("", "0")


def repeats(normal, light):
    """How many times a test repeats a path: `normal`, or `light` in a light run."""
    return light if LIGHT else normal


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


class Verdict:
    """A comparison result whose truth test first acts on the namespace."""

    def __init__(self, truth, action):
        self.truth, self.action = truth, action

    def __bool__(self):
        self.action()
        churn()
        return self.truth


class JudgedTotal:
    """A total_files whose `== 0` answers with a Verdict."""

    def __init__(self, verdict):
        self.verdict = verdict

    def __eq__(self, other):
        return self.verdict

    __hash__ = object.__hash__

    def __rtruediv__(self, other):
        return 0.3


class JudgingThreshold:
    """A threshold whose comparison answers with a Verdict."""

    def __init__(self, verdict):
        self.verdict = verdict

    def __lt__(self, rate):
        return self.verdict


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
