"""calculate_health_status: the classification, its operands and the names it reads.

The oracle is a plain Python module running the same function body against its own
namespace, bound to the same HealthStatus and thresholds. Every case asserts that the
module and the oracle return the same object or raise the same exception with the
same message, and, where the documented behaviour names a result, that it is that one.
"""

import math
from decimal import Decimal
from fractions import Fraction

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import status
from harness import run_snippet
from oracle import Raised, Returned, make_oracle, outcome

pytestmark = pytest.mark.memcheck

HealthStatus = status.HealthStatus


def member(name):
    return Returned(getattr(HealthStatus, name))


def raised(error_type, message):
    return Raised(error_type(message))


# A pair of counts above 2**53 whose quotient is exactly a threshold: the correctly
# rounded rate equals the threshold, while dividing the counts rounded to doubles gives
# a rate above it (asserted in TestLargeCounts).
EXACT_FIFTH = (45035996273704995, 9007199254740999)
EXACT_TWENTIETH = (180143985094819980, 9007199254740999)

INF = math.inf
NAN = math.nan
HUGE = 10**400

# (total_files, error_count, documented result or None where only the oracle decides)
CASES = {
    "rate-equals-degraded": (20, 1, member("HEALTHY")),
    "rate-equals-unhealthy": (5, 1, member("DEGRADED")),
    "five-percent": (100, 5, member("HEALTHY")),
    "six-percent": (100, 6, member("DEGRADED")),
    "twenty-percent": (100, 20, member("DEGRADED")),
    "twenty-one-percent": (100, 21, member("UNHEALTHY")),
    "no-errors": (10, 0, member("HEALTHY")),
    "zero-total": (0, 5, member("HEALTHY")),
    "zero-total-none-count": (0, None, member("HEALTHY")),
    "zero-total-str-count": (0, "many", member("HEALTHY")),
    "zero-total-huge-count": (0, HUGE, member("HEALTHY")),
    "zero-total-nan-count": (0, NAN, member("HEALTHY")),
    "float-zero-total": (0.0, 5, member("HEALTHY")),
    "negative-zero-total": (-0.0, 5, member("HEALTHY")),
    "false-total": (False, 5, member("HEALTHY")),
    "false-total-object-count": (False, object(), member("HEALTHY")),
    "negative-total": (-10, 5, member("HEALTHY")),
    "negative-count": (10, -1, member("HEALTHY")),
    "both-negative": (-10, -5, member("UNHEALTHY")),
    "rate-above-one": (10, 20, member("UNHEALTHY")),
    "float-total": (10.0, 1, member("DEGRADED")),
    "fractional-total": (0.5, 1, member("UNHEALTHY")),
    "float-both": (20.0, 1.0, member("HEALTHY")),
    "float-count": (100, 6.0, None),
    "true-true": (True, True, member("UNHEALTHY")),
    "true-false": (True, False, member("HEALTHY")),
    "bool-count": (4, True, None),
    "nan-count": (10, NAN, member("HEALTHY")),
    "nan-total": (NAN, 1, member("HEALTHY")),
    "inf-total": (INF, 1, member("HEALTHY")),
    "negative-inf-total": (-INF, 1, member("HEALTHY")),
    "inf-both": (INF, INF, member("HEALTHY")),
    "inf-count": (10, INF, None),
    "negative-inf-count": (10, -INF, None),
    "huge-total": (HUGE, 1, member("HEALTHY")),
    "huge-count": (1, HUGE, raised(OverflowError, "integer division result too large for a float")),
    "huge-both": (HUGE, HUGE // 10, None),
    "huge-total-float-count": (HUGE, 1.0, None),
    "str-count": (
        10,
        "x",
        raised(TypeError, "unsupported operand type(s) for /: 'str' and 'int'"),
    ),
    "none-total": (
        None,
        1,
        raised(TypeError, "unsupported operand type(s) for /: 'int' and 'NoneType'"),
    ),
    "str-total": ("ten", 1, None),
    "decimal-mixed-with-float": (Decimal(10), 1.0, None),
    "fraction-counts": (Fraction(20), Fraction(1), None),
    "decimal-counts": (Decimal(20), Decimal(1), None),
    "compact-limit": (2**30, 2**30 - 1, None),
    "above-compact": (2**31, 2**28, None),
    "below-2**53": (2**53 - 1, 2**53 - 3, None),
    "at-2**53": (2**53, 2**50, None),
    "above-2**53": (2**53 + 1, 2**53 // 5 + 1, None),
    "negative-above-2**53": (-(2**53) - 1, -(2**53) // 5, None),
    "negative-two-digit": (-(2**40), -(2**37) - 1, None),
    "two-digit-and-negative-compact": (2**45 + 3, -5, None),
    "two-digit-float-total": (2.0**40, 2**37 + 1, None),
    "two-digit-float-count": (2**40 + 7, 2.0**37, None),
    "2**53-and-float": (2**53, 2.0**50, None),
    "above-2**53-and-float": (2**53 + 1, 2.0**51, None),
    "three-digit": (2**60 + 1, 2**57, None),
    "exact-fifth-above-2**53": (*EXACT_FIFTH, member("DEGRADED")),
    "exact-twentieth-above-2**53": (*EXACT_TWENTIETH, member("HEALTHY")),
}


class TestTable:
    @pytest.mark.parametrize(("total", "count", "expected"), CASES.values(), ids=CASES.keys())
    def test_case(self, twins, total, count, expected):
        got = twins.call(total, count)
        if expected is not None:
            assert got == expected

    def test_result_is_the_member_object(self, twins):
        assert status.calculate_health_status(100, 6) is HealthStatus.DEGRADED
        assert status.calculate_health_status(100, 30) is HealthStatus.UNHEALTHY
        assert status.calculate_health_status(0, 1) is HealthStatus.HEALTHY

    @pytest.mark.parametrize(
        ("args", "kwargs", "expected"),
        [
            ((), {"total_files": 20, "error_count": 1}, "HEALTHY"),
            ((), {"error_count": 1, "total_files": 5}, "DEGRADED"),
            ((100,), {"error_count": 6}, "DEGRADED"),
        ],
        ids=["keywords", "keywords-reversed", "mixed"],
    )
    def test_keyword_calls(self, twins, args, kwargs, expected):
        assert twins.call(*args, **kwargs) == member(expected)


class TestLargeCounts:
    """Counts beyond 2**53 are divided exactly, not as doubles."""

    @pytest.mark.parametrize(
        ("pair", "threshold"),
        [(EXACT_FIFTH, 0.2), (EXACT_TWENTIETH, 0.05)],
        ids=["fifth", "twentieth"],
    )
    def test_pair_is_a_real_case(self, pair, threshold):
        # A guard of the fixture, not a check of the module: the pair is what the
        # table's exact-fifth and exact-twentieth rows need it to be.
        total, count = pair
        assert total > 2**53 and count > 2**53
        assert count / total == threshold
        assert float(count) / float(total) > threshold

    @pytest.mark.parametrize("total", [2**53 - 1, 2**53, 2**53 + 1, 2**64 + 1])
    @pytest.mark.parametrize("count", [1, 2**53 - 1, 2**53 + 1, 2**53 + 3])
    def test_near_2_53(self, twins, total, count):
        twins.bind(UNHEALTHY_THRESHOLD=count / total)
        assert twins.call(total, count) != member("UNHEALTHY")
        twins.call(-total, count)
        twins.call(total, -count)


# A threshold that a float rate cannot be compared with.
FLOAT_AND_STR = raised(TypeError, "'>' not supported between instances of 'float' and 'str'")


class TestThresholds:
    # (DEGRADED_THRESHOLD, UNHEALTHY_THRESHOLD, total_files, error_count, expected: a
    # member's name or what is raised)
    @pytest.mark.parametrize(
        ("degraded", "unhealthy", "total", "count", "expected"),
        [
            (0.3, 0.1, 100, 20, "UNHEALTHY"),
            (0.3, 0.1, 100, 35, "UNHEALTHY"),
            (0.3, 0.1, 100, 5, "HEALTHY"),
            (0.3, 0.1, 100, 10, "HEALTHY"),
            (0.1, 0.1, 100, 20, "UNHEALTHY"),
            (0.1, 0.1, 100, 10, "HEALTHY"),
            (0.1, 0.1, 100, 5, "HEALTHY"),
            (0.05, NAN, 100, 100, "DEGRADED"),
            (0.05, NAN, 100, 30, "DEGRADED"),
            (0.05, NAN, 100, 1, "HEALTHY"),
            (NAN, 0.2, 100, 30, "UNHEALTHY"),
            (NAN, 0.2, 100, 20, "HEALTHY"),
            (NAN, 0.2, 100, 10, "HEALTHY"),
            (0.05, 0.5, 100, 30, "DEGRADED"),
            (-INF, INF, 100, 0, "DEGRADED"),
            (0, 1, 100, 1, "DEGRADED"),
            (0.05, HUGE, 100, 90, "DEGRADED"),
            (0.05, -HUGE, 100, -90, "UNHEALTHY"),
            (0.05, Fraction(1, 5), 5, 1, "UNHEALTHY"),
            (Decimal("0.05"), 0.2, 20, 1, "DEGRADED"),
            (0.05, True, 1, 2, "UNHEALTHY"),
            # A str UNHEALTHY_THRESHOLD fails every call that divides; a str
            # DEGRADED_THRESHOLD only those that reach it.
            (0.05, "0.2", 10, 1, FLOAT_AND_STR),
            (0.05, "0.2", 3, 1, FLOAT_AND_STR),
            (0.05, "0.2", 1, 0, FLOAT_AND_STR),
            (0.05, "0.2", 10.0, 1, FLOAT_AND_STR),
            (0.05, "0.2", HUGE, 1, FLOAT_AND_STR),
            ("0.05", 0.2, 10, 5, "UNHEALTHY"),
            ("0.05", 0.2, 0, 5, "HEALTHY"),
            ("0.05", 0.2, 100, 6, FLOAT_AND_STR),
            (
                0.05,
                "x",
                Fraction(10),
                1,
                raised(TypeError, "'>' not supported between instances of 'Fraction' and 'str'"),
            ),
        ],
    )
    def test_rebound(self, twins, degraded, unhealthy, total, count, expected):
        twins.bind(DEGRADED_THRESHOLD=degraded, UNHEALTHY_THRESHOLD=unhealthy)
        if isinstance(expected, str):
            expected = member(expected)
        assert twins.call(total, count) == expected


class TestNames:
    """The three names are resolved at each call, in order, only as far as the path goes.
    (A name rebound, deleted or found among the builtins: test_cache_names.py, before and
    after the cache is warm.)"""

    def test_zero_total_reads_no_threshold(self, twins):
        twins.unbind("DEGRADED_THRESHOLD", "UNHEALTHY_THRESHOLD")
        assert twins.call(0, 5) == member("HEALTHY")

    @pytest.mark.parametrize(
        ("unbound", "total", "count", "expected"),
        [
            (("DEGRADED_THRESHOLD",), 100, 30, member("UNHEALTHY")),
            (
                ("DEGRADED_THRESHOLD",),
                100,
                10,
                raised(NameError, "name 'DEGRADED_THRESHOLD' is not defined"),
            ),
            (
                ("UNHEALTHY_THRESHOLD",),
                100,
                1,
                raised(NameError, "name 'UNHEALTHY_THRESHOLD' is not defined"),
            ),
            (
                ("DEGRADED_THRESHOLD", "UNHEALTHY_THRESHOLD", "HealthStatus"),
                100,
                10,
                raised(NameError, "name 'UNHEALTHY_THRESHOLD' is not defined"),
            ),
            (
                ("DEGRADED_THRESHOLD", "HealthStatus"),
                100,
                10,
                raised(NameError, "name 'DEGRADED_THRESHOLD' is not defined"),
            ),
            (("HealthStatus",), 100, 10, raised(NameError, "name 'HealthStatus' is not defined")),
            (("HealthStatus",), 0, 1, raised(NameError, "name 'HealthStatus' is not defined")),
            (
                ("HealthStatus",),
                10,
                "x",
                raised(TypeError, "unsupported operand type(s) for /: 'str' and 'int'"),
            ),
        ],
    )
    def test_unbound(self, twins, unbound, total, count, expected):
        twins.unbind(*unbound)
        assert twins.call(total, count) == expected

    def test_a_failed_allocation_fails_a_name_error_with_memory_error(self):
        # Each allocation of a call that raises NameError made to fail in turn, for the
        # module and for the plain function: the call raises the NameError, with the name
        # in .name unless that allocation failed, or a MemoryError, which gets no name.
        result = run_snippet(
            """
            import _testcapi, status
            from oracle import make_oracle
            oracle = make_oracle(status)
            del status.DEGRADED_THRESHOLD, oracle.DEGRADED_THRESHOLD

            def outcomes(function):
                seen = set()
                for index in range(100):
                    _testcapi.set_nomemory(index, index + 1)
                    try:
                        function(100, 6)
                    except Exception as exc:
                        _testcapi.remove_mem_hooks()
                        seen.add((type(exc).__name__, str(exc), getattr(exc, "name", "<none>")))
                    else:
                        _testcapi.remove_mem_hooks()
                        seen.add(("returned",))
                return sorted(seen, key=repr)

            report(module=outcomes(status.calculate_health_status),
                   plain=outcomes(oracle.calculate_health_status))
            """
        )
        message = "name 'DEGRADED_THRESHOLD' is not defined"
        allowed = [["MemoryError", "", "<none>"], ["NameError", message, "DEGRADED_THRESHOLD"],
                   ["NameError", message, None]]
        for outcomes in result.values():
            assert [outcome for outcome in outcomes if outcome not in allowed] == []
        assert ["MemoryError", "", "<none>"] in result["module"]


class Opaque:
    """Supports nothing: equality falls back to identity, no division."""


class EqualsZero:
    def __init__(self):
        self.compared_with = []

    def __eq__(self, other):
        self.compared_with.append(other)
        return True

    __hash__ = object.__hash__


class BadBool:
    def __bool__(self):
        raise ValueError("no truth value")


class RaisingEq:
    def __eq__(self, other):
        raise LookupError("cannot compare")

    __hash__ = object.__hash__


class BadBoolEq:
    def __eq__(self, other):
        return BadBool()

    __hash__ = object.__hash__


class LessThanEverything:
    """A threshold that the rate exceeds by the reflected comparison."""

    def __lt__(self, other):
        return True


class BadBoolThreshold:
    def __lt__(self, other):
        return BadBool()


class NeverExceeded(float):
    """A float threshold whose own reflected comparison takes priority over float's."""

    def __lt__(self, other):
        return False


class AlwaysZero(int):
    def __eq__(self, other):
        return True

    __hash__ = int.__hash__


class FloatAlwaysZero(float):
    def __eq__(self, other):
        return True

    __hash__ = float.__hash__


class HalfDivisor(int):
    """An int total whose reflected division takes priority over int's."""

    def __rtruediv__(self, other):
        return 0.5


class Shrinking(int):
    def __truediv__(self, other):
        return 0.0


class Dividend:
    def __truediv__(self, other):
        return 0.1


class Rate:
    def __init__(self, log):
        self.log = log

    def __gt__(self, other):
        self.log.append((self, other))
        return False


class NeverGreater(float):
    """A rate whose own > answers False, whatever it is compared with."""

    def __gt__(self, other):
        return False


class AlwaysGreater(float):
    """A rate whose own > answers True, whatever it is compared with."""

    def __gt__(self, other):
        return True


class PlainRate(float):
    """A float subclass with float's own comparisons."""


class DividedInto:
    """A total_files, not zero, whose reflected division returns `rate` itself."""

    def __init__(self, rate):
        self.rate = rate

    def __eq__(self, other):
        return False

    __hash__ = object.__hash__

    def __rtruediv__(self, other):
        return self.rate


class RecordingThreshold:
    """A threshold that `rate > threshold` reaches through its reflected comparison, which
    records the rate it was given and answers False."""

    def __init__(self, seen):
        self.seen = seen

    def __lt__(self, rate):
        self.seen.append(rate)
        return False


class CountingTotal:
    def __init__(self):
        self.equality = []
        self.divisions = []
        self.comparisons = []

    def __eq__(self, other):
        self.equality.append(other)
        return False

    __hash__ = object.__hash__

    def __rtruediv__(self, other):
        rate = Rate(self.comparisons)
        self.divisions.append((other, rate))
        return rate


class TestOperands:
    def test_total_with_own_equality(self, twins):
        total = EqualsZero()
        assert twins.call(total, Opaque()) == member("HEALTHY")
        assert all(type(other) is int and other == 0 for other in total.compared_with)
        assert len(total.compared_with) == 2  # one for the module, one for the oracle

    @pytest.mark.parametrize(
        ("total", "count", "expected"),
        [
            (
                Opaque(),
                1,
                raised(TypeError, "unsupported operand type(s) for /: 'int' and 'Opaque'"),
            ),
            (
                10,
                Opaque(),
                raised(TypeError, "unsupported operand type(s) for /: 'Opaque' and 'int'"),
            ),
            (RaisingEq(), 1, raised(LookupError, "cannot compare")),
            (BadBoolEq(), 1, raised(ValueError, "no truth value")),
            (AlwaysZero(5), "x", member("HEALTHY")),
            (FloatAlwaysZero(5.0), "x", member("HEALTHY")),
            (HalfDivisor(100), 1, member("UNHEALTHY")),
            (100, Shrinking(90), member("HEALTHY")),
            (10, Dividend(), member("DEGRADED")),
            (Fraction(1, 3), 0, member("HEALTHY")),
        ],
        ids=[
            "total-without-division",
            "count-without-division",
            "equality-raises",
            "equality-truth-value-raises",
            "int-subclass-equal-to-zero",
            "float-subclass-equal-to-zero",
            "int-subclass-reflected-division",
            "int-subclass-division",
            "count-division",
            "fraction-total",
        ],
    )
    def test_operand_operators(self, twins, total, count, expected):
        assert twins.call(total, count) == expected

    @pytest.mark.parametrize(
        ("unhealthy", "total", "count", "expected"),
        [
            (LessThanEverything(), 100, 0, member("UNHEALTHY")),
            (NeverExceeded(0.0), 100, 90, member("DEGRADED")),
            (BadBoolThreshold(), 100, 1, raised(ValueError, "no truth value")),
        ],
        ids=["reflected", "float-subclass-reflected-first", "truth-value-raises"],
    )
    def test_threshold_operators(self, twins, unhealthy, total, count, expected):
        twins.bind(UNHEALTHY_THRESHOLD=unhealthy)
        assert twins.call(total, count) == expected

    def test_degraded_threshold_bad_truth_value(self, twins):
        twins.bind(DEGRADED_THRESHOLD=BadBoolThreshold())
        assert twins.call(100, 30) == member("UNHEALTHY")
        assert twins.call(100, 1) == raised(ValueError, "no truth value")

    def test_error_rate_is_made_once(self, monkeypatch):
        unhealthy, degraded = object(), object()
        monkeypatch.setattr(status, "UNHEALTHY_THRESHOLD", unhealthy)
        monkeypatch.setattr(status, "DEGRADED_THRESHOLD", degraded)
        total, count = CountingTotal(), object()
        assert status.calculate_health_status(total, count) is HealthStatus.HEALTHY
        assert len(total.equality) == 1 and type(total.equality[0]) is int
        assert len(total.divisions) == 1 and total.divisions[0][0] is count
        rate = total.divisions[0][1]
        assert [(r is rate, t) for r, t in total.comparisons] == [
            (True, unhealthy),
            (True, degraded),
        ]

    # A rate that / returned and is no exact float is compared by its own operators, with
    # the float thresholds too.
    @pytest.mark.parametrize(
        ("rate", "expected"),
        [
            (NeverGreater(0.9), member("HEALTHY")),
            (AlwaysGreater(0.0), member("UNHEALTHY")),
            (PlainRate(0.1), member("DEGRADED")),
            (0.1, member("DEGRADED")),
        ],
        ids=["float-subclass-never-greater", "float-subclass-always-greater",
             "float-subclass-with-float-s-comparisons", "exact-float"],
    )
    def test_rate_operators(self, twins, rate, expected):
        assert twins.call(DividedInto(rate), 1) == expected

    # Both comparisons get one rate: the object that / returned, or the one float of two
    # plain counts, as error_rate is one object in the Python function.
    @pytest.mark.parametrize(
        "counts",
        [
            lambda: (DividedInto(float("0.01")), 1),
            lambda: (DividedInto(PlainRate(0.01)), 1),
            lambda: (100, 1),
            lambda: (100.0, 1.0),
            lambda: (2**40, 2**33),
        ],
        ids=["float-that-division-returned", "float-subclass-that-division-returned",
             "two-ints", "two-floats", "two-wide-ints"],
    )
    def test_both_comparisons_see_one_rate(self, twins, counts):
        seen_by = {}
        for function in (twins.module.calculate_health_status,
                         twins.oracle.calculate_health_status):
            seen = []
            twins.bind(UNHEALTHY_THRESHOLD=RecordingThreshold(seen),
                       DEGRADED_THRESHOLD=RecordingThreshold(seen))
            total, count = counts()
            assert function(total, count) is HealthStatus.HEALTHY
            rate = total.rate if isinstance(total, DividedInto) else seen[0]
            seen_by[function] = [(type(seen_rate), seen_rate is rate) for seen_rate in seen]
        module_saw, oracle_saw = seen_by.values()
        assert module_saw == oracle_saw
        assert [is_the_rate for _, is_the_rate in module_saw] == [True, True]


# Hypothesis: any mixture of operands and thresholds gives what the oracle gives.

integers = st.one_of(
    st.integers(),
    st.integers(min_value=-(2**70), max_value=2**70),
    st.sampled_from([2**30, 2**53, 2**63, 2**64]).flatmap(
        lambda base: st.integers(min_value=base - 3, max_value=base + 3).map(
            lambda value: value if value % 2 else -value
        )
    ),
    st.integers(min_value=300, max_value=400).map(lambda exponent: 10**exponent),
)
operands = st.one_of(
    integers,
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([0.0, -0.0, math.inf, -math.inf, math.nan]),
    st.booleans(),
    st.none(),
    st.text(max_size=3),
)
thresholds = st.one_of(
    st.floats(min_value=0.0, max_value=1.0),
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(min_value=-3, max_value=3),
    st.text(max_size=2),
)
ORACLE = make_oracle(status)


def same_outcome(total, count, degraded, unhealthy):
    saved = {name: getattr(status, name) for name in ("DEGRADED_THRESHOLD", "UNHEALTHY_THRESHOLD")}
    ORACLE.DEGRADED_THRESHOLD, ORACLE.UNHEALTHY_THRESHOLD = degraded, unhealthy
    try:
        status.DEGRADED_THRESHOLD, status.UNHEALTHY_THRESHOLD = degraded, unhealthy
        got = outcome(status.calculate_health_status, total, count)
    finally:
        for name, value in saved.items():
            setattr(status, name, value)
    assert got == outcome(ORACLE.calculate_health_status, total, count)


# Left out of the memcheck slice: the tables above take the same paths.
@pytest.mark.slow_under_memcheck
class TestDifferential:
    @settings(max_examples=400, deadline=None)
    @given(total=operands, count=operands)
    def test_operands(self, total, count):
        same_outcome(total, count, 0.05, 0.2)

    @settings(max_examples=300, deadline=None)
    @given(total=operands, count=operands, degraded=thresholds, unhealthy=thresholds)
    def test_operands_and_thresholds(self, total, count, degraded, unhealthy):
        same_outcome(total, count, degraded, unhealthy)
