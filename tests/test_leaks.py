"""Every path releases what it takes.

Measured as CPython's own leak hunter measures a release build: run a path in
rounds of many calls, with garbage collected around each round, and watch the
interpreter's count of allocated memory blocks. A reference kept on a path
keeps its object, so the count grows by a block or more per call in every
round; without a leak a round grows by a few blocks at most, whatever the
number of calls. A reference kept to an object that lives on anyway (a
member, a threshold, an argument) allocates nothing, so the reference counts
of those objects are compared as well.
"""

import _testcapi
import ctypes
import gc
import os
import pickle
import sys
import weakref
from fractions import Fraction

import pytest

import status
from harness import fresh_module, reported, run_snippet
from hostile import FloatRaises, NoGet, repeats

pytestmark = pytest.mark.memcheck

CALLS = repeats(1000, 20)
ROUNDS = 6
# A reference kept by a path keeps an object, a block or more, on every call,
# so every round grows by CALLS blocks or more. Without a leak a round may
# still grow now and then, by a few blocks (free lists, caches, dict resizes).
SLACK = CALLS // 10
# sys.getallocatedblocks() counts the blocks of CPython's own allocator; with
# PYTHONMALLOC=malloc (as under the sanitizers and valgrind) it stays 0, and
# only the reference counts are checked.
BLOCKS_COUNTED = sys.getallocatedblocks() > 0


def allocation_deltas(function, calls=CALLS, rounds=ROUNDS, warmup=3):
    """The growth of sys.getallocatedblocks() over each round of `calls` calls."""
    deltas = []
    for round_index in range(warmup + rounds):
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(calls):
            function()
        gc.collect()
        if round_index >= warmup:
            deltas.append(sys.getallocatedblocks() - before)
    return deltas


def reference_counts(objects):
    return [sys.getrefcount(item) for item in objects]


def assert_no_leak(function):
    """`function` (made by `returns` or `raises`) neither grows the heap nor
    changes the reference count of any object the path touches."""
    watched = [*IMPORTED, *vars(status).values(), *getattr(function, "objects", ())]
    function()
    gc.collect()
    counts = reference_counts(watched)
    if BLOCKS_COUNTED:
        deltas = allocation_deltas(function)
        steady = all(delta > SLACK for delta in deltas[-4:])
        assert not steady, f"allocated blocks grew by {deltas} per {CALLS} calls"
    else:
        for _ in range(CALLS):
            function()
        gc.collect()
    assert reference_counts(watched) == counts, "reference counts changed"


def raises(error_type, function, *args, **kwargs):
    """A call of `function` that must raise `error_type`, as a no-argument callable."""

    def call():
        try:
            function(*args, **kwargs)
        except error_type:
            return
        raise AssertionError(f"{function} did not raise {error_type.__name__}")

    call.objects = (function, *args, *kwargs.values())
    return call


def returns(expected, function, *args, **kwargs):
    """A call of `function` that must return `expected`, as a no-argument callable."""

    def call():
        assert function(*args, **kwargs) == expected

    call.objects = (expected, function, *args, *kwargs.values())
    return call


classify = status.calculate_health_status
get_threshold = status._get_threshold
HealthStatus = status.HealthStatus
# The module's objects as imported, whatever a test rebinds.
IMPORTED = (status, *vars(status).values(), *HealthStatus)


class NotANumber:
    """An environment value that has no conversion to float."""


class ValueEnviron(dict):
    """os.environ stand-in that hands out arbitrary objects."""


class Kept:
    pass


# Guards of the measure, not checks of the module: assert_no_leak fails for a path that
# keeps an object, and for one that keeps a reference.
@pytest.mark.skipif(not BLOCKS_COUNTED, reason="CPython's allocator is not in use")
def test_the_measure_sees_kept_objects():
    kept = []
    with pytest.raises(AssertionError, match="allocated blocks grew"):
        assert_no_leak(lambda: kept.append(Kept()))


def test_the_measure_sees_kept_references():
    target = Kept()

    def keep_a_reference():
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(target))

    keep_a_reference.objects = (target,)
    with pytest.raises(AssertionError, match="reference counts changed"):
        assert_no_leak(keep_a_reference)


CLASSIFICATION_PATHS = {
    "healthy": returns(HealthStatus.HEALTHY, classify, 100, 1),
    "degraded": returns(HealthStatus.DEGRADED, classify, 100, 10),
    "unhealthy": returns(HealthStatus.UNHEALTHY, classify, 100, 30),
    "zero total": returns(HealthStatus.HEALTHY, classify, 0, 5),
    "zero float total, odd count": returns(HealthStatus.HEALTHY, classify, 0.0, None),
    "float counts": returns(HealthStatus.DEGRADED, classify, 10.0, 1.0),
    "mixed int and float": returns(HealthStatus.UNHEALTHY, classify, 0.5, 1),
    "big-int counts": returns(HealthStatus.DEGRADED, classify, 10**30, 10**29),
    "huge total": returns(HealthStatus.HEALTHY, classify, 10**400, 1),
    "bool counts": returns(HealthStatus.UNHEALTHY, classify, True, True),
    "Fraction rate": returns(HealthStatus.DEGRADED, classify, Fraction(10), Fraction(1)),
    "NaN count": returns(HealthStatus.HEALTHY, classify, 10, float("nan")),
    "keywords": returns(HealthStatus.DEGRADED, classify, total_files=100, error_count=10),
    "mixed call": returns(HealthStatus.DEGRADED, classify, 100, error_count=10),
    "keywords reversed": returns(HealthStatus.HEALTHY, classify, error_count=1, total_files=20),
    "too many positional": raises(TypeError, classify, 1, 2, 3),
    "missing one": raises(TypeError, classify, 10),
    "missing two": raises(TypeError, classify),
    "unexpected keyword": raises(TypeError, classify, 20, 1, error_rate=0),
    "multiple values": raises(TypeError, classify, 1, 2, total_files=3),
    "keywords must be strings": raises(
        TypeError, _testcapi.pyobject_vectorcall, classify, (1, 2), (1,)
    ),
    "division TypeError": raises(TypeError, classify, 10, "1"),
    "None total": raises(TypeError, classify, None, 1),
    "OverflowError": raises(OverflowError, classify, 1, 10**400),
}


@pytest.mark.parametrize("path", CLASSIFICATION_PATHS.values(), ids=CLASSIFICATION_PATHS)
def test_classification_paths(path):
    assert_no_leak(path)


REBOUND_PATHS = {
    # names to rebind (None deletes), the call
    "deleted DEGRADED_THRESHOLD": (
        {"DEGRADED_THRESHOLD": None}, raises(NameError, classify, 100, 10)),
    "deleted UNHEALTHY_THRESHOLD": (
        {"UNHEALTHY_THRESHOLD": None}, raises(NameError, classify, 100, 10)),
    "deleted HealthStatus": ({"HealthStatus": None}, raises(NameError, classify, 0, 1)),
    "comparison TypeError": (
        {"UNHEALTHY_THRESHOLD": "0.2"}, raises(TypeError, classify, 100, 10)),
    "missing member": ({"HealthStatus": object()}, raises(AttributeError, classify, 100, 30)),
    "rebound HealthStatus": (
        {"HealthStatus": type("Other", (), {"DEGRADED": "other"})},
        returns("other", classify, 100, 10),
    ),
    "threshold that is no float": (
        {"UNHEALTHY_THRESHOLD": Fraction(1, 5)},
        returns(HealthStatus.UNHEALTHY, classify, 100, 30),
    ),
}


@pytest.mark.parametrize("names, path", REBOUND_PATHS.values(), ids=REBOUND_PATHS)
def test_paths_with_rebound_names(monkeypatch, names, path):
    for name, value in names.items():
        if value is None:
            monkeypatch.delattr(status, name)
        else:
            monkeypatch.setattr(status, name, value)
    assert_no_leak(path)


def test_deleted_threshold_found_among_builtins(monkeypatch):
    import builtins

    monkeypatch.delattr(status, "DEGRADED_THRESHOLD")
    monkeypatch.setattr(builtins, "DEGRADED_THRESHOLD", 0.01, raising=False)
    assert_no_leak(returns(HealthStatus.DEGRADED, classify, 100, 5))


VARIABLE = "KELMO_TEST_LEAK_VARIABLE"

THRESHOLD_PATHS = {
    # the variable's value (None: unset), the call
    "unset": (None, returns(0.05, get_threshold, VARIABLE, 0.05)),
    "valid": ("0.3", returns(0.3, get_threshold, VARIABLE, 0.05)),
    "valid with blanks": (" 1e-2 ", returns(0.01, get_threshold, VARIABLE, 0.05)),
    "invalid": ("5%", returns(0.05, get_threshold, VARIABLE, 0.05)),
    "keywords": ("0.3", returns(0.3, get_threshold, env_var=VARIABLE, default=0.05)),
    "env_var not a str": (None, raises(TypeError, get_threshold, 1, 0.05)),
    "missing argument": (None, raises(TypeError, get_threshold, VARIABLE)),
}


@pytest.mark.parametrize("value, path", THRESHOLD_PATHS.values(), ids=THRESHOLD_PATHS)
def test_get_threshold_paths(monkeypatch, value, path):
    if value is None:
        monkeypatch.delenv(VARIABLE, raising=False)
    else:
        monkeypatch.setenv(VARIABLE, value)
    assert_no_leak(path)


@pytest.mark.parametrize(
    "value, path",
    [
        (7, returns(7.0, get_threshold, VARIABLE, 0.05)),
        (FloatRaises(ValueError("refused")), returns(0.05, get_threshold, VARIABLE, 0.05)),
        (NotANumber(), raises(TypeError, get_threshold, VARIABLE, 0.05)),
        (10**400, raises(OverflowError, get_threshold, VARIABLE, 0.05)),
    ],
    ids=["int value", "ValueError from __float__", "no conversion", "too large"],
)
def test_get_threshold_with_odd_values(value, path):
    # Restored before the test ends: pytest itself writes to os.environ.
    environ = os.environ
    os.environ = ValueEnviron({VARIABLE: value})
    try:
        assert_no_leak(path)
    finally:
        os.environ = environ


@pytest.mark.parametrize("replacement", [None, NoGet()], ids=["no os.environ", "no get"])
def test_get_threshold_without_a_mapping(replacement):
    environ = os.environ
    if replacement is None:
        del os.environ
    else:
        os.environ = replacement
    try:
        assert_no_leak(raises(AttributeError, get_threshold, VARIABLE, 0.05))
    finally:
        os.environ = environ


ATTRIBUTE_READS = {
    "__signature__": lambda: classify.__signature__,
    "__module__": lambda: classify.__module__,
    "__annotations__": lambda: get_threshold.__annotations__,
    "__name__ and __qualname__": lambda: (classify.__name__, classify.__qualname__),
    "__doc__": lambda: classify.__doc__,
    "__defaults__": lambda: (classify.__defaults__, classify.__kwdefaults__),
    "repr": lambda: repr(classify),
    "pickle round trip": lambda: pickle.loads(pickle.dumps(classify)),
    "bound method": lambda: classify.__get__(3)(30),
}


@pytest.mark.parametrize("read", ATTRIBUTE_READS.values(), ids=ATTRIBUTE_READS)
def test_attribute_reads(read):
    assert_no_leak(read)


# --- Fills of the member cache ------------------------------------------------


class Marker:
    """Held by one class dict alone: its weak reference tells whether the dict is gone."""


def static_type_dicts():
    """The dicts of type and object, the end of every metaclass's MRO, which live on."""
    return [gc.get_referents(vars(cls))[0] for cls in (type, object)]


def test_member_fills_through_short_lived_metaclasses_keep_nothing():
    """Each class has a metaclass of its own: a member read fills its slot from the dicts
    of the class and of every class on the metaclass's MRO, and answers once from it.
    Once the classes are dropped, nothing of them may be left, and the dicts of type and
    object, which live on, keep their reference counts."""
    module = fresh_module()
    lasting = static_type_dicts()
    counts = reference_counts(lasting)
    references = []
    for index in range(repeats(50, 10)):
        metaclass = type(f"Meta{index}", (type,), {"marker": Marker()})
        holder = metaclass(f"Holder{index}", (), {"HEALTHY": "h", "DEGRADED": "d",
                                                  "UNHEALTHY": "u", "marker": Marker()})
        module.HealthStatus = holder
        assert [module.calculate_health_status(100, 6) for _ in range(2)] == ["d", "d"]
        references += [weakref.ref(kept) for kept in (metaclass, holder, vars(metaclass)["marker"],
                                                      vars(holder)["marker"])]
        del metaclass, holder
    del module
    gc.collect()
    assert [reference() for reference in references if reference() is not None] == []
    assert reference_counts(lasting) == counts


# --- Whole imports ----------------------------------------------------------

# Each snippet defines one_import(), run in rounds in a fresh interpreter: it returns
# what the import gave, and a weak reference to an object that must be gone once it
# returns. import_outcome() is what `import status` gives: a failure as its type and
# message, and whether status was left in sys.modules.
IMPORT_OUTCOME = """
import weakref

def import_outcome():
    exc = attempt_import()
    if exc is None:
        return ("imported",)
    return (*failure(exc), "status" in sys.modules)
"""

IMPORT_ROUNDS = """
import gc

IMPORTS, ROUNDS, WARMUP = repeats(50, 3), repeats(12, 5), 4
outcomes, deltas, alive = set(), [], 0


def settle():
    # The interpreter's method cache keeps each name it caches alive until the entry
    # is taken for another: emptied, so that what is counted is what the imports keep.
    gc.collect()
    sys._clear_type_cache()


for round_index in range(ROUNDS):
    settle()
    before = sys.getallocatedblocks()
    references = []
    for _ in range(IMPORTS):
        outcome, reference = one_import()
        outcomes.add(outcome)
        references.append(reference)
    settle()
    alive += sum(reference() is not None for reference in references)
    del references
    if round_index >= WARMUP:
        deltas.append(sys.getallocatedblocks() - before)
import status
result = status.calculate_health_status(100, 30)
report(outcomes=sorted(outcomes), alive=alive, deltas=deltas,
       after=[repr(result), result is status.HealthStatus.UNHEALTHY])
"""

REIMPORT = """
def one_import():
    import status
    result = status.calculate_health_status(100, 30)
    del sys.modules["status"]
    return (repr(result), result is status.HealthStatus.UNHEALTHY), weakref.ref(status.HealthStatus)
"""

FAILED_IMPORT = """
import enum as real_enum

def one_import():
    fake = types.ModuleType("enum")
    sys.modules["enum"] = fake
    try:
        outcome = import_outcome()
    finally:
        sys.modules["enum"] = real_enum
    return outcome, weakref.ref(fake)
"""

FAILED_THRESHOLD_IMPORT = """
from hostile import NoGet

def one_import():
    environ = os.environ
    os.environ = NoGet()
    try:
        outcome = import_outcome()
    finally:
        stand_in, os.environ = os.environ, environ
    return outcome, weakref.ref(stand_in)
"""

UNHEALTHY = reported("UNHEALTHY")


@pytest.mark.parametrize(
    "code, outcome",
    [
        (REIMPORT, UNHEALTHY),
        (
            FAILED_IMPORT,
            ["ImportError", "cannot import name 'Enum' from 'enum' (unknown location)", False],
        ),
        (
            FAILED_THRESHOLD_IMPORT,
            ["AttributeError", "'NoGet' object has no attribute 'get'", False],
        ),
    ],
    ids=["re-import", "failed import: no Enum", "failed import: no os.environ.get"],
)
def test_repeated_imports(code, outcome):
    result = run_snippet(IMPORT_OUTCOME + code + IMPORT_ROUNDS)
    assert result["outcomes"] == [outcome]
    # Every module dropped from sys.modules took its class with it.
    assert result["alive"] == 0
    # Keeping even one block per import would add 200 over the last 4 rounds;
    # an import makes dozens of objects, so keeping a module adds thousands.
    deltas = result["deltas"]
    assert sum(deltas[-4:]) <= 50, f"allocated blocks grew by {deltas} per 50 imports"
    assert result["after"] == UNHEALTHY


def test_dropped_modules_give_back_their_references_to_the_interpreter_state():
    # Each function holds the interpreter's state, a capsule shared by every module object;
    # a reference kept past a function's end allocates nothing, so it is counted.
    (state,) = [referent for referent in gc.get_referents(status.calculate_health_status)
                if type(referent).__name__ == "PyCapsule"]
    # Module objects of the tests that ran before in this process may still be garbage.
    gc.collect()
    before = sys.getrefcount(state)
    for _ in range(5):
        module = fresh_module()
        assert module.calculate_health_status(100, 30) is module.HealthStatus.UNHEALTHY
        del module
        gc.collect()
    assert sys.getrefcount(state) == before
