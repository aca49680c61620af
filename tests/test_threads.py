"""Calls racing against rebinding, from several threads.

Each call resolves UNHEALTHY_THRESHOLD, DEGRADED_THRESHOLD and HealthStatus
when it reaches them, and its comparisons and member reads may let other
threads run. Here worker threads classify and read thresholds while other
threads rebind and delete those names (and change the environment), with the
interpreter switching threads as often as it can; some thresholds rebind
HealthStatus when they are released, in whichever thread drops them. Every
outcome must be one that some interleaving of whole steps explains: a member of
the real class, a member of a class bound to HealthStatus at some moment, or the
NameError of a name that was unbound at some moment.

A race runs for a given time; in a light run (hostile.repeats) each worker makes
a given number of calls instead, since valgrind runs one thread at a time.
"""

import importlib
import os
import sys
import threading
import time

import pytest

import status  # noqa: F401  (the shared module, which `module` puts back)
from conftest import run_snippet
from hostile import DoomedThreshold, rebind, repeats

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


# Rounds of calls per worker in a light run (None: the race runs for its time).
LIGHT_ROUNDS = repeats(None, 150)


def stress(module, seconds):
    """Runs the race for about `seconds` (or LIGHT_ROUNDS rounds per worker);
    returns (faults, calls made)."""
    real = module.HealthStatus
    stop = threading.Event()
    faults = []
    calls = [0]
    default = object()

    def rounds():
        made = 0
        while not stop.is_set() and (LIGHT_ROUNDS is None or made < LIGHT_ROUNDS):
            made += 1
            yield

    def classifier():
        for _ in rounds():
            for args, allowed in CALLS:
                fault = classify_outcome(module, real, args, allowed)
                if fault is not None:
                    faults.append(fault)
                calls[0] += 1

    def threshold_reader():
        for _ in rounds():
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
            value = values[index % len(values)]
            if index % 3 == 0:
                module.__dict__.pop(name, None)
            elif index % 3 == 1:
                setattr(module, name, Threshold(value))
            else:
                doomed = DoomedThreshold(value)
                doomed.action = rebind(module, "HealthStatus", Members(index))
                setattr(module, name, doomed)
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

    workers = [threading.Thread(target=classifier) for _ in range(4)]
    workers += [threading.Thread(target=threshold_reader) for _ in range(2)]
    threads = workers + [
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
        if LIGHT_ROUNDS is None:
            time.sleep(seconds)
        else:
            for thread in workers:
                thread.join()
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
    assert calls > 100  # a guard of the fixture: the race did run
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
    result = run_snippet(
        """
        import status, test_threads
        faults, calls = test_threads.stress(status, seconds=1.0)
        report(dev_mode=sys.flags.dev_mode, faults=faults[:10], calls=calls)
        """,
        env={"PYTHONDEVMODE": "1"},
    )
    assert result["dev_mode"] is True
    assert result["faults"] == []
    assert result["calls"] > 100  # a guard of the fixture: the race did run
