"""DEGRADED_THRESHOLD, UNHEALTHY_THRESHOLD and `_get_threshold`.

The conversion of a variable's value is the built-in `float`'s, with a
ValueError meaning "use the default". The oracle for every value tested here is
`converted`: the `_get_threshold` of the module in Python (plain_status.py),
reading an os.environ that holds that value.
"""

import contextlib
import os
import re
from types import SimpleNamespace

import pytest

import status
from harness import run_snippet
from hostile import FloatRaises
from oracle import Raised, Returned, define, outcome

pytestmark = pytest.mark.memcheck

DEGRADED_VARIABLE = "KELMO_HEALTH_DEGRADED_THRESHOLD"
UNHEALTHY_VARIABLE = "KELMO_HEALTH_UNHEALTHY_THRESHOLD"
DEGRADED_DEFAULT = 0.05
UNHEALTHY_DEFAULT = 0.2
PROBE_VARIABLE = "KELMO_TEST_THRESHOLD_PROBE"


ORACLE_ENVIRON = {}
ORACLE_THRESHOLD = define({"os": SimpleNamespace(environ=ORACLE_ENVIRON)}, "_get_threshold")[
    "_get_threshold"
]


def converted(value, default):
    """What the threshold is for a looked-up value (None: the variable is unset)."""
    ORACLE_ENVIRON.clear()
    if value is not None:
        ORACLE_ENVIRON[PROBE_VARIABLE] = value
    return ORACLE_THRESHOLD(PROBE_VARIABLE, default)


@contextlib.contextmanager
def environ_replaced(replacement):
    """Replace os.environ only around the code under test (pytest itself reads it)."""
    saved = os.environ
    os.environ = replacement
    try:
        yield
    finally:
        os.environ = saved


def read_thresholds(code="import status", env=None):
    return run_snippet(
        code
        + """
report(thresholds=[repr(status.DEGRADED_THRESHOLD), type(status.DEGRADED_THRESHOLD).__name__,
                   repr(status.UNHEALTHY_THRESHOLD), type(status.UNHEALTHY_THRESHOLD).__name__])
""",
        env,
    )["thresholds"]


def expected_thresholds(degraded_value, unhealthy_value):
    degraded = converted(degraded_value, DEGRADED_DEFAULT)
    unhealthy = converted(unhealthy_value, UNHEALTHY_DEFAULT)
    return [repr(degraded), "float", repr(unhealthy), "float"]


# ---------------------------------------------------------------------------
# Values from the process environment, read at import (fresh interpreters)
# ---------------------------------------------------------------------------

ENVIRONMENT_VALUES = [
    None,  # unset
    "",
    " 0.1 ",
    "nan",
    "inf",
    "-inf",
    "1e999",
    "1e-2",
    "1_0",
    "5%",
    "0,05",
    "abc",
    "0x1p-4",
    "-0.5",
    "2",
]


# The import-time tests of this section, a fresh interpreter each, are left out of the
# memcheck slice: the in-process tests of _get_threshold below take the same paths.
@pytest.mark.slow_under_memcheck
@pytest.mark.parametrize("value", ENVIRONMENT_VALUES, ids=repr)
def test_environment_value(value):
    env = {} if value is None else {DEGRADED_VARIABLE: value, UNHEALTHY_VARIABLE: value}
    assert read_thresholds(env=env) == expected_thresholds(value, value)


@pytest.mark.slow_under_memcheck
@pytest.mark.parametrize(
    "degraded, unhealthy",
    [
        ("abc", "0.3"),
        ("0.3", "abc"),
        ("0.01", None),
        (None, "0.5"),
        ("0.3", "0.1"),  # degraded above unhealthy is accepted
    ],
)
def test_each_variable_alone(degraded, unhealthy):
    env = {}
    if degraded is not None:
        env[DEGRADED_VARIABLE] = degraded
    if unhealthy is not None:
        env[UNHEALTHY_VARIABLE] = unhealthy
    assert read_thresholds(env=env) == expected_thresholds(degraded, unhealthy)


def test_variable_set_through_os_environ_before_import():
    code = f"""
os.environ[{DEGRADED_VARIABLE!r}] = "0.125"
import status
"""
    assert read_thresholds(code) == expected_thresholds("0.125", None)


def test_import_reads_the_os_environ_mapping():
    # A plain dict in place of os.environ: the process environment is not consulted.
    result = run_snippet(
        f"""
        calls = []
        class Environ(dict):
            def get(self, *args, **kwargs):
                calls.append([list(args), kwargs])
                return super().get(*args, **kwargs)
        os.environ = Environ({{{UNHEALTHY_VARIABLE!r}: "0.375"}})
        import status
        report(calls=calls, thresholds=[repr(status.DEGRADED_THRESHOLD),
                                        repr(status.UNHEALTHY_THRESHOLD)])
        """,
        {DEGRADED_VARIABLE: "0.5"},
    )
    assert result == {
        "calls": [[[DEGRADED_VARIABLE], {}], [[UNHEALTHY_VARIABLE], {}]],
        "thresholds": [repr(DEGRADED_DEFAULT), repr(converted("0.375", None))],
    }


def test_thresholds_are_read_once_at_import(monkeypatch):
    degraded, unhealthy = status.DEGRADED_THRESHOLD, status.UNHEALTHY_THRESHOLD
    monkeypatch.setenv(DEGRADED_VARIABLE, "0.625")
    monkeypatch.setenv(UNHEALTHY_VARIABLE, "0.875")
    assert status.DEGRADED_THRESHOLD is degraded
    assert status.UNHEALTHY_THRESHOLD is unhealthy
    assert status._get_threshold(DEGRADED_VARIABLE, 0.05) == 0.625
    assert status._get_threshold(UNHEALTHY_VARIABLE, 0.2) == 0.875


# ---------------------------------------------------------------------------
# The import's two calls of _get_threshold (fresh interpreters)
# ---------------------------------------------------------------------------


def test_second_lookup_of_get_threshold_fails_after_it_is_deleted():
    # The first environment lookup removes _get_threshold from the namespace
    # being built: the second threshold's lookup of the name must fail.
    result = run_snippet(
        """
calls = []
abandoned = []
class Environ:
    def get(self, key):
        calls.append(key)
        module = sys.modules["status"]
        abandoned.append(module)
        del vars(module)["_get_threshold"]
        return None
saved = os.environ
os.environ = Environ()
exc = attempt_import()
os.environ = saved
namespace = vars(abandoned[0])
report(
    error=[type(exc).__name__, list(exc.args)],
    calls=calls,
    in_sys_modules="status" in sys.modules,
    degraded=repr(namespace.get("DEGRADED_THRESHOLD", "<unbound>")),
    unhealthy=repr(namespace.get("UNHEALTHY_THRESHOLD", "<unbound>")),
    function=repr(namespace.get("calculate_health_status", "<unbound>")),
)
"""
    )
    assert result == {
        "error": ["NameError", ["name '_get_threshold' is not defined"]],
        "calls": [DEGRADED_VARIABLE],
        "in_sys_modules": False,
        "degraded": repr(DEGRADED_DEFAULT),
        "unhealthy": "'<unbound>'",
        "function": "'<unbound>'",
    }


@pytest.mark.parametrize("where", ["module", "builtins"])
def test_second_threshold_comes_from_the_name_bound_at_that_moment(where):
    # The first environment lookup rebinds _get_threshold (in the module, or
    # removes it there and provides one among the built-in names).
    result = run_snippet(
        f"""
import builtins
where = {where!r}
def replacement(*args, **kwargs):
    return ["replacement", list(args), [type(arg).__name__ for arg in args], kwargs]
class Environ:
    def get(self, key):
        namespace = vars(sys.modules["status"])
        if where == "module":
            namespace["_get_threshold"] = replacement
        else:
            del namespace["_get_threshold"]
            builtins._get_threshold = replacement
        return None
saved = os.environ
os.environ = Environ()
import status
os.environ = saved
report(degraded=repr(status.DEGRADED_THRESHOLD), unhealthy=status.UNHEALTHY_THRESHOLD)
"""
    )
    assert result == {
        "degraded": repr(DEGRADED_DEFAULT),
        "unhealthy": ["replacement", [UNHEALTHY_VARIABLE, UNHEALTHY_DEFAULT], ["str", "float"], {}],
    }


# ---------------------------------------------------------------------------
# _get_threshold in process
# ---------------------------------------------------------------------------


class ValueErrorSubclass(ValueError):
    pass


class StrSubclass(str):
    pass


class StrWithFloat(str):
    def __float__(self):
        return 9.5


class StrFloatRaises(str):
    def __float__(self):
        raise ValueError("no float for this text")


class IndexOnly:
    def __index__(self):
        return 7

    def __repr__(self):
        return "IndexOnly()"


class FloatReturnsStr:
    def __float__(self):
        return "0.5"

    def __repr__(self):
        return "FloatReturnsStr()"


LOOKED_UP_VALUES = [
    None,
    3,
    0,
    True,
    2**2000,
    1.5,
    "",
    " 0.1 ",
    "nan",
    "1_0",
    "5%",
    "1e999",
    b"1.5",
    bytearray(b"2"),
    IndexOnly(),
    FloatReturnsStr(),
    object(),
    StrSubclass(" 0.25 "),
    StrSubclass("5%"),
    StrWithFloat("1.5"),
    StrWithFloat("junk"),
    StrFloatRaises("1.5"),
    FloatRaises(ValueError("bad")),
    FloatRaises(ValueErrorSubclass("bad")),
    FloatRaises(TypeError("bad")),
    FloatRaises(OverflowError("bad")),
    FloatRaises(ZeroDivisionError("bad")),
    FloatRaises(LookupError("bad")),
]


def value_id(value):
    """The case's id: the value's type and repr, less any address (the same every run)."""
    return f"{type(value).__name__}:{re.sub(r' at 0x[0-9a-f]+', '', repr(value)):.30}"


@pytest.mark.parametrize("value", LOOKED_UP_VALUES, ids=value_id)
def test_looked_up_value_converts_like_float(value):
    default = object()
    expected = outcome(converted, value, default)
    with environ_replaced({PROBE_VARIABLE: value}):
        got = outcome(status._get_threshold, PROBE_VARIABLE, default)

    if isinstance(expected, Raised):
        assert got == expected
        assert got.error.args == expected.error.args
        if isinstance(value, FloatRaises):
            assert got.error is value.error
    elif expected.value is default:
        assert got == expected
    else:
        assert isinstance(got, Returned) and type(got.value) is float, got
        assert repr(got) == repr(expected)


@pytest.mark.parametrize(
    "default", ["0.3", None, 7, object(), 0.05], ids=["str", "None", "int", "object", "float"]
)
def test_default_is_returned_as_the_same_object(monkeypatch, default):
    monkeypatch.delenv(PROBE_VARIABLE, raising=False)
    assert status._get_threshold(PROBE_VARIABLE, default) is default
    monkeypatch.setenv(PROBE_VARIABLE, "not a number")
    assert status._get_threshold(PROBE_VARIABLE, default) is default
    monkeypatch.setenv(PROBE_VARIABLE, "0.5")
    result = status._get_threshold(PROBE_VARIABLE, default)
    assert type(result) is float and result == 0.5


def test_get_receives_the_name_alone():
    calls = []
    env_var = object()

    class Environ:
        def get(self, *args, **kwargs):
            calls.append((args, kwargs))
            return "0.5"

    with environ_replaced(Environ()):
        assert status._get_threshold(env_var, 0.05) == 0.5
    assert len(calls) == 1
    (args, kwargs), = calls
    assert args[0] is env_var and len(args) == 1 and kwargs == {}


@pytest.mark.parametrize("env_var", [1, None, b"KELMO_HEALTH_DEGRADED_THRESHOLD"], ids=repr)
def test_non_str_name_fails_in_os_environ(env_var):
    with pytest.raises(TypeError) as expected:
        os.environ.get(env_var)
    with pytest.raises(TypeError) as info:
        status._get_threshold(env_var, 0.05)
    assert str(info.value) == str(expected.value)


@pytest.mark.parametrize("error", [ValueError("from get"), KeyError("from get")], ids=repr)
def test_exception_from_get_propagates(error):
    # Only the conversion's ValueError means "use the default".
    class Environ:
        def get(self, key):
            raise error

    with environ_replaced(Environ()):
        with pytest.raises(type(error)) as info:
            status._get_threshold(PROBE_VARIABLE, 0.05)
    assert info.value is error


def test_environ_without_get():
    with environ_replaced(SimpleNamespace()):
        with pytest.raises(AttributeError):
            status._get_threshold(PROBE_VARIABLE, 0.05)


def test_environ_and_get_are_looked_up_at_each_call():
    first = SimpleNamespace(get={PROBE_VARIABLE: "0.5"}.get)
    with environ_replaced(first):
        assert status._get_threshold(PROBE_VARIABLE, 0.05) == 0.5
        first.get = {PROBE_VARIABLE: "0.25"}.get
        assert status._get_threshold(PROBE_VARIABLE, 0.05) == 0.25
    with environ_replaced({PROBE_VARIABLE: "0.125"}):
        assert status._get_threshold(PROBE_VARIABLE, 0.05) == 0.125


@pytest.mark.parametrize("change", ["rebind", "delete"])
def test_module_global_os_is_not_used(monkeypatch, change):
    monkeypatch.setenv(PROBE_VARIABLE, "0.75")
    if change == "rebind":
        fake_os = SimpleNamespace(environ={PROBE_VARIABLE: "0.5"})
        monkeypatch.setattr(status, "os", fake_os)
    else:
        monkeypatch.delattr(status, "os")
    assert status._get_threshold(PROBE_VARIABLE, 0.05) == 0.75
