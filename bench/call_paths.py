"""The call paths of the benchmarks: what each one calls, with what, and how often.

bench_status.py times these paths with pyperf and count_instructions.py counts their
instructions with callgrind. Both take from here the table of paths, the source of one pass
of a path's loop and the objects that pass works on, so that the two measure the same calls.
Each of count_instructions.py's counted interpreters imports this module, and it imports
little beyond the module under test, so that a run under valgrind starts quickly.

A path runs three callables, named by label:

    status   status.calculate_health_status
    python   the same function as plain Python, with the same module-level names
             (tests/plain_status.py, the one rendering of the module in Python)
    floor    a no-op vectorcall callable of two arguments: the cost of the call protocol
             alone (bench/noop_floor.c, which bench_status.build_floor compiles)
"""

from __future__ import annotations

import importlib
import importlib.util
import os
import sys
import types
from typing import NamedTuple

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))

# The plain-Python rendering lives beside the tests, whose oracles come from it.
sys.path.insert(0, os.path.join(os.path.dirname(BENCH_DIR), "tests"))
import plain_status  # noqa: E402
import status  # noqa: E402

LABELS = ("status", "python", "floor")

# Calls per pass of a path that calls one function: ten in a row, so that the loop's own
# overhead is spread over ten calls, the same for every callable.
UNROLL = 10

# How a path passes its two counts, as the source of one call of `f`.
CALL_SHAPES = {
    "positional": "f(a, b)",
    "keyword": "f(total_files=a, error_count=b)",
    "mixed": "f(a, error_count=b)",
}


# A NamedTuple rather than a dataclass: dataclasses imports inspect and much more, which
# would add half to the start-up of each of count_instructions.py's counted interpreters.
class CallPath(NamedTuple):
    name: str
    total_files: object
    error_count: object
    shape: str = "positional"
    raises: type[BaseException] | None = None
    # The counts as written in the table, when repr() would not be readable.
    shown: str | None = None
    # Each call follows a rebinding of UNHEALTHY_THRESHOLD in the callable's own module to
    # another float of the same value, so that every call finds the name rebound.
    rebinds: bool = False
    # Names added to each module's namespace before the loop.
    padding: int = 0
    # Module objects of their own, called in turn (each a new import of the module, or of
    # the plain rendering), rather than the one imported.
    modules: int = 0
    # Classes HealthStatus is rebound to in turn, one before the calls made with it.
    classes: int = 0
    # Calls made of each module's function, or with each class, before the next one's.
    calls_each: int = 1
    # The length of the MRO of the classes' metaclass: 2 is type's own, (type, object);
    # more puts metaclasses derived from type in between.
    metaclass_mro: int = 2
    # Another dict watcher registered before the module objects are made.
    other_watcher: bool = False
    # The speed targets this path counts towards (bench_status.TARGETS).
    targets: tuple[str, ...] = ()

    @property
    def arguments(self) -> str:
        if self.shown is not None:
            return self.shown
        a, b = repr(self.total_files), repr(self.error_count)
        if self.shape == "keyword":
            return f"(total_files={a}, error_count={b})"
        if self.shape == "mixed":
            return f"({a}, error_count={b})"
        return f"({a}, {b})"

    @property
    def workload(self) -> bool:
        """Whether a pass turns many modules or classes, rather than calling one function
        UNROLL times."""
        return bool(self.modules or self.classes)

    @property
    def calls_per_pass(self) -> int:
        if self.workload:
            return max(self.modules, self.classes) * self.calls_each
        return UNROLL


PLAIN_INT = ("plain", "int")
PATHS = [
    CallPath("int degraded", 100, 6, targets=PLAIN_INT),
    CallPath("int unhealthy", 100, 30, targets=PLAIN_INT),
    CallPath("int healthy", 100, 1, targets=PLAIN_INT),
    CallPath("wide ints", 2**40, 2**36, shown="(2**40, 2**36)", targets=("wide", "int")),
    CallPath("zero total", 0, 5, targets=("plain",)),
    CallPath("zero float total", 0.0, 5, targets=("plain",)),
    CallPath("float counts", 100.0, 6.0, targets=("plain",)),
    CallPath("float total", 10.0, 1, targets=("plain",)),
    CallPath("float errors", 100, 6.0, targets=("plain",)),
    CallPath("keyword call", 100, 6, shape="keyword", targets=("keyword",)),
    CallPath("mixed call", 100, 6, shape="mixed", targets=("keyword",)),
    CallPath("big-int counts", 10**30, 6 * 10**28, shown="(10**30, 6*10**28)"),
    CallPath("division TypeError", 10, "x", raises=TypeError),
    CallPath("rebind, then call", 100, 6, rebinds=True, targets=("rebind",)),
    CallPath("rebind, 20000 names", 100, 6, rebinds=True, padding=20_000,
             targets=("rebind", "padded")),
    # Workloads under which a cache with a fixed table of records could fall off a cliff.
    CallPath("15 modules in turn", 100, 6, modules=15, targets=("no cliff",)),
    CallPath("40 modules in turn", 100, 6, modules=40, targets=("no cliff",)),
    CallPath("15 modules, 200000 names", 100, 6, modules=15, padding=200_000,
             targets=("no cliff",)),
    CallPath("40 classes in turn", 100, 6, classes=40, targets=("no cliff",)),
    CallPath("40 classes, 200000 names", 100, 6, classes=40, padding=200_000,
             targets=("no cliff",)),
    CallPath("another dict watcher", 100, 6, modules=10, other_watcher=True,
             targets=("no cliff",)),
    # Workloads under which a fill that answers only a few times before the next one
    # replaces it can cost more than it saves.
    CallPath("40 modules, 2 calls each", 100, 6, modules=40, calls_each=2,
             targets=("no cliff",)),
    CallPath("40 modules, 3 calls each", 100, 6, modules=40, calls_each=3,
             targets=("no cliff",)),
    CallPath("40 modules, 5 calls each", 100, 6, modules=40, calls_each=5,
             targets=("no cliff",)),
    CallPath("40 classes, 2 calls each", 100, 6, classes=40, calls_each=2,
             targets=("no cliff",)),
    CallPath("2 classes, metaclass MRO 31, 2 calls each", 100, 6, classes=2, calls_each=2,
             metaclass_mro=31, targets=("no cliff",)),
]


def path_named(name: str) -> CallPath:
    return next(path for path in PATHS if path.name == name)


# One pass of a path's loop -------------------------------------------------------------

# The names a pass works on, as loop_names() gives them: the callable and its two counts;
# for a rebinding path the module and the two floats it stores in turn; for a workload the
# functions called in turn, or the classes HealthStatus is rebound to in `module`.
LOOP_NAMES = ("f", "a", "b", "module", "first", "second", "functions", "classes")


def indent(source: str, spaces: int) -> str:
    return "\n".join(" " * spaces + line if line else line for line in source.split("\n"))


def pass_source(path: CallPath) -> str:
    """The statements of one pass of the path's loop, making path.calls_per_pass calls.

    A path of one function makes UNROLL calls f(...) of its shape; a rebinding path stores
    UNHEALTHY_THRESHOLD in `module` before each, alternating between two distinct floats of
    equal value (a store of the very object already bound changes nothing). A workload calls
    each of `functions` calls_each times in turn, or rebinds module.HealthStatus to each of
    `classes` in turn and calls f calls_each times after each. An expected exception is
    caught around each call.
    """
    assert not (path.modules and path.classes), "a path turns modules or classes"
    assert path.calls_each == 1 or path.workload
    assert path.metaclass_mro == 2 or (path.classes and path.metaclass_mro > 2)
    call = CALL_SHAPES[path.shape]
    if path.raises is not None:
        call = f"try:\n    {call}\nexcept {path.raises.__name__}:\n    pass"
    if path.modules:
        return "for f in functions:\n" + indent("\n".join([call] * path.calls_each), 4)
    if path.classes:
        calls = "\n".join(["module.HealthStatus = cls"] + [call] * path.calls_each)
        return "for cls in classes:\n" + indent(calls, 4)
    lines = []
    for index in range(UNROLL):
        if path.rebinds:
            lines.append(f"module.UNHEALTHY_THRESHOLD = {('first', 'second')[index % 2]}")
        lines.append(call)
    return "\n".join(lines)


def loop_names(path: CallPath, label: str, floor) -> dict[str, object]:
    """What a pass of the path works on for `label` (see LOOP_NAMES), made afresh: new
    module objects and classes for a workload, padding in the namespace of the module."""
    if path.workload:
        functions, module, classes = workload(path, label, floor)
        f = functions[0]
    else:
        functions, classes = [], []
        if label == "floor":
            f, module = floor_callables(floor)[path.shape], floor_namespace()
        else:
            module = status if label == "status" else plain_status
            f = module.calculate_health_status
        pad(module, path.padding)
    first = module.UNHEALTHY_THRESHOLD
    names = {"f": f, "a": path.total_files, "b": path.error_count, "module": module,
             "first": first, "second": first + 0.0, "functions": functions,
             "classes": classes}
    assert tuple(names) == LOOP_NAMES
    return names


# The objects of a workload -------------------------------------------------------------


def workload(path: CallPath, label: str, floor) -> tuple[list, object, list[type]]:
    """The functions a workload calls in turn (one per module object, else one), the module
    whose HealthStatus it rebinds and the classes it rebinds it to."""
    if path.other_watcher:
        register_other_dict_watcher()
    count = max(path.modules, 1)
    if label == "floor":
        module = floor_namespace()
        functions = [floor_callables(floor)[path.shape]] * count
    else:
        if label == "status":
            modules = [fresh_status_module() for _ in range(count)]
        else:
            modules = [fresh_plain_module(index) for index in range(count)]
        for each in modules:
            pad(each, path.padding)
        module = modules[0]
        functions = [each.calculate_health_status for each in modules]
    classes = rotated_classes(path.classes, path.metaclass_mro) if path.classes else []
    return functions, module, classes


def rotated_classes(count: int, metaclass_mro: int = 2) -> list[type]:
    """`count` classes with the members' names, of a metaclass whose MRO has
    `metaclass_mro` classes: type itself for 2, else a chain of metaclasses derived from it."""
    metaclass = type
    for depth in range(metaclass_mro - 2):
        metaclass = type(f"Metaclass{depth}", (metaclass,), {})
    assert len(metaclass.__mro__) == metaclass_mro
    return [metaclass(f"Rotated{index}", (), {"HEALTHY": "h", "DEGRADED": "d", "UNHEALTHY": "u"})
            for index in range(count)]


def fresh_status_module():
    """A new status module object made from the definition; sys.modules keeps the one."""
    shared = sys.modules.pop("status")
    try:
        return importlib.import_module("status")
    finally:
        sys.modules["status"] = shared


def fresh_plain_module(index: int):
    spec = importlib.util.spec_from_file_location(f"plain_status_{index}", plain_status.__file__)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def register_other_dict_watcher() -> None:
    """A dict watcher of someone else's, watching none of the module's dicts."""
    import _testcapi

    _testcapi.add_dict_watcher(0)


def has_other_dict_watcher() -> bool:
    """Whether this interpreter can register another dict watcher (it needs _testcapi)."""
    return importlib.util.find_spec("_testcapi") is not None


_padding_names: list[str] = []


def pad(module, count: int) -> None:
    """Gives the module's namespace `count` more names, once; every module gets the same
    str objects as keys (and None as the values), so that many padded modules stay small."""
    while len(_padding_names) < count:
        _padding_names.append(f"_padding_{len(_padding_names)}")
    namespace = vars(module)
    for name in _padding_names[:count]:
        namespace.setdefault(name, None)


# The floor ------------------------------------------------------------------------------


def load_floor(path: str | os.PathLike):
    """The compiled noop_floor extension at `path` (bench_status.build_floor makes it)."""
    spec = importlib.util.spec_from_file_location("noop_floor", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def floor_callables(floor) -> dict[str, object]:
    # noop takes exactly two positional arguments and refuses keywords; keyword and mixed
    # calls use noop_any_two, which counts its arguments but never matches their names,
    # so for them it floors only the interpreter's share of the call.
    return {"positional": floor.noop, "keyword": floor.noop_any_two, "mixed": floor.noop_any_two}


def floor_namespace():
    """The module the floor's rebinding paths store into: the store without a classifier."""
    module = types.ModuleType("floor_namespace")
    module.UNHEALTHY_THRESHOLD = 0.2
    return module


# Agreement ------------------------------------------------------------------------------


def call_once(function, path: CallPath):
    a, b = path.total_files, path.error_count
    if path.shape == "keyword":
        return function(total_files=a, error_count=b)
    if path.shape == "mixed":
        return function(a, error_count=b)
    return function(a, b)


def outcome(function, path: CallPath):
    try:
        result = call_once(function, path)
    except Exception as error:
        return ("raises", type(error), str(error))
    return ("returns", getattr(result, "name", result))


def check_paths(floor) -> None:
    """Refuse to measure a path on which status and the plain function disagree."""
    for path in PATHS:
        got = outcome(status.calculate_health_status, path)
        expected = outcome(plain_status.calculate_health_status, path)
        if got != expected:
            sys.exit(f"status and plain_status disagree on {path.name} {path.arguments}: "
                     f"{got} against {expected}")
        if path.raises is not None and got[:2] != ("raises", path.raises):
            sys.exit(f"{path.name} {path.arguments} should raise {path.raises.__name__}: {got}")
        if path.raises is None and got[0] != "returns":
            sys.exit(f"{path.name} {path.arguments} should return: {got}")
    for shape, callable_ in floor_callables(floor).items():
        if outcome(callable_, CallPath("floor", 1, 2, shape=shape)) != ("returns", None):
            sys.exit(f"the floor callable for {shape} calls does not return None")
