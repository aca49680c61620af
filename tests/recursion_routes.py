"""Recursions through each way a call of status can run Python code, for
tests/test_recursion.py to run in child processes.

Each route is a call of one of the module's functions whose operands, thresholds or
os.environ call the function again, at every level, until something stops it: status, or
plain_status, the plain Python rendering of the same module, which is the oracle.
`outcome(module, route, stack_kib)` runs a route on a new thread with a stack of
`stack_kib` KiB (0: on the calling thread) and returns what the outermost call raised and
how many levels the recursion went down: [type name, message, depth]. A level is counted
when a Python method of the route runs.

Nothing here imports status: the caller passes the module in.
"""

import os
import threading


def through_total(module, counted, recurse_on):
    """calculate_health_status(Total(), 1), where `recurse_on` of Total calls it again."""

    class Total:
        def __eq__(self, other):
            if recurse_on == "__eq__":
                counted()
                return module.calculate_health_status(Total(), 1)
            return ResultRecursingOnTruthTest() if recurse_on == "__bool__" else False

        __hash__ = object.__hash__

        def __rtruediv__(self, other):
            counted()
            return module.calculate_health_status(Total(), 1)

    # What `total_files == 0` gives on the __bool__ route: its truth test recurses.
    class ResultRecursingOnTruthTest:
        def __bool__(self):
            counted()
            return bool(module.calculate_health_status(Total(), 1))

    return lambda: module.calculate_health_status(Total(), 1)


def through_threshold(module, counted, recurse_on):
    """calculate_health_status(100, 30), where `recurse_on` of UNHEALTHY_THRESHOLD calls it
    again."""

    class Threshold:
        def __lt__(self, rate):
            if recurse_on == "__lt__":
                counted()
                return module.calculate_health_status(100, 30)
            return ResultRecursingOnTruthTest()

    # What `rate > threshold` gives on the __bool__ route: its truth test recurses.
    class ResultRecursingOnTruthTest:
        def __bool__(self):
            counted()
            return bool(module.calculate_health_status(100, 30))

    # No Python code at all: `rate > threshold` calls the threshold's reflected __lt__,
    # the function itself, with the threshold as total_files, whose division gives a new
    # rate compared with the same threshold, and so on. No level is counted.
    class CalledBack(float):
        __lt__ = module.calculate_health_status

    module.UNHEALTHY_THRESHOLD = CalledBack(0.2) if recurse_on == "function" else Threshold()
    return lambda: module.calculate_health_status(100, 30)


def through_environ(module, counted, _):
    """_get_threshold(...), where os.environ's get calls it again."""

    class Environ:
        def get(self, name):
            counted()
            return module._get_threshold(name, 0.5)

    os.environ = Environ()
    return lambda: module._get_threshold("KELMO_HEALTH_DEGRADED_THRESHOLD", 0.5)


# Each route: how it starts, and what it recurses on.
ROUTES = {
    "__rtruediv__": (through_total, "__rtruediv__"),
    "__eq__": (through_total, "__eq__"),
    "__bool__ of total_files == 0": (through_total, "__bool__"),
    "a threshold's __lt__": (through_threshold, "__lt__"),
    "__bool__ of rate > threshold": (through_threshold, "__bool__"),
    "os.environ.get": (through_environ, None),
    "the function as a threshold's __lt__": (through_threshold, "function"),
}

# The routes whose every level runs a Python method: on an ample stack, the recursion
# limit alone stops them, at a depth that both renderings share.
COUNTED_ROUTES = [route for route in ROUTES if ROUTES[route][1] != "function"]


def recurse(module, route):
    """[type name, message, depth] of the route's call in `module`, run on this thread."""
    depth = 0

    def counted():
        nonlocal depth
        depth += 1

    environ, threshold = os.environ, module.UNHEALTHY_THRESHOLD
    start, recurse_on = ROUTES[route]
    try:
        start(module, counted, recurse_on)()
    except BaseException as error:
        return [type(error).__name__, str(error), depth]
    finally:
        os.environ = environ
        module.UNHEALTHY_THRESHOLD = threshold
    return ["no error", "", depth]


def outcome(module, route, stack_kib):
    """recurse(module, route), on a new thread with a stack of `stack_kib` KiB, or on this
    thread for 0."""
    if stack_kib == 0:
        return recurse(module, route)
    result = []
    threading.stack_size(stack_kib * 1024)
    thread = threading.Thread(target=lambda: result.append(recurse(module, route)))
    thread.start()
    thread.join()
    threading.stack_size(0)
    return result[0]
