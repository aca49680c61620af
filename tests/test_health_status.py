"""HealthStatus: the enumeration and the class-creation protocol that makes it.

The oracle is the class statement of the module in plain Python (plain_status.py),
run by this interpreter with the same `Enum`: wherever the interpreter's own class
statement behaves as the module must, the two classes (or the two errors) are
compared. The statement of CPython 3.13 also puts `__firstlineno__` and
`__static_attributes__` into the namespace (oracle.CLASS_STATEMENT_ONLY), which the
module's class creation does not: the comparisons expect exactly that difference.
Where the module's protocol differs on purpose (the namespace filled `__module__`,
`__doc__`, `__qualname__`; any iterable from `__mro_entries__`; a mapping tested by
`__getitem__`), the cases state the expected result.
"""

import enum
import pickle
import textwrap

import pytest

import plain_status
import status
from harness import params, run_snippet
from oracle import CLASS_STATEMENT_ONLY, MEMBERS, class_statement, outcome

DOC = plain_status.HealthStatus.__doc__


def without_statement_only(described):
    """A class description from the child, less what only the class statement adds;
    those entries must be there."""
    entries = dict(described["dict"])
    assert set(entries) >= CLASS_STATEMENT_ONLY
    for key in CLASS_STATEMENT_ONLY:
        del entries[key]
    return {**described, "dict": entries}


# ---------------------------------------------------------------------------
# The class as imported
# ---------------------------------------------------------------------------


@pytest.mark.memcheck
class TestClass:
    def test_attributes_match_the_class_statement(self):
        cls, oracle = status.HealthStatus, class_statement(enum.Enum)
        assert cls.__name__ == cls.__qualname__ == "HealthStatus"
        assert cls.__module__ == "status"
        assert len(cls.__bases__) == 2
        assert cls.__bases__[0] is str and cls.__bases__[1] is enum.Enum
        assert type(cls) is enum.EnumType
        assert "__orig_bases__" not in vars(cls)
        assert set(vars(cls)) == set(vars(oracle)) - CLASS_STATEMENT_ONLY
        assert set(vars(oracle)) >= CLASS_STATEMENT_ONLY
        plain = (str, int, bool, list, tuple, type, type(None))
        assert {k: v for k, v in vars(cls).items() if isinstance(v, plain)} == {
            k: v
            for k, v in vars(oracle).items()
            if isinstance(v, plain) and k not in CLASS_STATEMENT_ONLY
        }

    def test_docstring(self):
        doc = status.HealthStatus.__doc__
        assert doc == DOC
        assert len(doc) == 424
        assert doc.endswith("\n    ")
        lines = doc.split("\n")
        assert len(lines) == 11
        assert lines[1] == lines[6] == ""

    @pytest.mark.parametrize("member", MEMBERS)
    @pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
    def test_members_pickle_to_themselves(self, member, protocol):
        value = getattr(status.HealthStatus, member)
        assert pickle.loads(pickle.dumps(value, protocol)) is value


# What the host's enum gives a str-mixed enumeration; each is applied to the
# module's class and to the oracle's.
OPERATIONS = {
    "members in order": lambda c: [(m.name, m.value, type(m.value)) for m in c],
    "len": len,
    "__members__": lambda c: list(c.__members__),
    "lookup by value": lambda c: [c("healthy") is c.HEALTHY, c("degraded") is c.DEGRADED],
    "lookup by member": lambda c: c(c.UNHEALTHY) is c.UNHEALTHY,
    "lookup by name": lambda c: c["UNHEALTHY"] is c.UNHEALTHY,
    "bad value": lambda c: c("Healthy"),
    "value of another type": lambda c: c(0),
    "bad name": lambda c: c["healthy"],
    "instances of both": lambda c: [isinstance(m, str) and isinstance(m, c) for m in c],
    "equal to plain strings": lambda c: [(m == m.value, m.value == m, m != m.value) for m in c],
    "hash of the value": lambda c: [hash(m) == hash(m.value) for m in c],
    "text forms": lambda c: [(repr(m), str(m), format(m), f"{m:>12}") for m in c],
    "str methods": lambda c: [(m.upper(), m + "!", len(m), m[0]) for m in c],
    "containment": lambda c: ["healthy" in c, c.DEGRADED in c, "sick" in c],
    "dir of a member": lambda c: dir(c.HEALTHY),
    "mro": lambda c: [k.__name__ for k in c.__mro__],
}


@pytest.mark.memcheck
@pytest.mark.parametrize("operation", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_enumeration_behaves_like_the_class_statement(operation):
    # As text: the two classes give equal values, never the same objects.
    got = outcome(operation, status.HealthStatus)
    expected = outcome(operation, class_statement(enum.Enum))
    assert repr(got) == repr(expected)


# ---------------------------------------------------------------------------
# Class creation, driven from a fresh interpreter
# ---------------------------------------------------------------------------

# The snippets take plant_enum, attempt_import, Entries, describe and failure from
# the prelude of run_snippet; `from oracle import class_statement` gives them the
# class statement.


def test_rebound_builtin_str_is_not_the_base():
    # A stand-in for str that the import system can live with while bound.
    result = run_snippet(
        """
        import builtins, enum
        real_str = str
        class Posing(type):
            def __instancecheck__(cls, obj):
                return isinstance(obj, real_str)
            def __subclasscheck__(cls, other):
                return issubclass(other, real_str)
            def __call__(cls, *args, **kwargs):
                return real_str(*args, **kwargs)
        class FakeStr(str, metaclass=Posing):
            pass
        builtins.str = FakeStr
        try:
            import status
        finally:
            builtins.str = real_str
        report(bases=[repr(base) for base in status.HealthStatus.__bases__],
               first_is_str=[base is real_str for base in status.HealthStatus.__bases__])
        """
    )
    assert result == {
        "bases": ["<class 'str'>", "<enum 'Enum'>"],
        "first_is_str": [True, False],
    }


class TestMroEntries:
    def test_empty_entries_make_a_plain_str_class(self):
        result = run_snippet(
            """
            from oracle import class_statement
            fake = Entries(lambda: ())
            plant_enum(fake)
            import status
            cls = status.HealthStatus
            calls = list(fake.calls)
            report(
                got=describe(cls),
                expected=describe(class_statement(fake)),
                members=[type(getattr(cls, name)).__name__
                         for name in ('HEALTHY', 'DEGRADED', 'UNHEALTHY')],
                metaclass=repr(type(cls)),
                orig_bases=names(cls.__orig_bases__),
                orig_bases_fake=[base is fake for base in cls.__orig_bases__],
                entries_called_with=[names(bases) for bases in calls],
                entries_fake=[[base is fake for base in bases] for bases in calls],
            )
            """
        )
        assert result["got"] == without_statement_only(result["expected"])
        assert result["got"]["bases"] == ["<class 'str'>"]
        assert result["members"] == ["str", "str", "str"]
        assert result["metaclass"] == "<class 'type'>"
        assert result["orig_bases"] == ["str", "<Entries>"]
        assert result["orig_bases_fake"] == [False, True]
        assert result["entries_called_with"] == [["str", "<Entries>"]]
        assert result["entries_fake"] == [[False, True]]

    # The class statement insists on a tuple; the module takes any iterable.
    @pytest.mark.parametrize(
        "entries",
        ["(Mixin,)", "[Mixin]", "(base for base in [Mixin])", "iter([Mixin])", "{Mixin: 1}"],
    )
    def test_any_iterable_of_entries(self, entries):
        result = run_snippet(
            f"""
            class Mixin:
                pass
            fake = Entries(lambda: {entries})
            plant_enum(fake)
            import status
            cls = status.HealthStatus
            report(bases=names(cls.__bases__), metaclass=repr(type(cls)),
                   orig_bases=names(cls.__orig_bases__),
                   orig_bases_fake=[base is fake for base in cls.__orig_bases__],
                   healthy=[cls.HEALTHY, type(cls.HEALTHY).__name__])
            """
        )
        assert result == {
            "bases": ["str", "Mixin"],
            "metaclass": "<class 'type'>",
            "orig_bases": ["str", "<Entries>"],
            "orig_bases_fake": [False, True],
            "healthy": ["healthy", "str"],
        }

    def test_orig_bases_only_when_the_bases_compare_unequal(self):
        # The resolved tuple holds Mixin where the declared one holds `fake`,
        # but `fake` claims equality with everything: the bases don't differ.
        result = run_snippet(
            """
            class Mixin:
                pass
            class Agreeable(Entries):
                def __eq__(self, other):
                    return True
                __hash__ = object.__hash__
            plant_enum(Agreeable(lambda: (Mixin,)))
            import status
            report(bases=names(status.HealthStatus.__bases__),
                   orig_bases=repr(vars(status.HealthStatus).get('__orig_bases__')))
            """
        )
        assert result == {"bases": ["str", "Mixin"], "orig_bases": "None"}


# How `Enum` is made, for the metaclass selection; `conflict` says which rows
# must fail. Each row is compared with the class statement.
METACLASS_CASES = {
    "type of its own metaclass": ("enum_object = A", False),
    "entry of its own metaclass": ("enum_object = Entries(lambda: (A,))", False),
    "more derived metaclass last": ("enum_object = Entries(lambda: (A, B))", False),
    "more derived metaclass first": ("enum_object = Entries(lambda: (B, A))", False),
    "unrelated metaclasses": ("enum_object = Entries(lambda: (A, C))", True),
    # The conflict is found before any metaclass is called: the last one here makes no
    # class, and would not find it itself.
    "unrelated metaclasses, the last makes no class": (
        "MetaD = type('MetaD', (type,), {'__new__': lambda *args: 'made by MetaD'}); "
        "enum_object = Entries(lambda: (A, type.__new__(MetaD, 'D', (), {})))",
        True,
    ),
    "not a class, without __mro_entries__": ("enum_object = object()", True),
}


@pytest.mark.parametrize("setup, conflict", METACLASS_CASES.values(), ids=METACLASS_CASES.keys())
def test_metaclass_selection(setup, conflict):
    result = run_snippet(
        f"""
        from oracle import class_statement
        class MetaA(type): pass
        class MetaB(MetaA): pass
        class MetaC(type): pass
        class A(metaclass=MetaA): pass
        class B(metaclass=MetaB): pass
        class C(metaclass=MetaC): pass
        {setup}
        plant_enum(enum_object)
        exc = attempt_import()
        got = failure(exc) if exc else repr(type(sys.modules['status'].HealthStatus))
        try:
            expected = repr(type(class_statement(enum_object)))
        except TypeError as oracle:
            expected = failure(oracle)
        report(got=got, expected=expected, imported='status' in sys.modules)
        """
    )
    assert result["got"] == result["expected"]
    assert isinstance(result["got"], list) is conflict
    assert result["imported"] is not conflict


# A metaclass whose __prepare__ gives something without __getitem__, and
# the message that must follow.
META_WITH_PREPARE = """
class Meta(type, metaclass=MetaMeta):
    @classmethod
    def __prepare__(mcls, name, bases, **kwargs):
        return RESULT if name == 'HealthStatus' else {}
class Base(metaclass=Meta):
    pass
plant_enum(Base)
"""
PLAIN_META_META = "class MetaMeta(type): pass"
HIDING_META_META = """
class MetaMeta(type):
    def __getattribute__(cls, name):
        if name == '__name__':
            raise AttributeError(name)
        return super().__getattribute__(name)
"""
NAME_42_META_META = """
class MetaMeta(type):
    def __getattribute__(cls, name):
        if name == '__name__':
            return 42
        return super().__getattribute__(name)
"""
LONG = "N" * 250

NOT_A_MAPPING_CASES = {
    "int": (PLAIN_META_META, "1", "", "Meta.__prepare__() must return a mapping, not int"),
    "object": (
        PLAIN_META_META, "object()", "", "Meta.__prepare__() must return a mapping, not object"
    ),
    "long metaclass name is not cut": (
        PLAIN_META_META,
        "1",
        f"Meta.__name__ = {LONG!r}",
        f"{LONG}.__prepare__() must return a mapping, not int",
    ),
    "long type name is not cut": (
        PLAIN_META_META,
        f"type({LONG!r}, (), {{}})()",
        "",
        f"Meta.__prepare__() must return a mapping, not {LONG}",
    ),
    "metaclass without __name__": (
        HIDING_META_META,
        "1",
        "",
        "<metaclass>.__prepare__() must return a mapping, not int",
    ),
    "metaclass __name__ that is no string": (
        NAME_42_META_META,
        "1",
        "",
        "42.__prepare__() must return a mapping, not int",
    ),
}


@pytest.mark.parametrize(
    "meta_meta, prepared, tweak, message", params(NOT_A_MAPPING_CASES, memcheck={"int"})
)
def test_prepare_must_return_a_mapping(meta_meta, prepared, tweak, message):
    result = run_snippet(
        meta_meta
        + META_WITH_PREPARE.replace("RESULT", prepared)
        + tweak
        + """
exc = attempt_import()
report(failure=failure(exc), args=exc.args, imported='status' in sys.modules)
"""
    )
    assert result == {"failure": ["TypeError", message], "args": [message], "imported": False}


# A recording metaclass: __prepare__ hands out a dict whose own item
# assignment logs every entry, and the metaclass logs its call.
RECORDING = """
log = []
prepared = []

def show_bases(bases):
    return [type(bases).__name__] + [getattr(base, '__name__', 'fake') for base in bases]

def show_value(value):
    if value == DOC:
        return 'DOC'
    if value is declared:
        return 'declared'
    if isinstance(value, tuple) and value == declared and all(
            a is b for a, b in zip(value, declared)):
        return 'declared bases'
    return f'{type(value).__name__}:{value!r}'

class Recording(dict):
    def __setitem__(self, key, value):
        log.append(['setitem', key, show_value(value)])
        super().__setitem__(key, value)

class MetaMeta(type):
    def __getattribute__(cls, name):
        if name == '__prepare__' and HIDE_PREPARE and ARMED:
            raise AttributeError(name)
        return super().__getattribute__(name)

class Meta(type, metaclass=MetaMeta):
    @classmethod
    def __prepare__(mcls, name, bases, **kwargs):
        if name != 'HealthStatus':
            return {}
        log.append(['prepare', name, show_bases(bases), kwargs])
        prepared.append(Recording())
        return prepared[-1]

    def __new__(mcls, name, bases, namespace, **kwargs):
        if name == 'HealthStatus':
            shown = 'prepared' if prepared and namespace is prepared[-1] else (
                type(namespace).__name__, {k: show_value(v) for k, v in namespace.items()})
            log.append(['call', name, show_bases(bases), shown, kwargs])
        return super().__new__(mcls, name, bases, dict(namespace), **kwargs)

class Base(metaclass=Meta):
    pass

class Recorded(Entries):
    def __mro_entries__(self, bases):
        log.append(['mro_entries', show_bases(bases)])
        return super().__mro_entries__(bases)
"""

FILLED = [
    ["setitem", "__module__", "str:'status'"],
    ["setitem", "__doc__", "DOC"],
    ["setitem", "__qualname__", "str:'HealthStatus'"],
    ["setitem", "HEALTHY", "str:'healthy'"],
    ["setitem", "DEGRADED", "str:'degraded'"],
    ["setitem", "UNHEALTHY", "str:'unhealthy'"],
]
PREPARE = ["prepare", "HealthStatus", ["tuple", "str", "Base"], {}]
CALL = ["call", "HealthStatus", ["tuple", "str", "Base"], "prepared", {}]

PROTOCOL_CASES = {
    "Enum a class": (
        "enum_object = Base",
        False,
        [PREPARE, *FILLED, CALL],
    ),
    "Enum standing for a class": (
        "enum_object = Recorded(lambda: (Base,))",
        False,
        [
            ["mro_entries", ["tuple", "str", "fake"]],
            PREPARE,
            *FILLED,
            ["setitem", "__orig_bases__", "declared bases"],
            CALL,
        ],
    ),
    "metaclass without __prepare__": (
        "enum_object = Base",
        True,
        [
            [
                "call",
                "HealthStatus",
                ["tuple", "str", "Base"],
                [
                    "dict",
                    {
                        "__module__": "str:'status'",
                        "__doc__": "DOC",
                        "__qualname__": "str:'HealthStatus'",
                        "HEALTHY": "str:'healthy'",
                        "DEGRADED": "str:'degraded'",
                        "UNHEALTHY": "str:'unhealthy'",
                    },
                ],
                {},
            ]
        ],
    ),
}


@pytest.mark.parametrize(
    "setup, hide_prepare, expected", PROTOCOL_CASES.values(), ids=PROTOCOL_CASES.keys()
)
def test_class_creation_protocol(setup, hide_prepare, expected):
    result = run_snippet(
        f"HIDE_PREPARE = {hide_prepare}\nDOC = {DOC!r}\n"
        + RECORDING
        + f"""
{setup}
declared = (str, enum_object)
plant_enum(enum_object)
ARMED.append(True)
import status
report(log=log, metaclass=type(status.HealthStatus).__name__)
"""
    )
    assert result == {"log": expected, "metaclass": "Meta"}


# Each row plants an `Enum` whose protocol step raises `boom`; the import must
# fail with that very exception and leave status out of sys.modules.
FAILING_STEP_CASES = {
    "testing __mro_entries__": """
        class Fake:
            @property
            def __mro_entries__(self):
                raise boom
        enum_object = Fake()
        """,
    "testing __mro_entries__, which raises only once": """
        class Fake:
            reads = 0
            @property
            def __mro_entries__(self):
                Fake.reads += 1
                if Fake.reads == 1:
                    raise boom
                return lambda bases: (object,)
        enum_object = Fake()
        """,
    "calling __mro_entries__": """
        class Fake:
            def __mro_entries__(self, bases):
                raise boom
        enum_object = Fake()
        """,
    "iterating the entries": """
        def entries():
            yield object
            raise boom
        enum_object = Entries(entries)
        """,
    "comparing the bases": """
        class Mixin:
            pass
        class Touchy(Entries):
            def __eq__(self, other):
                raise boom
            __hash__ = object.__hash__
        enum_object = Touchy(lambda: (Mixin,))
        """,
    "testing __prepare__": """
        class MetaMeta(type):
            def __getattribute__(cls, name):
                if name == '__prepare__' and ARMED:
                    raise boom
                return super().__getattribute__(name)
        class Meta(type, metaclass=MetaMeta): pass
        class Base(metaclass=Meta): pass
        enum_object = Base
        """,
    "testing __prepare__, which raises only once": """
        class MetaMeta(type):
            reads = 0
            def __getattribute__(cls, name):
                if name == '__prepare__' and ARMED:
                    MetaMeta.reads += 1
                    if MetaMeta.reads == 1:
                        raise boom
                return super().__getattribute__(name)
        class Meta(type, metaclass=MetaMeta): pass
        class Base(metaclass=Meta): pass
        enum_object = Base
        """,
    "calling __prepare__": """
        class Meta(type):
            @classmethod
            def __prepare__(mcls, name, bases, **kwargs):
                if ARMED:
                    raise boom
                return {}
        class Base(metaclass=Meta): pass
        enum_object = Base
        """,
    "testing __getitem__ of the namespace": """
        class Namespace:
            @property
            def __getitem__(self):
                raise boom
        class Meta(type):
            @classmethod
            def __prepare__(mcls, name, bases, **kwargs):
                return Namespace() if ARMED else {}
        class Base(metaclass=Meta): pass
        enum_object = Base
        """,
    "reading the metaclass name for the message": """
        class MetaMeta(type):
            def __getattribute__(cls, name):
                if name == '__name__' and ARMED:
                    raise boom
                return super().__getattribute__(name)
        class Meta(type, metaclass=MetaMeta):
            @classmethod
            def __prepare__(mcls, name, bases, **kwargs):
                return 1 if ARMED else {}
        class Base(metaclass=Meta): pass
        enum_object = Base
        """,
    "reading the namespace type's name for the message (even an AttributeError)": """
        boom = AttributeError('no name')
        class Hiding(type):
            def __getattribute__(cls, name):
                if name == '__name__' and ARMED:
                    raise boom
                return super().__getattribute__(name)
        class Namespace(metaclass=Hiding): pass
        class Meta(type):
            @classmethod
            def __prepare__(mcls, name, bases, **kwargs):
                return Namespace() if ARMED else {}
        class Base(metaclass=Meta): pass
        enum_object = Base
        """,
    "assigning an item": """
        class Refusing(dict):
            def __setitem__(self, key, value):
                if key == 'DEGRADED':
                    raise boom
                super().__setitem__(key, value)
        class Meta(type):
            @classmethod
            def __prepare__(mcls, name, bases, **kwargs):
                return Refusing() if ARMED else {}
        class Base(metaclass=Meta): pass
        enum_object = Base
        """,
    "calling the metaclass": """
        class Meta(type):
            def __new__(mcls, name, bases, namespace, **kwargs):
                if ARMED:
                    raise boom
                return super().__new__(mcls, name, bases, namespace, **kwargs)
        class Base(metaclass=Meta): pass
        enum_object = Base
        """,
}


@pytest.mark.parametrize("setup", FAILING_STEP_CASES.values(), ids=FAILING_STEP_CASES.keys())
def test_failing_step_propagates_unchanged(setup):
    result = run_snippet(
        setup
        + """
        plant_enum(enum_object)
        exc = attempt_import()
        report(got=failure(exc), raised=failure(boom), same=exc is boom,
               context=repr(exc.__context__), imported='status' in sys.modules)
        """
    )
    assert result["got"] == result["raised"]
    assert {key: result[key] for key in ("same", "context", "imported")} == {
        "same": True,
        "context": "None",
        "imported": False,
    }


# Each row plants an `Enum` whose class creation fails at one step, with a metaclass that
# records each call of its __prepare__ and __new__: the import fails with that step's
# error and no later step runs. Where the class statement takes the same step (it wants a
# tuple from __mro_entries__, where the module takes any iterable), it fails alike.
STOPPING_STEP_PRELUDE = """
from oracle import class_statement
log = []
Namespace = dict
class Meta(type):
    @classmethod
    def __prepare__(mcls, name, bases, **kwargs):
        log.append(f"__prepare__ {name}")
        return Namespace()
    def __new__(mcls, name, bases, namespace, **kwargs):
        log.append(f"__new__ {name}")
        return super().__new__(mcls, name, bases, dict(namespace), **kwargs)
class Base(metaclass=Meta):
    pass
"""

STOPPING_STEP_CASES = {
    "iterating the entries": ("""
        def entries():
            yield Base
            raise boom
        enum_object = Entries(entries)
        """, False, ["Boom", "raised by the test"], []),
    "selecting the metaclass": ("""
        class Other(type):
            pass
        class OtherBase(metaclass=Other):
            pass
        enum_object = Entries(lambda: (Base, OtherBase))
        """, True, ["TypeError", "metaclass conflict: the metaclass of a derived class must be a "
                    "(non-strict) subclass of the metaclasses of all its bases"], []),
    "storing __orig_bases__": ("""
        class Namespace(dict):
            def __setitem__(self, key, value):
                if key == "__orig_bases__":
                    raise boom
                super().__setitem__(key, value)
        enum_object = Entries(lambda: (Base,))
        """, True, ["Boom", "raised by the test"], ["__prepare__ HealthStatus"]),
}


@pytest.mark.parametrize(("setup", "as_the_statement", "error", "calls"),
                         STOPPING_STEP_CASES.values(), ids=STOPPING_STEP_CASES.keys())
def test_failing_step_stops_the_class_creation(setup, as_the_statement, error, calls):
    result = run_snippet(
        STOPPING_STEP_PRELUDE
        + textwrap.dedent(setup)
        + """
log.clear()
plant_enum(enum_object)
exc = attempt_import()
module = dict(error=failure(exc), calls=list(log), imported="status" in sys.modules)
log.clear()
try:
    class_statement(enum_object)
except Exception as statement_error:
    statement = dict(error=failure(statement_error), calls=list(log))
else:
    statement = dict(error=None, calls=list(log))
report(module=module, statement=statement)
"""
    )
    assert result["module"] == {"error": error, "calls": calls, "imported": False}
    if as_the_statement:
        assert result["statement"] == {"error": error, "calls": calls}


# The host's enumeration metaclass refusing the class: the class statement
# with the same Enum raises the same error.
ENUM_REFUSAL_CASES = {
    "Enum with members": "class Enum(real_enum.Enum):\n    RED = 'red'",
    "Enum of int": "Enum = real_enum.IntEnum",
}


@pytest.mark.parametrize("setup", ENUM_REFUSAL_CASES.values(), ids=ENUM_REFUSAL_CASES.keys())
def test_enum_metaclass_errors_propagate(setup):
    result = run_snippet(
        "import enum as real_enum\nfrom oracle import class_statement\n"
        + setup
        + """
plant_enum(Enum)
exc = attempt_import()
try:
    class_statement(Enum)
except Exception as oracle:
    expected = failure(oracle)
report(got=failure(exc), expected=expected, imported='status' in sys.modules)
"""
    )
    assert result["got"] == result["expected"]
    assert result["imported"] is False


def test_module_is_the_namespace_name_at_creation():
    # __module__ comes from the module-level lookup of __name__ when the class
    # is made: the name the module object was made under, or the builtins'
    # when the entry has gone (here, dropped while `enum` is imported).
    result = run_snippet(
        """
        import builtins, importlib.util
        import status
        def health_status_module(name, change=lambda namespace: None):
            module_spec = importlib.util.spec_from_file_location(name, status.__file__)
            module = importlib.util.module_from_spec(module_spec)
            change(vars(module))
            module_spec.loader.exec_module(module)
            return module.HealthStatus.__module__
        real_import = builtins.__import__
        def dropping(name, globals=None, *args):
            if name == 'enum':
                globals.pop('__name__')
            return real_import(name, globals, *args)
        def drop_name_during_import(namespace):
            builtins.__import__ = dropping
        try:
            dropped = health_status_module('status', drop_name_during_import)
        finally:
            builtins.__import__ = real_import
        report(
            imported=status.HealthStatus.__module__,
            other_name=health_status_module('package.status'),
            renamed=health_status_module('status', lambda ns: ns.update(__name__='renamed')),
            dropped=dropped,
            builtins_name=builtins.__name__,
        )
        """
    )
    assert result == {
        "imported": "status",
        "other_name": "package.status",
        "renamed": "renamed",
        "dropped": result["builtins_name"],
        "builtins_name": "builtins",
    }
