#!/usr/bin/env bash
# Memcheck over every path of the module.
#
#   scripts/valgrind.sh
#
# Builds the module (optimised, with debug info) into a venv of its own and runs, under
# valgrind, a script that takes each path of the module at least once: every class,
# every binding fault, every exception a call can raise, each outcome of
# _get_threshold, the attributes, and callbacks that rebind, unbind and free the names
# and objects a call is using, threads, re-imports, failed imports and sub-interpreters.
# PYTHONMALLOC=malloc makes every Python object a malloc block of its own, so that
# memcheck sees a read of a freed object. The script asserts each outcome; the run
# fails on any memcheck error or failed assertion. (The pytest suite is too slow under
# valgrind; scripts/sanitize.sh runs it against an ASan build.)
#
# PYTHON: the CPython 3.12 to use (default: the first python3.12 on PATH that runs,
# else pyenv's).
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/find_python.sh

PYTHON="$(find_python)" || exit 2
if ! command -v valgrind >/dev/null 2>&1; then
    echo "valgrind.sh: valgrind is not installed" >&2
    exit 2
fi
SUPPRESSIONS="$PWD/scripts/valgrind.supp"

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
echo "valgrind.sh: building with $PYTHON into $WORK/venv"
"$PYTHON" -m venv "$WORK/venv"
"$WORK/venv/bin/python" -m pip install --quiet --disable-pip-version-check \
    --config-settings=cmake.build-type=RelWithDebInfo .

cat >"$WORK/exercise.py" <<'EXERCISE'
import gc
import os
import pickle
import sys
import textwrap
import threading
import time
import types
import weakref
from fractions import Fraction

import _testcapi
import _xxsubinterpreters as interpreters

import status

classify = status.calculate_health_status
get_threshold = status._get_threshold
HealthStatus = status.HealthStatus
HEALTHY, DEGRADED, UNHEALTHY = HealthStatus
PRISTINE = dict(vars(status))


def restore():
    namespace = vars(status)
    namespace.clear()
    namespace.update(PRISTINE)


def churn():
    gc.collect()
    junk = [[index] for index in range(300)] + [float(index) for index in range(100)]
    del junk


def outcome(function, *args, **kwargs):
    try:
        return function(*args, **kwargs)
    except BaseException as error:
        return type(error)


def expect(expected, function, *args, **kwargs):
    result = outcome(function, *args, **kwargs)
    assert result is expected or (type(result) is type(expected) and result == expected), (
        f"{function.__name__}{args}{kwargs}: {result!r}, expected {expected!r}")


# Every class, the zero test, the shortcuts and the generic paths.
for args, expected in [
    ((100, 1), HEALTHY), ((100, 10), DEGRADED), ((100, 30), UNHEALTHY),
    ((20, 1), HEALTHY), ((5, 1), DEGRADED), ((0, 5), HEALTHY), ((0.0, None), HEALTHY),
    ((False, "x"), HEALTHY), ((10.0, 1.0), DEGRADED), ((0.5, 1), UNHEALTHY),
    ((10**30, 10**29), DEGRADED), ((2**60, 2**59), UNHEALTHY), ((10**400, 1), HEALTHY),
    ((True, True), UNHEALTHY), ((Fraction(10), Fraction(1)), DEGRADED),
    ((10, float("nan")), HEALTHY), ((float("inf"), 1), HEALTHY), ((-10, -5), UNHEALTHY),
    ((10, "1"), TypeError), ((None, 1), TypeError), ((1, 10**400), OverflowError),
]:
    expect(expected, classify, *args)

# Binding: keywords, mixed, and every fault.
expect(DEGRADED, classify, total_files=100, error_count=10)
expect(HEALTHY, classify, error_count=1, total_files=20)
expect(DEGRADED, classify, 100, error_count=10)
for args, kwargs in [((1, 2, 3), {}), ((10,), {}), ((), {}), ((20, 1), {"error_rate": 0}),
                     ((1, 2), {"total_files": 3}), ((1,), {"total_files": 3})]:
    expect(TypeError, classify, *args, **kwargs)
    expect(TypeError, get_threshold, *args, **kwargs)
expect(TypeError, _testcapi.pyobject_vectorcall, classify, (1, 2), (1,))
expect(DEGRADED, _testcapi.pyobject_vectorcall, classify, (100, 10), None)
expect(UNHEALTHY, classify.__get__(3), 30)


class KeywordWithEquality(str):
    def __eq__(self, other):
        churn()
        return str.__eq__(self, other)

    __hash__ = str.__hash__


expect(DEGRADED, classify, 100, **{KeywordWithEquality("error_count"): 10})

# Rebound and unbound names.
for names, args, expected in [
    ({"DEGRADED_THRESHOLD": None}, (100, 10), NameError),
    ({"DEGRADED_THRESHOLD": None}, (100, 30), UNHEALTHY),
    ({"UNHEALTHY_THRESHOLD": None}, (100, 10), NameError),
    ({"HealthStatus": None}, (0, 1), NameError),
    ({"UNHEALTHY_THRESHOLD": "0.2"}, (100, 10), TypeError),
    ({"UNHEALTHY_THRESHOLD": Fraction(1, 5)}, (100, 30), UNHEALTHY),
    ({"UNHEALTHY_THRESHOLD": float("nan")}, (100, 100), DEGRADED),
    ({"HealthStatus": object()}, (100, 30), AttributeError),
    ({"HealthStatus": types.SimpleNamespace(DEGRADED="other")}, (100, 10), "other"),
    ({"HealthStatus": type("Other", (), {"HEALTHY": "other"})}, (0, 1), "other"),
]:
    for _ in range(3):
        for name, value in names.items():
            if value is None:
                vars(status).pop(name)
            else:
                setattr(status, name, value)
        expect(expected, classify, *args)
        restore()
import builtins
del status.DEGRADED_THRESHOLD
builtins.DEGRADED_THRESHOLD = 0.01
expect(DEGRADED, classify, 100, 5)
del builtins.DEGRADED_THRESHOLD
restore()

# _get_threshold: each outcome.
VARIABLE = "KELMO_VALGRIND_VARIABLE"
default = object()
os.environ.pop(VARIABLE, None)
expect(default, get_threshold, VARIABLE, default)
for value, expected in [("0.3", 0.3), (" 1e-2 ", 0.01), ("1_0", 10.0), ("5%", default),
                        ("", default), ("nan", None), ("1e999", float("inf"))]:
    os.environ[VARIABLE] = value
    result = get_threshold(VARIABLE, default)
    assert result is expected or result == expected or (expected is None and result != result)
os.environ[VARIABLE] = "0.3"
expect(0.3, get_threshold, env_var=VARIABLE, default=default)
expect(TypeError, get_threshold, 1, default)
os.environ.pop(VARIABLE)


class RefusingValue:
    def __float__(self):
        raise ValueError("refused")


class Unconvertible:
    pass


real_environ = os.environ
for value, expected in [(7, 7.0), (RefusingValue(), default), (Unconvertible(), TypeError),
                        (10**400, OverflowError)]:
    os.environ = {VARIABLE: value}
    expect(expected, get_threshold, VARIABLE, default)
os.environ = object()
expect(AttributeError, get_threshold, VARIABLE, default)
del os.environ
expect(AttributeError, get_threshold, VARIABLE, default)
os.environ = real_environ

# Attributes.
for function in (classify, get_threshold):
    assert function.__name__ == function.__qualname__
    assert function.__module__ == "status"
    assert function.__defaults__ is None and function.__kwdefaults__ is None
    assert function.__doc__ and function.__annotations__ and function.__type_params__ == ()
    assert str(function.__signature__).startswith("(")
    assert repr(function).startswith("<function ")
    assert pickle.loads(pickle.dumps(function)) is function
    reference = weakref.ref(function)
    function.extra = [1]
    del function.extra
    assert reference() is function
saved_name = vars(status).pop("__name__")
assert classify.__module__ is None
status.__name__ = saved_name


# Callbacks that unbind, rebind, free and raise in the middle of a call.
class SelfDeletingThreshold:
    def __init__(self, name, answer):
        self.name, self.answer = name, answer

    def __lt__(self, rate):
        delattr(status, self.name)
        churn()
        return self.answer


class SelfDeletingStatus:
    def __getattr__(self, member):
        del status.HealthStatus
        churn()
        return member


class Verdict:
    def __init__(self, truth, action):
        self.truth, self.action = truth, action

    def __bool__(self):
        self.action()
        churn()
        return self.truth


class JudgedTotal:
    def __init__(self, verdict):
        self.verdict = verdict

    def __eq__(self, other):
        return self.verdict

    __hash__ = object.__hash__

    def __rtruediv__(self, other):
        return 0.3


class JudgingThreshold:
    def __init__(self, verdict):
        self.verdict = verdict

    def __lt__(self, rate):
        return self.verdict


class DoomedThreshold(float):
    def __del__(self):
        status.HealthStatus = Replacement


class Replacement:
    HEALTHY, DEGRADED, UNHEALTHY = "replaced healthy", "replaced degraded", "replaced unhealthy"


class RebindingDivisor:
    def __rtruediv__(self, error_count):
        status.UNHEALTHY_THRESHOLD = 0.5
        churn()
        return 0.3


class Boom(Exception):
    pass


def boom():
    raise Boom


def warm():
    for args in ((0, 1), (100, 1), (100, 10), (100, 30)):
        classify(*args)


for _ in range(3):
    for name, answer, args, expected in [
        ("UNHEALTHY_THRESHOLD", True, (100, 30), UNHEALTHY),
        ("UNHEALTHY_THRESHOLD", False, (100, 30), DEGRADED),
        ("DEGRADED_THRESHOLD", True, (100, 10), DEGRADED),
        ("DEGRADED_THRESHOLD", False, (100, 10), HEALTHY),
    ]:
        warm()
        setattr(status, name, SelfDeletingThreshold(name, answer))
        expect(expected, classify, *args)
        expect(NameError, classify, *args)
        restore()
    for args, expected in [((0, 1), "HEALTHY"), ((100, 10), "DEGRADED"), ((100, 30), "UNHEALTHY")]:
        warm()
        status.HealthStatus = SelfDeletingStatus()
        expect(expected, classify, *args)
        expect(NameError, classify, *args)
        restore()
    for where, truth, action, expected in [
        ("zero", True, lambda: setattr(status, "HealthStatus", Replacement), Replacement.HEALTHY),
        ("zero", True, lambda: delattr(status, "HealthStatus"), NameError),
        ("zero", True, boom, Boom),
        ("unhealthy", True, lambda: setattr(status, "HealthStatus", Replacement),
         Replacement.UNHEALTHY),
        ("unhealthy", False, lambda: delattr(status, "DEGRADED_THRESHOLD"), NameError),
        ("unhealthy", True, lambda: delattr(status, "UNHEALTHY_THRESHOLD"), UNHEALTHY),
        ("degraded", True, lambda: setattr(status, "HealthStatus", Replacement),
         Replacement.DEGRADED),
        ("degraded", False, boom, Boom),
    ]:
        warm()
        verdict = Verdict(truth, action)
        total, count = 100, 10 if where == "degraded" else 30
        if where == "zero":
            total = JudgedTotal(verdict)
        elif where == "unhealthy":
            status.UNHEALTHY_THRESHOLD = JudgingThreshold(verdict)
        else:
            status.DEGRADED_THRESHOLD = JudgingThreshold(verdict)
        expect(expected, classify, total, count)
        del verdict, total
        restore()
    status.UNHEALTHY_THRESHOLD = DoomedThreshold(0.2)
    warm()
    expect(Replacement.DEGRADED, classify, RebindingDivisor(), 30)
    restore()

# HealthStatus rebound to short-lived classes, and members that become descriptors.
for index in range(30):
    status.HealthStatus = type("Short", (), {"UNHEALTHY": f"short {index}"})
    expect(f"short {index}", classify, 100, 30)
    expect(f"short {index}", classify, 100, 30)
    del status.HealthStatus
    gc.collect()
restore()
warm()
HealthStatus.__get__ = lambda member, instance, owner: member.name
expect("UNHEALTHY", classify, 100, 30)
del HealthStatus.__get__
expect(UNHEALTHY, classify, 100, 30)


# A key planted in the namespace with the hash of a name the call resolves.
class CollidingKey(str):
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


for target, args in [("HealthStatus", (0, 1)), ("UNHEALTHY_THRESHOLD", (100, 30)),
                     ("DEGRADED_THRESHOLD", (100, 10))]:
    for action, expected in [(lambda: vars(status).clear(), NameError),
                             (lambda: vars(status).pop(target), NameError), (boom, Boom)]:
        warm()
        namespace = vars(status)
        value = namespace.pop(target)
        key = CollidingKey(target, action)
        namespace[key] = "planted"
        namespace[target] = value
        key.armed = True
        expect(expected, classify, *args)
        assert not key.armed
        del key, value, namespace
        restore()


# os.environ replaced from inside its own get.
class Environ:
    def __init__(self, answer, action):
        self.answer, self.action = answer, action

    def get(self, key):
        self.action()
        churn()
        return self.answer


def replace_environ():
    os.environ = {}


def delete_environ():
    del os.environ


for answer, action, expected in [("0.3", replace_environ, 0.3), ("5%", replace_environ, default),
                                 ("0.3", delete_environ, 0.3), (None, replace_environ, default)]:
    os.environ = Environ(answer, action)
    expect(expected, get_threshold, VARIABLE, default)
    os.environ = real_environ

# Exceptions from every callback, RecursionError and KeyboardInterrupt among them.
for error in (Boom(), RecursionError(), KeyboardInterrupt()):
    class Raising:
        def __eq__(self, other):
            raise error

        __hash__ = object.__hash__

    try:
        classify(Raising(), 1)
    except BaseException as caught:
        assert caught is error
    error.__traceback__ = None


class Recursive:
    def __eq__(self, other):
        return classify(self, 1)

    __hash__ = object.__hash__


expect(RecursionError, classify, Recursive(), 1)

# Threads racing against rebinding. Bounded by work rather than time: valgrind runs one
# thread at a time.
done = threading.Event()
faults = []


def classifier():
    for _ in range(2000):
        for args in ((0, 5), (100, 10), (100, 30), (10.0, 3)):
            result = outcome(classify, *args)
            if not (result in (NameError, HEALTHY, DEGRADED, UNHEALTHY)
                    or isinstance(result, str) and result.startswith("replaced")):
                faults.append((args, result))


def mutator():
    index = 0
    while not done.is_set():
        index += 1
        for name in ("UNHEALTHY_THRESHOLD", "DEGRADED_THRESHOLD", "HealthStatus"):
            if index % 3 == 0:
                vars(status).pop(name, None)
            elif name == "HealthStatus":
                status.HealthStatus = Replacement if index % 3 == 1 else HealthStatus
            else:
                setattr(status, name, DoomedThreshold(0.1 * (index % 4)))
        time.sleep(0)


interval = sys.getswitchinterval()
sys.setswitchinterval(1e-5)
classifiers = [threading.Thread(target=classifier) for _ in range(3)]
mutating = threading.Thread(target=mutator)
mutating.start()
for thread in classifiers:
    thread.start()
for thread in classifiers:
    thread.join()
done.set()
mutating.join()
sys.setswitchinterval(interval)
assert faults == [], faults[:5]
restore()
expect(DEGRADED, classify, 100, 10)

# Re-imports and failed imports.
import enum

references = []
del sys.modules["status"]
for index in range(10):
    import status as again
    expect(again.HealthStatus.UNHEALTHY, again.calculate_health_status, 100, 30)
    references.append(weakref.ref(again.HealthStatus))
    del again, sys.modules["status"]
gc.collect()
assert all(reference() is None for reference in references)


class Meta(type):
    @classmethod
    def __prepare__(metaclass, name, bases, **keywords):
        return 5


for fake_enum, expected in [(types.ModuleType("enum"), ImportError),
                            (None, ModuleNotFoundError)]:
    sys.modules["enum"] = fake_enum
    expect(expected, __import__, "status")
    assert "status" not in sys.modules
sys.modules["enum"] = types.ModuleType("enum")
sys.modules["enum"].Enum = Meta("Enum", (), {})
expect(TypeError, __import__, "status")
sys.modules["enum"] = enum
os.environ = object()
expect(AttributeError, __import__, "status")
os.environ = real_environ
import status as again
expect(again.HealthStatus.DEGRADED, again.calculate_health_status, 100, 10)

# Sub-interpreters: legacy ones import the module, isolated ones are refused.
for index in range(3):
    legacy = interpreters.create(isolated=False)
    interpreters.run_string(legacy, textwrap.dedent("""
        import os, status
        assert status.calculate_health_status(100, 10) is status.HealthStatus.DEGRADED
        del status.UNHEALTHY_THRESHOLD
        try:
            status.calculate_health_status(100, 10)
        except NameError:
            pass
    """))
    interpreters.destroy(legacy)
isolated = interpreters.create(isolated=True)
interpreters.run_string(isolated, textwrap.dedent("""
    try:
        import status
    except ImportError as error:
        assert "status" in str(error)
    else:
        raise AssertionError("imported")
"""))
interpreters.destroy(isolated)
expect(DEGRADED, classify, 100, 10)
print("valgrind.sh: every path taken")
EXERCISE

# Run from the work directory, so that `import status` finds the installed module.
cd "$WORK"
PYTHONMALLOC=malloc valgrind --quiet --error-exitcode=1 --leak-check=no --fair-sched=yes \
    --num-callers=40 --suppressions="$SUPPRESSIONS" \
    "$WORK/venv/bin/python" exercise.py
