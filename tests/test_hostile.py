"""Callbacks that fight back.

Almost every step of a call runs Python code of the caller's objects; the objects
of hostile.py use that code to unbind or rebind the very names the call is
resolving, drop the last reference to an object the call is using, collect garbage
and reuse the freed memory, or raise. Each case here does that, after warm-up calls
have filled the module's name and member caches, and checks the outcome of the
call; repeating it checks that no reference is lost or kept. The cases that attack
the cache itself (keys that collide with a name, classes freed and made again at
their addresses, a class changed under warm caches) are with the cache's tests, in
test_cache_dicts.py and test_cache_class_attributes.py.
"""

import os
import textwrap
import weakref

import pytest

from harness import reported, run_snippet
from hostile import (
    Boom,
    DoomedThreshold,
    Environ,
    Raising,
    RaisingTruth,
    RebindingDivisor,
    Replacement,
    ReplacingValue,
    ResultActingOnTruthTest,
    SelfDeletingStatus,
    SelfDeletingThreshold,
    ThresholdWhoseComparisonGives,
    TotalWhoseZeroTestGives,
    assert_name_error,
    dead,
    delete_environ,
    raise_,
    rebind,
    repeat_without_drift,
    replace_environ,
    unbind,
)
from oracle import MEMBERS, Raised, outcome, warm

pytestmark = pytest.mark.memcheck


@pytest.fixture
def module(fresh_status):
    """The test's own status module (conftest's fresh_status), free to be vandalised: the
    `pristine` fixture puts its namespace back as it was imported."""
    return fresh_status


# --- A threshold that unbinds itself while it is being compared -------------


@pytest.mark.parametrize(
    "name, answer, counts, expected",
    [
        ("UNHEALTHY_THRESHOLD", True, (100, 30), "UNHEALTHY"),
        ("UNHEALTHY_THRESHOLD", False, (100, 30), "DEGRADED"),
        ("DEGRADED_THRESHOLD", True, (100, 10), "DEGRADED"),
        ("DEGRADED_THRESHOLD", False, (100, 10), "HEALTHY"),
    ],
)
def test_threshold_deletes_itself_during_comparison(module, pristine, name, answer, counts,
                                                    expected):
    def one_round():
        warm(module)
        setattr(module, name, SelfDeletingThreshold(module, name, answer))
        reference = weakref.ref(getattr(module, name))
        result = module.calculate_health_status(*counts)
        assert result is getattr(module.HealthStatus, expected)
        assert name not in vars(module)
        assert dead(reference)
        assert_name_error(lambda: module.calculate_health_status(*counts), name)
        pristine.restore()

    repeat_without_drift(one_round, module, SelfDeletingThreshold)


# --- HealthStatus bound to an object that unbinds itself when read ----------


@pytest.mark.parametrize(
    "counts, expected",
    [
        ((0, 1), "HEALTHY"),
        ((100, 1), "HEALTHY"),
        ((100, 10), "DEGRADED"),
        ((100, 30), "UNHEALTHY"),
    ],
)
def test_health_status_unbinds_itself_during_member_read(module, pristine, counts, expected):
    def one_round():
        warm(module)
        module.HealthStatus = SelfDeletingStatus(module)
        reference = weakref.ref(module.HealthStatus)
        assert module.calculate_health_status(*counts) == ("impostor", expected)
        assert dead(reference)
        assert_name_error(lambda: module.calculate_health_status(*counts), "HealthStatus")
        pristine.restore()

    repeat_without_drift(one_round, module, SelfDeletingStatus)


# --- Truth tests that rebind names or raise ---------------------------------


def truth_case(where, truth, make_action, expected, id):
    return pytest.param(where, truth, make_action, expected, id=id)


TRUTH_CASES = [
    # where the comparison's result answers, what it says, what it does first, the
    # call's outcome
    truth_case("zero", True, lambda m: rebind(m, "HealthStatus", Replacement),
               Replacement.HEALTHY, "zero test rebinds HealthStatus"),
    truth_case("zero", True, lambda m: unbind(m, "HealthStatus"),
               NameError("HealthStatus"), "zero test unbinds HealthStatus"),
    truth_case("zero", False, lambda m: rebind(m, "UNHEALTHY_THRESHOLD", 0.25),
               "UNHEALTHY", "zero test rebinds a threshold"),
    truth_case("zero", True, lambda m: raise_(Boom()), Boom, "zero test raises"),
    truth_case("unhealthy", True, lambda m: rebind(m, "HealthStatus", Replacement),
               Replacement.UNHEALTHY, "unhealthy test rebinds HealthStatus"),
    truth_case("unhealthy", False, lambda m: rebind(m, "DEGRADED_THRESHOLD", 0.9),
               "HEALTHY", "unhealthy test rebinds DEGRADED_THRESHOLD"),
    truth_case("unhealthy", False, lambda m: unbind(m, "DEGRADED_THRESHOLD"),
               NameError("DEGRADED_THRESHOLD"), "unhealthy test unbinds DEGRADED_THRESHOLD"),
    truth_case("unhealthy", True, lambda m: unbind(m, "UNHEALTHY_THRESHOLD"),
               "UNHEALTHY", "unhealthy test unbinds its own threshold"),
    truth_case("unhealthy", True, lambda m: raise_(Boom()), Boom, "unhealthy test raises"),
    truth_case("degraded", True, lambda m: rebind(m, "HealthStatus", Replacement),
               Replacement.DEGRADED, "degraded test rebinds HealthStatus"),
    truth_case("degraded", False, lambda m: unbind(m, "HealthStatus"),
               NameError("HealthStatus"), "degraded test unbinds HealthStatus"),
    truth_case("degraded", False, lambda m: raise_(Boom()), Boom, "degraded test raises"),
]


@pytest.mark.parametrize("where, truth, make_action, expected", TRUTH_CASES)
def test_truth_test_of_a_comparison_acts_on_the_namespace(
    module, pristine, where, truth, make_action, expected
):
    def one_round():
        warm(module)
        result = ResultActingOnTruthTest(truth, make_action(module))
        total = 100
        if where == "zero":
            total = TotalWhoseZeroTestGives(lambda: result)
        elif where == "unhealthy":
            module.UNHEALTHY_THRESHOLD = ThresholdWhoseComparisonGives(lambda: result)
        else:
            module.DEGRADED_THRESHOLD = ThresholdWhoseComparisonGives(lambda: result)
        count = 10 if where == "degraded" else 30

        def call():
            return module.calculate_health_status(total, count)

        if isinstance(expected, NameError):
            assert_name_error(call, expected.args[0])
        elif isinstance(expected, type):
            with pytest.raises(expected):
                call()
        elif expected in MEMBERS:
            assert call() is pristine.original(expected)
        else:
            assert call() is expected
        pristine.restore()

    repeat_without_drift(one_round, module, ResultActingOnTruthTest, TotalWhoseZeroTestGives,
                         ThresholdWhoseComparisonGives, Boom)


# --- A __del__ that rebinds a global when a call drops the old value --------


@pytest.mark.parametrize(
    "action, expected",
    [
        (lambda m: rebind(m, "HealthStatus", Replacement), Replacement.DEGRADED),
        (lambda m: rebind(m, "DEGRADED_THRESHOLD", 0.4), "HEALTHY"),
        (lambda m: unbind(m, "DEGRADED_THRESHOLD"), NameError("DEGRADED_THRESHOLD")),
        (lambda m: unbind(m, "HealthStatus"), NameError("HealthStatus")),
    ],
    ids=[
        "rebinds HealthStatus",
        "rebinds DEGRADED_THRESHOLD",
        "unbinds DEGRADED_THRESHOLD",
        "unbinds HealthStatus",
    ],
)
def test_destructor_of_the_old_threshold_runs_mid_call(module, pristine, action, expected):
    def one_round():
        threshold = DoomedThreshold(0.2)
        threshold.action = action(module)
        module.UNHEALTHY_THRESHOLD = threshold
        reference = weakref.ref(threshold)
        del threshold
        # The caches now hold the doomed threshold.
        warm(module)

        def call():
            return module.calculate_health_status(RebindingDivisor(module), 30)

        if isinstance(expected, NameError):
            assert_name_error(call, expected.args[0])
        elif expected == "HEALTHY":
            assert call() is pristine.original("HEALTHY")
        else:
            assert call() is expected
        assert dead(reference)
        pristine.restore()

    repeat_without_drift(one_round, module, DoomedThreshold, RebindingDivisor)


# --- os.environ replaced from inside its own get ----------------------------


ENVIRON_CASES = {
    # the mapping, the outcome of the call, the outcome of the next call
    "get replaces os.environ, valid value": (
        lambda: Environ("0.3", replace_environ), 0.3, "default"),
    "get replaces os.environ, invalid value": (
        lambda: Environ("5%", replace_environ), "default", "default"),
    "get deletes os.environ": (
        lambda: Environ("0.3", delete_environ), 0.3, AttributeError),
    "get replaces os.environ, returns None": (
        lambda: Environ(None, replace_environ), "default", "default"),
    "conversion replaces os.environ, ValueError": (
        lambda: Environ(ReplacingValue(ValueError("no")), lambda: None), "default", "default"),
    "conversion replaces os.environ, other error": (
        lambda: Environ(ReplacingValue(Boom()), lambda: None), Boom, "default"),
}


@pytest.mark.parametrize("make_environ, expected, then", ENVIRON_CASES.values(), ids=ENVIRON_CASES)
def test_environ_replaced_during_get_threshold(module, make_environ, expected, then):
    real_environ = os.environ
    default = object()

    def read():
        """The threshold read: its value, "default", or the type of what it raised."""
        got = outcome(module._get_threshold, "KELMO_HEALTH_DEGRADED_THRESHOLD", default)
        if isinstance(got, Raised):
            return got.type
        return "default" if got.value is default else got.value

    def one_round():
        os.environ = make_environ()
        reference = weakref.ref(os.environ)
        try:
            assert read() == expected
            assert dead(reference)
            assert read() == then
        finally:
            os.environ = real_environ

    try:
        repeat_without_drift(one_round, module, Environ, ReplacingValue, Boom, default)
    finally:
        os.environ = real_environ


# --- Exceptions from callbacks keep their identity ---------------------------


def classify_with(module, hostile, hook):
    total = hostile if hook in ("__eq__", "__rtruediv__") else 100
    if hook in ("__lt__", "__bool__"):
        module.UNHEALTHY_THRESHOLD = hostile
    if hook == "__getattr__":
        module.HealthStatus = hostile
    return module.calculate_health_status(total, 30)


def threshold_with(module, hostile, hook):
    os.environ = hostile
    try:
        return module._get_threshold("KELMO_HEALTH_DEGRADED_THRESHOLD", 0.05)
    finally:
        os.environ = REAL_ENVIRON


REAL_ENVIRON = os.environ

HOOKS = [
    (classify_with, "__eq__"),
    (classify_with, "__rtruediv__"),
    (classify_with, "__lt__"),
    (classify_with, "__bool__"),
    (classify_with, "__getattr__"),
    (threshold_with, "get"),
    (threshold_with, "__float__"),
]
ERRORS = [Boom("boom"), RecursionError("deep"), KeyboardInterrupt(), MemoryError(), SystemExit(3)]


@pytest.mark.parametrize("error", ERRORS, ids=lambda error: type(error).__name__)
@pytest.mark.parametrize("call, hook", HOOKS, ids=[hook for _, hook in HOOKS])
def test_exception_from_a_callback_propagates_unchanged(module, pristine, call, hook, error):
    def one_round():
        hostile = Raising(hook, error)
        with pytest.raises(type(error)) as caught:
            call(module, hostile, hook)
        assert caught.value is error
        assert caught.value.__context__ is None
        error.__traceback__ = None
        del caught
        pristine.restore()

    repeat_without_drift(one_round, module, Raising, RaisingTruth, error)


def test_unbounded_recursion_through_the_zero_test(module):
    class Recursive:
        def __eq__(self, other):
            return module.calculate_health_status(self, 1)

        __hash__ = object.__hash__

    for _ in range(3):
        with pytest.raises(RecursionError):
            module.calculate_health_status(Recursive(), 1)
    warm(module)


# --- The class-creation protocol during the import --------------------------

# Each row plants an `Enum` whose class creation acts on the namespace being filled;
# the import either succeeds or fails, and a later import with the real enum works.
# What a row expects: the import's failure, whether status was left in sys.modules,
# and then, of the module imported (again, with the real enum, after a failure), its
# Enum and __name__ entries, its class's bases, and what a call (100, 30) returns.
IMPORT_FIELDS = ("failure", "left_in_sys_modules", "enum", "name", "bases", "classified")
IMPORT_CASES = {
    "__mro_entries__ unbinds Enum": (
        """
        class EnumStandIn:
            def __mro_entries__(self, bases):
                del status_namespace()["Enum"]
                churn()
                return (real_enum.Enum,)
        plant_enum(EnumStandIn())
        """,
        (None, True, "'<unbound>'", "'status'", ["str", "Enum"], reported("UNHEALTHY")),
    ),
    "__prepare__ namespace clears the module namespace": (
        """
        class Wiping(dict):
            def __setitem__(self, key, value):
                status_namespace().clear()
                churn()
                super().__setitem__(key, value)
        plant_preparing(Wiping)
        """,
        (None, True, "'<unbound>'", "'<unbound>'", ["str", "Enum"], ["'unhealthy'", True]),
    ),
    "namespace refuses a member": (
        """
        class Refusing(dict):
            def __setitem__(self, key, value):
                if key == "DEGRADED":
                    churn()
                    raise LookupError("refused")
                super().__setitem__(key, value)
        plant_preparing(Refusing)
        """,
        (
            ["LookupError", "refused"],
            False,
            "<enum 'Enum'>",
            "'status'",
            ["str", "Enum"],
            reported("UNHEALTHY"),
        ),
    ),
}

# plant_preparing(namespace_type) plants, as Enum, a class whose metaclass prepares a
# namespace of that type.
PLANT_PREPARING = """
import enum as real_enum
def plant_preparing(namespace_type):
    class Meta(type):
        @classmethod
        def __prepare__(metaclass, name, bases, **keywords):
            return namespace_type()
    plant_enum(Meta("Enum", (), {}))
"""

IMPORT_AND_REPORT = """
exc = attempt_import()
sys.modules["enum"] = real_enum
left_in_sys_modules = "status" in sys.modules
import status
namespace = vars(status)
result = status.calculate_health_status(100, 30)
report(
    failure=failure(exc),
    left_in_sys_modules=left_in_sys_modules,
    enum=repr(namespace.get("Enum", "<unbound>")),
    name=repr(namespace.get("__name__", "<unbound>")),
    bases=names(status.HealthStatus.__bases__),
    classified=[repr(result), result is status.HealthStatus.UNHEALTHY],
)
"""


@pytest.mark.parametrize("setup, expected", IMPORT_CASES.values(), ids=IMPORT_CASES)
def test_class_creation_protocol_acts_on_the_namespace(setup, expected):
    code = PLANT_PREPARING + textwrap.dedent(setup) + IMPORT_AND_REPORT
    assert run_snippet(code) == dict(zip(IMPORT_FIELDS, expected, strict=True))
