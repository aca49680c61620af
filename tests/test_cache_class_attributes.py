"""The cache of the members read from HealthStatus: the class bound, its dicts, its MRO, its
metaclass and the value read.

calculate_health_status remembers what HealthStatus.<member> resolved to, and checks at
each use that nothing it depends on has changed: one generation for every class dict
involved, the class's MRO, the metaclass's version and MRO, and the value's type. The
tests here are those of the index's rows (src/name_cache.hpp, "index begins") that concern
the member slots, in its order:

- HealthStatus bound to another class;
- the class's dict, or one on its metaclass's MRO, written (behind the interpreter's back
  too);
- the class's MRO starts with another class;
- the metaclass replaced or changed;
- the metaclass's MRO replaced before its version moves;
- the metaclass gets an attribute hook of its own;
- a class on the metaclass's MRO has an attribute of the name;
- the value's type gets __get__, or the value another class;
- the value read is not the class's own;
- a metaclass whose versions ran out.

Each warms the cache, changes something the member read depends on and calls again: the
result must be what a plain Python module of the same body, changed alike, gives at that
moment, or, where the interpreter's own specialised loads keep an answer the plain
function would give, what reading the attribute gives. A member that could never be
answered from the class's own dict is not filled, and the counters say why.
"""

import enum
import gc
import sys
import types

import pytest

import status
from harness import (
    base_first,
    base_first_metaclass,
    fresh_module,
    member_texts,
    run_snippet,
    stand_in,
)
from oracle import (
    MEMBERS,
    PROBES,
    Returned,
    agrees_with_its_oracle,
    make_oracle,
    outcome,
    probe,
    slot_counts,
    warm,
)

pytestmark = [pytest.mark.memcheck, pytest.mark.usefixtures("cache_engages")]

# Results of descriptors and attribute hooks, made once so that the module and the
# oracle return the same objects.
DESCRIBED = {name: "got-" + name for name in MEMBERS}
INTERCEPTED = {name: "intercepted-" + name for name in MEMBERS}
FALLBACK = {name: "fallback-" + name for name in MEMBERS}
GOT = {text: f"got {text}" for text in (
    "healthy", "degraded", "unhealthy", "value_HEALTHY", "value_DEGRADED", "value_UNHEALTHY")}
REDIRECTED = {name: f"redirected {name}" for name in MEMBERS}
HIJACKED = {name: f"hijacked {name}" for name in MEMBERS}


def answering(texts):
    """A metaclass's __getattribute__ that answers each member with its text of `texts`,
    and reads every other attribute as type's does."""

    def getattribute(cls, name):
        if name in texts:
            return texts[name]
        return type.__getattribute__(cls, name)

    return getattribute


def fallback(cls, name):
    if name in MEMBERS:
        return FALLBACK[name]
    raise AttributeError(name)


def token_getter(self, instance, owner):
    return "got"


def classes():
    class Token:
        """A member value whose type is mutable and can become a descriptor."""

    class MetaBase(type):
        pass

    class Meta(MetaBase):
        pass

    class OtherMeta(type):
        DEGRADED = property(lambda cls: "other-meta-degraded")

    class Root:
        pass

    class Base(Root, metaclass=Meta):
        HEALTHY = "base-healthy"
        DEGRADED = "base-degraded"
        UNHEALTHY = "base-unhealthy"

    class Holder(Base):
        DEGRADED = "holder-degraded"

    class OtherBase:
        HEALTHY = "other-healthy"
        DEGRADED = "other-degraded"
        UNHEALTHY = "other-unhealthy"

    class Plain:
        pass

    class SelfHolder:
        """Members that are instances of the class holding them."""

    for name in MEMBERS:
        setattr(Plain, name, Token())
        setattr(SelfHolder, name, SelfHolder())
    return types.SimpleNamespace(**locals())


def each_change_is_seen_at_once(twins, bound, changes):
    """With HealthStatus bound to the object of classes() named `bound`, each of `changes`
    (applied one after another, to classes()) shows in the probes at once."""
    c = classes()
    c.instance = c.Holder()
    twins.bind(HealthStatus=getattr(c, bound))
    before = warm(twins)
    for change in changes:
        change(c)
        after = probe(twins)
        assert after != before
        before = after


def private_enum(metaclass=enum.EnumType, mixin=str):
    class PrivateStatus(mixin, enum.Enum, metaclass=metaclass):
        HEALTHY = "healthy"
        DEGRADED = "degraded"
        UNHEALTHY = "unhealthy"

    return PrivateStatus


def private_enum_change_is_seen_at_once(twins, make, degraded):
    """Changes that would disturb the module's own class, made on a class like it: with
    HealthStatus bound to the class that make() gives, its change shows at once, and
    (100, 6) then gives `degraded`."""
    bound, change = make()
    twins.bind(HealthStatus=bound)
    before = warm(twins)
    change()
    assert probe(twins) != before
    assert twins.call(100, 6) == Returned(degraded)


def is_never_filled(module, holder, reason):
    """With HealthStatus bound to `holder`, whose member could never be answered from its
    own dict, calls give what the plain function gives, and every fill of the member's
    slot is refused, for `reason`."""
    module.HealthStatus = holder
    oracle = make_oracle(module)
    for _ in range(5):
        assert outcome(module.calculate_health_status, 100, 6) == outcome(
            oracle.calculate_health_status, 100, 6)
    slot = slot_counts(module.calculate_health_status)["HealthStatus.DEGRADED"]
    assert slot["fills"] == 0 and slot["refused"] == {reason: slot["refusals"]} != {}


# ---------------------------------------------------------------------------------------
# HealthStatus bound to another class
# ---------------------------------------------------------------------------------------


def test_stand_in_attribute_changed(twins):
    bound = stand_in("first")
    twins.bind(HealthStatus=bound)
    before = warm(twins)
    bound.DEGRADED = "second"
    del bound.UNHEALTHY
    after = probe(twins)
    assert after[2] == Returned("second") and after[3].type is AttributeError
    assert after[:2] == before[:2]


# (the object of classes() bound to HealthStatus, changes applied one after another)
BOUND_CHANGES = {
    "instance-class-changed": ("instance", [lambda c: setattr(c.Holder, "DEGRADED", "changed")]),
}


@pytest.mark.parametrize(("bound", "changes"), BOUND_CHANGES.values(), ids=BOUND_CHANGES.keys())
def test_change_of_what_health_status_is_bound_to_is_seen_at_once(twins, bound, changes):
    each_change_is_seen_at_once(twins, bound, changes)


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
# The class's dict, or one on its metaclass's MRO, written (behind the interpreter's back
# too)
# ---------------------------------------------------------------------------------------


def test_member_replaced_on_the_class(fresh_twins):
    # The class of a module object of the test's own: the shared module's class keeps
    # the order of its dict.
    health_status = fresh_twins.module.HealthStatus
    before = warm(fresh_twins)
    original = health_status.__dict__["DEGRADED"]
    replacement = object()
    try:
        type.__setattr__(health_status, "DEGRADED", replacement)
        assert fresh_twins.call(100, 6) == Returned(replacement)
        type.__delattr__(health_status, "DEGRADED")
        assert fresh_twins.call(100, 6).type is AttributeError
    finally:
        type.__setattr__(health_status, "DEGRADED", original)
    assert probe(fresh_twins) == before


CLASS_DICT_CHANGES = {
    "set-on-class": ("Holder", [lambda c: setattr(c.Holder, "DEGRADED", "changed")]),
    "delete-from-class": ("Holder", [lambda c: delattr(c.Holder, "DEGRADED")]),
    "metaclass-property": (
        "Holder",
        [lambda c: setattr(c.Meta, "DEGRADED", property(lambda cls: "meta-degraded"))],
    ),
    "metaclass-base-property": (
        "Holder",
        [lambda c: setattr(c.MetaBase, "UNHEALTHY", property(lambda cls: "meta-unhealthy"))],
    ),
}


@pytest.mark.parametrize(("bound", "changes"), CLASS_DICT_CHANGES.values(),
                         ids=CLASS_DICT_CHANGES.keys())
def test_class_dict_change_is_seen_at_once(twins, bound, changes):
    each_change_is_seen_at_once(twins, bound, changes)


def metaclass_gains_property():
    class PrivateMeta(enum.EnumType):
        pass

    return private_enum(metaclass=PrivateMeta), lambda: type.__setattr__(
        PrivateMeta, "DEGRADED", property(lambda cls: "from-metaclass")
    )


def test_private_enum_s_metaclass_gains_a_property(twins):
    private_enum_change_is_seen_at_once(twins, metaclass_gains_property, "from-metaclass")


@pytest.mark.parametrize(
    "change",
    [
        lambda c: setattr(c.Meta, "DEGRADED", "plain-on-metaclass"),
        lambda c: setattr(c.Meta, "__getattr__", fallback),
        lambda c: setattr(c.Holder, "unrelated", 1),
        lambda c: setattr(c.Holder, "DEGRADED", c.Holder.DEGRADED),
    ],
    ids=["metaclass-plain-attribute", "metaclass-getattr", "unrelated", "same-value"],
)
def test_class_dict_change_without_effect(twins, change):
    c = classes()
    twins.bind(HealthStatus=c.Holder)
    before = warm(twins)
    change(c)
    assert probe(twins) == before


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
def test_class_changed_after_the_caches_are_warm(fresh_status, changes):
    """After each change the member read gives what reading the attribute from
    Python gives at that moment."""
    module = fresh_status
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


# The dict of type, on every metaclass's MRO, written behind its back (in a fresh
# interpreter: the write reaches every class).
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


def test_descriptor_written_into_types_dict():
    reported = run_snippet(WRITTEN_INTO_TYPE)
    assert reported["read"] == repr("planted in type's dict")
    assert reported["module"] == reported["oracle"] == repr(Returned("planted in type's dict"))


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
# The class's MRO starts with another class
# ---------------------------------------------------------------------------------------


CLASS_MRO_CHANGES = {
    "bases-changed": (
        "Holder",
        [
            lambda c: setattr(c.Holder, "__bases__", (c.OtherBase,)),
            lambda c: setattr(c.OtherBase, "UNHEALTHY", "new-base-changed"),
            lambda c: setattr(c.Holder, "__bases__", (c.Base,)),
            lambda c: setattr(c.Base, "HEALTHY", "old-base-changed"),
        ],
    ),
    "base-bases-changed": (
        "Holder",
        [
            lambda c: delattr(c.Base, "UNHEALTHY"),
            lambda c: setattr(c.Base, "__bases__", (c.OtherBase,)),
            lambda c: setattr(c.OtherBase, "UNHEALTHY", "changed"),
        ],
    ),
}


@pytest.mark.parametrize(("bound", "changes"), CLASS_MRO_CHANGES.values(),
                         ids=CLASS_MRO_CHANGES.keys())
def test_change_of_the_class_s_bases_is_seen_at_once(twins, bound, changes):
    each_change_is_seen_at_once(twins, bound, changes)


def test_metaclass_mro_puts_a_base_before_the_class(fresh_twins):
    order = {"on": False}

    class Base:
        HEALTHY, DEGRADED, UNHEALTHY = "base h", "base d", "base u"

    class Holder(Base, metaclass=base_first_metaclass(order)):
        HEALTHY, DEGRADED, UNHEALTHY = "own h", "own d", "own u"

    fresh_twins.bind(HealthStatus=Holder)
    before = warm(fresh_twins)
    order["on"] = True
    Holder.__bases__ = (Base,)  # recomputes the MRO with no dict event
    after = probe(fresh_twins)
    assert after != before and Returned("base d") in after


def test_class_whose_mro_puts_a_base_first_from_the_start():
    class Base:
        HEALTHY, DEGRADED, UNHEALTHY = "base h", "base d", "base u"

    class Holder(Base, metaclass=base_first_metaclass()):
        HEALTHY, DEGRADED, UNHEALTHY = "own h", "own d", "own u"

    module = fresh_module()
    module.HealthStatus = Holder
    warm(module)
    assert module.calculate_health_status(100, 6) == "base d"
    assert agrees_with_its_oracle(module)


def test_member_behind_a_base_first_is_never_filled(fresh_status):
    class Base:
        HEALTHY, DEGRADED, UNHEALTHY = "base h", "base d", "base u"

    holder = base_first_metaclass()("Holder", (Base,), {m: m.lower() for m in MEMBERS})
    is_never_filled(fresh_status, holder, "mro_not_own_first")


def test_class_mro_made_again_at_the_same_address():
    """Three reassignments of the bases of a class whose custom mro() puts its first base
    first: the third new MRO tuple is made at the address of the one the cache saw, and
    only the class's version tells them apart."""
    base_first_on = {"on": False}

    class First:
        HEALTHY, DEGRADED, UNHEALTHY = "first h", "first d", "first u"

    class Second:
        HEALTHY, DEGRADED, UNHEALTHY = "second h", "second d", "second u"

    holder = base_first_metaclass(base_first_on)("Holder", (First,), member_texts("own"))
    module = fresh_module()
    module.HealthStatus = holder
    warm(module)
    seen = id(holder.__mro__)
    base_first_on["on"] = True
    for bases in [(Second,), (First,), (Second,)]:
        holder.__bases__ = bases
    assert module.calculate_health_status(100, 6) == "second d"
    assert agrees_with_its_oracle(module)
    # A guard of the fixture, not a check of the module.
    assert id(holder.__mro__) == seen, "guard: the MRO tuple was made at another address"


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
                return base_first(standard) if state["reorder"] else standard

            return mro

    class Meta(type):
        mro = MroDescriptor()

    class Base:
        HEALTHY, DEGRADED, UNHEALTHY = "base h", "base d", "base u"

    holder = Meta("Holder", (Base,), member_texts("own"))
    module.HealthStatus = holder
    warm(module)
    state.update(reorder=True, armed=True, gets=0)
    holder.__bases__ = (Base,)  # the MRO again, through the descriptor
    state["armed"] = False
    assert seen and all(read == answer for read, answer in seen), seen
    assert module.calculate_health_status(100, 6) == "base d"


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


def test_class_whose_mro_puts_an_unrelated_class_first():
    """A class that is no base of the class: its changes take no version from the class."""

    class Unrelated:
        pass

    class Meta(type):
        def mro(cls):
            return [Unrelated, cls, object]

    holder = Meta("Holder", (), member_texts("own"))
    module = fresh_module()
    module.HealthStatus = holder
    warm(module)
    Unrelated.DEGRADED = "the unrelated class's"
    sys._clear_type_cache()  # the interpreter's own cache does not follow this either
    read = getattr(holder, "DEGRADED")  # noqa: B009 (read past any specialised load)
    assert module.calculate_health_status(100, 6) == read == "the unrelated class's"


# ---------------------------------------------------------------------------------------
# The metaclass replaced or changed
# ---------------------------------------------------------------------------------------


METACLASS_CHANGES = {
    "class-reassigned": ("Holder", [lambda c: setattr(c.Holder, "__class__", c.OtherMeta)]),
    "class-reassigned-and-back": (
        "Holder",
        [
            lambda c: setattr(c.Holder, "__class__", c.OtherMeta),
            lambda c: setattr(c.Holder, "__class__", c.Meta),
        ],
    ),
}


@pytest.mark.parametrize(("bound", "changes"), METACLASS_CHANGES.values(),
                         ids=METACLASS_CHANGES.keys())
def test_change_of_the_metaclass_is_seen_at_once(twins, bound, changes):
    each_change_is_seen_at_once(twins, bound, changes)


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


def test_metaclass_bases_reassigned_to_one_with_a_data_descriptor(fresh_twins, metaclass_to_rebase):
    Meta, DescriptorMeta, Holder = metaclass_to_rebase
    before = warm(fresh_twins)
    Meta.__bases__ = (DescriptorMeta,)
    after = probe(fresh_twins)
    assert after != before and Returned("from the new metaclass base") in after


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

    holder = Meta("Holder", (), member_texts("own"))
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
# The metaclass's MRO replaced before its version moves
# ---------------------------------------------------------------------------------------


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
# The metaclass gets an attribute hook of its own
# ---------------------------------------------------------------------------------------


METACLASS_HOOKS = {
    "metaclass-getattribute": (
        "Holder",
        [lambda c: setattr(c.Meta, "__getattribute__", answering(INTERCEPTED))],
    ),
    "metaclass-getattr-then-delete": (
        "Holder",
        [
            lambda c: (setattr(c.Meta, "__getattr__", fallback), delattr(c.Holder, "DEGRADED")),
            lambda c: delattr(c.Base, "DEGRADED"),
        ],
    ),
}


@pytest.mark.parametrize(("bound", "changes"), METACLASS_HOOKS.values(),
                         ids=METACLASS_HOOKS.keys())
def test_hook_given_to_the_metaclass_is_seen_at_once(twins, bound, changes):
    each_change_is_seen_at_once(twins, bound, changes)


def test_metaclass_key_gives_the_metaclass_getattribute_during_the_first_read(fresh_twins):
    """A key of the metaclass's dict, compared during the very first member read."""

    class Meta(enum.EnumType):
        pass

    class Holder(str, enum.Enum, metaclass=Meta):
        HEALTHY, DEGRADED, UNHEALTHY = "h", "d", "u"

    hijack = answering(REDIRECTED)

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


def test_metaclass_base_gains_getattribute_while_a_type_watcher_runs(type_watcher, monkeypatch):
    """The interpreter takes the metaclass's version away (it is a subclass) before the
    base's watchers run, and gives the metaclass its new __getattribute__ only after: a
    fill made in between has the version the metaclass keeps from then on, and the hook only
    in the base's dict."""

    class MetaBase(type):
        pass

    class Meta(MetaBase):
        pass

    holder = Meta("Holder", (), member_texts("own"))
    module = fresh_module()
    module.HealthStatus = holder
    warm(module)
    seen = []

    def hook(unraisable):
        sys._clear_type_cache()
        seen.append(module.calculate_health_status(100, 6))

    sys.modules["_testcapi"].watch_type(type_watcher, MetaBase)
    monkeypatch.setattr(sys, "unraisablehook", hook)
    MetaBase.__getattribute__ = answering(HIJACKED)
    monkeypatch.undo()
    assert seen == ["own DEGRADED"]
    # The oracle is the attribute read itself: the plain function's specialised load of a
    # class attribute follows the class's version alone, which this change leaves as it was.
    for member, counts in [("DEGRADED", (100, 6)), ("UNHEALTHY", (100, 30))]:
        assert module.calculate_health_status(*counts) == getattr(holder, member)
        assert getattr(holder, member) == f"hijacked {member}"


def test_member_under_a_custom_getattribute_is_never_filled(fresh_status):
    meta = type("Meta", (type,), {"__getattribute__": answering({})})
    holder = meta("Holder", (), {member: member.lower() for member in MEMBERS})
    is_never_filled(fresh_status, holder, "custom_getattribute")


# ---------------------------------------------------------------------------------------
# A class on the metaclass's MRO has an attribute of the name
# ---------------------------------------------------------------------------------------


def test_property_on_the_metaclass_answering_with_the_class_s_own_value():
    """A data descriptor on the metaclass wins over the class's dict, whatever it answers:
    here first what the dict holds, then something else, with no dict changed."""
    answer = {"own": True}

    class Meta(type):
        @property
        def DEGRADED(cls):
            return vars(cls)["DEGRADED"] if answer["own"] else "the property's"

    holder = Meta("Holder", (), member_texts("own"))
    module = fresh_module()
    module.HealthStatus = holder
    warm(module)
    answer["own"] = False
    assert module.calculate_health_status(100, 6) == "the property's"
    assert agrees_with_its_oracle(module)


# ---------------------------------------------------------------------------------------
# The value's type gets __get__, or the value another class
# ---------------------------------------------------------------------------------------


def member_getter(self, instance, owner):
    return DESCRIBED[self.name]


def member_type_gains_get():
    bound = private_enum()
    return bound, lambda: type.__setattr__(bound, "__get__", member_getter)


def member_type_base_gains_get():
    class Mixin(str):
        pass

    def change():
        Mixin.__get__ = member_getter

    return private_enum(mixin=Mixin), change


# How a class like HealthStatus is made and changed, and what (100, 6) then gives.
PRIVATE_ENUM_VALUE_CHANGES = {
    "member type gains __get__": (member_type_gains_get, DESCRIBED["DEGRADED"]),
    "member type's base gains __get__": (member_type_base_gains_get, DESCRIBED["DEGRADED"]),
}


@pytest.mark.parametrize(("make", "degraded"), PRIVATE_ENUM_VALUE_CHANGES.values(),
                         ids=PRIVATE_ENUM_VALUE_CHANGES.keys())
def test_private_enum_s_member_type_gains_get(twins, make, degraded):
    private_enum_change_is_seen_at_once(twins, make, degraded)


VALUE_TYPE_CHANGES = {
    "value-type-gains-get": ("Plain", [lambda c: setattr(c.Token, "__get__", token_getter)]),
    "self-type-gains-get": (
        "SelfHolder",
        [lambda c: setattr(c.SelfHolder, "__get__", token_getter)],
    ),
}


@pytest.mark.parametrize(("bound", "changes"), VALUE_TYPE_CHANGES.values(),
                         ids=VALUE_TYPE_CHANGES.keys())
def test_value_type_gaining_get_is_seen_at_once(twins, bound, changes):
    each_change_is_seen_at_once(twins, bound, changes)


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


class Itself:
    """A member value whose type has __get__, answering with the value itself."""

    def __get__(self, instance, owner):
        return self


def test_member_whose_type_has_get_is_never_filled(fresh_status):
    holder = type("Holder", (), {member: Itself() for member in MEMBERS})
    is_never_filled(fresh_status, holder, "descriptor_value")


# ---------------------------------------------------------------------------------------
# The value read is not the class's own
# ---------------------------------------------------------------------------------------


BASE_VALUE_CHANGES = {
    "shadow-base": ("Holder", [lambda c: setattr(c.Holder, "HEALTHY", "holder-healthy")]),
    "set-on-base": ("Holder", [lambda c: setattr(c.Base, "UNHEALTHY", "changed")]),
    "delete-from-base": ("Holder", [lambda c: delattr(c.Base, "HEALTHY")]),
    "delete-from-both": (
        "Holder",
        [lambda c: delattr(c.Holder, "DEGRADED"), lambda c: delattr(c.Base, "DEGRADED")],
    ),
}


@pytest.mark.parametrize(("bound", "changes"), BASE_VALUE_CHANGES.values(),
                         ids=BASE_VALUE_CHANGES.keys())
def test_change_of_a_value_read_from_a_base_is_seen_at_once(twins, bound, changes):
    each_change_is_seen_at_once(twins, bound, changes)


# ---------------------------------------------------------------------------------------
# A metaclass whose versions ran out
# ---------------------------------------------------------------------------------------


def worn_out(cls):
    """Each change takes the class's version away and each lookup gives it a new one, until
    the interpreter gives this class no more (3.13 gives a class at most 1000)."""
    for index in range(1100):
        type.__setattr__(cls, "changes", index)
        assert cls.changes == index
    return cls


versions_run_out = pytest.mark.skipif(sys.version_info < (3, 13),
                                      reason="a class's versions run out from 3.13 on")


@versions_run_out
def test_metaclass_whose_versions_ran_out_is_never_filled(fresh_status):
    meta = worn_out(type("Meta", (type,), {}))
    holder = meta("Holder", (), {member: member.lower() for member in MEMBERS})
    is_never_filled(fresh_status, holder, "out_of_versions")
    assert fresh_status.calculate_health_status(100, 6) == "degraded"


@versions_run_out
def test_class_whose_versions_ran_out_is_followed_through_its_dict(fresh_status):
    """The answer read from the class's own dict needs no version of the class: its dict's
    events and its MRO tell every change."""
    module = fresh_status
    holder = type("Holder", (), {member: member.lower() for member in MEMBERS})
    module.HealthStatus = worn_out(holder)
    for _ in range(5):
        assert module.calculate_health_status(100, 6) == "degraded"
    assert slot_counts(module.calculate_health_status)["HealthStatus.DEGRADED"]["fills"] == 1
    type.__setattr__(holder, "DEGRADED", "changed")
    assert module.calculate_health_status(100, 6) == "changed"
