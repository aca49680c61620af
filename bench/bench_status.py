"""Benchmark of status.calculate_health_status and of `import status`.

Run it with the interpreter that has status and the bench extras installed:

    pip install ".[bench]"
    python bench/bench_status.py            # full run, a few minutes
    python bench/bench_status.py --fast     # smoke run, about 2.5 minutes

Any pyperf option works as well (--quiet, --rigorous, -o result.json, ...); the script's
own options are --import-runs N (0 skips the import measurement) and --floor-module PATH.

Each call path is timed for three callables side by side, in pyperf worker processes:

    status   status.calculate_health_status
    python   the same function as plain Python, with the same module-level names
             (tests/plain_status.py, the one rendering of the module in Python)
    floor    a no-op vectorcall callable of two arguments: the cost of the call protocol
             alone (bench/noop_floor.c, compiled on first use against this interpreter's
             headers and cached in the temporary directory)

The parent then prints tables of ns per call with the ratios python/status (the speed-up)
and status/floor, from the median and from the fastest value of each benchmark, and times
`import status` in fresh interpreters against importing plain_status from its cached
bytecode, both with enum already imported.
"""

from __future__ import annotations

import dataclasses
import hashlib
import importlib.util
import os
import shlex
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import textwrap
import time
import types
from pathlib import Path

import pyperf

# The plain-Python rendering lives beside the tests, whose oracles come from it.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import plain_status
import status

BENCH_DIR = Path(__file__).resolve().parent
FLOOR_SOURCE = BENCH_DIR / "noop_floor.c"

# Calls per pass of the timing loop; the same for every callable, so the loop's own
# overhead is spread over ten calls everywhere.
UNROLL = 10

# Worker processes per benchmark with --fast (pyperf's own --fast would keep half of 16).
FAST_PROCESSES = 3

# How a path passes its two counts, as the source of one call of `f`.
CALL_SHAPES = {
    "positional": "f(a, b)",
    "keyword": "f(total_files=a, error_count=b)",
    "mixed": "f(a, error_count=b)",
}


@dataclasses.dataclass(frozen=True)
class CallPath:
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
    # Names added to each module's namespace before timing.
    padding: int = 0
    # Module objects of their own, called in turn (each a new import of the module, or of
    # the plain rendering), rather than the one imported.
    modules: int = 0
    # Classes HealthStatus is rebound to in turn, one before each call.
    classes: int = 0
    # Another dict watcher registered before the module objects are made.
    other_watcher: bool = False
    # The speed targets this path counts towards (see TARGETS).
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
    def calls_per_pass(self) -> int:
        return max(self.modules, self.classes, 1) * (1 if self.modules or self.classes else UNROLL)


PLAIN_INT = ("plain", "int")
PATHS = [
    CallPath("int degraded", 100, 6, targets=PLAIN_INT),
    CallPath("int unhealthy", 100, 30, targets=PLAIN_INT),
    CallPath("int healthy", 100, 1, targets=PLAIN_INT),
    CallPath("wide ints", 2**40, 2**36, shown="(2**40, 2**36)", targets=PLAIN_INT),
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
]

# The targets, as ratios of the fastest values of one run.
TARGETS = [
    ("plain", "plain int and float counts, positional: status/floor <= 1.4",
     lambda status_ns, python_ns, floor_ns: status_ns / floor_ns <= 1.4),
    ("keyword", "keyword and mixed calls: status/floor <= 1.6",
     lambda status_ns, python_ns, floor_ns: status_ns / floor_ns <= 1.6),
    ("int", "int counts: python/status >= 3",
     lambda status_ns, python_ns, floor_ns: python_ns / status_ns >= 3.0),
    ("rebind", "a call right after a rebinding: python/status >= 1",
     lambda status_ns, python_ns, floor_ns: python_ns / status_ns >= 1.0),
    ("no cliff", "many modules, rotated classes, big namespaces, other watchers: "
     "python/status >= 1",
     lambda status_ns, python_ns, floor_ns: python_ns / status_ns >= 1.0),
]


# The floor ------------------------------------------------------------------------------


def build_floor() -> Path:
    """Compile noop_floor.c for this interpreter, once; return the extension's path."""
    include = sysconfig.get_paths()["include"]
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    compiler = shlex.split(os.environ.get("CC", "cc"))
    key = hashlib.sha256(FLOOR_SOURCE.read_bytes())
    key.update(repr((sys.version, sys.executable, include, suffix, compiler)).encode())
    build_dir = Path(tempfile.gettempdir()) / f"status-bench-{key.hexdigest()[:16]}"
    target = build_dir / f"noop_floor{suffix}"
    if target.exists():
        return target
    build_dir.mkdir(parents=True, exist_ok=True)
    # Compile under a private name and rename, so a concurrent run never loads half a file.
    partial = build_dir / f"noop_floor.{os.getpid()}.partial"
    command = [*compiler, "-shared", "-fPIC", "-O2", f"-I{include}"]
    if sys.platform == "darwin":
        command += ["-undefined", "dynamic_lookup"]
    command += [str(FLOOR_SOURCE), "-o", str(partial)]
    subprocess.run(command, check=True)
    os.replace(partial, target)
    return target


def load_floor(path: Path):
    spec = importlib.util.spec_from_file_location("noop_floor", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# Timing loops ---------------------------------------------------------------------------


def make_time_func(path: CallPath):
    """A pyperf time function: `loops` passes of UNROLL calls f(...) of the path's shape.

    Written out as source so that every callable runs the very same unrolled loop; an
    expected exception is caught around each call. For a rebinding path each call follows
    a store of UNHEALTHY_THRESHOLD in `module`, alternating between two distinct floats of
    equal value (a store of the very object already bound changes nothing).
    """
    call = CALL_SHAPES[path.shape]
    if path.raises is not None:
        call = f"try:\n    {call}\nexcept {path.raises.__name__}:\n    pass"
    lines = []
    for index in range(UNROLL):
        if path.rebinds:
            lines.append(f"module.UNHEALTHY_THRESHOLD = {('first', 'second')[index % 2]}")
        lines.append(call)
    body = textwrap.indent("\n".join(lines), " " * 8)
    source = (
        "def time_func(loops, f, a, b, module=None):\n"
        "    if module is not None:\n"
        "        pad(module, padding)\n"
        "        first = module.UNHEALTHY_THRESHOLD\n"
        "        second = first + 0.0\n"
        "    clock = perf_counter\n"
        "    start = clock()\n"
        "    for _ in range(loops):\n"
        f"{body}\n"
        "    return clock() - start\n"
    )
    namespace = {"perf_counter": time.perf_counter, "pad": pad, "padding": path.padding}
    exec(compile(source, f"<{path.shape} loop>", "exec"), namespace)
    return namespace["time_func"]


def make_workload_time_func(path: CallPath):
    """A pyperf time function for a path of many module objects or classes: each pass calls
    every module's function in turn, or rebinds HealthStatus to each class in turn before a
    call. `make` builds what the pass works on, once per worker (see prepared())."""
    if path.classes:
        body = "for cls in classes:\n    module.HealthStatus = cls\n    function(a, b)"
    else:
        body = "for function in functions:\n    function(a, b)"
    source = (
        "def time_func(loops, make, a, b):\n"
        "    functions, module, classes = prepared(make)\n"
        "    function = functions[0]\n"
        "    clock = perf_counter\n"
        "    start = clock()\n"
        "    for _ in range(loops):\n"
        f"{textwrap.indent(body, ' ' * 8)}\n"
        "    return clock() - start\n"
    )
    namespace = {"perf_counter": time.perf_counter, "prepared": prepared}
    exec(compile(source, "<workload loop>", "exec"), namespace)
    return namespace["time_func"]


_prepared: dict[object, tuple] = {}


def prepared(make):
    """What `make` builds, built on the first call in this worker and kept."""
    if make not in _prepared:
        _prepared[make] = make()
    return _prepared[make]


def rotated_classes(count: int) -> list[type]:
    return [type(f"Rotated{index}", (), {"HEALTHY": "h", "DEGRADED": "d", "UNHEALTHY": "u"})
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


def workload_maker(path: CallPath, label: str, floor):
    """A function that builds, for `label`, the (functions, module, classes) of the path."""

    def make():
        if path.other_watcher:
            register_other_dict_watcher()
        count = max(path.modules, 1)
        if label == "floor":
            module = floor_namespace()
            functions = [floor_callables(floor)["positional"]] * count
        else:
            maker = fresh_status_module if label == "status" else fresh_plain_module
            modules = [maker() if label == "status" else maker(index) for index in range(count)]
            for each in modules:
                pad(each, path.padding)
            module = modules[0]
            functions = [each.calculate_health_status for each in modules]
        return functions, module, rotated_classes(path.classes) if path.classes else []

    return make


_padding_names: list[str] = []


def pad(module, count: int) -> None:
    """Gives the module's namespace `count` more names, once; every module gets the same
    str objects as keys (and None as the values), so that many padded modules stay small."""
    while len(_padding_names) < count:
        _padding_names.append(f"_padding_{len(_padding_names)}")
    namespace = vars(module)
    for name in _padding_names[:count]:
        namespace.setdefault(name, None)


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
    """Refuse to time a path on which status and the plain function disagree."""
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


# Import time ----------------------------------------------------------------------------

IMPORT_SNIPPET = """\
import sys, time, enum
sys.path.insert(0, {directory!r})
start = time.perf_counter_ns()
import {module}
elapsed = time.perf_counter_ns() - start
print(elapsed)
"""


def time_import(module: str, directory: str) -> int:
    snippet = IMPORT_SNIPPET.format(module=module, directory=directory)
    # -I: no PYTHON* variables, no user site, no script directory on sys.path; the
    # thresholds' environment variables are dropped so both modules run their defaults.
    environment = {k: v for k, v in os.environ.items() if not k.startswith("KELMO_HEALTH_")}
    done = subprocess.run([sys.executable, "-I", "-c", snippet], env=environment,
                          check=True, capture_output=True, text=True)
    return int(done.stdout)


def measure_imports(runs: int) -> None:
    plain_directory = str(Path(plain_status.__file__).parent)
    status_directory = str(Path(status.__file__).resolve().parent)
    # Compile plain_status where an isolated interpreter looks for its bytecode.
    source = plain_status.__file__
    compiled = subprocess.run(
        [sys.executable, "-I", "-c",
         f"import py_compile; print(py_compile.compile({source!r}, doraise=True))"],
        check=True, capture_output=True, text=True)
    cached = Path(compiled.stdout.strip())
    cached_mtime = cached.stat().st_mtime_ns if cached.exists() else None

    samples: dict[str, list[int]] = {"status": [], "plain_status": []}
    # One unrecorded import of each first (file cache, bytecode check), then alternate so
    # that the noise of the machine falls on both alike.
    time_import("status", status_directory)
    time_import("plain_status", plain_directory)
    for _ in range(runs):
        samples["status"].append(time_import("status", status_directory))
        samples["plain_status"].append(time_import("plain_status", plain_directory))

    print()
    print(f"Import time, fresh interpreter with enum imported ({runs} runs each)")
    print(f"  {'module':<34}{'median us':>10}{'min us':>10}")
    rows = [("import status", "status"),
            ("import plain_status (from .pyc)", "plain_status")]
    for label, key in rows:
        values = samples[key]
        print(f"  {label:<34}{statistics.median(values) / 1e3:>10.1f}{min(values) / 1e3:>10.1f}")
    median_ratio = statistics.median(samples["status"]) / statistics.median(samples["plain_status"])
    fastest_ratio = min(samples["status"]) / min(samples["plain_status"])
    print(f"  status / plain_status: {median_ratio:.2f}x (medians), {fastest_ratio:.2f}x (fastest)")
    if cached_mtime is None or not cached.exists() or cached.stat().st_mtime_ns != cached_mtime:
        print(f"  note: {cached} was missing or rewritten, so plain_status may not have been"
              " imported from its bytecode")


# Report ---------------------------------------------------------------------------------


# Two statistics of each benchmark's values: pyperf's median, and the fastest value, the
# one least disturbed by other jobs on a shared machine (a worker that lands on a busy core
# runs all its values slower, so the values of one benchmark are often bimodal).
STATISTICS = {
    "median": lambda benchmark: benchmark.median(),
    "fastest": lambda benchmark: min(benchmark.get_values()),
}


def nanoseconds(benchmark, statistic: str) -> float | None:
    return None if benchmark is None else STATISTICS[statistic](benchmark) * 1e9


def ratio(numerator: float | None, denominator: float | None) -> str:
    if numerator is None or denominator is None:
        return "n/a"
    return f"{numerator / denominator:.2f}x"


def print_table(results: dict[tuple[str, str], object], statistic: str) -> None:
    def shown(value: float | None) -> str:
        return "n/a" if value is None else f"{value:.1f}"

    # Wide enough for the longest path name, and a space after it.
    name_width = max(len(path.name) for path in PATHS) + 1
    header = (f"{'path':<{name_width}}{'arguments':<34}{'status ns':>10}{'python ns':>10}"
              f"{'floor ns':>10}{'python/status':>15}{'status/floor':>14}")
    print()
    print(f"calculate_health_status, ns per call ({statistic} value of each benchmark)")
    print(header)
    print("-" * len(header))
    for path in PATHS:
        status_ns = nanoseconds(results.get(("status", path.name)), statistic)
        python_ns = nanoseconds(results.get(("python", path.name)), statistic)
        floor_ns = nanoseconds(results.get(("floor", path.name)), statistic)
        print(f"{path.name:<{name_width}}{path.arguments:<34}{shown(status_ns):>10}{shown(python_ns):>10}"
              f"{shown(floor_ns):>10}{ratio(python_ns, status_ns):>15}"
              f"{ratio(status_ns, floor_ns):>14}")


def print_targets(results: dict[tuple[str, str], object]) -> None:
    statistic = "fastest"
    print()
    print(f"Targets ({statistic} values)")
    for group, text, holds in TARGETS:
        rows = []
        for path in PATHS:
            if group not in path.targets:
                continue
            values = [nanoseconds(results.get((label, path.name)), statistic)
                      for label in ("status", "python", "floor")]
            rows.append((path.name, None not in values and holds(*values)))
        failed = [name for name, held in rows if not held]
        verdict = "met" if not failed else "NOT met on " + ", ".join(failed)
        print(f"  {text}: {verdict}")
    padded = [path for path in PATHS if "padded" in path.targets]
    for path in padded:
        plain = next(p for p in PATHS if p.rebinds and not p.padding and p.shape == path.shape)
        big = nanoseconds(results.get(("status", path.name)), statistic)
        small = nanoseconds(results.get(("status", plain.name)), statistic)
        print(f"  refill cost with {path.padding} more names in the namespace:"
              f" {ratio(big, small)} of the cost without")


def print_tables(results: dict[tuple[str, str], object]) -> None:
    for statistic in STATISTICS:
        print_table(results, statistic)
    print()
    print("python/status is the speed-up over the plain Python function.")
    print("floor: positional paths call noop(a, b), which takes exactly two positional arguments;")
    print("  keyword and mixed calls use noop_any_two, which accepts two arguments in any mix")
    print("  but doesn't match keyword names, so it floors the interpreter's share only;")
    print("  rebinding paths store into a plain module and call noop;")
    print("  the error path has no floor: the no-op raises nothing, and raising and catching")
    print("  the TypeError is most of that path's cost.")
    print_targets(results)


# Main -----------------------------------------------------------------------------------


def pass_floor_module(command: list[str], args) -> None:
    # Workers load the extension the parent built instead of looking for a compiler.
    command.extend(["--floor-module", args.floor_module])


def main() -> None:
    runner = pyperf.Runner(processes=16, values=3, min_time=0.05,
                           add_cmdline_args=pass_floor_module)
    runner.argparser.add_argument(
        "--floor-module", default=None,
        help="path of a compiled noop_floor extension (default: build it on first use)")
    runner.argparser.add_argument(
        "--import-runs", type=int, default=None,
        help="fresh interpreters per module for the import time, 0 to skip "
             "(default: 100, 25 with --fast)")
    args = runner.parse_args()
    if args.fast:
        # A smoke run: three workers per benchmark.
        args.processes = FAST_PROCESSES
    if args.floor_module is None:
        args.floor_module = str(build_floor())
    floor = load_floor(Path(args.floor_module))
    if not args.worker:
        check_paths(floor)

    candidates = {"status": status.calculate_health_status,
                  "python": plain_status.calculate_health_status}
    floors = floor_callables(floor)
    modules = {"status": status, "python": plain_status, "floor": floor_namespace()}
    # The three callables of a path run one after the other, so that the drift of a noisy
    # machine over the whole run falls as little as possible between them.
    results: dict[tuple[str, str], object] = {}
    for path in PATHS:
        if path.other_watcher and importlib.util.find_spec("_testcapi") is None:
            if not args.worker:
                print(f"skipped {path.name}: this interpreter has no _testcapi")
            continue
        labels = ["status", "python"] + (["floor"] if path.raises is None else [])
        for label in labels:
            if path.modules or path.classes:
                time_func = make_workload_time_func(path)
                arguments = (workload_maker(path, label, floor), path.total_files,
                             path.error_count)
            else:
                time_func = make_time_func(path)
                function = candidates.get(label) or floors[path.shape]
                extra = (modules[label],) if path.rebinds else ()
                arguments = (function, path.total_files, path.error_count, *extra)
            results[(label, path.name)] = runner.bench_time_func(
                f"{path.name} {path.arguments} [{label}]", time_func, *arguments,
                inner_loops=path.calls_per_pass)

    if args.worker:
        return
    print_tables(results)
    import_runs = args.import_runs
    if import_runs is None:
        import_runs = 25 if args.fast else 100
    if import_runs > 0:
        measure_imports(import_runs)


if __name__ == "__main__":
    main()
