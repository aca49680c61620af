"""The oracles of the tests, all taken from plain_status.py, the module in plain Python,
and the tables of what status holds.

`define(namespace, *names)` runs the rendering's statements that bind `names` in a
namespace of the test's choosing, so that the interpreter itself says what status
should do with the names that namespace holds:

- `make_oracle(module)`: a plain module whose calculate_health_status runs against
  the module's own HealthStatus and thresholds; `Twins` rebinds the two alike.
- `class_statement(enum_object)`: the class statement of HealthStatus, run with any
  object standing for `Enum`.

What a call gives is an outcome, `Returned` or `Raised` (made by `outcome(function, ...)`):
two are equal when the same object was returned, or the same type of exception with
the same message was raised; where the objects of two runs differ but must read alike,
compare their reprs. `probe(target)` runs the calls of PROBES (PROBE_PATHS, the one table
of probes), which reach every return of calculate_health_status, `warm(target)` runs them
until every fill of the caches has paid, and `agrees_with_its_oracle(module)` compares a
module's probes with its oracle's. What the cache did shows in its counters:
`slot_counts(function)` reads them by slot, and `change_in_counts(module, action)` gives
what an action adds to them.

Each object made keeps the rendering's docstring, as status has it (plain_status.py
says how 3.13's compiler changes them). Where the interpreter's class statement
fills a class namespace with more than status's class creation does,
CLASS_STATEMENT_ONLY names the entries. Nothing here imports status: the snippets run
in fresh interpreters import this module before they import status.
"""

import inspect
import sys
import types

import plain_status

# The module-level names calculate_health_status reads at each call.
NAMES = ("HealthStatus", "DEGRADED_THRESHOLD", "UNHEALTHY_THRESHOLD")

# The members of HealthStatus, in order.
MEMBERS = tuple(plain_status.HealthStatus.__members__)

# The functions of the module.
FUNCTION_NAMES = ("calculate_health_status", "_get_threshold")

# The thresholds when the environment sets none.
DEFAULT_THRESHOLDS = {"DEGRADED_THRESHOLD": 0.05, "UNHEALTHY_THRESHOLD": 0.2}

# The slots of calculate_health_status's cache, by the name _cache_info gives each, and the
# counts it gives for each.
SLOTS = (*NAMES, *(f"HealthStatus.{member}" for member in MEMBERS))
COUNTS = ("hits", "lookups", "fills", "refusals", "invalidations")

# The one table of probes: a call reaching each return of calculate_health_status (the zero
# test, healthy, degraded and unhealthy rates), the member it gives with the default
# thresholds, and the slots it reads.
PROBE_PATHS = {
    "zero total": ((0, 1), "HEALTHY", frozenset({"HealthStatus", "HealthStatus.HEALTHY"})),
    "healthy": ((100, 1), "HEALTHY", frozenset({
        "UNHEALTHY_THRESHOLD", "DEGRADED_THRESHOLD", "HealthStatus", "HealthStatus.HEALTHY"})),
    "degraded": ((100, 6), "DEGRADED", frozenset({
        "UNHEALTHY_THRESHOLD", "DEGRADED_THRESHOLD", "HealthStatus", "HealthStatus.DEGRADED"})),
    "unhealthy": ((100, 30), "UNHEALTHY", frozenset({
        "UNHEALTHY_THRESHOLD", "HealthStatus", "HealthStatus.UNHEALTHY"})),
}
PROBES = [counts for counts, _, _ in PROBE_PATHS.values()]
PROBED_MEMBERS = [member for _, member, _ in PROBE_PATHS.values()]

# What CPython 3.13's class statement adds to the namespace it fills, and status's class
# creation does not: the statement's first line and the attributes its methods assign.
CLASS_STATEMENT_ONLY = (
    frozenset({"__firstlineno__", "__static_attributes__"})
    if sys.version_info >= (3, 13)
    else frozenset()
)


def define(namespace, *names):
    """Runs the rendering's statements that bind `names`, in `namespace`."""
    for name in names:
        rendered = getattr(plain_status, name)
        exec(inspect.getsource(rendered), namespace)
        made = namespace[name]
        if made.__doc__ != rendered.__doc__:
            made.__doc__ = rendered.__doc__
    return namespace


def class_statement(enum_object, module_name="status"):
    """HealthStatus as the class statement makes it with `enum_object` for Enum."""
    return define({"__name__": module_name, "Enum": enum_object}, "HealthStatus")["HealthStatus"]


def make_oracle(module):
    oracle = types.ModuleType(module.__name__ + "_oracle")
    for name in NAMES:
        setattr(oracle, name, getattr(module, name))
    define(vars(oracle), "calculate_health_status")
    return oracle


class Returned:
    """A call that returned `value`."""

    type = None

    def __init__(self, value):
        self.value = value

    def __eq__(self, other):
        return isinstance(other, Returned) and self.value is other.value

    def __repr__(self):
        return f"Returned({self.value!r})"


class Raised:
    """A call that raised `error` (kept without its traceback, which would keep the
    frames of the call alive)."""

    def __init__(self, error):
        self.error = error.with_traceback(None)
        self.type = type(error)
        self.message = str(error)

    def __eq__(self, other):
        return isinstance(other, Raised) and (self.type, self.message) == (
            other.type,
            other.message,
        )

    def __repr__(self):
        return f"Raised({self.type.__name__}: {self.message!r})"


def outcome(function, /, *args, **kwargs):
    """What a call gives: Returned(the object) or Raised(its exception). `function` is
    positional-only, so that no keyword of the call is compared with its name on the way."""
    try:
        return Returned(function(*args, **kwargs))
    except Exception as error:
        return Raised(error)


class Twins:
    """A module and its oracle, rebound alike; the module's bindings are restored."""

    def __init__(self, module, monkeypatch):
        self.module = module
        self.oracle = make_oracle(module)
        self._monkeypatch = monkeypatch

    def bind(self, **names):
        for name, value in names.items():
            self._monkeypatch.setattr(self.module, name, value, raising=False)
            setattr(self.oracle, name, value)

    def unbind(self, *names):
        for name in names:
            self._monkeypatch.delattr(self.module, name)
            delattr(self.oracle, name)

    def call(self, *args, **kwargs):
        """Calls both; asserts they return the same object or raise alike."""
        got = outcome(self.module.calculate_health_status, *args, **kwargs)
        expected = outcome(self.oracle.calculate_health_status, *args, **kwargs)
        assert got == expected, (args, kwargs)
        return got


def probe(target):
    """The outcomes of PROBES: of target's calls, where target is Twins (each compared with
    the oracle's), or of a module's calculate_health_status."""
    if isinstance(target, Twins):
        return [target.call(*counts) for counts in PROBES]
    return [outcome(target.calculate_health_status, *counts) for counts in PROBES]


def agrees_with_its_oracle(module):
    """Whether the module's calls of PROBES give what its oracle's give."""
    return probe(module) == probe(make_oracle(module))


def slot_counts(function):
    """calculate_health_status's _cache_info, by slot: the warm answers' entry left out."""
    info = function._cache_info
    del info["warm answers"]
    return info


# What change_in_counts gives for a slot whose fill the call found stale: it looked the name
# up again and filled the slot again.
REFILLED = {"invalidations": 1, "lookups": 1, "fills": 1}


def change_in_counts(module, action):
    """What `action` adds to each count of each slot of the module's
    calculate_health_status, the slots it leaves alone left out."""
    before = slot_counts(module.calculate_health_status)
    action()
    after = slot_counts(module.calculate_health_status)
    changed = {}
    for slot in SLOTS:
        moved = {count: after[slot][count] - before[slot][count] for count in COUNTS}
        moved = {count: value for count, value in moved.items() if value}
        if moved:
            changed[slot] = moved
    return changed


# More rounds of PROBES than any fill can cost.
WARM_ROUNDS_AT_MOST = 100


def warm(target):
    """Runs PROBES until every name and member cache of calculate_health_status has filled
    and each fill has paid for itself (a fill that went stale having given fewer answers
    than it cost backs its slot off), and returns the outcomes, the same every time. target
    is Twins, each call compared with the oracle's, or a module with the default
    thresholds, whose calls must give the members of its HealthStatus that PROBED_MEMBERS
    names."""
    first = probe(target)
    if not isinstance(target, Twins):
        health_status = target.HealthStatus
        assert first == [Returned(getattr(health_status, name)) for name in PROBED_MEMBERS]
    function = (target.module if isinstance(target, Twins) else target).calculate_health_status
    for _ in range(WARM_ROUNDS_AT_MOST):
        before = slot_counts(function)
        assert probe(target) == first
        after = slot_counts(function)
        # The slots the probes read: a slot they do not reach (a member whose return the
        # thresholds bound now leave out) never pays, nor needs to.
        if not any(counts["unpaid"] for name, counts in after.items()
                   if (counts["hits"], counts["lookups"]) != (before[name]["hits"],
                                                             before[name]["lookups"])):
            return first
    raise AssertionError(f"the fills never paid: {after}")
