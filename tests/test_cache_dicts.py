"""The dicts behind the cache's answers: their keys, their wholesale changes, and the
records the cache keeps of them.

The cache follows each dict it relies on (the module namespace, the builtins, the class's
dicts) through a record of its own, one of 32, and trusts an entry only while the dict
holds exact str keys. The tests here are those of the index's rows (src/name_cache.hpp,
"index begins") that concern the dicts, in its order:

- a key that is not an exact str comes in;
- a dict cleared or updated wholesale;
- a dict freed, another made at its address;
- a record given to another dict;
- a fill that needs a record in a full table;
- a store under an equal str that is another object.

Each compares the module with a plain Python module of the same body put through the
same steps. Old values are owned by the namespace alone where that matters, so that a
stale pointer would be a use after free, which the sanitizer run reports.
"""

import ctypes
import gc
import os
import subprocess
import sys
import types

import pytest

from harness import fresh_module, member_texts, replacement_class, reported, run_snippet
from hostile import (
    Boom,
    CollidingKey,
    KeyEqualWhileTold,
    Replacement,
    assert_name_error,
    churn,
    colliding_key_compared,
    plant,
    raise_,
    repeat_without_drift,
    repeats,
)
from oracle import (
    MEMBERS,
    NAMES,
    PROBE_PATHS,
    PROBED_MEMBERS,
    PROBES,
    Returned,
    agrees_with_its_oracle,
    change_in_counts,
    make_oracle,
    probe,
    slot_counts,
    warm,
)

pytestmark = [pytest.mark.memcheck, pytest.mark.usefixtures("cache_engages")]


# ---------------------------------------------------------------------------------------
# A key that is not an exact str comes in
# ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("name", NAMES)
def test_namespace_key_with_own_equality(fresh_twins, name):
    """The key that binds a name is replaced by one that equals the name only when it
    says so: the dict lookup asks the key's __eq__ on every lookup, and whether the name
    is bound follows its answer at that moment, with no change to the dict itself."""
    told = {"equal": True}
    for namespace in (vars(fresh_twins.module), vars(fresh_twins.oracle)):
        namespace[KeyEqualWhileTold(name, name, told)] = namespace.pop(name)
    before = warm(fresh_twins)
    told["equal"] = False
    assert probe(fresh_twins) != before
    told["equal"] = True
    assert probe(fresh_twins) == before


def test_key_planted_in_the_class_s_own_dict_acts_on_each_read():
    """A key of another type in the class's dict, whose __eq__ answers differently each
    time: each member read compares it, as the interpreter's own read does."""
    told = {"equal": False}
    holder = type("Holder", (), member_texts("own"))
    module = fresh_module()
    module.HealthStatus = holder
    warm(module)
    class_dict = gc.get_referents(vars(holder))[0]
    # Ahead of DEGRADED in the probe order, so that each lookup of DEGRADED compares it.
    value = class_dict.pop("DEGRADED")
    class_dict[KeyEqualWhileTold("planted", "DEGRADED", told)] = "from the planted key"
    class_dict["DEGRADED"] = value
    sys._clear_type_cache()  # the interpreter's own type cache catches up
    before = probe(module)
    told["equal"] = True
    sys._clear_type_cache()
    after = probe(module)
    assert after == probe(make_oracle(module))
    assert after != before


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


# A key planted in the dict of object, the last class of every MRO (in a fresh interpreter:
# the key stays there), whose comparison during the fill's check of the class's dicts
# rebinds the member.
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


def test_key_planted_in_objects_dict_acts_during_the_members_check():
    reported = run_snippet(PLANTED_IN_OBJECT)
    assert reported["rebinds"] == 1
    assert reported["module"] == reported["oracle"] == repr(Returned("fresh-2"))


# For each name, a probe whose call resolves it and no name after it but HealthStatus, and
# the member that call gives.
NAME_PROBES = {
    name: PROBE_PATHS[path][:2]
    for name, path in [("HealthStatus", "zero total"), ("UNHEALTHY_THRESHOLD", "unhealthy"),
                       ("DEGRADED_THRESHOLD", "degraded")]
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


@pytest.mark.parametrize("target", NAME_PROBES)
@pytest.mark.parametrize("make_action", [clear_namespace, delete_target, rebind_target, raise_boom])
def test_colliding_key_acts_during_lookup(fresh_status, pristine, target, make_action):
    """A key colliding with the name, planted ahead of it in the namespace, acts in the
    middle of the name's lookup: it clears the namespace, deletes or rebinds the name, or
    raises."""
    module = fresh_status
    counts, member = NAME_PROBES[target]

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
                "UNHEALTHY_THRESHOLD": pristine.original("DEGRADED"),
                "DEGRADED_THRESHOLD": pristine.original("HEALTHY"),
            }[target]
            assert call() is expected
        else:
            assert_name_error(call, target)
        assert not key.armed
        del key, call
        pristine.restore()

    repeat_without_drift(one_round, module, CollidingKey, Boom)


@pytest.mark.parametrize("where", ["module", "builtins", "module, name in builtins"])
@pytest.mark.parametrize("target", NAME_PROBES)
def test_colliding_key_is_compared_on_every_call(fresh_status, target, where):
    """Each call looks the name up afresh, so the colliding key's __eq__ runs on
    every call, as it does for a Python function reading the same global: with
    the key ahead of the name in the module namespace, ahead of it among the
    builtins when the name lives there, and in the module namespace that the
    lookup searches in vain before it reaches the builtins.

    A key that is not an exact str leaves the dict it was put in in CPython's general
    layout even once it is deleted: the builtins cases run in a fresh interpreter, so that
    no later test sees builtins the module's name cache would not use."""
    counts, member = NAME_PROBES[target]
    if where == "module":
        module = fresh_status
        seen = colliding_key_compared(module, target, where, counts,
                                      getattr(module.HealthStatus, member))
    else:
        seen = run_snippet(f"""
            import status
            from hostile import colliding_key_compared
            report(**colliding_key_compared(status, {target!r}, {where!r}, {counts!r},
                                            status.HealthStatus.{member}))
            """)
    assert seen == {"python function": 3, "module": 3, "results": [reported(member)] * 3}


@pytest.mark.parametrize("target", NAME_PROBES)
def test_colliding_key_that_raises_where_the_name_is_missing(target):
    """The name lives among the builtins, and the module namespace, which the lookup
    searches first, holds a colliding key whose __eq__ raises: the call raises that
    exception, as a Python function's lookup of the global does, and takes nothing from the
    builtins. (A fresh interpreter: the key leaves the namespace in the general layout.)"""
    counts = NAME_PROBES[target][0]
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


# ---------------------------------------------------------------------------------------
# A dict cleared or updated wholesale
# ---------------------------------------------------------------------------------------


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


def test_class_dict_cleared_behind_the_class_s_back():
    holder = type("Holder", (), member_texts("own"))
    module = fresh_module()
    module.HealthStatus = holder
    warm(module)
    gc.get_referents(vars(holder))[0].clear()
    sys._clear_type_cache()  # the interpreter's own type cache catches up
    after = probe(module)
    assert all(result.type is AttributeError for result in after[:1]), after
    assert after == probe(make_oracle(module))


# ---------------------------------------------------------------------------------------
# A dict freed, another made at its address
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


def test_health_status_rebound_to_classes_at_reused_addresses(fresh_status):
    """Each class is freed before the next is made, so that CPython's allocator
    gives them the same few addresses; a member read never answers from a class
    that is gone. (A sanitizer's allocator, or valgrind's, holds freed memory back
    instead, and then reports any read of it.)"""
    module = fresh_status
    classes = repeats(100, 30)
    addresses = set()
    for index in range(classes):
        members = {name: f"{name} {index}" for name in MEMBERS}
        module.HealthStatus = type("Short", (), members)
        addresses.add(id(module.HealthStatus))
        for counts, name in zip(PROBES, PROBED_MEMBERS, strict=True):
            assert module.calculate_health_status(*counts) == members[name]
            assert module.calculate_health_status(*counts) == members[name]
        del module.HealthStatus
        gc.collect()
    if sys.getallocatedblocks() > 0:
        # A guard of the fixture, not a check of the module: with CPython's allocator
        # the classes did come back at addresses of classes already freed.
        assert len(addresses) < classes, "guard: no class was made at a reused address"


# ---------------------------------------------------------------------------------------
# A record given to another dict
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


def test_namespace_fills_again_once_other_dicts_took_its_records(fresh_status):
    module = fresh_status
    warm(module)
    others = [fresh_module() for _ in range(40)]
    for other in others:
        warm(other)
    module.calculate_health_status(100, 6)
    assert change_in_counts(module, lambda: module.calculate_health_status(100, 6)) == {
        slot: {"hits": 1} for slot in PROBE_PATHS["degraded"][2]}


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


# ---------------------------------------------------------------------------------------
# A fill that needs a record in a full table
# ---------------------------------------------------------------------------------------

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


RECORDS_IN_USE = """
import status
from harness import fresh_module, stand_in
from oracle import MEMBERS

def new_class(index):
    return type(f"Holder{index}", (), {member: member.lower() for member in MEMBERS})

def member_fill(module, index):
    # HealthStatus bound to a class of its own: a fill of HEALTHY, which needs a record of
    # that class's dict and of type's and object's; what it owes, then paid off.
    module.HealthStatus = new_class(index)
    module.calculate_health_status(0, 1)
    owed = module.calculate_health_status._cache_info["HealthStatus.HEALTHY"]["unpaid"]
    while module.calculate_health_status._cache_info["HealthStatus.HEALTHY"]["unpaid"]:
        module.calculate_health_status(0, 1)
    return owed

module = fresh_module()
owed = [member_fill(module, 0)]
kept = []
for index in range(1, 20):
    for _ in range(8):
        # A module whose HealthStatus is no class: its fill takes a record for its
        # namespace, and none of any class's dict.
        other = fresh_module()
        other.HealthStatus = stand_in("x")
        other.calculate_health_status(100, 6)
        kept.append(other)
    owed.append(member_fill(module, index))
report(owed=owed)
"""


def test_the_records_fills_keep_using_stay():
    """Namespaces take records in turn while one module's member fills keep using those of
    type's and object's dicts: those stay, and each fill after the first, which needed them
    as well, needs a record of its class's dict alone."""
    first, *later = run_snippet(RECORDS_IN_USE)["owed"]
    assert len(set(later)) == 1 and first > later[0] > 0, [first, *later]


def metaclass_chain(length):
    """A metaclass whose MRO holds `length` metaclasses of its own, type and object."""
    meta = type
    for index in range(length):
        meta = type(f"Meta{index}", (meta,), {})
    return meta


# The most dicts one fill may rely on: 16, half the records. A member of a class relies on
# the dicts of the classes on its metaclass's MRO and on its own: with 16 it fills, with one
# more it is refused.
DICTS_PER_FILL_CASES = {
    "16 dicts": (16, {"fills": 1, "refused": {}}),
    "17 dicts": (17, {"fills": 0, "refused": {"too_many_dicts": 2}}),
}


@pytest.mark.parametrize(("dicts", "expected"), DICTS_PER_FILL_CASES.values(),
                         ids=DICTS_PER_FILL_CASES.keys())
def test_the_most_dicts_one_fill_may_rely_on(dicts, expected):
    # The metaclasses of its own, type and object, then the class.
    holder = metaclass_chain(dicts - 3)("Holder", (), member_texts("own"))
    module = fresh_module()
    module.HealthStatus = holder
    # A refusal skips the next miss: four calls try twice.
    for _ in range(4):
        assert module.calculate_health_status(100, 6) == "own DEGRADED"
    slot = slot_counts(module.calculate_health_status)["HealthStatus.DEGRADED"]
    assert {key: slot[key] for key in expected} == expected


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
    holder = meta("Holder", (), member_texts("own"))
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


# ---------------------------------------------------------------------------------------
# A store under an equal str that is another object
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


def new_str_above(name, names):
    """A new str equal to `name`, its hash not computed, at a higher address than each of
    `names`: names are told apart by value, whichever object lies higher. The strs made
    on the way are held until one is found, so that each is made at a new address."""
    made = []
    for _ in range(100_000):
        key = "".join(list(name))
        if id(key) > max(map(id, names)):
            return key
        made.append(key)
    pytest.fail(f"no new str above {names}")


# A key whose own hash was never computed tells nothing by its hash: a store under one
# rebinds exactly the name equal to it, or a name the function does not read at all, even
# when the key lies above every name the function reads (those it got interned). The name
# it does not read is about as long as those it does, so that strs equal to it are made
# among theirs, and one can be found above them.
KNOWN_HASH_STORES = {
    "a name the function does not read": ("SPARE_THRESHOLD", 0.99),
    "UNHEALTHY_THRESHOLD": ("UNHEALTHY_THRESHOLD", 0.01),
    "DEGRADED_THRESHOLD": ("DEGRADED_THRESHOLD", 0.5),
}


@pytest.mark.parametrize(("name", "value"), KNOWN_HASH_STORES.values(),
                         ids=KNOWN_HASH_STORES.keys())
def test_rebinding_under_a_key_whose_hash_is_not_kept(request, fresh_twins, name, value):
    if os.environ.get("PYTHONMALLOC") != "malloc":
        # Under pymalloc a new str lands in whichever arena has room, often below the
        # names made at import; under malloc, once the holes are used up, new ones come
        # from the top of the heap, above them. So the case runs in a child that
        # allocates with malloc.
        child = subprocess.run(
            [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", request.node.nodeid],
            cwd=request.config.rootpath, env={**os.environ, "PYTHONMALLOC": "malloc"},
            capture_output=True, text=True, timeout=600)
        assert child.returncode == 0, child.stdout + child.stderr
        return
    twins = fresh_twins
    twins.bind(SPARE_THRESHOLD=0.0)
    warm(twins)
    twins.bind(**{name: getattr(twins.module, name)})  # restored by the fixture
    key = new_str_above(name, [sys.intern(read) for read in NAMES])
    assert key == name and key is not name and kept_hash(key) == -1
    store_under_known_hash(vars(twins.module), key, value, hash(name))
    assert kept_hash(key) == -1
    setattr(twins.oracle, name, value)
    probe(twins)
    assert agrees_with_its_oracle(twins.module)
