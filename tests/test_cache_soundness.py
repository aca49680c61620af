"""The remembered answers of calculate_health_status never outlive the truth.

The function remembers what UNHEALTHY_THRESHOLD, DEGRADED_THRESHOLD, HealthStatus and
HealthStatus.<member> resolved to, and checks before each use that nothing they depend
on has changed. Each test here makes one of the changes that the cache must catch, and
that the simpler invalidation cases elsewhere do not reach: changes that raise no event
at all, changes notified while other code still runs, changes through keys that are not
plain strings, and a cache that cannot be made sound (watcher ids taken). Each compares
the module, step by step, with a plain Python module of the same body put through the
same steps. Old values are owned by the namespace alone where that matters, so that a
stale pointer would be a use after free, which the sanitizer run reports.
"""

import ctypes
import enum
import gc
import sys
import types

import pytest

import status
from harness import fresh_module, replacement_class, run_snippet, stand_in
from hostile import churn
from oracle import MEMBERS, PROBES, Returned, make_oracle, outcome, probe, warm

pytestmark = [pytest.mark.memcheck, pytest.mark.usefixtures("cache_engages")]


# ---------------------------------------------------------------------------------------
# Another watcher's notification window
# ---------------------------------------------------------------------------------------


class FailingWatcher:
    """A dict watcher, registered after the module's, whose callback fails at every event.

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


@pytest.fixture
def failing_watcher():
    watcher = FailingWatcher(pytest.importorskip("_testcapi"))
    try:
        yield watcher
    finally:
        if watcher.id is not None:
            watcher.testcapi.clear_dict_watcher(watcher.id)


@pytest.fixture
def type_watcher():
    """A type watcher id of _testcapi whose callback fails at every event; cleared after."""
    testcapi = pytest.importorskip("_testcapi")
    watcher = testcapi.add_type_watcher(1)
    try:
        yield watcher
    finally:
        testcapi.clear_type_watcher(watcher)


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


@pytest.fixture
def metaclass_to_rebase(fresh_twins):
    """HealthStatus bound to a class whose metaclass can be given a base with a property."""

    class Meta(type):
        pass

    class DescriptorMeta(type):
        DEGRADED = property(lambda cls: "from the new metaclass base")

    class Holder(metaclass=Meta):
        HEALTHY, DEGRADED, UNHEALTHY = "h", "d", "u"

    fresh_twins.bind(HealthStatus=Holder)
    return Meta, DescriptorMeta, Holder


def test_metaclass_mro_replaced_while_a_type_watcher_runs(fresh_twins, metaclass_to_rebase,
                                                          type_watcher):
    """The new MRO is in place before the interpreter gives the metaclass a new version."""
    Meta, DescriptorMeta, Holder = metaclass_to_rebase
    warm(fresh_twins)
    seen = []

    def hook(unraisable):
        sys._clear_type_cache()  # what any miss of the interpreter's type cache gives
        read = getattr(Holder, "DEGRADED")  # noqa: B009 (read past any specialised load)
        seen.append((read, fresh_twins.module.calculate_health_status(100, 6)))

    sys.modules["_testcapi"].watch_type(type_watcher, Meta)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(sys, "unraisablehook", hook)
        Meta.__bases__ = (DescriptorMeta,)
    assert seen and all(read == answer for read, answer in seen)
    assert probe(fresh_twins)[2] == Returned("from the new metaclass base")


# ---------------------------------------------------------------------------------------
# Changes with no event: __class__ of a member, of a value, of a module
# ---------------------------------------------------------------------------------------


# What the hostile hooks below return: always the same objects, so that the module and the
# plain function can be compared by identity.
GOT = {text: f"got {text}" for text in (
    "healthy", "degraded", "unhealthy", "value_HEALTHY", "value_DEGRADED", "value_UNHEALTHY")}
REDIRECTED = {name: f"redirected {name}" for name in MEMBERS}


def getter(self, instance, owner):
    return GOT[str.__str__(self)]


def test_member_class_swapped_for_a_str_with_get(fresh_twins):
    health_status = fresh_twins.module.HealthStatus
    Sneaky = type("Sneaky", (str,), {"__get__": getter})
    before = warm(fresh_twins)
    member = health_status.DEGRADED
    member.__class__ = Sneaky
    try:
        after = probe(fresh_twins)
        assert after != before
        assert Returned(GOT["degraded"]) in after
    finally:
        member.__class__ = health_status
    assert probe(fresh_twins) == before


def test_value_module_class_swapped_for_one_with_get(fresh_twins):
    values = {member: types.ModuleType(f"value_{member}") for member in MEMBERS}
    Holder = type("Holder", (), values)
    ModuleWithGet = type("ModuleWithGet", (types.ModuleType,), {
        "__get__": lambda self, instance, owner: GOT[self.__name__],
    })
    fresh_twins.bind(HealthStatus=Holder)
    before = warm(fresh_twins)
    values["UNHEALTHY"].__class__ = ModuleWithGet
    # The oracle here is the attribute read itself: the interpreter's own specialised load
    # of a class attribute in the plain function keeps answering with the module object.
    classify = fresh_twins.module.calculate_health_status
    read = getattr(Holder, "UNHEALTHY")  # noqa: B009 (read past any specialised load)
    assert classify(100, 30) is read is GOT["value_UNHEALTHY"]
    assert [outcome(classify, *counts) for counts in PROBES[:3]] == before[:3]


def test_module_bound_as_health_status_changes_class(fresh_twins):
    holder = types.ModuleType("holder")
    holder.HEALTHY, holder.DEGRADED, holder.UNHEALTHY = "h", "d", "u"
    Redirecting = type("Redirecting", (types.ModuleType,), {
        "__getattribute__": lambda self, name: REDIRECTED.get(name, "redirected"),
    })
    fresh_twins.bind(HealthStatus=holder)
    before = warm(fresh_twins)
    holder.__class__ = Redirecting
    after = probe(fresh_twins)
    assert after != before and Returned(REDIRECTED["DEGRADED"]) in after


# ---------------------------------------------------------------------------------------
# Keys that are not plain strings
# ---------------------------------------------------------------------------------------


def test_metaclass_key_gives_the_metaclass_getattribute_during_the_first_read(fresh_twins):
    """A key of the metaclass's dict, compared during the very first member read."""

    class Meta(enum.EnumType):
        pass

    class Holder(str, enum.Enum, metaclass=Meta):
        HEALTHY, DEGRADED, UNHEALTHY = "h", "d", "u"

    def hijack(cls, name):
        if name in REDIRECTED:
            return REDIRECTED[name]
        return type.__getattribute__(cls, name)

    class Colliding(str):
        def __hash__(self):
            return hash("DEGRADED")

        def __eq__(self, other):
            if "__getattribute__" not in vars(Meta):
                type.__setattr__(Meta, "__getattribute__", hijack)
            return False

    gc.get_referents(vars(Meta))[0][Colliding("planted")] = None
    # The interpreter's own type cache forgets what it knew of the metaclass.
    type.__setattr__(Meta, "unrelated", None)
    fresh_twins.bind(HealthStatus=Holder)
    # The first read of DEGRADED compares the planted key, which hooks the metaclass.
    assert fresh_twins.module.calculate_health_status(100, 6) is vars(Holder)["DEGRADED"]
    assert "__getattribute__" in vars(Meta)
    after = probe(fresh_twins)
    assert Returned(REDIRECTED["DEGRADED"]) in after
    assert probe(fresh_twins) == after


@pytest.mark.parametrize("old_value", ["kept", "freed"])
def test_namespace_entry_rebound_through_an_equal_str_subclass_key(fresh_twins, old_value):
    """The store under the alias rebinds the name's entry: a cache that missed it would
    answer with the old value (a freed one, or one kept alive, which shows the wrong
    answer rather than a crash)."""
    class Alias(str):
        def __hash__(self):
            return hash("UNHEALTHY_THRESHOLD")

        def __eq__(self, other):
            return other == "UNHEALTHY_THRESHOLD" or str.__eq__(self, other)

    fresh_twins.bind(UNHEALTHY_THRESHOLD=float("0.2"))
    kept = fresh_twins.module.UNHEALTHY_THRESHOLD if old_value == "kept" else None
    before = warm(fresh_twins)
    for namespace in (vars(fresh_twins.module), vars(fresh_twins.oracle)):
        namespace[Alias("alias")] = float("0.5")
        assert namespace["UNHEALTHY_THRESHOLD"] == 0.5
    churn()
    after = probe(fresh_twins)
    assert after != before
    del kept


def test_namespace_cleared_and_filled_again_by_update(fresh_twins):
    before = warm(fresh_twins)
    for namespace in (vars(fresh_twins.module), vars(fresh_twins.oracle)):
        saved = dict(namespace)
        saved["UNHEALTHY_THRESHOLD"] = float("0.5")
        saved["HealthStatus"] = types.SimpleNamespace(HEALTHY="h", DEGRADED="d", UNHEALTHY="u")
        namespace.clear()
        namespace.update(saved)
    churn()
    after = probe(fresh_twins)
    assert after != before
    assert Returned("d") in after


# ---------------------------------------------------------------------------------------
# The metaclass and the class's MRO
# ---------------------------------------------------------------------------------------


def test_metaclass_mro_puts_a_base_before_the_class(fresh_twins):
    order = {"base first": False}

    class Meta(type):
        def mro(cls):
            standard = super().mro()
            if order["base first"] and len(standard) > 2:
                return [standard[1], standard[0], *standard[2:]]
            return standard

    class Base:
        HEALTHY, DEGRADED, UNHEALTHY = "base h", "base d", "base u"

    class Holder(Base, metaclass=Meta):
        HEALTHY, DEGRADED, UNHEALTHY = "own h", "own d", "own u"

    fresh_twins.bind(HealthStatus=Holder)
    before = warm(fresh_twins)
    order["base first"] = True
    Holder.__bases__ = (Base,)  # recomputes the MRO with no dict event
    after = probe(fresh_twins)
    assert after != before and Returned("base d") in after


def test_metaclass_bases_reassigned_to_one_with_a_data_descriptor(fresh_twins, metaclass_to_rebase):
    Meta, DescriptorMeta, Holder = metaclass_to_rebase
    before = warm(fresh_twins)
    Meta.__bases__ = (DescriptorMeta,)
    after = probe(fresh_twins)
    assert after != before and Returned("from the new metaclass base") in after


def test_metaclass_dict_written_behind_its_back(fresh_twins):
    class Meta(type):
        pass

    class Holder(metaclass=Meta):
        HEALTHY, DEGRADED, UNHEALTHY = "h", "d", "u"

    fresh_twins.bind(HealthStatus=Holder)
    warm(fresh_twins)
    gc.get_referents(vars(Meta))[0]["UNHEALTHY"] = property(lambda cls: "raw")
    probe(fresh_twins)
    type.__setattr__(Meta, "unrelated", 1)  # the interpreter's own type cache catches up
    assert Returned("raw") in probe(fresh_twins)


# ---------------------------------------------------------------------------------------
# The dicts of the interpreter's own types, written behind its back (each in a fresh
# interpreter: the writes reach every class)
# ---------------------------------------------------------------------------------------

PLANTED_IN_OBJECT = """
import gc, status
from oracle import make_oracle, outcome

class Holder:
    HEALTHY, DEGRADED, UNHEALTHY = "h", "d", "u"

armed, rebinds = False, []

class Planted(str):
    def __hash__(self):
        return hash("DEGRADED")

    def __eq__(self, other):
        if armed and not rebinds:
            rebinds.append(other)  # first: the rebinding below compares keys again
            # A value owned by the class dict alone: the next rebinding frees it.
            type.__setattr__(Holder, "DEGRADED", "".join(["fresh-", "1"]))
        return False

gc.get_referents(vars(object))[0][Planted("planted")] = None
status.HealthStatus = Holder
oracle = make_oracle(status)
armed = True
first = outcome(status.calculate_health_status, 100, 6)
armed = False
type.__setattr__(Holder, "DEGRADED", "".join(["fresh-", "2"]))
churn()
report(first=repr(first), rebinds=len(rebinds),
       module=repr(outcome(status.calculate_health_status, 100, 6)),
       oracle=repr(outcome(oracle.calculate_health_status, 100, 6)))
"""

WRITTEN_INTO_TYPE = """
import gc, sys, status
from oracle import make_oracle, outcome

for _ in range(3):
    status.calculate_health_status(100, 6)
gc.get_referents(vars(type))[0]["DEGRADED"] = property(lambda cls: "planted in type's dict")
sys._clear_type_cache()  # what any miss of the interpreter's type cache gives
report(read=repr(status.HealthStatus.DEGRADED),
       module=repr(outcome(status.calculate_health_status, 100, 6)),
       oracle=repr(outcome(make_oracle(status).calculate_health_status, 100, 6)))
"""


def test_key_planted_in_objects_dict_acts_during_the_members_check():
    reported = run_snippet(PLANTED_IN_OBJECT)
    assert reported["rebinds"] == 1
    assert reported["module"] == reported["oracle"] == repr(Returned("fresh-2"))


def test_descriptor_written_into_types_dict():
    reported = run_snippet(WRITTEN_INTO_TYPE)
    assert reported["read"] == repr("planted in type's dict")
    assert reported["module"] == reported["oracle"] == repr(Returned("planted in type's dict"))


# type's own __getattribute__ replaced behind its back: no slot changes, until the
# metaclass's slots are made again from its MRO (a __bases__ assignment), which then finds
# the Python function in type's dict. A type watcher calls the function while the new MRO
# is in place and the metaclass still has its old version and type's lookup: the fill made
# there is sound only for as long as that version lasts.
TYPES_GETATTRIBUTE_REPLACED = """
import _testcapi, gc, status, sys
from oracle import MEMBERS, make_oracle, outcome, warm

class Meta(type):
    pass

holder = Meta("Holder", (), {name: "".join(["own ", name]) for name in MEMBERS})
oracle = make_oracle(status)
status.HealthStatus = oracle.HealthStatus = holder
original = vars(type)["__getattribute__"]
HIJACKED = {name: "hijacked " + name for name in MEMBERS}

def hijacking(cls, name):
    return HIJACKED[name] if name in HIJACKED else original(cls, name)

gc.get_referents(vars(type))[0]["__getattribute__"] = hijacking
sys._clear_type_cache()  # what any miss of the interpreter's type cache gives
warm(status)  # the metaclass's slot is still type's lookup
for _ in range(100):  # enough answers for the fill to have paid: the next miss fills again
    before = repr(outcome(status.calculate_health_status, 100, 6))

def fills():
    return status.calculate_health_status._cache_info["HealthStatus.DEGRADED"]["fills"]

fills_before = fills()
watcher = _testcapi.add_type_watcher(1)  # fails: sys.unraisablehook runs at each event
_testcapi.watch_type(watcher, Meta)
during = []
sys.unraisablehook = lambda unraisable: during.append(
    (repr(outcome(status.calculate_health_status, 100, 6)), fills() - fills_before))
Meta.__bases__ = (type,)
sys.unraisablehook = sys.__unraisablehook__
_testcapi.clear_type_watcher(watcher)
report(before=before, during=during, read=repr(holder.DEGRADED),
       module=[repr(outcome(status.calculate_health_status, 100, 6)) for _ in range(3)],
       oracle=repr(outcome(oracle.calculate_health_status, 100, 6)))
gc.get_referents(vars(type))[0]["__getattribute__"] = original
"""


def test_metaclass_slots_made_again_from_a_replaced_types_getattribute():
    reported = run_snippet(TYPES_GETATTRIBUTE_REPLACED)
    assert reported["before"] == repr(Returned("own DEGRADED"))
    # Answered, and filled, in the window.
    assert reported["during"] == [[repr(Returned("own DEGRADED")), 1]]
    assert reported["read"] == repr("hijacked DEGRADED")
    assert reported["module"] == [reported["oracle"]] * 3
    assert reported["oracle"] == repr(Returned("hijacked DEGRADED"))


# `object` is the last class on every metaclass's MRO. A property written into its dict is
# a data descriptor of the metaclass, which wins over the class's own member; this one
# answers with the member itself until it is told otherwise, with no dict changed.
WRITTEN_INTO_OBJECT = """
import gc, sys, status
from oracle import PROBES, make_oracle, outcome

object_dict = gc.get_referents(vars(object))[0]
own_member = [True]

def member_or_planted(cls):
    return vars(cls)["DEGRADED"] if own_member[0] else "planted in object's dict"

def plant():
    object_dict["DEGRADED"] = property(member_or_planted)
    sys._clear_type_cache()  # what any miss of the interpreter's type cache gives

def probe(module):
    return [repr(outcome(module.calculate_health_status, *counts)) for counts in PROBES]

if {before_the_fills}:
    plant()
for _ in range(3):
    probe(status)
own_member[0] = False
if not {before_the_fills}:
    plant()
planted = dict(read=repr(status.HealthStatus.DEGRADED), module=probe(status),
               oracle=probe(make_oracle(status)))
del object_dict["DEGRADED"]
sys._clear_type_cache()
restored = dict(module=probe(status), oracle=probe(make_oracle(status)))
report(planted=planted, restored=restored)
"""


@pytest.mark.parametrize("before_the_fills", [True, False],
                         ids=["there before the fills", "written after them"])
def test_descriptor_written_into_objects_dict(before_the_fills):
    reported = run_snippet(WRITTEN_INTO_OBJECT.format(before_the_fills=before_the_fills))
    planted, restored = reported["planted"], reported["restored"]
    assert planted["read"] == repr("planted in object's dict")
    assert planted["module"] == planted["oracle"]
    assert planted["module"][2] == repr(Returned("planted in object's dict"))
    assert restored["module"] == restored["oracle"]
    assert restored["module"][2] == repr(Returned(status.HealthStatus.DEGRADED))


# ---------------------------------------------------------------------------------------
# A class shared between interpreters, changed in the other one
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


# ---------------------------------------------------------------------------------------
# More dicts than the cache keeps records for
# ---------------------------------------------------------------------------------------


def test_more_live_classes_and_modules_than_records(fresh_twins):
    classes = [replacement_class(str(index)) for index in range(48)]
    for _ in range(2):
        for index, holder in enumerate(classes):
            fresh_twins.bind(HealthStatus=holder, UNHEALTHY_THRESHOLD=float(index % 7) / 10)
            probe(fresh_twins)
    modules = [fresh_module() for _ in range(40)]
    for module in modules + modules:
        module.UNHEALTHY_THRESHOLD = float("0.5")
        assert probe(module) == probe(make_oracle(module))


RECORD_OF_A_DICT_THE_FILL_RELIES_ON = """
import builtins, status
from harness import fresh_module

# The module's first fills: a record of its namespace, and of its class's dicts.
status.calculate_health_status(100, 30)
# Modules that share the class take a record each, for their namespaces alone, until the
# table is full; the module's namespace's record is the one least recently used.
fillers = []
for _ in range(40):
    filler = fresh_module()
    filler.HealthStatus = status.HealthStatus
    filler.calculate_health_status(100, 30)
    fillers.append(filler)
# The next fill relies on that namespace, and needs a record for the builtins.
del status.DEGRADED_THRESHOLD
builtins.DEGRADED_THRESHOLD = 0.01
first = status.calculate_health_status(100, 2).name
status.DEGRADED_THRESHOLD = 0.5  # bound in the namespace: the builtins' entry is shadowed
report(first=first, then=status.calculate_health_status(100, 2).name)
"""


def test_a_fill_keeps_the_record_of_each_dict_it_relies_on():
    """A full table gives a new dict the record least recently used, but never one that the
    same fill relies on: the namespace's record given to the builtins would follow their
    entry in its place, and miss the name bound in the namespace."""
    assert run_snippet(RECORD_OF_A_DICT_THE_FILL_RELIES_ON) == {"first": "DEGRADED",
                                                                "then": "HEALTHY"}


# ---------------------------------------------------------------------------------------
# What the warm answers read as plain numbers, and what not
# ---------------------------------------------------------------------------------------


class Inverted(float):
    """A threshold whose comparison with a rate says the opposite of its value's: the
    rate's `>` asks the subclass's reflected __lt__ first."""

    def __lt__(self, other):
        return not float.__lt__(self, other)


def test_float_subclass_threshold_rebound_into_a_warm_cache(fresh_twins):
    """The rebinding is followed, and the answers are taken again on the zero path, which
    reads no threshold: the subclass must not be kept as a double for the calls that do."""
    warm(fresh_twins)
    fresh_twins.bind(UNHEALTHY_THRESHOLD=Inverted(0.2))
    for _ in range(3):
        fresh_twins.call(0, 1)
    for _ in range(3):
        assert fresh_twins.call(100, 30) == Returned(fresh_twins.module.HealthStatus.DEGRADED)


# Ints of two digits above 2**53, whose quotient as doubles crosses the threshold that
# their exact quotient equals: found by search.
CROSSING_PAIRS = {
    "total and count": (743608893008481671, 37180444650424087),
    "total alone": (180143985094819980, 9007199254740999),
}


@pytest.mark.parametrize("pair", CROSSING_PAIRS.values(), ids=CROSSING_PAIRS.keys())
def test_two_digit_ints_above_2_53_from_a_warm_cache(fresh_twins, pair):
    total, count = pair
    assert total >= 2**53 and total < 2**60  # a guard of the fixture: two digits
    assert count / total == 0.05 < float(count) / float(total)
    warm(fresh_twins)
    for _ in range(3):
        assert fresh_twins.call(total, count) == Returned(fresh_twins.module.HealthStatus.HEALTHY)


# ---------------------------------------------------------------------------------------
# No watcher id to be had: the cache must stay cold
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


# ---------------------------------------------------------------------------------------
# Fills that must look past the value they found: keys, freed dicts, MROs of their own
# ---------------------------------------------------------------------------------------


def agrees_with_its_oracle(module):
    return probe(module) == probe(make_oracle(module))


def members(prefix):
    return {member: f"{prefix} {member}" for member in MEMBERS}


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
# Keys
# ---------------------------------------------------------------------------------------


def test_store_under_an_equal_str_that_is_another_object():
    module = fresh_module()
    module.UNHEALTHY_THRESHOLD = 0.2
    warm(module)
    name = "UNHEALTHY_THRESHOLD"
    key = "".join(["UNHEALTHY_", "THRESHOLD"])
    assert key == name and key is not name
    vars(module)[key] = 0.5
    assert module.calculate_health_status(100, 30) is module.HealthStatus.DEGRADED
    assert agrees_with_its_oracle(module)


def store_under_known_hash(namespace, key, value, hash_value):
    """Stores as C code may, with _PyDict_SetItem_KnownHash: under the hash it is given,
    leaving the key's own hash uncomputed."""
    set_item = ctypes.pythonapi._PyDict_SetItem_KnownHash
    set_item.argtypes = (ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_ssize_t)
    set_item.restype = ctypes.c_int
    assert set_item(namespace, key, value, hash_value) == 0


def kept_hash(text):
    # PyASCIIObject: the object header, then the length, then the hash (-1: none yet).
    return ctypes.c_ssize_t.from_address(id(text) + 3 * ctypes.sizeof(ctypes.c_ssize_t)).value


# A key whose own hash was never computed tells nothing by its hash: a store under one
# rebinds exactly the name equal to it, or a name the function does not read at all.
KNOWN_HASH_STORES = {
    "a name the function does not read": ("spare", 0.99),
    "UNHEALTHY_THRESHOLD": ("UNHEALTHY_THRESHOLD", 0.01),
    "DEGRADED_THRESHOLD": ("DEGRADED_THRESHOLD", 0.5),
}


@pytest.mark.parametrize(("name", "value"), KNOWN_HASH_STORES.values(),
                         ids=KNOWN_HASH_STORES.keys())
def test_rebinding_under_a_key_whose_hash_is_not_kept(fresh_twins, name, value):
    twins = fresh_twins
    twins.bind(spare=0.0)
    warm(twins)
    twins.bind(**{name: getattr(twins.module, name)})  # restored by the fixture
    key = "".join(list(name))
    assert key == name and key is not name and kept_hash(key) == -1
    store_under_known_hash(vars(twins.module), key, value, hash(name))
    assert kept_hash(key) == -1
    setattr(twins.oracle, name, value)
    probe(twins)
    assert agrees_with_its_oracle(twins.module)


def test_key_planted_in_the_class_s_own_dict_acts_on_each_read():
    """A key of another type in the class's dict, whose __eq__ answers differently each
    time: each member read compares it, as the interpreter's own read does."""
    answers = {"equal": False}

    class Key(str):
        def __hash__(self):
            return hash("DEGRADED")

        def __eq__(self, other):
            return answers["equal"] and other == "DEGRADED"

    holder = type("Holder", (), members("own"))
    module = fresh_module()
    module.HealthStatus = holder
    warm(module)
    class_dict = gc.get_referents(vars(holder))[0]
    # Ahead of DEGRADED in the probe order, so that each lookup of DEGRADED compares it.
    value = class_dict.pop("DEGRADED")
    class_dict[Key("planted")] = "from the planted key"
    class_dict["DEGRADED"] = value
    sys._clear_type_cache()  # the interpreter's own type cache catches up
    before = probe(module)
    answers["equal"] = True
    sys._clear_type_cache()
    after = probe(module)
    assert after == probe(make_oracle(module))
    assert after != before


# ---------------------------------------------------------------------------------------
# Dicts freed and made again
# ---------------------------------------------------------------------------------------


def module_at_a_freed_namespace_s_address():
    """A new module object whose namespace was made where a warmed module's was freed;
    None when the allocator gave none such in a few tries."""
    freed = set()
    for _ in range(60):
        module = fresh_module()
        if id(vars(module)) in freed:
            return module
        warm(module)
        freed.add(id(vars(module)))
        del module
        gc.collect()
    return None


def test_namespace_freed_and_another_made_at_its_address():
    module = module_at_a_freed_namespace_s_address()
    if module is None:
        pytest.skip("guard: no namespace was made at the address of a freed one")
    warm(module)
    module.UNHEALTHY_THRESHOLD = float("0.5")
    assert module.calculate_health_status(100, 30) is module.HealthStatus.DEGRADED
    assert agrees_with_its_oracle(module)


def test_class_dict_cleared_behind_the_class_s_back():
    holder = type("Holder", (), members("own"))
    module = fresh_module()
    module.HealthStatus = holder
    warm(module)
    gc.get_referents(vars(holder))[0].clear()
    sys._clear_type_cache()  # the interpreter's own type cache catches up
    after = probe(module)
    assert all(result.type is AttributeError for result in after[:1]), after
    assert after == probe(make_oracle(module))


# ---------------------------------------------------------------------------------------
# Classes with MROs of their own
# ---------------------------------------------------------------------------------------

MRO_WHILE_CREATED = """
import status
from oracle import outcome

class Meta(type):
    DEGRADED = "the metaclass's"

    def mro(cls):
        # The class has no MRO yet: reading it must not trip the cache.
        status.HealthStatus = cls
        seen.append(repr(outcome(status.calculate_health_status, 100, 6)))
        return super().mro()

seen = []

class Holder(metaclass=Meta):
    HEALTHY, DEGRADED, UNHEALTHY = "h", "d", "u"

report(during=seen, after=repr(outcome(status.calculate_health_status, 100, 6)))
"""


def test_class_read_by_its_metaclass_s_mro_while_it_has_none():
    reported = run_snippet(MRO_WHILE_CREATED)
    assert reported == {"during": [repr(Returned("the metaclass's"))],
                        "after": repr(Returned("d"))}


def test_class_whose_mro_puts_a_base_first_from_the_start():
    class Meta(type):
        def mro(cls):
            standard = super().mro()
            return [standard[1], standard[0], *standard[2:]] if len(standard) > 2 else standard

    class Base:
        HEALTHY, DEGRADED, UNHEALTHY = "base h", "base d", "base u"

    class Holder(Base, metaclass=Meta):
        HEALTHY, DEGRADED, UNHEALTHY = "own h", "own d", "own u"

    module = fresh_module()
    module.HealthStatus = Holder
    warm(module)
    assert module.calculate_health_status(100, 6) == "base d"
    assert agrees_with_its_oracle(module)


def metaclass_chain(length):
    """A metaclass whose MRO holds `length` metaclasses of its own, type and object."""
    meta = type
    for index in range(length):
        meta = type(f"Meta{index}", (meta,), {})
    return meta


def raw_write(cls, name, value):
    """Writes into the class's dict behind its back: no version moves, only the dict's
    event tells. The interpreter's own type cache is cleared, as any miss of it would."""
    gc.get_referents(vars(cls))[0][name] = value
    sys._clear_type_cache()


@pytest.mark.parametrize("where", ["the class", "the first metaclass on the MRO"])
def test_metaclass_mro_longer_than_the_dicts_the_cache_can_follow(where):
    """Each fill watches more dicts than the cache has records for, so that its own watching
    gives away the records of dicts it watched before: it must not be filled."""
    meta = metaclass_chain(100)
    holder = meta("Holder", (), members("own"))
    module = fresh_module()
    module.HealthStatus = holder
    # One member only: the fills of others would give its records away in turn.
    for _ in range(3):
        assert module.calculate_health_status(100, 6) == "own DEGRADED"
    if where == "the class":
        raw_write(holder, "DEGRADED", "changed")
        assert module.calculate_health_status(100, 6) == "changed"
    else:
        raw_write(meta, "DEGRADED", property(lambda cls: "from a metaclass"))
        assert module.calculate_health_status(100, 6) == "from a metaclass"
    assert agrees_with_its_oracle(module)


def test_class_whose_mro_puts_an_unrelated_class_first():
    """A class that is no base of the class: its changes take no version from the class."""

    class Unrelated:
        pass

    class Meta(type):
        def mro(cls):
            return [Unrelated, cls, object]

    holder = Meta("Holder", (), members("own"))
    module = fresh_module()
    module.HealthStatus = holder
    warm(module)
    Unrelated.DEGRADED = "the unrelated class's"
    sys._clear_type_cache()  # the interpreter's own cache does not follow this either
    read = getattr(holder, "DEGRADED")  # noqa: B009 (read past any specialised load)
    assert module.calculate_health_status(100, 6) == read == "the unrelated class's"


def test_property_on_the_metaclass_answering_with_the_class_s_own_value():
    """A data descriptor on the metaclass wins over the class's dict, whatever it answers:
    here first what the dict holds, then something else, with no dict changed."""
    answer = {"own": True}

    class Meta(type):
        @property
        def DEGRADED(cls):
            return vars(cls)["DEGRADED"] if answer["own"] else "the property's"

    holder = Meta("Holder", (), members("own"))
    module = fresh_module()
    module.HealthStatus = holder
    warm(module)
    answer["own"] = False
    assert module.calculate_health_status(100, 6) == "the property's"
    assert agrees_with_its_oracle(module)


# ---------------------------------------------------------------------------------------
# MRO tuples at the address of a freed one
# ---------------------------------------------------------------------------------------


def test_class_mro_made_again_at_the_same_address():
    """Three reassignments of the bases of a class whose custom mro() puts its first base
    first: the third new MRO tuple is made at the address of the one the cache saw, and
    only the class's version tells them apart."""
    base_first = {"on": False}

    class Meta(type):
        def mro(cls):
            standard = super().mro()
            if base_first["on"] and len(standard) > 2:
                return [standard[1], standard[0], *standard[2:]]
            return standard

    class First:
        HEALTHY, DEGRADED, UNHEALTHY = "first h", "first d", "first u"

    class Second:
        HEALTHY, DEGRADED, UNHEALTHY = "second h", "second d", "second u"

    holder = Meta("Holder", (First,), members("own"))
    module = fresh_module()
    module.HealthStatus = holder
    warm(module)
    seen = id(holder.__mro__)
    base_first["on"] = True
    for bases in [(Second,), (First,), (Second,)]:
        holder.__bases__ = bases
    assert module.calculate_health_status(100, 6) == "second d"
    assert agrees_with_its_oracle(module)
    # A guard of the fixture, not a check of the module.
    assert id(holder.__mro__) == seen, "guard: the MRO tuple was made at another address"


def test_metaclass_mro_made_again_at_the_same_address():
    """Two reassignments of the metaclass's bases: the second new MRO tuple is made at the
    address of the first, which the cache saw, and only its version tells them apart."""

    class FirstMeta(type):
        pass

    class SecondMeta(type):
        pass

    class ThirdMeta(type):
        DEGRADED = property(lambda cls: "from the third metaclass")

    class Meta(FirstMeta):
        pass

    holder = Meta("Holder", (), members("own"))
    module = fresh_module()
    module.HealthStatus = holder
    warm(module)
    seen = id(Meta.__mro__)
    Meta.__bases__ = (SecondMeta,)
    Meta.__bases__ = (ThirdMeta,)
    assert module.calculate_health_status(100, 6) == "from the third metaclass"
    assert agrees_with_its_oracle(module)
    # A guard of the fixture, not a check of the module.
    assert id(Meta.__mro__) == seen, "guard: the MRO tuple was made at another address"


# ---------------------------------------------------------------------------------------
# A type watcher running while a class changes
# ---------------------------------------------------------------------------------------


def hijack(cls, name):
    if name in MEMBERS:
        return f"hijacked {name}"
    return type.__getattribute__(cls, name)


def test_metaclass_base_gains_getattribute_while_a_type_watcher_runs(type_watcher, monkeypatch):
    """The interpreter takes the metaclass's version away (it is a subclass) before the
    base's watchers run, and gives the metaclass its new __getattribute__ only after: a
    fill made in between has the version the metaclass keeps from then on, and the hook only
    in the base's dict."""

    class MetaBase(type):
        pass

    class Meta(MetaBase):
        pass

    holder = Meta("Holder", (), members("own"))
    module = fresh_module()
    module.HealthStatus = holder
    warm(module)
    seen = []

    def hook(unraisable):
        sys._clear_type_cache()
        seen.append(module.calculate_health_status(100, 6))

    sys.modules["_testcapi"].watch_type(type_watcher, MetaBase)
    monkeypatch.setattr(sys, "unraisablehook", hook)
    MetaBase.__getattribute__ = hijack
    monkeypatch.undo()
    assert seen == ["own DEGRADED"]
    # The oracle is the attribute read itself: the plain function's specialised load of a
    # class attribute follows the class's version alone, which this change leaves as it was.
    for member, counts in [("DEGRADED", (100, 6)), ("UNHEALTHY", (100, 30))]:
        assert module.calculate_health_status(*counts) == getattr(holder, member)
        assert getattr(holder, member) == f"hijacked {member}"


# ---------------------------------------------------------------------------------------
# NameError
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
    failing_watcher.testcapi.clear_dict_watcher(failing_watcher.id)
    failing_watcher.id = None
    for _ in range(40):
        probe(module)  # the namespace is trusted, and its slots filled, by now
    delattr(module, name)
    setattr(module, name, new)
    assert agrees_with_its_oracle(module)
    assert module.calculate_health_status(100, 30) == (
        module.HealthStatus.DEGRADED if name == "UNHEALTHY_THRESHOLD" else "new UNHEALTHY")


def test_class_mro_replaced_while_its_metaclass_s_mro_descriptor_runs(fresh_status):
    """The interpreter looks the metaclass's `mro` up once more after it has set the new
    MRO, and before it takes the class's version away: a descriptor there runs Python code
    in between, which sees the new MRO with the old version."""
    module = fresh_status
    state = {"reorder": False, "armed": False, "gets": 0}
    seen = []

    class MroDescriptor:
        def __get__(self, cls, metaclass):
            state["gets"] += 1
            if state["armed"] and state["gets"] % 2 == 0:
                # The second look-up of one MRO change: the new MRO is set.
                sys._clear_type_cache()
                read = getattr(cls, "DEGRADED")  # noqa: B009 (read past any specialised load)
                seen.append((read, module.calculate_health_status(100, 6)))

            def mro():
                standard = type.mro(cls)
                if state["reorder"] and len(standard) > 2:
                    return [standard[1], standard[0], *standard[2:]]
                return standard

            return mro

    class Meta(type):
        mro = MroDescriptor()

    class Base:
        HEALTHY, DEGRADED, UNHEALTHY = "base h", "base d", "base u"

    holder = Meta("Holder", (Base,), members("own"))
    module.HealthStatus = holder
    warm(module)
    state.update(reorder=True, armed=True, gets=0)
    holder.__bases__ = (Base,)  # the MRO again, through the descriptor
    state["armed"] = False
    assert seen and all(read == answer for read, answer in seen), seen
    assert module.calculate_health_status(100, 6) == "base d"


BUILTINS_RECORD_GIVEN_AWAY = """
import builtins, status
from harness import fresh_module
from oracle import MEMBERS

def counts(module, name):
    return module.calculate_health_status._cache_info[name]

def paid(module, call, *slots):
    # Calls until each of the slots has filled and the fill has paid for itself.
    while True:
        module.calculate_health_status(*call)
        if not any(counts(module, slot)["unpaid"] for slot in slots):
            return module

def new_class(tag):
    return type(f"Filler {{tag}}", (), {{member: member.lower() for member in MEMBERS}})

builtins.DEGRADED_THRESHOLD = 0.01  # found among the builtins alone by `module`
module = fresh_module()
del module.DEGRADED_THRESHOLD
paid(module, (100, 2), "DEGRADED_THRESHOLD", "UNHEALTHY_THRESHOLD")
# Modules whose member slot each fills once more for a class of its own: a record for a
# dict that neither namespace shares, while no fill uses the builtins' record.
fillers = [paid(fresh_module(), (0, 1), "HealthStatus.HEALTHY") for _ in range({fillers})]
answers, given_away = [], 0
for index, filler in enumerate(fillers):
    # UNHEALTHY_THRESHOLD bound again: it fills again from the module namespace alone, whose
    # record the table then passes over once more, and the builtins' not.
    del module.UNHEALTHY_THRESHOLD
    module.UNHEALTHY_THRESHOLD = 0.2
    paid(module, (100, 30), "UNHEALTHY_THRESHOLD")
    degraded = counts(module, "DEGRADED_THRESHOLD")["invalidations"]
    unhealthy = counts(module, "UNHEALTHY_THRESHOLD")["invalidations"]
    filler.HealthStatus = new_class(index)
    filler.calculate_health_status(0, 1)
    answers.append(module.calculate_health_status(100, 2).name)
    if (counts(module, "DEGRADED_THRESHOLD")["invalidations"] > degraded
            and counts(module, "UNHEALTHY_THRESHOLD")["invalidations"] == unhealthy):
        given_away += 1
report(answers=sorted(set(answers)), given_away=given_away)
"""


@pytest.mark.parametrize("fillers", [40, 80])
def test_record_of_the_builtins_given_away_while_the_namespace_s_stays(fillers):
    """Dicts that need records take those that no fill used since the table last looked,
    until the builtins' record goes to another dict while the module's namespace, whose
    record a fill keeps using, keeps its own: the entry that followed a name of the
    builtins then follows another dict's name, and the slot filled from it must not
    answer."""
    reported = run_snippet(BUILTINS_RECORD_GIVEN_AWAY.format(fillers=fillers))
    assert reported["answers"] == ["DEGRADED"]
    # A guard of the fixture, not a check of the module.
    assert reported["given_away"] > 0, "guard: the builtins' record was never given away alone"
