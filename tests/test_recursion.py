"""A call that recurses through its operands ends in RecursionError, as the plain
function's does, even on a thread with a small stack.

Each call of a module function that can run Python code counts against the recursion
limit as the frame of a Python function would. So an operand whose method calls the
function again (its division, its equality with 0, a threshold's comparison, os.environ's
get) recurses to RecursionError at the depth where the plain function of the same body
stops, rather than running the C stack out. Each case runs in a fresh interpreter, in a
thread with a 512 KiB stack, where a C stack overflow would kill the process, and reports
what the deepest call raised and how deep the recursion went, for the module and for the
plain function.
"""

import os

import pytest

from harness import run_snippet

# Under scripts/sanitize.sh the module is a Debug build with ASan's redzones, whose frames
# are several times larger: the threads get stacks as many times larger, and the tests
# there are about memory errors on the way down, not about the size of the stack.
STACK_SCALE = 8 if os.environ.get("STATUS_TESTS_SANITIZED") else 1

RECURSE = """
import os, sys, threading
import status, plain_status

def recursion(module, through):
    depth = [0]

    class Total:
        def __eq__(self, other):
            if through == "__eq__":
                depth[0] += 1
                return module.calculate_health_status(Total(), 1)
            return False

        __hash__ = object.__hash__

        def __rtruediv__(self, other):
            depth[0] += 1
            return module.calculate_health_status(Total(), 1)

    class Threshold:
        def __lt__(self, rate):
            depth[0] += 1
            return module.calculate_health_status(100, 30)

    class Environ:
        def get(self, name):
            depth[0] += 1
            return module._get_threshold(name, 0.5)

    # No Python code at all: the comparison `rate > threshold` calls the threshold's
    # reflected __lt__, the function itself, with the threshold as total_files, whose
    # division gives a new rate compared with the same threshold, and so on.
    class CalledBack(float):
        __lt__ = module.calculate_health_status

    if through == "os.environ.get":
        os.environ, saved = Environ(), os.environ
        call = lambda: module._get_threshold("KELMO_HEALTH_DEGRADED_THRESHOLD", 0.5)
    elif through == "a threshold's __lt__":
        module.UNHEALTHY_THRESHOLD = Threshold()
        call = lambda: module.calculate_health_status(100, 30)
    elif through == "the function as a threshold's __lt__":
        module.UNHEALTHY_THRESHOLD = CalledBack(0.2)
        call = lambda: module.calculate_health_status(100, 30)
    else:
        call = lambda: module.calculate_health_status(Total(), 1)
    try:
        call()
    except BaseException as error:
        return [type(error).__name__, str(error), depth[0]]
    finally:
        if through == "os.environ.get":
            os.environ = saved
    return ["no error", "", depth[0]]

outcomes = {{}}

def run():
    for name, module in (("status", status), ("plain", plain_status)):
        outcomes[name] = recursion(module, {through!r})

threading.stack_size({stack_kib} * 1024)
thread = threading.Thread(target=run)
thread.start()
thread.join()
report(**outcomes)
"""

THROUGH = ["__rtruediv__", "__eq__", "a threshold's __lt__", "os.environ.get"]


@pytest.mark.parametrize("through", THROUGH)
def test_recursion_through_an_operand_reaches_the_recursion_limit(through):
    reported = run_snippet(RECURSE.format(through=through, stack_kib=512 * STACK_SCALE))
    # Each level is the function's frame and the operand method's, in both, so the two
    # stop at the same depth.
    assert reported["status"] == reported["plain"]
    assert reported["plain"][:2] == ["RecursionError", "maximum recursion depth exceeded"]


def test_recursion_with_no_python_code_reaches_the_recursion_limit():
    """The function is a threshold's __lt__: each level of the recursion is the function
    alone, which counts as a frame of its own. (The plain function, called from C at each
    level, also counts against the C limit, and reaches that first: its message says so. On
    3.13, whose C limit is higher, the plain function runs a 512 KiB stack out before either
    limit; 1 MiB is enough for both.)"""
    reported = run_snippet(
        RECURSE.format(through="the function as a threshold's __lt__",
                       stack_kib=1024 * STACK_SCALE))
    for name in ("status", "plain"):
        error, message, _ = reported[name]
        assert error == "RecursionError" and message.startswith(
            "maximum recursion depth exceeded"), reported
