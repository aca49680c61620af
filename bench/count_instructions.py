"""Instructions per call of status.calculate_health_status, counted by callgrind.

Run it with the interpreter that has status and the bench extras installed, and valgrind:

    pip install ".[bench]"
    python bench/count_instructions.py                 # every path: the full table
    python bench/count_instructions.py --check         # the plain positional paths, vs BUDGET
    python bench/count_instructions.py --json FILE     # the figures saved as well

Options: --check, --budget N (default BUDGET), --json FILE, --path NAME (repeatable: only
those paths), --jobs N (interpreters counted at once; default: the cores, at most 8),
--warm-up N (the passes before the counted ones, for every path), --verify (a third count
per figure, which must add what the second did).

A count is the same on any machine, loaded or idle, for the same binaries: it is the number
of instructions the process executed, not a time. Each figure comes from interpreters of
its own: one path of call_paths.py, one callable (status, the plain Python function
`python`, the no-op `floor` of bench/noop_floor.c as bench_status.build_floor compiles it),
run under `valgrind --tool=callgrind`, which counts the whole process. Each interpreter makes
the path's objects, then runs

    def run(passes):
        for _ in range(passes):
            <one pass of the path: UNROLL calls f(a, b), or a workload's turn>

with f, a, b (and the rest of call_paths.LOOP_NAMES) as globals. A figure is counted after
a warm-up of some passes, and after the warm-up and a step of more passes; the difference
of the two counts divided by the calls of the step is the figure. Start-up, imports, the
path's setup, the warm-up of the interpreter's specializer and of the cache, and the exit
all cancel out. The loop's own cost (range() makes an int for each pass) is in the figure of
every callable alike, and cancels in status above the floor.

The interpreters run with PYTHONHASHSEED=0, no other PYTHON* variable, no thresholds from
the environment, -P (no script or working directory on sys.path, so no directory whose
files change between two counts is read), -B (no bytecode written by one count for the
next), in an empty working directory and with the number of passes written to a fixed
width. Under callgrind the process's addresses are the same at every run, so that the same
run gives the same count to the instruction: two runs of the whole table gave the same
totals for every figure. What the interpreter did before the loop can move a figure, though:
a change to what the counted interpreter imports moved those of the paths that allocate
(big ints, the TypeError) by a few instructions, and none of the plain paths' figures.

What settles does not always settle exactly: the interpreter's specializer retries an
instruction it could not specialize every few thousand executions (in the plain function a
division and an attribute read, about 0.01 instructions per call), and a cache that backs
off after misses goes round its states over many calls, a round a step need not be a whole
number of. --verify counts a second step, and the report lists every figure whose two steps
differ, with the difference per call.

The table gives, per path, the instructions per call of the floor, of status and of the
plain function, and status above the floor. The budget applies to the plain positional
paths (the rows with the speed target "plain": exact ints below 2**30 and floats,
positional);
--check counts only those, for status and the floor, and exits with status 1 listing each
row whose status spends more than the budget above the floor.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import dataclasses
import itertools
import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

from bench_status import build_floor
from call_paths import (
    BENCH_DIR,
    LABELS,
    PATHS,
    CallPath,
    check_paths,
    has_other_dict_watcher,
    indent,
    load_floor,
    pass_source,
)

# Instructions per call that status may spend above the floor on a plain positional path.
BUDGET = 80

# The calls of a step: a whole number of passes, at least this many calls.
CALLS_PER_STEP = 10_000
# The warm-up: at least a step, and at least this many calls of each function, so that a
# cache that backs off as the interpreter's specializer does (doubling the misses it skips,
# up to 4095) has settled before the calls counted; a workload of many modules gives each
# function calls_each calls per pass.
WARM_UP_CALLS_PER_FUNCTION = 4096
# And at least this many passes: range() gives its cached small ints to the first 257 and
# makes an int for each pass after them, so that every pass counted makes one.
MIN_WARM_UP_PASSES = 257

# Digits of the number of passes given to an interpreter: every count of a figure passes an
# argument of the same length, so that its runs differ in the passes they make alone.
COUNT_WIDTH = 8

# What each counted interpreter runs: argv[1] is the number of passes.
COUNTED_SNIPPET = """\
import sys
sys.path.insert(0, {bench_dir!r})
import call_paths
floor = call_paths.load_floor({floor!r})
namespace = call_paths.loop_names(call_paths.path_named({name!r}), {label!r}, floor)
exec(compile({source!r}, "<counted loop>", "exec"), namespace)
namespace["run"](int(sys.argv[1]))
"""


def loop_source(path: CallPath) -> str:
    return (
        "def run(passes):\n"
        "    for _ in range(passes):\n"
        f"{indent(pass_source(path), 8)}\n"
    )


def ceiling_division(numerator: int, denominator: int) -> int:
    return -(-numerator // denominator)


def step_passes(path: CallPath) -> int:
    return ceiling_division(CALLS_PER_STEP, path.calls_per_pass)


def warm_up_passes(path: CallPath) -> int:
    calls_per_function = path.calls_each if path.modules else path.calls_per_pass
    return max(step_passes(path), MIN_WARM_UP_PASSES,
               ceiling_division(WARM_UP_CALLS_PER_FUNCTION, calls_per_function))


# Counting -------------------------------------------------------------------------------


def counted_environment() -> dict[str, str]:
    environment = {name: value for name, value in os.environ.items()
                   if not name.startswith(("PYTHON", "KELMO_HEALTH_"))}
    environment["PYTHONHASHSEED"] = "0"
    return environment


def count_run(path: CallPath, label: str, passes: int, floor: Path, work: Path) -> int:
    """The instructions an interpreter executes in all that makes `passes` passes of the
    path for `label`."""
    snippet = COUNTED_SNIPPET.format(bench_dir=BENCH_DIR, floor=str(floor), name=path.name,
                                     label=label, source=loop_source(path))
    out_file = work / f"{PATHS.index(path)}-{label}-{passes}.callgrind"
    command = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}",
               sys.executable, "-P", "-B", "-c", snippet, f"{passes:0{COUNT_WIDTH}d}"]
    done = subprocess.run(command, cwd=work / "empty", env=counted_environment(),
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{path.name} [{label}] with {passes} passes failed "
                           f"(exit status {done.returncode}):\n{done.stderr}")
    text = out_file.read_text()
    out_file.unlink()
    found = re.search(r"^(?:totals|summary): (\d+)$", text, re.MULTILINE)
    if found is None:
        raise RuntimeError(f"no totals in the callgrind output of {path.name} [{label}]")
    return int(found.group(1))


@dataclasses.dataclass
class Figure:
    """One path and callable: the passes of each count, after the warm-up and after each
    step, and the instructions each count executed."""

    path: CallPath
    label: str
    passes: list[int]
    totals: list[int] = dataclasses.field(default_factory=list)

    @property
    def step_calls(self) -> int:
        return (self.passes[1] - self.passes[0]) * self.path.calls_per_pass

    @property
    def increases(self) -> list[int]:
        return [later - earlier for earlier, later in itertools.pairwise(self.totals)]

    @property
    def per_call(self) -> float:
        return self.increases[0] / self.step_calls

    @property
    def drifts(self) -> list[float]:
        """Per call, what each later step added beyond what the first one did."""
        return [(increase - self.increases[0]) / self.step_calls
                for increase in self.increases[1:]]

    @property
    def steady(self) -> bool:
        """Whether every step added the same instructions (so always, with one step)."""
        return len(set(self.increases)) == 1


def count_all(paths: list[CallPath], labels: dict[str, list[str]], steps: int, jobs: int,
              floor: Path, warm_up: int | None) -> dict[tuple[str, str], Figure]:
    """A Figure for each path and each of its labels, counted after the warm-up (`warm_up`
    passes for every path, else warm_up_passes) and after each of `steps` steps."""
    figures = {}
    for path in paths:
        first = warm_up or warm_up_passes(path)
        passes = [first + step * step_passes(path) for step in range(steps + 1)]
        for label in labels[path.name]:
            figures[(path.name, label)] = Figure(path, label, passes)
    # The runs with the most calls first, so that none is left to run alone at the end.
    runs = sorted(((figure, passes) for figure in figures.values() for passes in figure.passes),
                  key=lambda run: run[1] * run[0].path.calls_per_pass, reverse=True)
    with tempfile.TemporaryDirectory(prefix="count-instructions-") as directory:
        work = Path(directory)
        (work / "empty").mkdir()
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            totals = dict(zip(
                ((figure.path.name, figure.label, passes) for figure, passes in runs),
                pool.map(lambda run: count_run(run[0].path, run[0].label, run[1], floor, work),
                         runs),
                strict=True))
    for figure in figures.values():
        figure.totals = [totals[(figure.path.name, figure.label, passes)]
                         for passes in figure.passes]
    return figures


# Report ---------------------------------------------------------------------------------


def budget_paths() -> list[CallPath]:
    """The paths the budget applies to: counts of one int digit or floats, positional (the
    rows with the speed target "plain"; two-digit ints read both their digits)."""
    return [path for path in PATHS if "plain" in path.targets]


def above_floor(figures: dict[tuple[str, str], Figure], path: CallPath) -> float | None:
    status, floor = figures.get((path.name, "status")), figures.get((path.name, "floor"))
    if status is None or floor is None:
        return None
    return status.per_call - floor.per_call


def print_table(figures: dict[tuple[str, str], Figure], paths: list[CallPath]) -> None:
    def shown(figure: Figure | None) -> str:
        if figure is None:
            return "n/a"
        return f"{figure.per_call:.1f}" + ("" if figure.steady else "*")

    # --check counts no plain function: its column is left out.
    with_plain = any(label == "python" for _, label in figures)
    name_width = max(len(path.name) for path in paths) + 1
    arguments_width = max(len(path.arguments) for path in paths) + 1
    header = (f"{'path':<{name_width}}{'arguments':<{arguments_width}}{'floor':>9}"
              f"{'status':>9}{'status above floor':>20}")
    if with_plain:
        header += f"{'plain':>9}"
    print(f"calculate_health_status, instructions per call "
          f"(CPython {sys.version.split()[0]}, callgrind)")
    print(header)
    print("-" * len(header))
    for path in paths:
        extra = above_floor(figures, path)
        row = (f"{path.name:<{name_width}}{path.arguments:<{arguments_width}}"
               f"{shown(figures.get((path.name, 'floor'))):>9}"
               f"{shown(figures.get((path.name, 'status'))):>9}"
               f"{'n/a' if extra is None else f'{extra:.1f}':>20}")
        if with_plain:
            row += f"{shown(figures.get((path.name, 'python'))):>9}"
        print(row)
    unsteady = [figure for figure in figures.values() if not figure.steady]
    if unsteady:
        print()
        print("* the next step added other instructions per call than the first:")
        for figure in unsteady:
            drifts = ", ".join(f"{drift:+.2f}" for drift in figure.drifts)
            print(f"  {figure.path.name} [{figure.label}]: {drifts}")
    print()
    print("Each figure: what a step of calls added to the instructions of an interpreter,")
    print("divided by its calls, after a warm-up (see the docstring).")
    print("floor: the no-op of bench/noop_floor.c; keyword and mixed calls use noop_any_two;")
    print("  rebinding paths store into a plain module; the error path has no floor.")


def offenders(figures: dict[tuple[str, str], Figure], budget: float) -> list[str]:
    """The budget's rows, of those counted, on which status spends more than `budget`
    above the floor, as lines of the report."""
    found = []
    for path in budget_paths():
        extra = above_floor(figures, path)
        if extra is not None and extra > budget:
            found.append(f"{path.name} {path.arguments}: {extra:.1f} above the floor")
    return found


def save(file: Path, figures: dict[tuple[str, str], Figure], budget: float) -> None:
    paths = []
    for path in PATHS:
        counted = {label: figures[(path.name, label)] for label in LABELS
                   if (path.name, label) in figures}
        if not counted:
            continue
        paths.append({
            "name": path.name,
            "arguments": path.arguments,
            "calls_per_pass": path.calls_per_pass,
            "per_call": {label: figure.per_call for label, figure in counted.items()},
            "above_floor": above_floor(figures, path),
            "counts": {label: {"passes": figure.passes, "totals": figure.totals}
                       for label, figure in counted.items()},
        })
    document = {"python": sys.version, "executable": sys.executable, "budget": budget,
                "paths": paths}
    file.write_text(json.dumps(document, indent=2) + "\n")


# Main -----------------------------------------------------------------------------------


def parse_arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true",
                        help="count only the plain positional paths, for status and the floor, "
                             "and fail when status is more than the budget above the floor")
    parser.add_argument("--budget", type=float, default=BUDGET,
                        help=f"instructions per call above the floor (default: {BUDGET})")
    parser.add_argument("--json", type=Path, default=None, metavar="FILE",
                        help="save the figures and the counts they come from as JSON")
    parser.add_argument("--path", action="append", default=None, metavar="NAME",
                        help="count only this path (repeatable)")
    parser.add_argument("--jobs", type=int, default=min(os.cpu_count() or 1, 8),
                        help="interpreters counted at once (default: the cores, at most 8)")
    parser.add_argument("--warm-up", type=int, default=None, metavar="PASSES",
                        help="passes before the counted ones, for every path "
                             "(default: per path, enough calls for the cache to settle)")
    parser.add_argument("--verify", action="store_true",
                        help="count a second step, and list each figure it does not repeat")
    return parser.parse_args()


def main() -> None:
    args = parse_arguments()
    try:
        subprocess.run(["valgrind", "--version"], check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError):
        sys.exit("count_instructions.py: valgrind does not run")
    floor = build_floor()
    check_paths(load_floor(floor))

    paths = budget_paths() if args.check else PATHS
    if args.path:
        unknown = set(args.path) - {path.name for path in PATHS}
        if unknown:
            sys.exit(f"count_instructions.py: no path named {', '.join(sorted(unknown))}")
        paths = [path for path in paths if path.name in args.path]
    if not has_other_dict_watcher():
        for path in paths:
            if path.other_watcher:
                print(f"skipped {path.name}: this interpreter has no _testcapi")
        paths = [path for path in paths if not path.other_watcher]
    wanted = ("status", "floor") if args.check else LABELS
    labels = {path.name: [label for label in wanted if label != "floor" or path.raises is None]
              for path in paths}

    try:
        figures = count_all(paths, labels, 2 if args.verify else 1, args.jobs, floor,
                            args.warm_up)
    except RuntimeError as error:
        sys.exit(f"count_instructions.py: {error}")
    print_table(figures, paths)
    if args.json is not None:
        save(args.json, figures, args.budget)
    over = offenders(figures, args.budget)
    print()
    if over:
        print(f"status spends more than {args.budget:g} instructions per call above the floor on:")
        for line in over:
            print(f"  {line}")
    else:
        print(f"status spends at most {args.budget:g} instructions per call above the floor on "
              "every plain positional path counted")
    if args.check and over:
        sys.exit(1)


if __name__ == "__main__":
    main()
