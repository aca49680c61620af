"""A call that recurses through its operands ends in RecursionError wherever the plain
function's does, on any thread stack.

Each call of a module function that can run Python code counts against the recursion
limit as the frame of a Python function would, and is refused when its thread's C stack is
nearly exhausted (src/recursion.hpp). So a recursion through any of the routes of
recursion_routes.py (an operand's division or equality with 0, a threshold's comparison,
the truth test of a comparison's result, os.environ's get, the function itself as a
threshold's comparison) ends in RecursionError: on an ample stack at exactly the depth
where the plain function stops, and on a small one wherever the plain function reaches its
limit too, if need be at a shallower depth, rather than in a C stack overflow (a level of
the module's recursion takes more C stack than a level of the plain function's). Each
recursion runs in a child of its own, one for the module and one for the plain function,
so that a child killed by an overflow shows as that child's outcome, and hides nothing of
the other's. And a call made where the recursion limit leaves no frame raises, as the plain
function's frame would, even when it would run no Python code.
"""

import gc
import os
import signal
from concurrent.futures import ThreadPoolExecutor

import pytest

import plain_status
from harness import last_report, run_child
from recursion_routes import COUNTED_ROUTES, ROUTES

# Under scripts/sanitize.sh every child runs with AddressSanitizer, which reports a stack
# overflow as an error even where one is expected (the plain function's, on the smallest
# stacks here), and the module is a Debug build whose levels take about twice as much
# stack. There the stacks are eight times larger, so that no child overflows: the sweep
# looks for memory errors on the way down and back up, and the release build's run is the
# one that tries the stack check.
STACK_SCALE = 8 if os.environ.get("STATUS_TESTS_SANITIZED") else 1

# Thread stacks from 256 KiB to 1 MiB, in 32 KiB steps.
SWEPT_STACKS_KIB = [kib * STACK_SCALE for kib in range(256, 1024 + 1, 32)]
# Where the recursion limit alone stops both: the main thread's stack (0), and a thread's
# large enough for the plain function through the function itself as a threshold's __lt__
# on 3.13, the route whose levels take the most stack for it.
AMPLE_STACKS_KIB = {"main thread": 0, "1 MiB thread": 1024 * STACK_SCALE}

PLAIN, MODULE = "plain_status", "status"
RENDERINGS = (PLAIN, MODULE)

# Children at once, each a fresh interpreter running one recursion.
CONCURRENT_CHILDREN = min(6, os.cpu_count() or 1)


def outcome(rendering, route, stack_kib):
    """What the route's call in `rendering` (plain_status or status) gave, on a thread with a
    stack of `stack_kib` KiB (0: the main thread): [type name, message, depth] of what it
    raised, or how its process died."""
    child = run_child(f"""
        import recursion_routes
        import {rendering}
        report(outcome=recursion_routes.outcome({rendering}, {route!r}, {stack_kib}))
        """)
    if child.returncode < 0:
        return f"killed by {signal.Signals(-child.returncode).name}"
    if child.returncode > 0:
        return f"exited with status {child.returncode}: {child.stderr[-2000:]}"
    return last_report(child)["outcome"]


def outcomes(cases):
    """outcome(*case) for each case, run in concurrent children."""
    with ThreadPoolExecutor(CONCURRENT_CHILDREN) as pool:
        return dict(zip(cases, pool.map(lambda case: outcome(*case), cases), strict=True))


def raised_recursion_error(result):
    return isinstance(result, list) and result[0] == "RecursionError"


@pytest.mark.parametrize("route", ROUTES)
def test_recursion_raises_where_the_plain_function_raises_on_every_stack(route):
    cases = [(rendering, route, kib) for kib in SWEPT_STACKS_KIB for rendering in RENDERINGS]
    results = outcomes(cases)
    by_stack = {
        f"{kib} KiB": {"plain": results[PLAIN, route, kib], "status": results[MODULE, route, kib]}
        for kib in SWEPT_STACKS_KIB
    }
    differing = {
        stack: pair
        for stack, pair in by_stack.items()
        if raised_recursion_error(pair["plain"]) and not raised_recursion_error(pair["status"])
    }
    assert not differing, f"{route}: where the plain function raised RecursionError: {differing}"
    # The plain function itself reaches its limit on the larger of these stacks: the table
    # compares something.
    assert raised_recursion_error(by_stack[f"{SWEPT_STACKS_KIB[-1]} KiB"]["plain"]), by_stack


@pytest.mark.parametrize("stack", AMPLE_STACKS_KIB)
def test_on_an_ample_stack_recursion_stops_at_the_plain_functions_depth(stack):
    """Every level of the counted routes runs a Python method that counts it: both
    renderings report the same error at the same depth. Through the function itself as a
    threshold's __lt__ no level is counted, and the plain function, called from C at each
    level, also counts against the interpreter's C recursion limit: both end in
    RecursionError, whose message may tell which limit the plain function reached."""
    kib = AMPLE_STACKS_KIB[stack]
    results = outcomes([(rendering, route, kib) for route in ROUTES for rendering in RENDERINGS])
    differing = {
        route: {"plain": results[PLAIN, route, kib], "status": results[MODULE, route, kib]}
        for route in COUNTED_ROUTES
        if results[PLAIN, route, kib] != results[MODULE, route, kib]
    }
    assert not differing
    for route in COUNTED_ROUTES:
        error, message, depth = results[PLAIN, route, kib]
        assert (error, message) == ("RecursionError", "maximum recursion depth exceeded")
        assert depth > 0, route
    for route in set(ROUTES) - set(COUNTED_ROUTES):
        for rendering in RENDERINGS:
            result = results[rendering, route, kib]
            assert raised_recursion_error(result), (rendering, result)
            assert result[1].startswith("maximum recursion depth exceeded"), (rendering, result)


# --- A call at the recursion limit --------------------------------------------------------


class Subclassed(int):
    """An int of a class of its own, with no Python code: a call with it takes the general
    path, and runs no Python code there either."""


def at_the_recursion_limit(function, *arguments):
    """What function(*arguments) gives in the deepest frame the recursion limit lets a
    Python function push: repr() of its result, or the RecursionError it raised."""
    given = []

    def descend():
        try:
            descend()
        except RecursionError:
            # The frame whose next push failed: a Python function called here cannot start,
            # and neither can the result's __repr__, which waits for the way back up.
            try:
                given.append(function(*arguments))
            except RecursionError as error:
                given.append(error)

    descend()
    [result] = given
    return f"RecursionError: {result}" if isinstance(result, RecursionError) else repr(result)


# Calls on the general path, each taking it all the way through.
AT_THE_LIMIT = {
    "calculate_health_status": (Subclassed(100), 30),
    "_get_threshold": ("KELMO_HEALTH_DEGRADED_THRESHOLD", 0.5),
}


@pytest.mark.parametrize(("name", "arguments"), AT_THE_LIMIT.items(), ids=list(AT_THE_LIMIT))
def test_a_call_at_the_recursion_limit_raises_as_the_plain_functions_frame_would(
        name, arguments, fresh_status):
    """Even a call that runs no Python code raises there, where the plain function's frame
    cannot be pushed: a call counted as a frame takes the last one there is, not one more."""
    plain = at_the_recursion_limit(getattr(plain_status, name), *arguments)
    assert plain == "RecursionError: maximum recursion depth exceeded"
    assert at_the_recursion_limit(getattr(fresh_status, name), *arguments) == plain


def rebind_the_unhealthy_threshold(module):
    # To an equal float of its own: the rebinding is followed, so the slots stay current,
    # and the clock moves, so the warm answers are taken again by the next call that
    # needs them.
    module.UNHEALTHY_THRESHOLD = module.UNHEALTHY_THRESHOLD + 0.0


# What happens between the warm answers' taking and the call at the limit.
SINCE_THE_WARM_ANSWERS = {
    "nothing": lambda module: None,
    "the clock moved": rebind_the_unhealthy_threshold,
}


@pytest.fixture
def no_collection():
    """The cyclic collector held off for the test, after a collection. Earlier tests leave
    module objects in cycles, and freeing a watched dict of one moves the clock that every
    module's warm answers stand on: a collection started by some allocation of the test
    (its own recursion makes many) would take the warm answers away at a moment that
    depends on everything run before."""
    was_enabled = gc.isenabled()
    gc.collect()
    gc.disable()
    try:
        yield
    finally:
        if was_enabled:
            gc.enable()


@pytest.mark.parametrize("since", SINCE_THE_WARM_ANSWERS.values(),
                         ids=SINCE_THE_WARM_ANSWERS.keys())
def test_a_call_at_the_recursion_limit_raises_however_warm_the_cache(fresh_status, since,
                                                                      no_collection):
    """A warm cache answers with no Python code run and no frame counted; at the limit it
    raises all the same, as the plain function and a cold cache do: with the warm answers
    current, and with answers the slots would give again once the clock has moved."""
    function = fresh_status.calculate_health_status
    while any(slot["unpaid"] or not slot["fills"]
              for name, slot in function._cache_info.items()
              if name in ("UNHEALTHY_THRESHOLD", "HealthStatus", "HealthStatus.UNHEALTHY")):
        function(100, 30)
    hits = function._cache_info["HealthStatus.UNHEALTHY"]["hits"]
    function(100, 30)
    # A guard of the fixture: the call right before is answered from the cache.
    assert function._cache_info["HealthStatus.UNHEALTHY"]["hits"] == hits + 1
    since(fresh_status)
    warm_hits = function._cache_info["warm answers"]["hits"]
    plain = at_the_recursion_limit(plain_status.calculate_health_status, 100, 30)
    assert plain == "RecursionError: maximum recursion depth exceeded"
    assert at_the_recursion_limit(function, 100, 30) == plain
    # A guard of the fixture: the warm answers would have given the call at the limit its
    # answer, as they give the next one.
    function(100, 30)
    assert function._cache_info["warm answers"]["hits"] == warm_hits + 1
