"""Callbacks that fight back.

Almost every step of a call runs Python code of the caller's objects; the objects
of hostile.py use that code to unbind or rebind the very names the call is
resolving, drop the last reference to an object the call is using, collect garbage
and reuse the freed memory, or raise. Each case here does that, after warm-up calls
have filled the module's name and member caches, and checks the outcome of the
call; repeating it checks that no reference is lost or kept.
"""

import builtins
import gc
import os
import sys
import textwrap
import weakref

import pytest

from harness import reported, run_snippet
from hostile import (
    Boom,
    CollidingKey,
    DoomedThreshold,
    Environ,
    JudgedTotal,
    JudgingThreshold,
    Raising,
    RaisingTruth,
    RebindingDivisor,
    Replacement,
    ReplacingValue,
    SelfDeletingStatus,
    SelfDeletingThreshold,
    Verdict,
    dead,
    delete_environ,
    plant,
    raise_,
    rebind,
    repeats,
    replace_environ,
    unbind,
)
from oracle import MEMBERS, Raised, outcome, warm

pytestmark = pytest.mark.memcheck

ROUNDS = repeats(15, 2)


@pytest.fixture
def module(fresh_status):
    """The test's own status module (conftest's fresh_status), free to be vandalised:
    restore(module) puts back its namespace as it was imported."""
    PRISTINE[fresh_status] = dict(vars(fresh_status))
    yield fresh_status
    del PRISTINE[fresh_status]


# The namespace of each `module` as it was imported.
PRISTINE = {}


def restore(module):
    namespace = vars(module)
    namespace.clear()
    namespace.update(PRISTINE[module])


def original(module, member):
    return getattr(PRISTINE[module]["HealthStatus"], member)


def assert_name_error(call, name):
    with pytest.raises(NameError) as caught:
        call()
    assert str(caught.value) == f"name '{name}' is not defined"


def repeat_without_drift(one_round, module, *watched):
    """Runs `one_round` many times; the reference counts of `watched` and of the
    module's own objects are the same after as before."""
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
def test_threshold_deletes_itself_during_comparison(module, name, answer, counts, expected):
    def one_round():
        warm(module)
        setattr(module, name, SelfDeletingThreshold(module, name, answer))
        reference = weakref.ref(getattr(module, name))
        result = module.calculate_health_status(*counts)
        assert result is getattr(module.HealthStatus, expected)
        assert name not in vars(module)
        assert dead(reference)
        assert_name_error(lambda: module.calculate_health_status(*counts), name)
        restore(module)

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
def test_health_status_unbinds_itself_during_member_read(module, counts, expected):
    def one_round():
        warm(module)
        module.HealthStatus = SelfDeletingStatus(module)
        reference = weakref.ref(module.HealthStatus)
        assert module.calculate_health_status(*counts) == ("impostor", expected)
        assert dead(reference)
        assert_name_error(lambda: module.calculate_health_status(*counts), "HealthStatus")
        restore(module)

    repeat_without_drift(one_round, module, SelfDeletingStatus)


# --- Truth tests that rebind names or raise ---------------------------------


def truth_case(where, truth, make_action, expected, id):
    return pytest.param(where, truth, make_action, expected, id=id)


TRUTH_CASES = [
    # where the Verdict answers, what it says, what it does first, the call's outcome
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
    module, where, truth, make_action, expected
):
    def one_round():
        warm(module)
        verdict = Verdict(truth, make_action(module))
        total = 100
        if where == "zero":
            total = JudgedTotal(verdict)
        elif where == "unhealthy":
            module.UNHEALTHY_THRESHOLD = JudgingThreshold(verdict)
        else:
            module.DEGRADED_THRESHOLD = JudgingThreshold(verdict)
        count = 10 if where == "degraded" else 30

        def call():
            return module.calculate_health_status(total, count)

        if isinstance(expected, NameError):
            assert_name_error(call, expected.args[0])
        elif isinstance(expected, type):
            with pytest.raises(expected):
                call()
        elif expected in MEMBERS:
            assert call() is original(module, expected)
        else:
            assert call() is expected
        restore(module)

    repeat_without_drift(one_round, module, Verdict, JudgedTotal, JudgingThreshold, Boom)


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
def test_destructor_of_the_old_threshold_runs_mid_call(module, action, expected):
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
            assert call() is original(module, "HEALTHY")
        else:
            assert call() is expected
        assert dead(reference)
        restore(module)

    repeat_without_drift(one_round, module, DoomedThreshold, RebindingDivisor)


MEMBER_CALLS = [((100, 30), "UNHEALTHY"), ((100, 10), "DEGRADED"), ((0, 1), "HEALTHY")]


def test_health_status_rebound_to_classes_at_reused_addresses(module):
    """Each class is freed before the next is made, so that CPython's allocator
    gives them the same few addresses; a member read never answers from a class
    that is gone. (A sanitizer's allocator, or valgrind's, holds freed memory back
    instead, and then reports any read of it.)"""
    classes = repeats(100, 30)
    addresses = set()
    for index in range(classes):
        members = {name: f"{name} {index}" for name in MEMBERS}
        module.HealthStatus = type("Short", (), members)
        addresses.add(id(module.HealthStatus))
        for counts, name in MEMBER_CALLS:
            assert module.calculate_health_status(*counts) == members[name]
            assert module.calculate_health_status(*counts) == members[name]
        del module.HealthStatus
        gc.collect()
    if sys.getallocatedblocks() > 0:
        # A guard of the fixture, not a check of the module: with CPython's allocator
        # the classes did come back at addresses of classes already freed.
        assert len(addresses) < classes, "guard: no class was made at a reused address"


def add_get(health_status):
    health_status.__get__ = lambda member, instance, owner: ("described", member.name)


def remove_get(health_status):
    del health_status.__get__


def replace_member(health_status):
    # Past the enumeration's own refusal to reassign a member.
    type.__setattr__(health_status, "UNHEALTHY", "swapped")


def delete_member(health_status):
    type.__delattr__(health_status, "UNHEALTHY")


def write_class_dict(health_status):
    # Straight into the class's dict, past type.__setattr__ and its notice of the change.
    class_dict = gc.get_referents(health_status.__dict__)[0]
    class_dict["UNHEALTHY"] = "written"


@pytest.mark.parametrize(
    "changes",
    [[add_get], [add_get, remove_get], [replace_member], [delete_member], [write_class_dict]],
    ids=lambda changes: "-then-".join(change.__name__ for change in changes),
)
def test_class_changed_after_the_caches_are_warm(module, changes):
    """After each change the member read gives what reading the attribute from
    Python gives at that moment."""
    health_status = module.HealthStatus
    warm(module)
    for change in changes:
        change(health_status)
        try:
            expected = health_status.UNHEALTHY
        except AttributeError:
            expected = AttributeError
        for _ in range(3):
            if expected is AttributeError:
                with pytest.raises(AttributeError):
                    module.calculate_health_status(100, 30)
            else:
                assert module.calculate_health_status(100, 30) == expected
        assert module.calculate_health_status(100, 10) == health_status.DEGRADED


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


# --- A key planted in the namespace that collides with a name ---------------


TARGET_CALLS = {
    "HealthStatus": ((0, 1), "HEALTHY"),
    "UNHEALTHY_THRESHOLD": ((100, 30), "UNHEALTHY"),
    "DEGRADED_THRESHOLD": ((100, 10), "DEGRADED"),
}


def clear_namespace(module, target):
    return lambda: vars(module).clear()


def delete_target(module, target):
    return lambda: vars(module).pop(target)


def rebind_target(module, target):
    replacement = Replacement if target == "HealthStatus" else float("inf")
    return lambda: vars(module).__setitem__(target, replacement)


def raise_boom(module, target):
    return raise_(Boom())


@pytest.mark.parametrize("target", TARGET_CALLS)
@pytest.mark.parametrize("make_action", [clear_namespace, delete_target, rebind_target, raise_boom])
def test_colliding_key_acts_during_lookup(module, target, make_action):
    counts, member = TARGET_CALLS[target]

    def one_round():
        warm(module)
        key = plant(vars(module), target, make_action(module, target))
        key.armed = True

        def call():
            return module.calculate_health_status(*counts)

        if make_action is raise_boom:
            with pytest.raises(Boom):
                call()
        elif make_action is rebind_target:
            # An infinite threshold is never exceeded: the call falls through.
            expected = {
                "HealthStatus": Replacement.HEALTHY,
                "UNHEALTHY_THRESHOLD": original(module, "DEGRADED"),
                "DEGRADED_THRESHOLD": original(module, "HEALTHY"),
            }[target]
            assert call() is expected
        else:
            assert_name_error(call, target)
        assert not key.armed
        del key, call
        restore(module)

    repeat_without_drift(one_round, module, CollidingKey, Boom)


def colliding_key_compared(module, target, where):
    """Plants a key colliding with `target` (see below) and calls a Python function reading
    the global, then calculate_health_status, three times each; returns how often the key
    was compared by each, and what the calls returned."""
    counts, member = TARGET_CALLS[target]
    expected = getattr(module.HealthStatus, member)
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


@pytest.mark.parametrize("where", ["module", "builtins", "module, name in builtins"])
@pytest.mark.parametrize("target", TARGET_CALLS)
def test_colliding_key_is_compared_on_every_call(module, target, where):
    """Each call looks the name up afresh, so the colliding key's __eq__ runs on
    every call, as it does for a Python function reading the same global: with
    the key ahead of the name in the module namespace, ahead of it among the
    builtins when the name lives there, and in the module namespace that the
    lookup searches in vain before it reaches the builtins.

    A key that is not an exact str leaves the dict it was put in in CPython's general
    layout even once it is deleted: the builtins cases run in a fresh interpreter, so that
    no later test sees builtins the module's name cache would not use."""
    if where == "module":
        seen = colliding_key_compared(module, target, where)
    else:
        seen = run_snippet(f"""
            import status, test_hostile
            report(**test_hostile.colliding_key_compared(status, {target!r}, {where!r}))
            """)
    member = TARGET_CALLS[target][1]
    assert seen == {"python function": 3, "module": 3, "results": [reported(member)] * 3}


@pytest.mark.parametrize("target", TARGET_CALLS)
def test_colliding_key_that_raises_where_the_name_is_missing(target):
    """The name lives among the builtins, and the module namespace, which the lookup
    searches first, holds a colliding key whose __eq__ raises: the call raises that
    exception, as a Python function's lookup of the global does, and takes nothing from the
    builtins. (A fresh interpreter: the key leaves the namespace in the general layout.)"""
    counts = TARGET_CALLS[target][0]
    result = run_snippet(f"""
        import builtins, status
        from hostile import Boom, CollidingKey
        from oracle import make_oracle, outcome

        def raise_boom():
            raise Boom("raised by the key")

        outcomes = []
        for module in (status, make_oracle(status)):
            namespace = vars(module)
            setattr(builtins, {target!r}, namespace.pop({target!r}))
            key = CollidingKey({target!r}, raise_boom)
            namespace[key] = "planted"
            for _ in range(3):
                key.armed = True
                outcomes.append(repr(outcome(module.calculate_health_status, *{counts!r})))
            del namespace[key]
            namespace[{target!r}] = vars(builtins).pop({target!r})
        report(outcomes=outcomes)
        """)
    assert result["outcomes"] == ["Raised(Boom: 'raised by the key')"] * 6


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
def test_exception_from_a_callback_propagates_unchanged(module, call, hook, error):
    def one_round():
        hostile = Raising(hook, error)
        with pytest.raises(type(error)) as caught:
            call(module, hostile, hook)
        assert caught.value is error
        assert caught.value.__context__ is None
        error.__traceback__ = None
        del caught
        restore(module)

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
