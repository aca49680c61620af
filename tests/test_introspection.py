"""The module functions as introspecting code sees them: binding on classes,
signatures, pydoc, repr, weak references, pickling and copying,
functools.wraps, their attributes and their type.

The interpreter's own function type is the oracle wherever the two should
agree: the plain ``def`` statements of the module in Python (plain_status.py),
run here at module level with status's HealthStatus, are put through the same
steps as the module functions; for the pydoc page the oracle is plain_status.py
itself, loaded as status.
"""

import copy
import functools
import inspect
import pickle
import pydoc
import re
import rlcompleter
import sys
import textwrap
import types
import typing
import weakref

import pytest

import plain_status
import status
from harness import run_snippet
from hostile import Boom, plant, raise_
from oracle import FUNCTION_NAMES, Raised, define, outcome

pytestmark = pytest.mark.memcheck

# The plain defs, made as if at module level here (their __module__ is this module's
# name, and they are bound here), annotated with the objects status's are annotated with.
_PLAIN = define({"__name__": __name__, "HealthStatus": status.HealthStatus}, *FUNCTION_NAMES)
calculate_health_status = _PLAIN["calculate_health_status"]
_get_threshold = _PLAIN["_get_threshold"]
THIS_MODULE = sys.modules[__name__]
SIGNATURES = {
    "calculate_health_status": "(total_files: int, error_count: int) -> status.HealthStatus",
    "_get_threshold": "(env_var: str, default: float) -> float",
}
SECOND_PARAMETER = {"calculate_health_status": "error_count", "_get_threshold": "default"}


@pytest.fixture(params=FUNCTION_NAMES)
def pair(request):
    """(module function, plain def of the same shape)."""
    name = request.param
    return getattr(status, name), getattr(THIS_MODULE, name)


class Files(int):
    """A count of files whose methods are the classification, module and plain."""

    classify = status.calculate_health_status
    classify_plain = calculate_health_status


class Variable(str):
    """An environment variable's name whose method reads it as a threshold."""

    read = status._get_threshold
    read_plain = _get_threshold


# ---------------------------------------------------------------------------
# Binding on classes
# ---------------------------------------------------------------------------


# How the function is got at, from a class `owner` that holds it as `f` and an
# instance of that class: by __get__ with these arguments, or as an attribute.
GETS = {
    "class": lambda func, owner, instance: func.__get__(None, owner),
    "instance": lambda func, owner, instance: func.__get__(instance),
    "instance-and-class": lambda func, owner, instance: func.__get__(instance, owner),
    "instance-and-none": lambda func, owner, instance: func.__get__(instance, None),
    "none-and-none": lambda func, owner, instance: func.__get__(None, None),
    "read from the class": lambda func, owner, instance: owner.f,
    "read from an instance": lambda func, owner, instance: instance.f,
}


def get_outcome(func, get):
    """What `get` gives for func, in terms that hold for either kind of function."""
    owner = type("Owner", (int,), {"f": func})
    instance = owner(3)
    got = outcome(get, func, owner, instance)
    if isinstance(got, Raised):
        return got
    result = got.value
    if result is func:
        return ("itself",)
    bound_to = "the instance" if result.__self__ is instance else result.__self__
    return (type(result), result.__func__ is func, bound_to)


@pytest.mark.parametrize("get", GETS.values(), ids=GETS.keys())
def test_get_binds_like_a_plain_def(pair, get):
    func, oracle = pair
    assert get_outcome(func, get) == get_outcome(oracle, get)


@pytest.mark.parametrize(
    ("total", "count", "expected"),
    [(20, 1, "HEALTHY"), (5, 1, "DEGRADED"), (100, 21, "UNHEALTHY"), (0, 9, "HEALTHY")],
)
def test_a_method_call_passes_the_instance_as_total_files(total, count, expected):
    member = getattr(status.HealthStatus, expected)
    files = Files(total)
    # The method-call form, a stored bound method, and a keyword for the rest.
    assert files.classify(count) is member
    method = files.classify
    assert method(count) is member
    # A bound method made and called, which the method-call form skips making.
    bound = getattr(files, "classify")  # noqa: B009 (the bound method is the point)
    assert bound(error_count=count) is member


def test_a_method_call_passes_the_instance_as_env_var(monkeypatch):
    monkeypatch.delenv("KELMO_TEST_METHOD_VARIABLE", raising=False)
    variable = Variable("KELMO_TEST_METHOD_VARIABLE")
    default = object()
    assert variable.read(default) is default
    monkeypatch.setenv("KELMO_TEST_METHOD_VARIABLE", "0.25")
    assert variable.read(default) == 0.25
    assert variable.read(default=default) == 0.25


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [((), {}), ((1, 2), {}), ((1,), {"total_files": 1}), ((1,), {"error_rate": 0})],
    ids=["missing", "too-many", "multiple-values", "unexpected-keyword"],
)
def test_a_method_call_binds_wrongly_like_a_plain_def(args, kwargs):
    files = Files(10)
    with pytest.raises(TypeError) as expected:
        files.classify_plain(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        files.classify(*args, **kwargs)
    assert str(got.value) == str(expected.value)
    method = files.classify
    with pytest.raises(TypeError) as got_stored:
        method(*args, **kwargs)
    assert str(got_stored.value) == str(expected.value)


# ---------------------------------------------------------------------------
# Routine, signature and the tools built on it
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_is_a_routine_of_the_module(name):
    func = getattr(status, name)
    assert inspect.isroutine(func)
    assert callable(func)
    assert inspect.getmodule(func) is status


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_signature(name):
    func = getattr(status, name)
    signature = inspect.signature(func)
    assert str(signature) == SIGNATURES[name]
    assert signature == inspect.signature(getattr(THIS_MODULE, name))
    annotations = func.__annotations__
    assert signature.return_annotation is annotations["return"]
    for parameter in signature.parameters.values():
        assert parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert parameter.default is inspect.Parameter.empty
        assert parameter.annotation is annotations[parameter.name]


def test_signature_reads_the_annotations_as_they_stand():
    annotations = status.calculate_health_status.__annotations__
    saved = dict(annotations)
    try:
        annotations["return"] = str
        del annotations["error_count"]
        signature = inspect.signature(status.calculate_health_status)
    finally:
        # Put back in the original order, too.
        annotations.clear()
        annotations.update(saved)
    assert str(signature) == "(total_files: int, error_count) -> str"


@pytest.mark.parametrize(
    "name, key",
    [
        (name, key)
        for name in FUNCTION_NAMES
        for key in (*inspect.signature(_PLAIN[name]).parameters, "return")
    ],
)
def test_signature_fails_with_the_error_of_an_annotation_lookup(name, key):
    # A key of the annotations that collides with `key` and raises when compared: the
    # lookup of that annotation fails, and the read ends with its exception, as the
    # first step that fails ends it.
    function = getattr(status, name)
    annotations = function.__annotations__
    saved = dict(annotations)
    planted = plant(annotations, key, raise_(Boom("compared")))
    try:
        planted.armed = True
        with pytest.raises(Boom, match="compared") as raised:
            function.__signature__  # noqa: B018 (the read is the point)
    finally:
        annotations.clear()
        annotations.update(saved)
    assert raised.value.__context__ is None
    assert str(function.__signature__) == SIGNATURES[name]


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_signature_fails_with_the_error_of_importing_inspect(monkeypatch, name):
    # __signature__ imports inspect at each read; an import that fails ends the read.
    function = getattr(status, name)
    monkeypatch.setitem(sys.modules, "inspect", None)
    with pytest.raises(ImportError, match="import of inspect halted"):
        function.__signature__  # noqa: B018 (the read is the point)


# What runs before the reads. The read imports inspect through builtins.__import__, and
# the interpreter's list of names to import from it, once freed, is the list the read
# makes next; an __import__ that keeps that list has the read allocate its own.
SIGNATURE_READ_SETUPS = {
    "as imported": "",
    "with an __import__ that keeps its fromlist": """
        import builtins
        real_import, kept = builtins.__import__, []
        def keeping_import(name, globals=None, locals=None, fromlist=(), level=0):
            kept.append(fromlist)
            return real_import(name, globals, locals, fromlist, level)
        builtins.__import__ = keeping_import
        """,
}


@pytest.mark.parametrize("setup", SIGNATURE_READ_SETUPS.values(), ids=SIGNATURE_READ_SETUPS.keys())
def test_a_failed_allocation_fails_the_signature_read_with_memory_error(setup):
    # Each allocation of a read made to fail in turn, inspect imported already: the
    # read fails with MemoryError or gives the signature, and the next read is whole.
    result = run_snippet(
        textwrap.dedent(setup)
        + textwrap.dedent("""
            import inspect, status
            function = status.calculate_health_status
            expected = str(function.__signature__)
            outcomes = failing_each_allocation(lambda: function.__signature__, 300)
            report(outcomes=outcomes, same=str(function.__signature__) == expected)
            """)
    )
    assert set(result["outcomes"]) == {"MemoryError: ", "returned"}, result["outcomes"]
    assert result["same"] is True


class ParameterError(Exception):
    pass


@pytest.mark.parametrize("failing", [1, 2], ids=["first parameter", "second parameter"])
@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_signature_fails_with_the_error_of_a_parameter_it_makes(monkeypatch, name, failing):
    # __signature__ makes inspect.Parameter(...) objects with inspect's names as they stand:
    # the first that cannot be made ends the read, with its exception.
    made = []

    class Parameter(inspect.Parameter):
        __slots__ = ()

        def __init__(self, *args, **kwargs):
            made.append(args[0])
            if len(made) == failing:
                raise ParameterError(args[0])
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(inspect, "Parameter", Parameter)
    with pytest.raises(ParameterError) as raised:
        inspect.signature(getattr(status, name))
    assert raised.value.args == (made[-1],)
    assert len(made) == failing


@pytest.mark.parametrize(
    "derive",
    [
        lambda func: functools.partial(func, 100),
        lambda func: functools.partial(func, **{SECOND_PARAMETER[func.__name__]: 1}),
        inspect.getfullargspec,
        typing.get_type_hints,
    ],
    ids=["partial-positional", "partial-keyword", "getfullargspec", "get_type_hints"],
)
def test_tools_built_on_the_signature_agree_with_a_plain_def(pair, derive):
    func, oracle = pair
    got, expected = derive(func), derive(oracle)
    if callable(got):
        got, expected = str(inspect.signature(got)), str(inspect.signature(expected))
    assert got == expected


def test_signature_of_a_bound_method_drops_the_first_parameter():
    bound = inspect.signature(Files(1).classify)
    assert str(bound) == "(error_count: int) -> status.HealthStatus"
    assert bound == inspect.signature(Files(1).classify_plain)
    read = inspect.signature(Variable("X").read)
    assert str(read) == "(default: float) -> float"
    assert read == inspect.signature(Variable("X").read_plain)


# ---------------------------------------------------------------------------
# pydoc and help()
# ---------------------------------------------------------------------------

# What pydoc shows for the module in Python (plain_status.py, loaded as status by its
# file, past any finder that would hand out the extension module) is what it must show
# for the extension module. Both pages come from fresh interpreters, without the
# KELMO_* variables.
RENDER = """
import importlib.util, io, pydoc
twin = {twin!r}
if twin:
    spec = importlib.util.spec_from_file_location("status", twin)
    status = sys.modules["status"] = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(status)
else:
    import status
helper_output = io.StringIO()
pydoc.Helper(output=helper_output).help(status)
report(
    file=status.__file__,
    render=pydoc.render_doc(status, renderer=pydoc.plaintext),
    help=helper_output.getvalue(),
)
"""


def sections(text):
    """The sections of a pydoc text page, by heading, without FILE (a path)."""
    found = {}
    heading = None
    for line in text.splitlines():
        if line and not line[0].isspace() and line.isupper():
            heading = line
            found[heading] = []
        elif heading is not None:
            found[heading].append(line)
    found.pop("FILE", None)
    return {heading: "\n".join(lines).strip("\n") for heading, lines in found.items()}


# The tests of the pages are left out of the memcheck slice: the pages are made by fresh
# interpreters, and test_pydoc_documents_a_function_like_a_plain_def takes pydoc's path
# through the module's functions in process.
@pytest.fixture(scope="module")
def module_pages():
    """The pydoc pages of status and of its Python twin, each from a fresh interpreter."""
    pages = {kind: run_snippet(RENDER.format(twin=path))
             for kind, path in [("extension", ""), ("twin", plain_status.__file__)]}
    # Guards of the fixture: each page is of the module it should be.
    assert pages["twin"]["file"] == plain_status.__file__
    assert pages["extension"]["file"] == status.__file__
    return pages


@pytest.mark.slow_under_memcheck
def test_pydoc_page_matches_the_python_twin(module_pages):
    assert sections(module_pages["extension"]["render"]) == sections(
        module_pages["twin"]["render"]
    )


def entries(section):
    """The lines of a pydoc section that start an entry (indented by four)."""
    return [line.strip() for line in section.splitlines() if re.match(r" {4}\S", line)]


@pytest.mark.slow_under_memcheck
def test_pydoc_page_lists_the_function_and_the_class(module_pages):
    page = sections(module_pages["extension"]["render"])
    # A private name stays off the page, as for any module without __all__.
    assert entries(page["FUNCTIONS"]) == [
        "calculate_health_status" + SIGNATURES["calculate_health_status"]
    ]
    assert "_get_threshold" not in module_pages["extension"]["render"]
    summary = inspect.getdoc(status.calculate_health_status).splitlines()[0]
    assert page["FUNCTIONS"].splitlines()[1] == "        " + summary
    assert [entry for entry in entries(page["CLASSES"]) if entry.startswith("class ")] == [
        "class HealthStatus(builtins.str, enum.Enum)"
    ]
    assert page["DATA"].split() == [
        "DEGRADED_THRESHOLD", "=", "0.05", "UNHEALTHY_THRESHOLD", "=", "0.2"
    ]


@pytest.mark.slow_under_memcheck
def test_help_shows_the_pydoc_page(module_pages):
    extension = module_pages["extension"]
    assert extension["help"].startswith("Help on module status:\n")
    assert sections(extension["help"]) == sections(extension["render"])


def test_pydoc_documents_a_function_like_a_plain_def(pair):
    func, oracle = pair
    assert pydoc.plaintext.document(func) == pydoc.plaintext.document(oracle)


# ---------------------------------------------------------------------------
# repr and weak references
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_repr(name):
    func = getattr(status, name)
    text = repr(func)
    assert re.fullmatch(rf"<function {name} at 0x[0-9a-f]+>", text)
    assert hex(id(func)) in text
    # The shape of a plain def's repr.
    oracle = getattr(THIS_MODULE, name)
    shape = text.replace(hex(id(func)), "ADDRESS")
    assert shape == repr(oracle).replace(hex(id(oracle)), "ADDRESS")


def weak_references(target):
    reference = weakref.ref(target)
    return {
        "refers to it": reference() is target,
        # Without a callback the interpreter hands out one shared reference.
        "shared": weakref.ref(target) is reference,
        "counted": weakref.getweakrefcount(target) >= 1,
        "in a WeakSet": target in weakref.WeakSet([target]),
    }


def test_weak_references(pair):
    func, oracle = pair
    assert weak_references(func) == weak_references(oracle)
    assert weakref.proxy(status.calculate_health_status)(20, 1) is status.HealthStatus.HEALTHY


# ---------------------------------------------------------------------------
# Pickling and copying: by reference to the module's binding
# ---------------------------------------------------------------------------

PICKLERS = [
    pytest.param(pickle.dumps, id="c-pickle"),
    pytest.param(pickle._dumps, id="python-pickle"),
]
PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("dumps", PICKLERS)
@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_pickle_round_trip_gives_the_same_object(name, dumps, protocol):
    func = getattr(status, name)
    assert pickle.loads(dumps(func, protocol)) is func
    first, second = pickle.loads(dumps([func, func], protocol))
    assert first is func and second is func


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_copy_gives_the_same_object(name):
    func = getattr(status, name)
    assert copy.copy(func) is func
    assert copy.deepcopy(func) is func
    assert copy.deepcopy({"f": [func]})["f"][0] is func


def pickling_error(dumps, func):
    """The PicklingError text for func, with its repr and module name taken out."""
    with pytest.raises(pickle.PicklingError) as info:
        dumps(func)
    text = str(info.value).replace(repr(func), "FUNC")
    return re.sub(rf"\b{re.escape(func.__module__)}\b", "MODULE", text)


@pytest.mark.parametrize("change", ["rebound", "deleted"])
@pytest.mark.parametrize("dumps", PICKLERS)
def test_pickling_fails_like_a_plain_def_once_the_binding_is_gone(
    monkeypatch, pair, dumps, change
):
    func, oracle = pair
    for module, target in [(status, func), (THIS_MODULE, oracle)]:
        if change == "rebound":
            monkeypatch.setattr(module, target.__name__, lambda *args: None)
        else:
            monkeypatch.delattr(module, target.__name__)
    assert pickling_error(dumps, func) == pickling_error(dumps, oracle)


# ---------------------------------------------------------------------------
# functools.wraps
# ---------------------------------------------------------------------------


def wrap(func):
    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        return func(*args, **kwargs)

    return wrapper


def copied_by_wraps(func):
    """What a wrapper made by functools.wraps holds of func: which attributes
    it shares with func, its own __dict__ entries, and its signature."""
    wrapper = wrap(func)
    shared = {
        attribute: getattr(wrapper, attribute) is getattr(func, attribute)
        for attribute in functools.WRAPPER_ASSIGNMENTS
    }
    return {
        "shared": shared,
        "dict": {key: value for key, value in vars(wrapper).items() if key != "__wrapped__"},
        "wrapped": wrapper.__wrapped__ is func,
        "signature": str(inspect.signature(wrapper)),
    }


def test_wraps_copies_what_it_copies_from_a_plain_def(monkeypatch, pair):
    func, oracle = pair
    for target in (func, oracle):
        monkeypatch.setattr(target, "owner", "indexing", raising=False)
    got, expected = copied_by_wraps(func), copied_by_wraps(oracle)
    assert got == expected
    assert all(got["shared"].values())
    assert got["dict"] == {"owner": "indexing"}
    assert got["signature"] == SIGNATURES[func.__name__]


def test_wraps_copies_the_values():
    func = status.calculate_health_status
    wrapper = wrap(func)
    assert wrapper.__name__ == wrapper.__qualname__ == "calculate_health_status"
    assert wrapper.__module__ == "status"
    assert wrapper.__doc__ == func.__doc__
    assert wrapper.__annotations__ is func.__annotations__
    assert wrapper.__type_params__ == ()
    assert wrapper(100, 6) is status.HealthStatus.DEGRADED


# ---------------------------------------------------------------------------
# Attributes: a writable __dict__, read-only descriptors
# ---------------------------------------------------------------------------


def test_attributes_set_on_a_function_persist(monkeypatch, pair):
    func, _ = pair
    monkeypatch.setattr(func, "owner", "indexing", raising=False)
    assert vars(func) is func.__dict__
    assert vars(func)["owner"] == "indexing"
    assert getattr(status, func.__name__).owner == "indexing"
    func.__dict__["since"] = 2024
    try:
        assert func.since == 2024
    finally:
        del func.__dict__["since"]
    assert not hasattr(func, "since")


def test_dict_can_be_replaced_by_a_dict_only(pair):
    func, oracle = pair
    original = func.__dict__
    try:
        func.__dict__ = {"owner": "indexing"}
        assert func.owner == "indexing"
    finally:
        func.__dict__ = original
    assert not hasattr(func, "owner")
    assert dict_refusals(func) == dict_refusals(oracle)
    assert func.__dict__ is original


def dict_refusals(target):
    """What setting __dict__ to an int, and deleting it, raise."""
    refusals = []
    for change in (lambda: setattr(target, "__dict__", 1), lambda: delattr(target, "__dict__")):
        try:
            change()
        except Exception as exc:
            refusals.append((type(exc), str(exc)))
        else:
            refusals.append("allowed")
    return refusals


# The read-only attributes: the function type's descriptors, and __module__ and
# __signature__, which belong to the function itself, not its type.
READ_ONLY = [
    "__name__",
    "__qualname__",
    "__module__",
    "__doc__",
    "__annotations__",
    "__defaults__",
    "__kwdefaults__",
    "__signature__",
]


@pytest.mark.parametrize("attribute", READ_ONLY)
@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_attribute_is_read_only(name, attribute):
    func = getattr(status, name)
    original = getattr(func, attribute)
    try:
        with pytest.raises(AttributeError):
            setattr(func, attribute, "x")
        with pytest.raises(AttributeError):
            delattr(func, attribute)
        assert attribute not in vars(func)
    finally:
        # (A signature is made afresh at each read: equal, never the same object.)
        if getattr(func, attribute) != original:
            setattr(func, attribute, original)
    assert getattr(func, attribute) == original


class AttributeName(str):
    pass


# An attribute name as getattr() may be given it: the interned str of an attribute access,
# an equal str made at run time, a str subclass.
NAME_SPELLINGS = {
    "interned": sys.intern,
    "made at run time": lambda name: "".join(list(name)),
    "str subclass": AttributeName,
}


@pytest.mark.parametrize("spell", NAME_SPELLINGS.values(), ids=NAME_SPELLINGS.keys())
def test_attributes_of_the_function_alone_answer_to_any_equal_name(monkeypatch, spell):
    # __module__, __signature__ and _cache_info belong to the function, not its type (whose
    # own __module__ is "status"): the module is renamed so that the two differ.
    monkeypatch.setattr(status, "__name__", "renamed")
    function = status.calculate_health_status
    names = {name: spell(name) for name in ("__module__", "__signature__", "_cache_info")}
    assert names["__module__"] == "__module__"
    assert getattr(function, names["__module__"]) == "renamed"
    assert getattr(function, names["__signature__"]) == inspect.signature(function)
    assert getattr(function, names["_cache_info"]).keys() == function._cache_info.keys()
    for name in names.values():
        with pytest.raises(AttributeError, match="is not writable"):
            setattr(function, name, None)


def test_type_params_are_empty_like_a_plain_def(pair):
    func, oracle = pair
    assert func.__type_params__ == oracle.__type_params__ == ()
    assert type(func.__type_params__) is tuple


# ---------------------------------------------------------------------------
# The type
# ---------------------------------------------------------------------------

VECTORCALL_FLAG = 1 << 11  # Py_TPFLAGS_HAVE_VECTORCALL


def test_type_is_called_through_vectorcall():
    function_type = type(status.calculate_health_status)
    assert type(status._get_threshold) is function_type
    assert isinstance(vars(function_type)["__vectorcalloffset__"], types.MemberDescriptorType)
    assert function_type.__flags__ & VECTORCALL_FLAG
    assert function_type.__dictoffset__ > 0
    assert function_type.__weakrefoffset__ > 0
    # A fixed-size object, like a Python function: no items after the struct.
    assert function_type.__itemsize__ == types.FunctionType.__itemsize__ == 0


@pytest.mark.parametrize(
    "action",
    [
        lambda cls: cls(),
        lambda cls: cls.__new__(cls),
        lambda cls: type("Subclass", (cls,), {}),
        lambda cls: setattr(cls, "owner", "indexing"),
        lambda cls: delattr(cls, "__repr__"),
    ],
    ids=["call", "new", "subclass", "set-attribute", "delete-attribute"],
)
def test_type_refuses_what_the_function_type_refuses(action):
    function_type = type(status.calculate_health_status)

    def refusal(cls):
        try:
            action(cls)
        except Exception as exc:
            return type(exc)
        return "allowed"

    assert refusal(function_type) == refusal(types.FunctionType)
    assert "owner" not in vars(function_type)
    assert "__repr__" in vars(function_type)


def test_type_cannot_be_instantiated():
    function_type = type(status.calculate_health_status)
    with pytest.raises(TypeError, match=r"^cannot create 'status\.module_function' instances$"):
        function_type()


# ---------------------------------------------------------------------------
# The type as tools see it: completion, signature of the type, __module__
# ---------------------------------------------------------------------------


def completions(namespace, text):
    completer = rlcompleter.Completer(namespace)
    found = []
    while (match := completer.complete(text, len(found))) is not None:
        found.append(match)
    return found


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_completion_lists_the_function_attributes(name):
    found = completions({"status": status}, f"status.{name}.")
    attributes = {match.removeprefix(f"status.{name}.").rstrip("()") for match in found}
    assert {"__name__", "__qualname__", "__module__", "__doc__", "__annotations__",
            "__defaults__", "__kwdefaults__", "__call__"} <= attributes


def test_type_reads_like_a_function_type():
    function_type = type(status.calculate_health_status)
    assert function_type.__module__ == "status"
    assert not hasattr(function_type, "__signature__")
    # The type of built-in functions is the oracle: neither can be made from Python, so
    # inspect finds no signature of a constructor, and gives the one of object().
    got = outcome(inspect.signature, function_type)
    assert repr(got) == repr(outcome(inspect.signature, types.BuiltinFunctionType))
    assert repr(got) == "Returned(<Signature ()>)"
