"""Benchmark of status.calculate_health_status and of `import status`.

Run it with the interpreter that has status and the bench extras installed:

    pip install ".[bench]"
    python bench/bench_status.py            # the full run
    python bench/bench_status.py --fast     # the smoke run CI makes

(How long each takes is in bench/README.md.)

Any pyperf option works as well (--quiet, --rigorous, -o result.json, ...); the script's
own options are --import-runs N (0 skips the import measurement), --path NAME (repeatable:
time only those paths) and --floor-module PATH.

Each call path of call_paths.py is timed for three callables side by side, in pyperf
worker processes:

    status   status.calculate_health_status
    python   the same function as plain Python, with the same module-level names
             (tests/plain_status.py, the one rendering of the module in Python)
    floor    a no-op vectorcall callable of two arguments: the cost of the call protocol
             alone (bench/noop_floor.c, compiled on first use against this interpreter's
             headers and cached in the temporary directory)

count_instructions.py counts the instructions of the same paths with callgrind.

The parent then prints tables of ns per call with the ratios python/status (the speed-up)
and status/floor, from the median and from the fastest value of each benchmark, and times
`import status` in fresh interpreters against importing plain_status from its cached
bytecode, both with enum already imported.
"""

from __future__ import annotations

import hashlib
import os
import shlex
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

import pyperf
from call_paths import (
    BENCH_DIR,
    LABELS,
    LOOP_NAMES,
    PATHS,
    CallPath,
    check_paths,
    has_other_dict_watcher,
    indent,
    load_floor,
    loop_names,
    pass_source,
    plain_status,
    status,
)

FLOOR_SOURCE = Path(BENCH_DIR) / "noop_floor.c"

# Worker processes per benchmark with --fast (pyperf's own --fast would keep half of 16).
FAST_PROCESSES = 3

# The targets, as ratios of the fastest values of one run.
TARGETS = [
    ("plain", "counts of one int digit or floats, positional: status/floor <= 1.25",
     lambda status_ns, python_ns, floor_ns: status_ns / floor_ns <= 1.25),
    ("wide", "ints of two digits, positional: status/floor <= 1.4",
     lambda status_ns, python_ns, floor_ns: status_ns / floor_ns <= 1.4),
    ("keyword", "keyword and mixed calls: status/floor <= 1.35",
     lambda status_ns, python_ns, floor_ns: status_ns / floor_ns <= 1.35),
    ("int", "int counts: python/status >= 3",
     lambda status_ns, python_ns, floor_ns: python_ns / status_ns >= 3.0),
    ("rebind", "a call right after a rebinding: python/status >= 1",
     lambda status_ns, python_ns, floor_ns: python_ns / status_ns >= 1.0),
    ("no cliff", "many modules, rotated classes, big namespaces, other watchers, fills "
     "replaced after a few calls: python/status >= 1",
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


# Timing loops ---------------------------------------------------------------------------


def make_time_func(path: CallPath):
    """A pyperf time function: `loops` passes of the path (call_paths.pass_source), with
    the names a pass works on as locals.

    Written out as source so that every callable runs the very same loop. `setup` gives
    those names, made on its first call in the worker that times the path (see setup_for).
    """
    source = (
        "def time_func(loops, setup):\n"
        f"    {', '.join(LOOP_NAMES)} = setup()\n"
        "    clock = perf_counter\n"
        "    start = clock()\n"
        "    for _ in range(loops):\n"
        f"{indent(pass_source(path), 8)}\n"
        "    return clock() - start\n"
    )
    namespace = {"perf_counter": time.perf_counter}
    exec(compile(source, f"<{path.name} loop>", "exec"), namespace)
    return namespace["time_func"]


def setup_for(path: CallPath, label: str, floor):
    """A function that gives the values of LOOP_NAMES for the path and label, made on its
    first call and kept: only the worker that times this benchmark builds its modules."""
    made: list[tuple] = []

    def setup() -> tuple:
        if not made:
            made.append(tuple(loop_names(path, label, floor).values()))
        return made[0]

    return setup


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


def print_table(results: dict[tuple[str, str], object], paths: list[CallPath],
                statistic: str) -> None:
    def shown(value: float | None) -> str:
        return "n/a" if value is None else f"{value:.1f}"

    # Wide enough for the longest path name, and a space after it.
    name_width = max(len(path.name) for path in paths) + 1
    header = (f"{'path':<{name_width}}{'arguments':<34}{'status ns':>10}{'python ns':>10}"
              f"{'floor ns':>10}{'python/status':>15}{'status/floor':>14}")
    print()
    print(f"calculate_health_status, ns per call ({statistic} value of each benchmark)")
    print(header)
    print("-" * len(header))
    for path in paths:
        status_ns = nanoseconds(results.get(("status", path.name)), statistic)
        python_ns = nanoseconds(results.get(("python", path.name)), statistic)
        floor_ns = nanoseconds(results.get(("floor", path.name)), statistic)
        print(f"{path.name:<{name_width}}{path.arguments:<34}{shown(status_ns):>10}{shown(python_ns):>10}"
              f"{shown(floor_ns):>10}{ratio(python_ns, status_ns):>15}"
              f"{ratio(status_ns, floor_ns):>14}")


def print_targets(results: dict[tuple[str, str], object], paths: list[CallPath]) -> None:
    statistic = "fastest"
    print()
    print(f"Targets ({statistic} values)")
    for group, text, holds in TARGETS:
        rows = []
        for path in paths:
            if group not in path.targets:
                continue
            values = [nanoseconds(results.get((label, path.name)), statistic)
                      for label in ("status", "python", "floor")]
            rows.append((path.name, None not in values and holds(*values)))
        if not rows:
            continue
        failed = [name for name, held in rows if not held]
        verdict = "met" if not failed else "NOT met on " + ", ".join(failed)
        print(f"  {text}: {verdict}")
    padded = [path for path in paths if "padded" in path.targets]
    for path in padded:
        plain = next(p for p in PATHS if p.rebinds and not p.padding and p.shape == path.shape)
        big = nanoseconds(results.get(("status", path.name)), statistic)
        small = nanoseconds(results.get(("status", plain.name)), statistic)
        print(f"  refill cost with {path.padding} more names in the namespace:"
              f" {ratio(big, small)} of the cost without")


def print_tables(results: dict[tuple[str, str], object], paths: list[CallPath]) -> None:
    for statistic in STATISTICS:
        print_table(results, paths, statistic)
    print()
    print("python/status is the speed-up over the plain Python function.")
    print("floor: positional paths call noop(a, b), which takes exactly two positional arguments;")
    print("  keyword and mixed calls use noop_any_two, which accepts two arguments in any mix")
    print("  but doesn't match keyword names, so it floors the interpreter's share only;")
    print("  rebinding paths store into a plain module and call noop;")
    print("  the error path has no floor: the no-op raises nothing, and raising and catching")
    print("  the TypeError is most of that path's cost.")
    print_targets(results, paths)


# Main -----------------------------------------------------------------------------------


def pass_worker_arguments(command: list[str], args) -> None:
    # Workers load the extension the parent built instead of looking for a compiler, and
    # run the same paths, so that the n-th benchmark is the same one in both.
    command.extend(["--floor-module", args.floor_module])
    for name in args.path or ():
        command.extend(["--path", name])


def main() -> None:
    runner = pyperf.Runner(processes=16, values=3, min_time=0.05,
                           add_cmdline_args=pass_worker_arguments)
    runner.argparser.add_argument(
        "--floor-module", default=None,
        help="path of a compiled noop_floor extension (default: build it on first use)")
    runner.argparser.add_argument(
        "--import-runs", type=int, default=None,
        help="fresh interpreters per module for the import time, 0 to skip "
             "(default: 100, 25 with --fast)")
    runner.argparser.add_argument(
        "--path", action="append", default=None, metavar="NAME",
        help="time only this path (repeatable)")
    args = runner.parse_args()
    if args.fast:
        # A smoke run: three workers per benchmark.
        args.processes = FAST_PROCESSES
    if args.floor_module is None:
        args.floor_module = str(build_floor())
    floor = load_floor(Path(args.floor_module))
    if not args.worker:
        check_paths(floor)
    paths = PATHS
    if args.path:
        unknown = set(args.path) - {path.name for path in PATHS}
        if unknown:
            sys.exit(f"bench_status.py: no path named {', '.join(sorted(unknown))}")
        paths = [path for path in PATHS if path.name in args.path]

    # The three callables of a path run one after the other, so that the drift of a noisy
    # machine over the whole run falls as little as possible between them.
    results: dict[tuple[str, str], object] = {}
    for path in paths:
        if path.other_watcher and not has_other_dict_watcher():
            if not args.worker:
                print(f"skipped {path.name}: this interpreter has no _testcapi")
            continue
        labels = [label for label in LABELS if label != "floor" or path.raises is None]
        for label in labels:
            results[(label, path.name)] = runner.bench_time_func(
                f"{path.name} {path.arguments} [{label}]", make_time_func(path),
                setup_for(path, label, floor), inner_loops=path.calls_per_pass)

    if args.worker:
        return
    print_tables(results, paths)
    import_runs = args.import_runs
    if import_runs is None:
        import_runs = 25 if args.fast else 100
    if import_runs > 0:
        measure_imports(import_runs)


if __name__ == "__main__":
    main()
