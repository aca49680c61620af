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

A race is bounded by calls, not by time: each worker makes a given number of rounds
of calls (fewer in a light run, hostile.repeats, since valgrind runs one thread at a
time), and the mutators go on until the workers are done.
"""

import os
import sys
import threading
import time

import pytest

from harness import replacement_class, run_snippet, stand_in
from hostile import DoomedThreshold, rebind, repeats
from oracle import MEMBERS

VARIABLE = "KELMO_TEST_THREADS_VARIABLE"
RACED_NAMES = ("UNHEALTHY_THRESHOLD", "DEGRADED_THRESHOLD", "HealthStatus")
# What the stand-ins a race binds to HealthStatus are tagged with.
REPLACED = "replaced"


class Threshold(float):
    """A threshold whose comparison goes the generic way, where threads switch."""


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


def fault(module, real, args, allowed):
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
    # A member of a stand-in, or of a replacement class: "<REPLACED index> <member>".
    if isinstance(result, str) and any(
        result.startswith(f"{REPLACED} ") and result.endswith(f" {member}") for member in allowed
    ):
        return None
    return f"{args}: unexpected result {result!r}"


# Rounds of calls per worker.
ROUNDS = repeats(3000, 150)


def stress(module):
    """Runs the race, ROUNDS rounds per worker; returns (faults, calls made)."""
    real = module.HealthStatus
    stop = threading.Event()
    faults = []
    calls = [0]
    default = object()

    def rounds():
        made = 0
        while not stop.is_set() and made < ROUNDS:
            made += 1
            yield

    def classifier():
        for _ in rounds():
            for args, allowed in CALLS:
                found = fault(module, real, args, allowed)
                if found is not None:
                    faults.append(found)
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

    def mutator(steps):
        """Takes the steps in turn, each given the count of steps taken, until the race ends."""

        def mutate():
            index = 0
            while not stop.is_set():
                index += 1
                steps[index % len(steps)](index)
                time.sleep(0)

        return mutate

    def threshold_steps(name, values):
        def doomed(index):
            threshold = DoomedThreshold(values[index % len(values)])
            threshold.action = rebind(module, "HealthStatus", stand_in(f"{REPLACED} {index}"))
            setattr(module, name, threshold)

        return [
            lambda index: module.__dict__.pop(name, None),
            lambda index: setattr(module, name, Threshold(values[index % len(values)])),
            doomed,
        ]

    # Each name the race rebinds and deletes, and the environment, with the steps of the
    # mutator that changes it.
    mutated = {
        "UNHEALTHY_THRESHOLD": threshold_steps("UNHEALTHY_THRESHOLD", (0.2, 0.5, 0.01)),
        "DEGRADED_THRESHOLD": threshold_steps("DEGRADED_THRESHOLD", (0.05, 0.9, 0.0)),
        "HealthStatus": [
            lambda index: module.__dict__.pop("HealthStatus", None),
            lambda index: setattr(
                module, "HealthStatus", replacement_class(f"{REPLACED} {index}")),
            lambda index: setattr(module, "HealthStatus", stand_in(f"{REPLACED} {index}")),
            lambda index: setattr(module, "HealthStatus", real),
        ],
        "the environment": [
            lambda index: os.environ.pop(VARIABLE, None),
            lambda index: os.environ.__setitem__(VARIABLE, "0.25"),
            lambda index: os.environ.__setitem__(VARIABLE, "not a number"),
        ],
    }

    workers = [threading.Thread(target=classifier) for _ in range(4)]
    workers += [threading.Thread(target=threshold_reader) for _ in range(2)]
    threads = workers + [threading.Thread(target=mutator(steps)) for steps in mutated.values()]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        for thread in threads:
            thread.start()
        for thread in workers:
            thread.join()
    finally:
        stop.set()
        for thread in threads:
            thread.join()
        sys.setswitchinterval(interval)
        os.environ.pop(VARIABLE, None)
    return faults, calls[0]


@pytest.mark.memcheck
def test_calls_racing_against_rebinding(fresh_status, monkeypatch):
    monkeypatch.delenv(VARIABLE, raising=False)
    module = fresh_status  # whose names the threads race on
    real = module.HealthStatus
    faults, calls = stress(module)
    assert faults == []
    # A guard of the fixture: every classifier made all its calls.
    assert calls >= 4 * ROUNDS * len(CALLS)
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
        faults, calls = test_threads.stress(status)
        report(dev_mode=sys.flags.dev_mode, faults=faults[:10], calls=calls,
               classifier_calls=4 * test_threads.ROUNDS * len(test_threads.CALLS))
        """,
        env={"PYTHONDEVMODE": "1"},
    )
    assert result["dev_mode"] is True
    assert result["faults"] == []
    # A guard of the fixture: every classifier made all its calls.
    assert result["calls"] >= result["classifier_calls"]
