"""The module's two functions: argument binding, its messages, and attributes.

A plain ``def`` with the same name and parameters is the oracle for binding:
the interpreter's own messages for it are the texts the module must raise.
"""

import _testcapi
import os
from dataclasses import dataclass, field
from types import SimpleNamespace

import pytest

import plain_status
import status
from harness import run_snippet
from hostile import ChurningKeyword
from oracle import FUNCTION_NAMES, Raised, outcome

pytestmark = pytest.mark.memcheck


# Oracles: plain functions of the same shape, defined at module level so that
# their qualified names equal the module functions' names.
def calculate_health_status(total_files, error_count):
    return (total_files, error_count)


def _get_threshold(env_var, default):
    return (env_var, default)


PROBE_VARIABLE = "KELMO_TEST_UNSET_VARIABLE"


@dataclass
class Target:
    func: object
    oracle: object
    names: tuple
    first: object
    second: object
    log: list = field(default_factory=list)

    def value(self, symbol):
        return {"1": self.first, "2": self.second}[symbol]

    def keyword(self, symbol):
        names = {"n1": self.names[0], "n2": self.names[1], "own": self.func.__name__}
        return names.get(symbol, symbol)


class RecordingOperand:
    """A total_files whose equality test shows that the body ran."""

    def __init__(self, log):
        self.log = log

    def __eq__(self, other):
        self.log.append(("eq", other))
        return True

    __hash__ = object.__hash__


class RecordingEnviron(dict):
    """A copy of os.environ whose lookups of the probe variable show that the body ran."""

    def __init__(self, log):
        super().__init__(os.environ)
        self.log = log

    def get(self, *args, **kwargs):
        if args and args[0] == PROBE_VARIABLE:
            self.log.append(("get", args, kwargs))
        return super().get(*args, **kwargs)


@pytest.fixture(params=FUNCTION_NAMES)
def target(request, monkeypatch):
    """One module function with two argument values whose use by the body is logged."""
    log = []
    if request.param == "calculate_health_status":
        return Target(
            status.calculate_health_status,
            calculate_health_status,
            ("total_files", "error_count"),
            RecordingOperand(log),
            1,
            log,
        )
    monkeypatch.delenv(PROBE_VARIABLE, raising=False)
    monkeypatch.setattr(os, "environ", RecordingEnviron(log))
    return Target(
        status._get_threshold,
        _get_threshold,
        ("env_var", "default"),
        PROBE_VARIABLE,
        object(),
        log,
    )


# ---------------------------------------------------------------------------
# Binding by position and keyword, compared with a plain def
# ---------------------------------------------------------------------------

# Each shape is (positional symbols, keyword symbols): "1"/"2" are the values
# for the first/second parameter, "n1"/"n2" the parameter names, "own" the function's
# own name (which the function holds beside its parameters' names), anything else a
# keyword naming no parameter.
CALL_SHAPES = [
    ((), ()),
    (("1",), ()),
    (("1", "2"), ()),
    (("1", "2", "2"), ()),
    (("1", "2", "1", "2"), ()),
    (("1", "2"), (("bogus", "1"),)),
    (("1", "2"), (("error_rate", "1"),)),
    (("1",), (("own", "2"),)),
    ((), (("bogus", "1"),)),
    (("1", "2"), (("n1", "1"),)),
    (("1", "2", "1"), (("n1", "1"),)),
    (("1",), (("n1", "1"),)),
    (("1",), (("n1", "1"), ("n2", "2"))),
    (("1", "2", "1"), (("bogus", "1"),)),
    (("1",), (("n2", "2"), ("bogus", "1"))),
    ((), (("n1", "1"), ("n2", "2"))),
    ((), (("n2", "2"), ("n1", "1"))),
    (("1",), (("n2", "2"),)),
    ((), (("n1", "1"),)),
    ((), (("n2", "2"),)),
]


def shape_id(shape):
    positional, keywords = shape
    parts = list(positional) + [f"{name}={value}" for name, value in keywords]
    return "f(" + ", ".join(parts) + ")"


@pytest.mark.parametrize("shape", CALL_SHAPES, ids=shape_id)
def test_binding_matches_plain_def(target, shape):
    positional, keywords = shape
    args = tuple(target.value(symbol) for symbol in positional)
    kwargs = {target.keyword(name): target.value(value) for name, value in keywords}

    expected = outcome(target.oracle, *args, **kwargs)
    if isinstance(expected, Raised):
        assert expected.type is TypeError
        assert outcome(target.func, *args, **kwargs) == expected
        assert target.log == [], "the body ran before the binding failed"
    else:
        result = target.func(*args, **kwargs)
        assert target.log, "a valid call did not reach the body"
        assert result is target.func(*expected.value)


def test_calls_by_keyword_bind_by_name_not_position():
    f = status.calculate_health_status
    assert f(20, 1) is status.HealthStatus.HEALTHY
    assert f(1, 20) is status.HealthStatus.UNHEALTHY
    assert f(error_count=1, total_files=20) is status.HealthStatus.HEALTHY
    assert f(20, error_count=1) is status.HealthStatus.HEALTHY
    assert f(error_count=20, total_files=1) is status.HealthStatus.UNHEALTHY


# ---------------------------------------------------------------------------
# Keyword names that are not the interned parameter names
# ---------------------------------------------------------------------------


class StrSubclass(str):
    pass


class AliasKey(str):
    """Text of its own, but compares equal to `alias` only."""

    def __new__(cls, text, alias):
        self = super().__new__(cls, text)
        self.alias = alias
        return self

    def __eq__(self, other):
        return str(other) == self.alias

    def __hash__(self):
        return 1


class RaisingKey(str):
    error = LookupError("comparison of a keyword name failed")

    def __eq__(self, other):
        raise self.error

    __hash__ = str.__hash__


KEYWORD_OBJECTS = {
    "non-interned copy": lambda name: "".join(list(name)),
    "str subclass": StrSubclass,
    "custom eq matching the name": lambda name: AliasKey("zzz", name),
    "same text, custom eq rejecting it": lambda name: AliasKey(name, "nope"),
    "copy whose comparison frees and reuses memory": ChurningKeyword,
}


@pytest.mark.parametrize("make_key", KEYWORD_OBJECTS.values(), ids=KEYWORD_OBJECTS.keys())
@pytest.mark.parametrize("which", ["n1", "n2"])
def test_keyword_objects_bind_like_plain_def(target, make_key, which):
    key = make_key(target.keyword(which))
    args = () if which == "n1" else (target.first,)
    kwargs = {key: target.value("1" if which == "n1" else "2")}
    if which == "n1":
        kwargs[target.names[1]] = target.second

    expected = outcome(target.oracle, *args, **kwargs)
    if isinstance(expected, Raised):
        assert expected.type is TypeError
        assert outcome(target.func, *args, **kwargs) == expected
        assert target.log == []
    else:
        assert target.func(*args, **kwargs) is target.func(*expected.value)


def test_keyword_comparison_error_propagates(target):
    key = RaisingKey(target.names[1])
    with pytest.raises(LookupError) as oracle_info:
        target.oracle(target.first, **{key: target.second})
    assert oracle_info.value is RaisingKey.error

    with pytest.raises(LookupError) as info:
        target.func(target.first, **{key: target.second})
    assert info.value is RaisingKey.error
    assert target.log == []


@pytest.mark.parametrize("kwname", [1, None, b"error_count"], ids=repr)
def test_keyword_name_that_is_not_a_string(target, kwname):
    with pytest.raises(TypeError) as info:
        _testcapi.pyobject_vectorcall(target.func, (target.first, target.second), (kwname,))
    assert str(info.value) == "keywords must be strings"
    assert target.log == []


@pytest.mark.parametrize("count", [2, 1, 3], ids=["both", "one missing", "one too many"])
def test_vectorcall_with_empty_keyword_names_is_a_positional_call(target, count):
    # A caller may pass an empty tuple of keyword names where it has none.
    args = (target.first, target.second, target.second)[:count]
    expected = outcome(target.func, *args)
    assert outcome(_testcapi.pyobject_vectorcall, target.func, args, ()) == expected
    assert outcome(_testcapi.pyobject_vectorcall, target.func, args, None) == expected


def test_vectorcall_keyword_names_bind(target):
    result = _testcapi.pyobject_vectorcall(
        target.func, (target.second, target.first), (target.names[1], target.names[0])
    )
    assert result is target.func(target.first, target.second)


# ---------------------------------------------------------------------------
# Attributes
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_names(name):
    func = getattr(status, name)
    assert func.__name__ == name
    assert func.__qualname__ == name
    assert func.__module__ == "status"
    assert func.__defaults__ is None
    assert func.__kwdefaults__ is None


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_docstring_is_the_renderings(name):
    assert getattr(status, name).__doc__ == getattr(plain_status, name).__doc__


def test_docstrings():
    doc = status.calculate_health_status.__doc__
    assert len(doc) == 251
    lines = doc.split("\n")
    assert len(lines) == 9
    assert lines[1] == lines[5] == ""
    assert (lines[2], lines[6], lines[-1]) == ("    Args:", "    Returns:", "    ")
    under = lines[3:5] + lines[7:8]
    assert [len(line) - len(line.lstrip(" ")) for line in under] == [8, 8, 8]
    assert status._get_threshold.__doc__ == "Get threshold from environment variable with fallback."


@pytest.mark.parametrize("new_name", ["renamed", 42, object()], ids=["str", "int", "object"])
@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_module_follows_module_name(monkeypatch, name, new_name):
    monkeypatch.setattr(status, "__name__", new_name)
    assert getattr(status, name).__module__ is new_name


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_module_is_none_without_module_name(fresh_status, name):
    del vars(fresh_status)["__name__"]
    assert getattr(fresh_status, name).__module__ is None


def test_annotations_are_the_objects_themselves():
    health_status = status.HealthStatus
    cases = {
        status.calculate_health_status: [
            ("total_files", int),
            ("error_count", int),
            ("return", health_status),
        ],
        status._get_threshold: [("env_var", str), ("default", float), ("return", float)],
    }
    for func, expected in cases.items():
        annotations = func.__annotations__
        assert type(annotations) is dict
        assert annotations is func.__annotations__
        assert list(annotations) == [key for key, _ in expected]
        for key, value in expected:
            assert annotations[key] is value, key


def test_return_annotation_keeps_the_class_bound_at_import(monkeypatch):
    original = status.HealthStatus
    replacement = SimpleNamespace(HEALTHY="h", DEGRADED="d", UNHEALTHY="u")
    monkeypatch.setattr(status, "HealthStatus", replacement)
    assert status.calculate_health_status.__annotations__["return"] is original
    assert status.calculate_health_status(0, 0) == "h"


def test_module_is_reclaimed_when_dropped():
    result = run_snippet(
        """
        import gc, weakref
        import status
        refs = {name: weakref.ref(getattr(status, name))
                for name in ("calculate_health_status", "_get_threshold", "HealthStatus")}
        refs["module"] = weakref.ref(status)
        del sys.modules["status"], status
        gc.collect()
        report(alive={name: repr(ref()) for name, ref in refs.items()})
        """
    )
    assert result == {
        "alive": {
            "calculate_health_status": "None",
            "_get_threshold": "None",
            "HealthStatus": "None",
            "module": "None",
        }
    }
