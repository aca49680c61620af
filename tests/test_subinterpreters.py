"""The module in sub-interpreters.

The module keeps its state per interpreter and declares no support for a
per-interpreter GIL: a legacy sub-interpreter, sharing the main GIL, imports
it and gets a module of its own that reads its own os.environ, while an
isolated sub-interpreter (own GIL, strict extension checks) is refused by the
interpreter's import system. Each case runs in a fresh process, so that a
crash fails the case and not the test run; the prelude of run_snippet makes
the sub-interpreters (new_interpreter, run_in, destroy) through
_xxsubinterpreters on 3.12 and _interpreters on 3.13.
"""

import textwrap

import pytest

from harness import reported, run_snippet

pytestmark = pytest.mark.memcheck

# For any interpreter that has imported status: what each call gives. A snippet has
# it as the source CLASSIFY, run already, to put in front of a sub-interpreter's code.
CLASSIFY = """
CALLS = [(0, 5), (100, 6), (100, 30)]
def classified(status):
    results = [status.calculate_health_status(*args) for args in CALLS]
    results.append(status.calculate_health_status(total_files=20, error_count=1))
    return [(repr(result), result is getattr(status.HealthStatus, result.name, None))
            for result in results]
"""


def run_with_classify(code):
    return run_snippet(f"CLASSIFY = {CLASSIFY!r}\nexec(CLASSIFY)\n" + textwrap.dedent(code))


# What classified() reports for the calls of CLASSIFY.
CLASSIFIED = [reported(member) for member in ("HEALTHY", "DEGRADED", "UNHEALTHY", "HEALTHY")]


def test_legacy_subinterpreter_has_its_own_module_and_environment():
    result = run_with_classify(
        '''
        import status
        main_class = status.HealthStatus

        sub = new_interpreter("legacy")
        first, = run_in(sub, CLASSIFY + textwrap.dedent("""
            import status
            report(classified=classified(status))
        """))
        second, = run_in(sub, """
            import os, sys
            # Only this interpreter's mapping has it: the main one was built at startup.
            os.environ["KELMO_HEALTH_DEGRADED_THRESHOLD"] = "0.5"
            del sys.modules["status"]
            import status
            report(
                degraded=status.DEGRADED_THRESHOLD,
                read=status._get_threshold("KELMO_HEALTH_DEGRADED_THRESHOLD", None),
                unhealthy=repr(status.calculate_health_status(100, 30)),
                healthy=repr(status.calculate_health_status(100, 10)),
            )
            status.UNHEALTHY_THRESHOLD = 0.01
        """)
        destroy(sub)

        main = dict(
            variable=os.environ.get("KELMO_HEALTH_DEGRADED_THRESHOLD"),
            read=status._get_threshold("KELMO_HEALTH_DEGRADED_THRESHOLD", None),
            thresholds=[status.DEGRADED_THRESHOLD, status.UNHEALTHY_THRESHOLD],
            classified=classified(status),
            same_class=status.HealthStatus is main_class,
        )
        del sys.modules["status"]
        import status
        reimported = dict(degraded=status.DEGRADED_THRESHOLD, classified=classified(status))
        report(first=first, second=second, main=main, reimported=reimported)
        '''
    )
    assert result == {
        "first": {"classified": CLASSIFIED},
        "second": {
            "degraded": 0.5,
            "read": 0.5,
            "unhealthy": "<HealthStatus.UNHEALTHY: 'unhealthy'>",
            "healthy": "<HealthStatus.HEALTHY: 'healthy'>",
        },
        "main": {
            "variable": None,
            "read": None,
            "thresholds": [0.05, 0.2],
            "classified": CLASSIFIED,
            "same_class": True,
        },
        "reimported": {"degraded": 0.05, "classified": CLASSIFIED},
    }


def test_many_subinterpreters_come_and_go():
    result = run_with_classify(
        '''
        import status
        outcomes = set()
        for index in range(repeats(40, 4)):
            sub = new_interpreter("legacy")
            reports = run_in(sub, CLASSIFY + textwrap.dedent("""
                import status
                report(classified=classified(status))
            """))
            if index % 4 == 0:
                reports += run_in(sub, """
                    import gc, sys
                    for _ in range(5):
                        del sys.modules["status"]
                        import status
                        report(unhealthy=repr(status.calculate_health_status(100, 30)))
                    del status.HealthStatus
                    del status.UNHEALTHY_THRESHOLD
                    try:
                        status.calculate_health_status(100, 10)
                    except NameError as error:
                        report(unbound=str(error))
                    gc.collect()
                """)
            destroy(sub)
            outcomes.update(json.dumps(entry) for entry in reports)
            outcomes.add(json.dumps(dict(main=classified(status))))
        report(outcomes=[json.loads(outcome) for outcome in sorted(outcomes)])
        '''
    )
    assert sorted(result["outcomes"], key=repr) == sorted(
        [
            {"classified": CLASSIFIED},
            {"main": CLASSIFIED},
            {"unhealthy": "<HealthStatus.UNHEALTHY: 'unhealthy'>"},
            {"unbound": "name 'UNHEALTHY_THRESHOLD' is not defined"},
        ],
        key=repr,
    )


def test_subinterpreter_and_main_classify_at_once():
    """A legacy sub-interpreter shares the main GIL; its calls in one thread
    and the main interpreter's in another interleave."""
    result = run_snippet(
        '''
        import threading
        import status
        CALLS = repeats(20000, 300)
        sub = new_interpreter("legacy")
        run_in(sub, "import status")
        sys.setswitchinterval(1e-5)
        in_sub = []

        def classify_in_sub():
            in_sub.extend(run_in(sub, f"""
                import status
                names = set()
                for index in range({CALLS}):
                    names.add(status.calculate_health_status(100, index % 40).name)
                    if index % 100 == 0:
                        status.UNHEALTHY_THRESHOLD = 0.2 + (index % 3) / 10
                report(names=sorted(names))
            """))

        thread = threading.Thread(target=classify_in_sub)
        thread.start()
        names = set()
        for index in range(CALLS):
            result = status.calculate_health_status(100, index % 40)
            names.add(result.name)
            if index % 100 == 0:
                status.DEGRADED_THRESHOLD = 0.05 + (index % 3) / 100
        thread.join()
        destroy(sub)
        report(main=sorted(names), sub=in_sub)
        '''
    )
    assert result == {
        "main": ["DEGRADED", "HEALTHY", "UNHEALTHY"],
        "sub": [{"names": ["DEGRADED", "HEALTHY", "UNHEALTHY"]}],
    }


def test_isolated_subinterpreter_is_refused():
    result = run_with_classify(
        '''
        sub = new_interpreter("isolated")
        refused, = run_in(sub, """
            import sys
            try:
                import status
            except ImportError as error:
                outcome = [type(error).__name__, str(error)]
            else:
                outcome = ["imported"]
            report(outcome=outcome, loaded="status" in sys.modules)
        """)
        destroy(sub)

        # Neither the refusal nor the destroyed interpreter affects the others.
        import status
        main = classified(status)
        legacy = new_interpreter("legacy")
        sub_classified, = run_in(legacy, CLASSIFY + textwrap.dedent("""
            import status
            report(classified=classified(status))
        """))
        destroy(legacy)
        report(refused=refused, main=main, legacy=sub_classified)
        '''
    )
    kind, message = result["refused"]["outcome"]
    assert kind == "ImportError"
    assert "status" in message
    assert "subinterpreter" in message
    assert result["refused"]["loaded"] is False
    assert result["main"] == CLASSIFIED
    assert result["legacy"] == {"classified": CLASSIFIED}


# An interpreter's watch ends while other interpreters that imported the module live on.
# Afterwards each of them rebinds UNHEALTHY_THRESHOLD and classifies: its cache must follow
# the rebinding. The old threshold is kept alive, so that a stale answer reads it rather
# than freed memory.
REBOUND = CLASSIFY + textwrap.dedent("""
    import status
    old = status.UNHEALTHY_THRESHOLD
    status.UNHEALTHY_THRESHOLD = float("0.5")
    report(classified=classified(status))
    status.UNHEALTHY_THRESHOLD = old
""")
WARMED = CLASSIFY + "import status\nclassified(status)\nclassified(status)\n"

# How the watch ends, as the code run in the main interpreter after it warmed its own
# cache: it leaves in `checked` what REBOUND reported in each sub-interpreter left, and
# ends those too.
WATCH_ENDINGS = {
    # A single-phase module's class is one object in every interpreter: a function stored
    # on it outlives its sub-interpreter, and is freed, with its interpreter's state and
    # watch, in the main interpreter. Its namespace is emptied first, so that no cycle,
    # which no collector of the main interpreter would see, keeps it alive.
    "a sub-interpreter's watch freed in the main interpreter": """
        import _testsinglephase, weakref
        sub = new_interpreter("legacy")
        run_in(sub, WARMED + textwrap.dedent('''
            import _testsinglephase
            _testsinglephase.error.kept = status.calculate_health_status
            vars(status).clear()
        '''))
        destroy(sub)
        freed = weakref.ref(_testsinglephase.error.kept)
        del _testsinglephase.error.kept
        assert freed() is None, "guard: the sub-interpreter's function is still alive"
        checked = []
    """,
    # The same, where the function is freed in a sub-interpreter made later.
    "a sub-interpreter's watch freed in a later one": """
        import _testsinglephase
        older, newer = new_interpreter("legacy"), new_interpreter("legacy")
        run_in(older, WARMED + textwrap.dedent('''
            import _testsinglephase
            _testsinglephase.error.kept = status.calculate_health_status
            vars(status).clear()
        '''))
        destroy(older)
        run_in(newer, WARMED + textwrap.dedent('''
            import _testsinglephase, weakref
            freed = weakref.ref(_testsinglephase.error.kept)
            del _testsinglephase.error.kept
            assert freed() is None, "guard: the older interpreter's function is still alive"
        '''))
        checked = [run_in(newer, REBOUND)]
        destroy(newer)
    """,
    "the older of two sub-interpreters ends first": """
        older, newer = new_interpreter("legacy"), new_interpreter("legacy")
        run_in(older, WARMED)
        run_in(newer, WARMED)
        destroy(older)
        checked = [run_in(newer, REBOUND)]
        destroy(newer)
    """,
    # A new watch may be made where an ended one was, below the older one's that ends
    # next: the watch list is then in neither the order of the interpreters nor that of
    # the addresses.
    "each of a chain of sub-interpreters ends once the next one is made": """
        checked = []
        older = new_interpreter("legacy")
        run_in(older, WARMED)
        for _ in range(repeats(8, 3)):
            newer = new_interpreter("legacy")
            run_in(newer, WARMED)
            destroy(older)
            checked.append(run_in(newer, REBOUND))
            older = newer
        destroy(older)
    """,
    "the newer of two sub-interpreters ends first": """
        older, newer = new_interpreter("legacy"), new_interpreter("legacy")
        run_in(older, WARMED)
        run_in(newer, WARMED)
        destroy(newer)
        checked = [run_in(older, REBOUND)]
        destroy(older)
    """,
}


@pytest.mark.parametrize("ending", WATCH_ENDINGS.values(), ids=WATCH_ENDINGS.keys())
def test_the_interpreters_left_follow_rebindings_once_a_watch_ended(ending):
    if "_testsinglephase" in ending:
        pytest.importorskip("_testsinglephase")
    result = run_with_classify("\n".join([
        f"REBOUND, WARMED = {REBOUND!r}, {WARMED!r}",
        "import status",
        "classified(status)",
        "classified(status)",
        textwrap.dedent(ending),
        textwrap.dedent("""
            old = status.UNHEALTHY_THRESHOLD
            status.UNHEALTHY_THRESHOLD = float("0.5")
            report(main=classified(status), checked=checked)
        """),
    ]))
    rebound = [reported(member) for member in ("HEALTHY", "DEGRADED", "DEGRADED", "HEALTHY")]
    assert result["main"] == rebound
    assert result["checked"] == [[{"classified": rebound}]] * len(result["checked"])


def test_an_ended_sub_interpreter_frees_its_state_and_names():
    """A sub-interpreter's state, and the names the module interned there, are freed with
    it. What outlives the interpreter on a single-phase module's class tells: a weak
    reference to its function type and to its os module, which the state holds, and one of
    its interned names, held there beside a string interned the same way by the test alone
    (3.12 makes interned strings immortal; 3.13 frees them with the interpreter)."""
    pytest.importorskip("_testsinglephase")
    result = run_snippet(
        '''
        import _testsinglephase
        import status
        sub = new_interpreter("legacy")
        run_in(sub, """
            import sys, weakref, _testsinglephase, status
            status.calculate_health_status(100, 30)
            shared = _testsinglephase.error
            shared.function_type = weakref.ref(type(status.calculate_health_status))
            shared.os = weakref.ref(status.os)
            shared.name = sys.intern("".join(["KELMO_HEALTH_", "DEGRADED_THRESHOLD"]))
            shared.control = sys.intern("".join(["KELMO_HEALTH_", "CONTROL"]))
        """)
        destroy(sub)
        shared = _testsinglephase.error
        report(function_type=repr(shared.function_type()), os=repr(shared.os()),
               references=[sys.getrefcount(shared.name), sys.getrefcount(shared.control)])
        '''
    )
    assert result["function_type"] == result["os"] == "None"
    name_references, control_references = result["references"]
    assert name_references == control_references
