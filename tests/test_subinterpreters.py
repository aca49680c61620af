"""The module in sub-interpreters.

The module keeps its state per interpreter and declares no support for a
per-interpreter GIL: a legacy sub-interpreter, sharing the main GIL, imports
it and gets a module of its own that reads its own os.environ, while an
isolated sub-interpreter (own GIL, strict extension checks) is refused by the
interpreter's import system. Each case runs in a fresh process, so that a
crash fails the case and not the test run.
"""

import pytest

from conftest import run_python

pytest.importorskip("_xxsubinterpreters")

PRELUDE = """
import os, sys, textwrap, threading
import _xxsubinterpreters as interpreters

def run(interpreter, code):
    interpreters.run_string(interpreter, textwrap.dedent(code))

CLASSIFY = '''
import status
members = status.HealthStatus
assert status.calculate_health_status(0, 5) is members.HEALTHY
assert status.calculate_health_status(100, 6) is members.DEGRADED
assert status.calculate_health_status(100, 30) is members.UNHEALTHY
assert status.calculate_health_status(total_files=20, error_count=1) is members.HEALTHY
'''
"""


def check(code, env=None):
    result = run_python(PRELUDE + code, env=env)
    assert result.returncode == 0, result.stderr
    return result.stdout.split("\n")


def test_legacy_subinterpreter_has_its_own_module_and_environment():
    check(
        """
import status
main_class = status.HealthStatus

sub = interpreters.create(isolated=False)
run(sub, CLASSIFY)
run(sub, '''
    import os, sys
    # Only this interpreter's mapping has it: the main one was built at startup.
    os.environ["KELMO_HEALTH_DEGRADED_THRESHOLD"] = "0.5"
    del sys.modules["status"]
    import status
    assert status.DEGRADED_THRESHOLD == 0.5
    assert status._get_threshold("KELMO_HEALTH_DEGRADED_THRESHOLD", None) == 0.5
    assert status.calculate_health_status(100, 30) is status.HealthStatus.UNHEALTHY
    assert status.calculate_health_status(100, 10) is status.HealthStatus.HEALTHY
    status.UNHEALTHY_THRESHOLD = 0.01
''')
interpreters.destroy(sub)

assert "KELMO_HEALTH_DEGRADED_THRESHOLD" not in os.environ
assert status._get_threshold("KELMO_HEALTH_DEGRADED_THRESHOLD", None) is None
assert status.DEGRADED_THRESHOLD == 0.05 and status.UNHEALTHY_THRESHOLD == 0.2
exec(CLASSIFY)
assert status.HealthStatus is main_class
del sys.modules["status"]
import status
assert status.DEGRADED_THRESHOLD == 0.05
exec(CLASSIFY)
"""
    )


def test_many_subinterpreters_come_and_go():
    check(
        """
import status
for index in range(40):
    sub = interpreters.create(isolated=False)
    run(sub, CLASSIFY)
    if index % 4 == 0:
        run(sub, '''
            import gc, sys
            for _ in range(5):
                del sys.modules["status"]
                import status
                assert status.calculate_health_status(100, 30) is status.HealthStatus.UNHEALTHY
            del status.HealthStatus
            gc.collect()
        ''')
    interpreters.destroy(sub)
    exec(CLASSIFY)
"""
    )


def test_subinterpreter_and_main_classify_at_once():
    """A legacy sub-interpreter shares the main GIL; its calls in one thread
    and the main interpreter's in another interleave."""
    check(
        """
import status
sub = interpreters.create(isolated=False)
run(sub, CLASSIFY)
sys.setswitchinterval(1e-5)

def in_sub():
    run(sub, '''
        import status
        for index in range(20000):
            assert status.calculate_health_status(100, index % 40) in status.HealthStatus
            if index % 100 == 0:
                status.UNHEALTHY_THRESHOLD = 0.2 + (index % 3) / 10
    ''')

thread = threading.Thread(target=in_sub)
thread.start()
for index in range(20000):
    assert status.calculate_health_status(100, index % 40) in status.HealthStatus
    if index % 100 == 0:
        status.DEGRADED_THRESHOLD = 0.05 + (index % 3) / 100
thread.join()
interpreters.destroy(sub)
"""
    )


def test_isolated_subinterpreter_is_refused():
    lines = check(
        """
sub = interpreters.create(isolated=True)
run(sub, '''
    try:
        import status
    except ImportError as error:
        print(type(error).__name__, "|", error, flush=True)
    else:
        print("imported", flush=True)
    import sys
    assert "status" not in sys.modules
''')
interpreters.destroy(sub)

# Neither the refusal nor the destroyed interpreter affects the others.
import status
exec(CLASSIFY)
legacy = interpreters.create(isolated=False)
run(legacy, CLASSIFY)
interpreters.destroy(legacy)
"""
    )
    kind, _, message = lines[0].partition(" | ")
    assert kind == "ImportError"
    assert "status" in message
    assert "subinterpreter" in message
