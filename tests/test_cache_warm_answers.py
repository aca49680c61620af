"""The warm answers: what a call that the slots answered in full keeps, the member of each
return and the thresholds as doubles, checked against one clock.

The index's rows of the warm answers (src/name_cache.hpp, "index begins"), in its order:

- anything the warm answers came from: every test of the names, dicts, watchers and class
  attributes (test_cache_names.py to test_cache_class_attributes.py) warms the cache
  before its change, so that the clock is what the call after it meets first, and
  test_cache_counters.py counts the slots such a call goes back to;
- counts that are no plain numbers, thresholds no exact floats: the tests here;
- an answer whose slots were not current when the warm answers were taken: the names'
  changes that leave a threshold no float (test_cache_names.py);
- the layout of the interpreter's dicts differs from the one read here: the cache stays
  cold, which conftest's cache_engages, run before every test of the cache, would report.

Each compares the module with a plain Python module of the same body (oracle.Twins).
"""

import pytest

from oracle import Returned, warm

pytestmark = [pytest.mark.memcheck, pytest.mark.usefixtures("cache_engages")]


# ---------------------------------------------------------------------------------------
# Counts that are no plain numbers, thresholds no exact floats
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
