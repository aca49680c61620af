"""calculate_health_status keeps no stale name or member between calls.

The function remembers what UNHEALTHY_THRESHOLD, DEGRADED_THRESHOLD, HealthStatus and
HealthStatus.<member> resolved to. Each test here warms that memory with a few calls,
changes something the lookups depend on (the module namespace, builtins, the class, its
bases, its metaclass, the member's type) and calls again: the result must be what a
plain Python module of the same body, changed alike, gives at that moment.
"""

import builtins
import enum
import types

import pytest

import status
from harness import stand_in
from oracle import MEMBERS, NAMES, Raised, Returned, outcome, probe, warm

pytestmark = [pytest.mark.memcheck, pytest.mark.usefixtures("cache_engages")]

HealthStatus = status.HealthStatus


class TestModuleNamespace:
    @pytest.mark.parametrize(
        "change",
        [
            lambda t: t.bind(UNHEALTHY_THRESHOLD=0.5),
            lambda t: t.bind(UNHEALTHY_THRESHOLD=-1),
            lambda t: t.bind(DEGRADED_THRESHOLD=0.0),
            lambda t: t.bind(DEGRADED_THRESHOLD="x"),
            lambda t: t.unbind("UNHEALTHY_THRESHOLD"),
            lambda t: t.unbind("DEGRADED_THRESHOLD"),
            lambda t: t.bind(HealthStatus=stand_in("other")),
            lambda t: t.unbind("HealthStatus"),
            lambda t: t.bind(HealthStatus=enum.Enum("Other", MEMBERS)),
        ],
        ids=[
            "raise-unhealthy",
            "int-unhealthy",
            "lower-degraded",
            "str-degraded",
            "unbind-unhealthy",
            "unbind-degraded",
            "rebind-health-status",
            "unbind-health-status",
            "other-enum",
        ],
    )
    def test_change_is_seen_at_once(self, twins, change):
        before = warm(twins)
        change(twins)
        assert probe(twins) != before

    def test_rebinding_back_and_forth(self, twins):
        other = enum.Enum("Other", MEMBERS)
        for value in (0.5, 0.01, 0.2, 0.5, 0.2):
            twins.bind(UNHEALTHY_THRESHOLD=value)
            warm(twins)
        for bound in (other, HealthStatus, other, stand_in("x"), HealthStatus):
            twins.bind(HealthStatus=bound)
            assert warm(twins)[2] == Returned(bound.DEGRADED)

    def test_unbound_then_bound_again(self, twins):
        warm(twins)
        twins.unbind("DEGRADED_THRESHOLD")
        assert twins.call(100, 6).type is NameError
        twins.bind(DEGRADED_THRESHOLD=0.01)
        assert twins.call(100, 2) == Returned(HealthStatus.DEGRADED)

    def test_stand_in_attribute_changed(self, twins):
        bound = stand_in("first")
        twins.bind(HealthStatus=bound)
        before = warm(twins)
        bound.DEGRADED = "second"
        del bound.UNHEALTHY
        after = probe(twins)
        assert after[2] == Returned("second") and after[3].type is AttributeError
        assert after[:2] == before[:2]


class TestBuiltins:
    def test_threshold_from_builtins(self, twins, monkeypatch):
        monkeypatch.delattr(builtins, "DEGRADED_THRESHOLD", raising=False)
        twins.unbind("DEGRADED_THRESHOLD")
        warm(twins)
        assert twins.call(100, 6).type is NameError

        monkeypatch.setattr(builtins, "DEGRADED_THRESHOLD", 0.01, raising=False)
        assert twins.call(100, 2) == Returned(HealthStatus.DEGRADED)
        builtins.DEGRADED_THRESHOLD = 0.1
        assert twins.call(100, 6) == Returned(HealthStatus.HEALTHY)

        twins.bind(DEGRADED_THRESHOLD=0.01)
        assert twins.call(100, 6) == Returned(HealthStatus.DEGRADED)
        twins.unbind("DEGRADED_THRESHOLD")
        assert twins.call(100, 6) == Returned(HealthStatus.HEALTHY)

        monkeypatch.delattr(builtins, "DEGRADED_THRESHOLD")
        assert twins.call(100, 6).type is NameError
        assert twins.call(100, 30) == Returned(HealthStatus.UNHEALTHY)

    def test_health_status_from_builtins(self, twins, monkeypatch):
        monkeypatch.delattr(builtins, "HealthStatus", raising=False)
        warm(twins)
        in_builtins = stand_in("builtins")
        monkeypatch.setattr(builtins, "HealthStatus", in_builtins, raising=False)
        assert warm(twins)[2] == Returned(HealthStatus.DEGRADED)

        twins.unbind("HealthStatus")
        assert warm(twins)[2] == Returned(in_builtins.DEGRADED)
        builtins.HealthStatus = HealthStatus
        assert warm(twins)[2] == Returned(HealthStatus.DEGRADED)
        monkeypatch.delattr(builtins, "HealthStatus")
        assert all(result.type is NameError for result in probe(twins))


class TestEnumMembers:
    def test_member_replaced_on_the_class(self, fresh_twins):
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


def private_enum(metaclass=enum.EnumType, mixin=str):
    class PrivateStatus(mixin, enum.Enum, metaclass=metaclass):
        HEALTHY = "healthy"
        DEGRADED = "degraded"
        UNHEALTHY = "unhealthy"

    return PrivateStatus


# Results of descriptors and attribute hooks, made once so that the module and the
# oracle return the same objects.
GOT = {name: "got-" + name for name in MEMBERS}
INTERCEPTED = {name: "intercepted-" + name for name in MEMBERS}
FALLBACK = {name: "fallback-" + name for name in MEMBERS}


def member_getter(self, instance, owner):
    return GOT[self.name]


def member_type_gains_get():
    bound = private_enum()
    return bound, lambda: type.__setattr__(bound, "__get__", member_getter)


def member_type_base_gains_get():
    class Mixin(str):
        pass

    def change():
        Mixin.__get__ = member_getter

    return private_enum(mixin=Mixin), change


def metaclass_gains_property():
    class PrivateMeta(enum.EnumType):
        pass

    return private_enum(metaclass=PrivateMeta), lambda: type.__setattr__(
        PrivateMeta, "DEGRADED", property(lambda cls: "from-metaclass")
    )


# How a class like HealthStatus is made and changed, and what (100, 6) then gives.
PRIVATE_ENUM_CHANGES = {
    "member type gains __get__": (member_type_gains_get, GOT["DEGRADED"]),
    "member type's base gains __get__": (member_type_base_gains_get, GOT["DEGRADED"]),
    "metaclass gains a property": (metaclass_gains_property, "from-metaclass"),
}


class TestPrivateEnum:
    """Changes that would disturb the module's own class, made on a class like it."""

    @pytest.mark.parametrize(
        ("make", "degraded"), PRIVATE_ENUM_CHANGES.values(), ids=PRIVATE_ENUM_CHANGES.keys()
    )
    def test_change_is_seen_at_once(self, twins, make, degraded):
        bound, change = make()
        twins.bind(HealthStatus=bound)
        before = warm(twins)
        change()
        assert probe(twins) != before
        assert twins.call(100, 6) == Returned(degraded)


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


def getattribute(cls, name):
    if name in MEMBERS:
        return INTERCEPTED[name]
    return type.__getattribute__(cls, name)


# (class bound to HealthStatus, changes applied one after another; each must show)
CLASS_CHANGES = {
    "set-on-class": ("Holder", [lambda c: setattr(c.Holder, "DEGRADED", "changed")]),
    "delete-from-class": ("Holder", [lambda c: delattr(c.Holder, "DEGRADED")]),
    "shadow-base": ("Holder", [lambda c: setattr(c.Holder, "HEALTHY", "holder-healthy")]),
    "set-on-base": ("Holder", [lambda c: setattr(c.Base, "UNHEALTHY", "changed")]),
    "delete-from-base": ("Holder", [lambda c: delattr(c.Base, "HEALTHY")]),
    "delete-from-both": (
        "Holder",
        [lambda c: delattr(c.Holder, "DEGRADED"), lambda c: delattr(c.Base, "DEGRADED")],
    ),
    "metaclass-property": (
        "Holder",
        [lambda c: setattr(c.Meta, "DEGRADED", property(lambda cls: "meta-degraded"))],
    ),
    "metaclass-base-property": (
        "Holder",
        [lambda c: setattr(c.MetaBase, "UNHEALTHY", property(lambda cls: "meta-unhealthy"))],
    ),
    "metaclass-getattribute": (
        "Holder",
        [lambda c: setattr(c.Meta, "__getattribute__", getattribute)],
    ),
    "metaclass-getattr-then-delete": (
        "Holder",
        [
            lambda c: (setattr(c.Meta, "__getattr__", fallback), delattr(c.Holder, "DEGRADED")),
            lambda c: delattr(c.Base, "DEGRADED"),
        ],
    ),
    "class-reassigned": ("Holder", [lambda c: setattr(c.Holder, "__class__", c.OtherMeta)]),
    "class-reassigned-and-back": (
        "Holder",
        [
            lambda c: setattr(c.Holder, "__class__", c.OtherMeta),
            lambda c: setattr(c.Holder, "__class__", c.Meta),
        ],
    ),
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
    "value-type-gains-get": ("Plain", [lambda c: setattr(c.Token, "__get__", token_getter)]),
    "self-type-gains-get": (
        "SelfHolder",
        [lambda c: setattr(c.SelfHolder, "__get__", token_getter)],
    ),
    "instance-class-changed": ("instance", [lambda c: setattr(c.Holder, "DEGRADED", "changed")]),
}


def fallback(cls, name):
    if name in MEMBERS:
        return FALLBACK[name]
    raise AttributeError(name)


def token_getter(self, instance, owner):
    return "got"


class TestClassAttributes:
    @pytest.mark.parametrize(("bound", "changes"), CLASS_CHANGES.values(), ids=CLASS_CHANGES.keys())
    def test_change_is_seen_at_once(self, twins, bound, changes):
        c = classes()
        c.instance = c.Holder()
        twins.bind(HealthStatus=getattr(c, bound))
        before = warm(twins)
        for change in changes:
            change(c)
            after = probe(twins)
            assert after != before
            before = after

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
    def test_change_without_effect(self, twins, change):
        c = classes()
        twins.bind(HealthStatus=c.Holder)
        before = warm(twins)
        change(c)
        assert probe(twins) == before


class Rebinding:
    """A rate that rebinds module names from inside the first comparison."""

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


class RebindingTotal:
    def __init__(self, module, rebind):
        self.rate = Rebinding(module, rebind)

    def __eq__(self, other):
        return False

    __hash__ = object.__hash__

    def __rtruediv__(self, other):
        return self.rate


def rebind_degraded_and_class(module):
    module.DEGRADED_THRESHOLD = "new"
    module.HealthStatus = types.SimpleNamespace(HEALTHY="new-healthy", DEGRADED="new-degraded")


def unbind_degraded(module):
    del module.DEGRADED_THRESHOLD


class TestRebindingDuringACall:
    """Each name is read when its step is reached, even within one call."""

    @pytest.mark.parametrize(
        ("rebind", "expected"),
        [
            (rebind_degraded_and_class, Returned("new-degraded")),
            (unbind_degraded, Raised(NameError("name 'DEGRADED_THRESHOLD' is not defined"))),
        ],
        ids=["rebind", "unbind"],
    )
    def test_names_read_after_the_first_comparison(self, twins, monkeypatch, rebind, expected):
        warm(twins)
        monkeypatch.setattr(status, "HealthStatus", HealthStatus)
        for module in (twins.module, twins.oracle):
            total = RebindingTotal(module, rebind)
            assert outcome(module.calculate_health_status, total, 1) == expected
            assert total.rate.compared_with[0] == 0.2


class TestModuleObjects:
    def test_each_function_follows_its_own_namespace(self, twins, fresh_twins):
        original, fresh = twins, fresh_twins
        assert fresh.module.HealthStatus is not HealthStatus
        original_before, fresh_before = warm(original), warm(fresh)

        fresh.bind(UNHEALTHY_THRESHOLD=0.5)
        assert fresh.call(100, 30) == Returned(fresh.module.HealthStatus.DEGRADED)
        assert probe(original) == original_before

        original.bind(DEGRADED_THRESHOLD=0.5)
        assert original.call(100, 30) == Returned(HealthStatus.UNHEALTHY)
        assert original.call(100, 6) == Returned(HealthStatus.HEALTHY)
        assert fresh.call(100, 6) == fresh_before[2]

    def test_builtins_are_shared(self, twins, fresh_twins, monkeypatch):
        modules = [twins, fresh_twins]
        for pair in modules:
            warm(pair)
            pair.unbind("UNHEALTHY_THRESHOLD")
        monkeypatch.setattr(builtins, "UNHEALTHY_THRESHOLD", 0.01, raising=False)
        for pair in modules:
            assert pair.call(100, 6) == Returned(pair.module.HealthStatus.UNHEALTHY)


class TestNamespaceKeys:
    """A key planted in the namespace that equals the name only when it says so.

    The dict lookup asks the key's __eq__ on every lookup; whether the name is bound
    follows its answer at that moment, with no change to the dict itself.
    """

    @pytest.mark.parametrize("name", NAMES)
    def test_key_with_own_equality(self, fresh_twins, name):
        answer = {"equal": True}

        class Key(str):
            __hash__ = str.__hash__

            def __eq__(self, other):
                return answer["equal"] and str.__eq__(self, other)

        for namespace in (vars(fresh_twins.module), vars(fresh_twins.oracle)):
            namespace[Key(name)] = namespace.pop(name)
        before = warm(fresh_twins)
        answer["equal"] = False
        assert probe(fresh_twins) != before
        answer["equal"] = True
        assert probe(fresh_twins) == before
