"""Calls racing against rebinding, from several threads.

Each call resolves UNHEALTHY_THRESHOLD, DEGRADED_THRESHOLD and HealthStatus
when it reaches them, and its comparisons and member reads may let other
threads run. Here worker threads classify and read thresholds while other
threads rebind and delete those names (and change the environment), with the
interpreter switching threads as often as it can. Every outcome must be one
that some interleaving of whole steps explains: a member of the real class,
a member of a class bound to HealthStatus at some moment, or the NameError of
a name that was unbound at some moment.
"""

import importlib
import os
import sys
import threading
import time
from pathlib import Path

import pytest

import status  # noqa: F401  (the shared module, which `module` puts back)
from conftest import run_python

VARIABLE = "KELMO_TEST_THREADS_VARIABLE"
MEMBERS = ("HEALTHY", "DEGRADED", "UNHEALTHY")
RACED_NAMES = ("UNHEALTHY_THRESHOLD", "DEGRADED_THRESHOLD", "HealthStatus")


class Threshold(float):
    """A threshold whose comparison goes the generic way, where threads switch."""


class Members:
    """An instance bound to HealthStatus: its members are read without a cache."""

    def __init__(self, index):
        for member in MEMBERS:
            setattr(self, member, f"replaced {member} {index}")


def replacement_class(index):
    return type("Replacement", (), {member: f"replaced {member} {index}" for member in MEMBERS})


# Inputs, and the members an outcome may be: the zero test reads only HEALTHY.
CALLS = [
    ((0, 5), {"HEALTHY"}),
    ((100, 1), set(MEMBERS)),
    ((100, 10), set(MEMBERS)),
    ((100, 30), set(MEMBERS)),
    ((10.0, 3), set(MEMBERS)),
    ((10**30, 10**29), set(MEMBERS)),
    ((Threshold(4.0), 1), set(MEMBERS)),
]


def classify_outcome(module, real, args, allowed):
    """None when the call's outcome is one that an interleaving explains, else a
    description of what went wrong."""
    try:
        result = module.calculate_health_status(*args)
    except NameError as error:
        if any(str(error) == f"name '{name}' is not defined" for name in RACED_NAMES):
            return None
        return f"{args}: {error!r}"
    except Exception as error:  # anything else is a fault
        return f"{args}: {error!r}"
    if any(result is getattr(real, member) for member in allowed):
        return None
    if isinstance(result, str) and any(
        result.startswith(f"replaced {member} ") for member in allowed
    ):
        return None
    return f"{args}: unexpected result {result!r}"


def stress(module, seconds):
    """Runs the race for about `seconds`; returns (faults, calls made)."""
    real = module.HealthStatus
    stop = threading.Event()
    faults = []
    calls = [0]
    default = object()

    def classifier():
        while not stop.is_set():
            for args, allowed in CALLS:
                fault = classify_outcome(module, real, args, allowed)
                if fault is not None:
                    faults.append(fault)
                calls[0] += 1

    def threshold_reader():
        while not stop.is_set():
            try:
                result = module._get_threshold(VARIABLE, default)
            except Exception as error:
                faults.append(f"_get_threshold: {error!r}")
                continue
            if result is not default and result != 0.25:
                faults.append(f"_get_threshold: unexpected result {result!r}")
            calls[0] += 1

    def threshold_mutator(name, values):
        index = 0
        while not stop.is_set():
            index += 1
            if index % 3 == 0:
                module.__dict__.pop(name, None)
            else:
                setattr(module, name, Threshold(values[index % len(values)]))
            time.sleep(0)

    def status_mutator():
        index = 0
        while not stop.is_set():
            index += 1
            choice = index % 4
            if choice == 0:
                module.__dict__.pop("HealthStatus", None)
            elif choice == 1:
                module.HealthStatus = replacement_class(index)
            elif choice == 2:
                module.HealthStatus = Members(index)
            else:
                module.HealthStatus = real
            time.sleep(0)

    def environment_mutator():
        index = 0
        while not stop.is_set():
            index += 1
            choice = index % 3
            if choice == 0:
                os.environ.pop(VARIABLE, None)
            else:
                os.environ[VARIABLE] = "0.25" if choice == 1 else "not a number"

    threads = [threading.Thread(target=classifier) for _ in range(4)]
    threads += [threading.Thread(target=threshold_reader) for _ in range(2)]
    threads += [
        threading.Thread(target=threshold_mutator, args=("UNHEALTHY_THRESHOLD", (0.2, 0.5, 0.01))),
        threading.Thread(target=threshold_mutator, args=("DEGRADED_THRESHOLD", (0.05, 0.9, 0.0))),
        threading.Thread(target=status_mutator),
        threading.Thread(target=environment_mutator),
    ]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        for thread in threads:
            thread.start()
        time.sleep(seconds)
    finally:
        stop.set()
        for thread in threads:
            thread.join()
        sys.setswitchinterval(interval)
        os.environ.pop(VARIABLE, None)
    return faults, calls[0]


@pytest.fixture
def module(monkeypatch):
    """A status module object of the test's own, whose names the threads race on."""
    monkeypatch.delitem(sys.modules, "status")
    monkeypatch.delenv(VARIABLE, raising=False)
    return importlib.import_module("status")


def test_calls_racing_against_rebinding(module):
    real = module.HealthStatus
    faults, calls = stress(module, seconds=1.5)
    assert faults == []
    assert calls > 100
    # Once the races are over, the module classifies as before.
    for name in RACED_NAMES:
        module.__dict__.pop(name, None)
    module.HealthStatus = real
    module.UNHEALTHY_THRESHOLD, module.DEGRADED_THRESHOLD = 0.2, 0.05
    assert module.calculate_health_status(100, 6) is real.DEGRADED
    assert module.calculate_health_status(100, 30) is real.UNHEALTHY


def test_calls_racing_against_rebinding_in_development_mode():
    """The same race in a fresh interpreter in development mode, whose debug
    hooks on the memory allocators catch writes to freed memory."""
    code = f"""
import sys
sys.path.insert(0, {str(Path(__file__).parent)!r})
import status, test_threads
assert sys.flags.dev_mode
faults, calls = test_threads.stress(status, seconds=1.0)
assert faults == [], faults[:10]
assert calls > 100
print("ok")
"""
    result = run_python(code, env={"PYTHONDEVMODE": "1"})
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["ok"]
