"""Module entry: what the import binds, `from enum import Enum`, failed imports.

Whatever must happen before or while `status` is imported runs in a fresh
interpreter (`run_snippet`): the module body runs once per module object.
"""

import enum
import shutil
import subprocess
import sys
import textwrap

import pytest

import status
from harness import params, run_snippet
from oracle import PROBES

MODULE_DOC = "Health status models for the indexing service."

# The names the module body binds, in the order it binds them.
BODY_NAMES = [
    "os",
    "Enum",
    "HealthStatus",
    "_get_threshold",
    "DEGRADED_THRESHOLD",
    "UNHEALTHY_THRESHOLD",
    "calculate_health_status",
]

# ---------------------------------------------------------------------------
# The namespace after the import
# ---------------------------------------------------------------------------


class TestNamespace:
    def test_doc_os_and_enum(self):
        assert status.__doc__ == MODULE_DOC
        assert status.os is sys.modules["os"]
        assert status.Enum is enum.Enum

    def test_body_appends_its_names_after_the_interpreters_entries(self):
        # module_from_spec gives the module object the interpreter made, set up
        # by the import system but not yet executed: its keys are the
        # interpreter's entries, and __doc__ is None until the body binds it.
        result = run_snippet(
            """
            import importlib.util
            import status
            module_spec = importlib.util.find_spec("status")
            module = importlib.util.module_from_spec(module_spec)
            before = list(vars(module))
            doc_before = module.__doc__
            module_spec.loader.exec_module(module)
            report(before=before, doc_before=doc_before, after=list(vars(module)),
                   imported=list(vars(status)), doc=module.__doc__)
            """
        )
        assert result["doc_before"] is None
        assert "__doc__" in result["before"]
        assert "os" not in result["before"]
        assert result["after"] == result["before"] + BODY_NAMES
        assert result["imported"] == result["after"]
        assert result["doc"] == MODULE_DOC

    def test_no_all_and_star_import_skips_the_private_name(self):
        assert not hasattr(status, "__all__")
        namespace = {}
        exec("from status import *", namespace)
        del namespace["__builtins__"]
        assert set(namespace) == {name for name in BODY_NAMES if not name.startswith("_")}
        assert all(namespace[name] is getattr(status, name) for name in namespace)

    def test_only_the_init_function_is_exported(self):
        nm = shutil.which("nm")
        if nm is None:
            pytest.skip("nm is not installed")
        listing = subprocess.run(
            [nm, "-D", "--defined-only", status.__file__],
            capture_output=True,
            text=True,
            check=True,
        ).stdout
        # Absolute symbols (type A) are linker version tags, not code or data.
        symbols = [
            fields[-1]
            for fields in map(str.split, listing.splitlines())
            if len(fields) >= 2 and fields[-2] != "A"
        ]
        assert symbols == ["PyInit_status"]


# ---------------------------------------------------------------------------
# from enum import Enum
# ---------------------------------------------------------------------------

# What sys.modules["enum"] holds before the import: each leaves `fake`
# without a readable Enum, and names the module and its location as the
# ImportError must show them.
CANNOT_IMPORT_CASES = {
    "module without Enum or file": (
        "fake = types.ModuleType('enum')",
        "'enum'",
        "unknown location",
    ),
    "module with a file name": (
        "fake = types.ModuleType('enum'); fake.__file__ = '/opt/fake/enum.py'",
        "'enum'",
        "/opt/fake/enum.py",
    ),
    "module that calls itself otherwise": (
        "fake = types.ModuleType('not_enum')",
        "'not_enum'",
        "unknown location",
    ),
    "module whose __name__ was deleted": (
        "fake = types.ModuleType('enum'); del fake.__name__",
        "'<unknown module name>'",
        "unknown location",
    ),
    "module subclass hiding __name__, with a file": (
        """
        class Hidden(types.ModuleType):
            def __getattribute__(self, name):
                if name == '__name__':
                    raise AttributeError(name)
                return super().__getattribute__(name)
        fake = Hidden('enum'); fake.__file__ = '/opt/fake/enum.py'
        """,
        "'<unknown module name>'",
        "/opt/fake/enum.py",
    ),
    "module whose __name__ read raises something else": (
        """
        class Failing(types.ModuleType):
            @property
            def __name__(self):
                raise RuntimeError('no name')
        fake = Failing('enum')
        """,
        "'<unknown module name>'",
        "unknown location",
    ),
    "plain object": (
        "class Plain: pass\nfake = Plain()",
        "'<unknown module name>'",
        "unknown location",
    ),
    "object that is no module, with __name__ and __file__": (
        "fake = types.SimpleNamespace(__name__='enum', __file__='/opt/fake/enum.py')",
        "'enum'",
        "unknown location",
    ),
    "Enum read raising an AttributeError subclass": (
        """
        class Missing(AttributeError): pass
        class Fake(types.ModuleType):
            @property
            def Enum(self):
                raise Missing('Enum')
        fake = Fake('enum')
        """,
        "'enum'",
        "unknown location",
    ),
}


class TestImportOfEnum:
    @pytest.mark.parametrize(
        "setup, module_name, location",
        params(CANNOT_IMPORT_CASES, memcheck={"module without Enum or file"}),
    )
    def test_cannot_import_name(self, setup, module_name, location):
        result = run_snippet(
            textwrap.dedent(setup)
            + """
sys.modules['enum'] = fake
exc = attempt_import()
report(type=type(exc).__name__, message=str(exc), name=exc.name, path=exc.path,
       context=repr(exc.__context__), imported='status' in sys.modules)
"""
        )
        assert result == {
            "type": "ImportError",
            "message": f"cannot import name 'Enum' from {module_name} ({location})",
            "name": None,
            "path": None,
            "context": "None",
            "imported": False,
        }

    def test_other_error_from_reading_enum_propagates_unchanged(self):
        result = run_snippet(
            """
            class Fake(types.ModuleType):
                @property
                def Enum(self):
                    raise boom
            sys.modules['enum'] = Fake('enum')
            exc = attempt_import()
            report(got=failure(exc), same=exc is boom, context=repr(exc.__context__),
                   imported='status' in sys.modules)
            """
        )
        assert result == {
            "got": ["Boom", "raised by the test"],
            "same": True,
            "context": "None",
            "imported": False,
        }

    @pytest.mark.memcheck
    def test_no_module_enum(self):
        # The interpreter's own `from enum import Enum` is the oracle.
        result = run_snippet(
            """
            sys.modules['enum'] = None
            exc = attempt_import()
            try:
                from enum import Enum
            except ImportError as oracle:
                expected = [type(oracle).__name__, str(oracle), oracle.name]
            report(got=[type(exc).__name__, str(exc), exc.name], expected=expected,
                   imported='status' in sys.modules)
            """
        )
        assert result["expected"][0] == "ModuleNotFoundError"
        assert result["got"] == result["expected"]
        assert result["imported"] is False

    def test_import_is_called_as_from_enum_import_enum(self):
        result = run_snippet(
            """
            import builtins
            real_import = builtins.__import__
            calls = []
            def recorder(*args, **kwargs):
                calls.append((args, kwargs))
                return real_import(*args, **kwargs)
            builtins.__import__ = recorder
            try:
                import status
            finally:
                builtins.__import__ = real_import
            enum_calls = []
            for args, kwargs in calls:
                if args[0] == 'enum':
                    shown = list(args)
                    if len(args) > 1 and args[1] is vars(status):
                        shown[1] = '<status namespace>'
                    enum_calls.append([repr(tuple(shown)), kwargs])
            report(enum_calls=enum_calls)
            """
        )
        expected_args = ("enum", "<status namespace>", None, ("Enum",), 0)
        assert result["enum_calls"] == [[repr(expected_args), {}]]

    def test_enum_is_read_from_what_import_returns(self):
        result = run_snippet(
            """
            import builtins, enum
            class Replacement(enum.Enum):
                pass
            returned = types.ModuleType('returned')
            returned.Enum = Replacement
            real_import = builtins.__import__
            def replacing(name, *args, **kwargs):
                return returned if name == 'enum' else real_import(name, *args, **kwargs)
            builtins.__import__ = replacing
            try:
                import status
            finally:
                builtins.__import__ = real_import
            report(enum=repr(status.Enum), bases=names(status.HealthStatus.__bases__),
                   replacement=[base is Replacement for base in status.HealthStatus.__bases__])
            """
        )
        assert result == {
            "enum": "<enum 'Replacement'>",
            "bases": ["str", "Replacement"],
            "replacement": [False, True],
        }

    def test_import_comes_from_the_builtins_module_whatever_frame_ran_an_import(self):
        # The first execution of the body runs from a frame whose builtins are
        # a separate dict; a later one must still see builtins.__import__.
        result = run_snippet(
            """
            import builtins, importlib.util, _imp
            module_spec = importlib.util.find_spec('status')
            first = importlib.util.module_from_spec(module_spec)
            frame_globals = {'__builtins__': dict(vars(builtins)),
                             'exec_dynamic': _imp.exec_dynamic, 'module': first}
            exec('exec_dynamic(module)', frame_globals)
            real_import = builtins.__import__
            imported = []
            def recorder(name, *args, **kwargs):
                imported.append(name)
                return real_import(name, *args, **kwargs)
            builtins.__import__ = recorder
            try:
                import status
            finally:
                builtins.__import__ = real_import
            report(first=list(vars(first))[-7:], imported=imported)
            """
        )
        assert result["first"] == BODY_NAMES
        assert "enum" in result["imported"]


# ---------------------------------------------------------------------------
# A failing step
# ---------------------------------------------------------------------------


class TestFailedImport:
    @pytest.mark.memcheck
    def test_failure_then_recovery(self):
        result = run_snippet(
            """
            import os
            saved = os.environ
            os.environ = object()
            exc = attempt_import()
            failed_imported = 'status' in sys.modules
            os.environ = saved
            try:
                object().get
            except AttributeError as oracle:
                expected = str(oracle)
            import status
            report(failure=failure(exc), expected=expected,
                   failed_imported=failed_imported,
                   thresholds=[status.DEGRADED_THRESHOLD, status.UNHEALTHY_THRESHOLD],
                   keys=list(vars(status))[-7:])
            """,
            env={"KELMO_HEALTH_DEGRADED_THRESHOLD": "0.125"},
        )
        assert result["failure"] == ["AttributeError", result["expected"]]
        assert result["failed_imported"] is False
        assert result["thresholds"] == [0.125, 0.2]
        assert result["keys"] == BODY_NAMES

    def test_steps_after_the_failing_one_do_not_run(self):
        # The second environment lookup (UNHEALTHY_THRESHOLD) fails: the names
        # bound before it stay in the abandoned namespace, none after it.
        result = run_snippet(
            """
            import os
            real_environ = os.environ
            class Environ:
                module = None
                def get(self, key):
                    if Environ.module is not None:
                        raise boom
                    Environ.module = sys.modules['status']
                    return real_environ.get(key)
            os.environ = Environ()
            exc = attempt_import()
            os.environ = real_environ
            abandoned = vars(Environ.module)
            report(got=failure(exc), same=exc is boom, context=repr(exc.__context__),
                   imported='status' in sys.modules,
                   bound=[name for name in abandoned if name in BODY_NAMES])
            """.replace("BODY_NAMES", repr(BODY_NAMES))
        )
        assert result == {
            "got": ["Boom", "raised by the test"],
            "same": True,
            "context": "None",
            "imported": False,
            "bound": BODY_NAMES[:5],
        }

    # How the failing step leaves the namespace's __name__, and what must then
    # be left in sys.modules. The step's exception must come out unchanged.
    RENAMED_CASES = {
        "renamed to a loaded name": (
            "namespace['__name__'] = 'renamed'",
            {"renamed": False, "builtins": True},
        ),
        "renamed to a name not loaded": (
            "namespace['__name__'] = 'not_loaded_anywhere'",
            {"renamed": True, "builtins": True},
        ),
        "__name__ deleted": ("del namespace['__name__']", {"renamed": True, "builtins": True}),
        "__name__ unhashable": ("namespace['__name__'] = []", {"renamed": True, "builtins": True}),
    }

    @pytest.mark.parametrize(
        "change, loaded", RENAMED_CASES.values(), ids=RENAMED_CASES.keys()
    )
    def test_the_module_removes_the_entry_its_name_gives(self, change, loaded):
        result = run_snippet(
            f"""
            import os
            real_environ = os.environ
            sys.modules['renamed'] = types.ModuleType('renamed')
            class Environ:
                def get(self, key):
                    namespace = vars(sys.modules['status'])
                    {change}
                    raise boom
            os.environ = Environ()
            exc = attempt_import()
            os.environ = real_environ
            report(got=failure(exc), same=exc is boom, context=repr(exc.__context__),
                   imported='status' in sys.modules,
                   loaded={{name: name in sys.modules for name in ('renamed', 'builtins')}})
            """
        )
        assert result == {
            "got": ["Boom", "raised by the test"],
            "same": True,
            "context": "None",
            "imported": False,
            "loaded": loaded,
        }

    def test_health_status_is_read_back_when_the_function_is_defined(self):
        # Deleted from the namespace between its binding and the last step:
        # the lookup falls back to the builtins, then fails.
        code = """
            import builtins, os
            real_environ = os.environ
            class Environ:
                def get(self, key):
                    vars(sys.modules['status']).pop('HealthStatus', None)
                    return real_environ.get(key)
            os.environ = Environ()
            FALLBACK
            exc = attempt_import()
            os.environ = real_environ
            if exc is None:
                import status
                report(annotation=repr(status.calculate_health_status.__annotations__['return']),
                       in_builtins=repr(builtins.HealthStatus),
                       bound=repr(vars(status).get('HealthStatus')))
            else:
                report(failure=[type(exc).__name__, str(exc)],
                       imported='status' in sys.modules)
        """
        missing = run_snippet(code.replace("FALLBACK", "pass"))
        assert missing == {
            "failure": ["NameError", "name 'HealthStatus' is not defined"],
            "imported": False,
        }
        fallback = run_snippet(code.replace("FALLBACK", "builtins.HealthStatus = object()"))
        assert fallback["annotation"] == fallback["in_builtins"]
        assert fallback["annotation"].startswith("<object object at ")
        assert fallback["bound"] == "None"

    # Each row: what the snippet sets up (an `import status` there makes the sweep's
    # imports later ones), how many allocations the sweep fails one by one, whether it
    # takes the free lists first, what a run may give besides MemoryError, and the
    # members the calls of the module imported afterwards give.
    #
    # The first import makes the interpreter's state: its capsule, its 34 interned names,
    # then the function type. The sweep takes the state's allocations and the first of the
    # type's (about 50 to 60 in all): CPython's type creation fails the second of its own
    # without setting an exception, which the module raises as MemoryError, and on 3.13.0
    # a failure some 25 allocations further on corrupts the heap. The body's own
    # allocations come again at every import: there the dicts and keys the interpreter
    # would hand out from its free lists are taken away as the class is made (by its
    # __init_subclass__) and at the last step before calculate_health_status is made (the
    # environment lookup of UNHEALTHY_THRESHOLD), so that the dicts made after each are
    # allocated. `Enum` is a plain class and os.environ a stand-in whose get() only looks
    # up a dict there: the real ones' own Python code would run under the failing
    # allocator too.
    PLAIN_ENUM_AND_ENVIRON = """
            HELD = []
            def take_dicts():
                HELD.append(([{} for _ in range(100)], [{"key": 0} for _ in range(100)]))
            class Enum:
                def __init_subclass__(cls):
                    if ARMED:
                        take_dicts()
            plant_enum(Enum)
            VARIABLES = {"KELMO_HEALTH_DEGRADED_THRESHOLD": "0.125"}
            class Environ:
                def get(self, key):
                    if key == "KELMO_HEALTH_UNHEALTHY_THRESHOLD":
                        take_dicts()
                    return VARIABLES.get(key)
            os.environ = Environ()
            """
    FAILED_ALLOCATION_CASES = {
        # The interpreter makes its own dict for the state on first use, and when that
        # allocation fails it says only that there is none: the module then raises the
        # RuntimeError it raises for an interpreter without one.
        "the interpreter's state and the function type, at the first import": (
            "",
            60,
            False,
            ["RuntimeError: the interpreter has no state dictionary"],
            ["HEALTHY", "HEALTHY", "DEGRADED", "UNHEALTHY"],
        ),
        "every step of the body, at a later import": (
            PLAIN_ENUM_AND_ENVIRON + """
            import status
            ARMED.append(True)
            """,
            1000,
            True,
            ["returned"],
            ["HEALTHY", "HEALTHY", "HEALTHY", "UNHEALTHY"],
        ),
        # Past the function type, to the dict watch (the dicts it reads keys tables from,
        # its watcher id) and the rest of the state, and on to the imports after the one
        # that made it. The free lists are left as they are, so that a first import takes
        # fewer allocations than the sweep. On 3.13.0 a failure within the type's creation
        # corrupts the heap, so that the sweep cannot get past it there.
        "the state past the function type, at the first import": pytest.param(
            PLAIN_ENUM_AND_ENVIRON + """
            ARMED.append(True)
            """,
            300,
            False,
            ["RuntimeError: the interpreter has no state dictionary", "returned"],
            ["HEALTHY", "HEALTHY", "HEALTHY", "UNHEALTHY"],
            marks=pytest.mark.skipif(sys.version_info >= (3, 13),
                                     reason="3.13.0's type creation corrupts the heap"),
        ),
        # The bases come from __mro_entries__ as an iterator that calls a function for
        # each (iter(function, sentinel)), all of it the interpreter's own C code, as is
        # the get of the dict that stands for os.environ: once one of them could not be
        # appended, an error left set fails the next call with SystemError.
        "the bases that __mro_entries__ gives, at a later import": (
            """
            import functools, itertools
            MIXINS = [type(f"Mixin{index}", (), {}) for index in range(6)]
            enum_object = types.SimpleNamespace()
            turns = itertools.cycle([*MIXINS, (str, enum_object)])
            enum_object.__mro_entries__ = functools.partial(iter, turns.__next__)
            plant_enum(enum_object)
            os.environ = {}
            import status
            ARMED.append(True)
            """,
            300,
            True,
            ["returned"],
            ["HEALTHY", "HEALTHY", "DEGRADED", "UNHEALTHY"],
        ),
        # The tuple of the declared bases (str, Enum) is made right after Enum is read
        # from its module, where a property takes the 2-tuples that the import's own code
        # gave back to the free list, so that the tuple is allocated.
        "the tuple of the declared bases, at a later import": (
            """
            HELD = []
            class Enum:
                pass
            class EnumModule(types.ModuleType):
                @property
                def Enum(self):
                    if ARMED:
                        HELD.append([(index, index) for index in range(200)])
                    return Enum
            sys.modules["enum"] = EnumModule("enum")
            os.environ = {}
            import status
            ARMED.append(True)
            """,
            400,
            True,
            ["returned"],
            ["HEALTHY", "HEALTHY", "DEGRADED", "UNHEALTHY"],
        ),
        "the message of a namespace that is no mapping": (
            """
            class Meta(type):
                @classmethod
                def __prepare__(mcls, name, bases, **kwargs):
                    return 1 if ARMED else {}
            class Enum(metaclass=Meta):
                pass
            plant_enum(Enum)
            import status
            ARMED.append(True)
            """,
            300,
            True,
            ["TypeError: Meta.__prepare__() must return a mapping, not int"],
            ["HEALTHY", "HEALTHY", "DEGRADED", "UNHEALTHY"],
        ),
        "the message of an enum module without Enum": (
            """
            import status
            import enum as real_enum
            fake = types.ModuleType("enum")
            sys.modules["enum"] = fake
            """,
            300,
            True,
            ["ImportError: cannot import name 'Enum' from 'enum' (unknown location)"],
            ["HEALTHY", "HEALTHY", "DEGRADED", "UNHEALTHY"],
        ),
    }

    @pytest.mark.parametrize(
        "setup, allocations, empty_free_lists, also, classified",
        FAILED_ALLOCATION_CASES.values(), ids=FAILED_ALLOCATION_CASES.keys(),
    )
    def test_a_failed_allocation_fails_the_import_with_memory_error(
        self, setup, allocations, empty_free_lists, also, classified
    ):
        result = run_snippet(
            setup
            + f"""
            import _imp, importlib.util
            spec = importlib.util.find_spec("status")
            def import_status():
                # The import system's own steps, without the Python code around them.
                try:
                    _imp.exec_dynamic(_imp.create_dynamic(spec))
                finally:
                    if "HELD" in globals():
                        HELD.clear()
            outcomes = failing_each_allocation(import_status, {allocations}, {empty_free_lists})
            ARMED.clear()
            if "real_enum" in globals():
                sys.modules["enum"] = real_enum
            sys.modules.pop("status", None)
            import status
            results = [status.calculate_health_status(*counts) for counts in {PROBES}]
            for _ in range(3):
                [status.calculate_health_status(*counts) for counts in {PROBES}]
            info = status.calculate_health_status._cache_info
            report(outcomes=outcomes, classified=[
                [name for name in ("HEALTHY", "DEGRADED", "UNHEALTHY")
                 if result is getattr(status.HealthStatus, name)] for result in results],
                refused=sorted({{reason for slot, counts in info.items() if slot != "warm answers"
                                 for reason in counts["refused"]}}))
            """
        )
        assert set(result["outcomes"]) <= {"MemoryError: ", *also}, result["outcomes"]
        assert result["outcomes"].get("MemoryError: ", 0) > 0
        assert result["classified"] == [[name] for name in classified]
        # The imports that failed gave back the watcher id they took: the interpreter's
        # state, made by one that did not fail, has a dict watch.
        assert "no_dict_watch" not in result["refused"]


# ---------------------------------------------------------------------------
# A second module object
# ---------------------------------------------------------------------------


class TestReimport:
    def test_new_module_object_runs_the_body_again(self):
        result = run_snippet(
            """
            import os
            import status as first
            del sys.modules['status']
            os.environ['KELMO_HEALTH_DEGRADED_THRESHOLD'] = '0.125'
            # A second execution binds the os it already holds; it imports none.
            real_os = sys.modules['os']
            sys.modules['os'] = types.ModuleType('os')
            try:
                import status as second
            finally:
                sys.modules['os'] = real_os
            report(
                new_module=second is not first,
                new_class=second.HealthStatus is not first.HealthStatus,
                new_functions=[
                    second.calculate_health_status is not first.calculate_health_status,
                    second._get_threshold is not first._get_threshold,
                ],
                annotation=second.calculate_health_status.__annotations__['return']
                is second.HealthStatus,
                os=[first.os is real_os, second.os is real_os],
                degraded=[first.DEGRADED_THRESHOLD, second.DEGRADED_THRESHOLD],
                members=[m.value for m in second.HealthStatus],
            )
            """
        )
        assert result == {
            "new_module": True,
            "new_class": True,
            "new_functions": [True, True],
            "annotation": True,
            "os": [True, True],
            "degraded": [0.05, 0.125],
            "members": ["healthy", "degraded", "unhealthy"],
        }
