"""Mutation testing of the name cache's checks: every check must be caught by a test.

    python scripts/mutate_cache.py [--python PYTHON]... [--jobs N] [--only ID[,ID...]]
                                   [--skip-baseline] [--record-killers] [--list] [--check-texts]

Each entry of scripts/cache_mutations.toml removes or weakens one condition that the
cache's soundness argument (the index in src/name_cache.hpp, and src/dict_watch.hpp)
rests on, or one that keeps the cache engaged or backing off. The script builds the
unchanged sources and runs the test suite against them (it must pass), then, for each
mutation, applies it to a copy of the sources, rebuilds that copy and runs the suite
again: the mutation is killed when a test fails (or the interpreter crashes), and
survives when the suite passes. It prints a table of the outcomes and fails when any
mutation survived, when the unchanged build fails, or when a mutation's text is not found
exactly once in its file (the list has drifted from the code).

Each --python interpreter (default: the one running this script) runs the tests, in that
order: a mutation is killed when the suite fails on any of them, and the next one is tried
only when the ones before passed (some checks can only be shown on one version: a class's
versions run out on 3.13 alone). Each needs the test extra installed (pytest, hypothesis,
and the CMake and Ninja the build uses, found beside it). The module under test is
found through PYTHONPATH, ahead of any installed copy, by the tests and by the fresh
interpreters they start. The packaging and typing tests, which build or inspect the
installed distribution rather than the module, are left out. Each run stops at its first
failure, with the cache's own tests first (tests/test_cache_*.py, in the order of the
index's rows), so a killed mutation costs seconds.

A mutation's known killer, the test that failed when it was last killed
(scripts/cache_mutation_killers.json, mutation id -> pytest node id, written by
--record-killers, which then checks that they pass on the unchanged sources), runs first
on each interpreter; only when it passes everywhere does the whole suite run. A killer that
no longer exists or no longer fails costs time, never a verdict: the suite decides.
--skip-baseline leaves out the run of the unchanged sources, for a caller that has just
passed the suite on the same sources (CI does, after its suites); --check-texts only checks
that each mutation's text occurs exactly once, with no build.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import tomllib
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
MUTATIONS = ROOT / "scripts" / "cache_mutations.toml"
KILLERS = ROOT / "scripts" / "cache_mutation_killers.json"
# The cache's own tests first, in the order of the index's rows that they test: they kill
# most mutations in their first seconds.
FIRST = [
    "tests/test_cache_names.py",
    "tests/test_cache_dicts.py",
    "tests/test_cache_watchers.py",
    "tests/test_cache_class_attributes.py",
    "tests/test_cache_warm_answers.py",
    "tests/test_cache_counters.py",
    "tests/test_hostile.py",
]
LEFT_OUT = ["tests/test_packaging.py", "tests/test_typing.py"]
# A run longer than this is a hang, which a mutation can cause: counted as killed.
TIMEOUT_SECONDS = 900


@dataclass(frozen=True)
class Mutation:
    id: str
    file: str
    find: str
    replace: str
    what: str


@dataclass
class Outcome:
    mutation: Mutation | None
    killed: bool
    by: str
    seconds: float
    # The mutated sources do not build: the list's entry is wrong, not the tests.
    broken: bool = False
    # The node id of the test that failed, or that was running when the interpreter died.
    test: str = ""


def load_mutations() -> list[Mutation]:
    with open(MUTATIONS, "rb") as file:
        entries = tomllib.load(file)["mutation"]
    mutations = [Mutation(**entry) for entry in entries]
    ids = [mutation.id for mutation in mutations]
    duplicates = {id_ for id_ in ids if ids.count(id_) > 1}
    if duplicates:
        sys.exit(f"mutate_cache: duplicate ids: {sorted(duplicates)}")
    problems = []
    for mutation in mutations:
        text = (ROOT / mutation.file).read_text()
        count = text.count(mutation.find)
        if count != 1:
            problems.append(f"{mutation.id}: found {count} times in {mutation.file}")
        elif mutation.find == mutation.replace:
            problems.append(f"{mutation.id}: the replacement changes nothing")
    if problems:
        sys.exit("mutate_cache: the mutation list no longer matches the code:\n  "
                 + "\n  ".join(problems))
    return mutations


def load_killers(mutations: list[Mutation]) -> dict[str, str]:
    """The known killer of each mutation that has one; entries for ids no longer in the list
    are ignored."""
    if not KILLERS.exists():
        return {}
    known = json.loads(KILLERS.read_text())
    return {mutation.id: known[mutation.id] for mutation in mutations if mutation.id in known}


def record_killers(mutations: list[Mutation], outcomes: dict[str, Outcome]) -> None:
    """Writes the test that killed each mutation tested this time, keeping the killers of the
    mutations not tested and dropping those of mutations that survived or left the list."""
    killers = load_killers(mutations)
    for mutation_id, outcome in outcomes.items():
        killers.pop(mutation_id, None)
        if outcome.killed and outcome.test:
            killers[mutation_id] = outcome.test
    ordered = {mutation.id: killers[mutation.id] for mutation in mutations
               if mutation.id in killers}
    KILLERS.write_text(json.dumps(ordered, indent=2) + "\n")
    print(f"mutate_cache: wrote the killers of {len(ordered)} of {len(mutations)} mutations "
          f"to {KILLERS.relative_to(ROOT)}")


def test_files() -> list[str]:
    every = sorted(str(path.relative_to(ROOT)) for path in (ROOT / "tests").glob("test_*.py"))
    first = [name for name in FIRST if name in every]
    return first + [name for name in every if name not in first and name not in LEFT_OUT]


class Worker:
    """A copy of the sources with a CMake build of its own for each interpreter."""

    def __init__(self, directory: Path, pythons: list[str]):
        self.source = directory / "source"
        self.source.mkdir(parents=True)
        shutil.copy2(ROOT / "CMakeLists.txt", self.source / "CMakeLists.txt")
        shutil.copytree(ROOT / "src", self.source / "src")
        shutil.copytree(ROOT / "status-stubs", self.source / "status-stubs")
        self.builds = {}
        for index, python in enumerate(pythons):
            build = directory / f"build-{index}"
            tools = str(Path(python).parent)
            configure = [
                "cmake", "-S", str(self.source), "-B", str(build), "-G", "Ninja",
                "-DCMAKE_BUILD_TYPE=Release", f"-DPython_EXECUTABLE={python}",
            ]
            environment = dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"])
            subprocess.run(configure, check=True, capture_output=True, text=True,
                           env=environment)
            self.builds[python] = (build, environment)

    def apply(self, mutation: Mutation | None) -> None:
        """The pristine sources, with `mutation` applied when one is given."""
        for path in (ROOT / "src").iterdir():
            target = self.source / "src" / path.name
            text = path.read_text()
            if mutation is not None and f"src/{path.name}" == mutation.file:
                text = text.replace(mutation.find, mutation.replace)
            # Rewritten only when it differs, so that Ninja rebuilds the one file changed.
            if not target.exists() or target.read_text() != text:
                target.write_text(text)

    def run(self, mutation: Mutation | None, killer: str | None = None) -> Outcome:
        """The outcome of the suite against the sources with `mutation` applied: `killer`
        alone first on each interpreter, when one is given, then the whole suite."""
        start = time.monotonic()
        self.apply(mutation)
        return self.test(mutation, ([[killer]] if killer else []) + [test_files()], start)

    def test(self, mutation: Mutation | None, runs: list[list[str]], start: float) -> Outcome:
        """The outcome of each list of tests of `runs` in turn, on each interpreter, against the
        sources as they are: killed at the first failure. A run before the last one that
        finds none of its tests only passes on to the next."""
        for tests in runs:
            for python, (build, environment) in self.builds.items():
                built = subprocess.run(["ninja", "-C", str(build)], capture_output=True,
                                       text=True, env=environment)
                if built.returncode != 0:
                    return Outcome(mutation, False,
                                   "does not compile: " + last_error(built.stdout),
                                   time.monotonic() - start, broken=True)
                environment = dict(environment, PYTHONPATH=str(build), PYTHONUNBUFFERED="1")
                environment.pop("PYTHONHASHSEED", None)
                # -v: each test's node id is printed, and flushed, before it runs, so that
                # the output of an interpreter that dies names the test that killed it.
                command = [python, "-m", "pytest", "-x", "-v", "-p", "no:cacheprovider",
                           *tests]
                try:
                    tested = subprocess.run(command, cwd=ROOT, env=environment,
                                            capture_output=True, text=True,
                                            timeout=TIMEOUT_SECONDS)
                except subprocess.TimeoutExpired as timeout:
                    output = timeout.stdout or b""
                    if isinstance(output, bytes):
                        output = output.decode(errors="replace")
                    return Outcome(mutation, True, f"timeout after {TIMEOUT_SECONDS} s",
                                   time.monotonic() - start, test=last_started(output))
                # Usage error or nothing collected: a killer that no longer exists.
                if tests is not runs[-1] and tested.returncode in (4, 5):
                    break
                if tested.returncode != 0:
                    test = failed_test(tested.stdout) or last_started(tested.stdout)
                    by = describe_failure(test, tested.stdout, tested.returncode)
                    if len(self.builds) > 1:
                        by += f" ({version_of(python)})"
                    return Outcome(mutation, True, by, time.monotonic() - start, test=test)
        return Outcome(mutation, False, "", time.monotonic() - start)


def only(items: list, ids: str, unknown_message: str) -> list:
    """The items whose id is among the comma-separated `ids`; exits, saying
    `unknown_message` and the ids, when one names none of them."""
    wanted = set(ids.split(","))
    unknown = wanted - {item.id for item in items}
    if unknown:
        sys.exit(f"{unknown_message} {sorted(unknown)}")
    return [item for item in items if item.id in wanted]


def verdict(outcome: Outcome) -> str:
    return "BROKEN" if outcome.broken else "killed" if outcome.killed else "SURVIVED"


def pass_unchanged(worker: Worker, script: str) -> None:
    """Exits unless the unchanged sources pass the tests on `worker`."""
    baseline = worker.run(None)
    if baseline.killed or baseline.broken:
        sys.exit(f"{script}: the unchanged sources fail: {baseline.by}")
    print(f"{script}: the unchanged sources pass the tests in {baseline.seconds:.0f} s",
          flush=True)


def check_killers(worker: Worker, killers: dict[str, str]) -> None:
    """Exits unless the killers, run together and without the rest of the suite, pass on the
    unchanged sources: a killer that fails on its own would kill every mutation."""
    worker.apply(None)
    tests = sorted(set(killers.values()))
    outcome = worker.test(None, [tests], time.monotonic())
    if outcome.killed or outcome.broken:
        sys.exit(f"mutate_cache: a killer fails on the unchanged sources: {outcome.by}")
    print(f"mutate_cache: the {len(tests)} killers pass on the unchanged sources", flush=True)


def test_each(workers: list[Worker], mutations: list[Mutation],
              describe: Callable[[Mutation, Outcome], str],
              killers: dict[str, str] | None = None) -> dict[str, Outcome]:
    """Each mutation tested on the next free worker, as many at once as there are workers,
    its known killer (from `killers`, by mutation id) first; returns the outcomes by
    mutation id, printing each as it comes, as describe() tells it."""
    killers = killers or {}
    free = list(workers)
    outcomes: dict[str, Outcome] = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(workers)) as pool:
        pending = {}
        queue = list(mutations)
        while queue or pending:
            while queue and free:
                mutation, worker = queue.pop(0), free.pop()
                future = pool.submit(worker.run, mutation, killers.get(mutation.id))
                pending[future] = (mutation, worker)
            done, _ = concurrent.futures.wait(pending,
                                              return_when=concurrent.futures.FIRST_COMPLETED)
            for future in done:
                mutation, worker = pending.pop(future)
                free.append(worker)
                outcome = future.result()
                outcomes[mutation.id] = outcome
                print(f"  {describe(mutation, outcome)} ({outcome.seconds:.0f} s)", flush=True)
    return outcomes


def usable_cpus() -> int:
    """The CPUs this process may run on (taskset and cgroups' cpusets narrow them)."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 2


def version_of(python: str) -> str:
    return subprocess.run([python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                          capture_output=True, text=True, check=True).stdout.strip()


def last_error(output: str) -> str:
    errors = [line for line in output.splitlines() if "error:" in line]
    return errors[0].strip()[:120] if errors else "(no message)"


def failed_test(output: str) -> str:
    """The node id of the first test that the short summary of pytest's `output` gives as
    failed or in error, or ""."""
    for line in output.splitlines():
        # A node id may hold spaces (in its parameters), never " - ".
        match = re.match(r"(?:FAILED|ERROR) (.+?)(?: - .*)?$", line)
        if match:
            return match.group(1)
    return ""


def last_started(output: str) -> str:
    """The node id of the last test that pytest's verbose `output` shows as started, or ""."""
    started = [line for line in output.splitlines() if line.startswith("tests/") and "::" in line]
    if not started:
        return ""
    return re.sub(r" +(PASSED|FAILED|ERROR|SKIPPED|XFAIL|XPASS)\b.*$", "", started[-1]).strip()


def describe_failure(test: str, output: str, returncode: int) -> str:
    if returncode < 0:
        what = f"the interpreter died of signal {-returncode}"
    elif crashed := re.search(r"Fatal Python error: (.*)", output):
        what = "crash: " + crashed.group(1)
    elif test:
        return test
    else:
        return f"pytest exited with {returncode}"
    return f"{what} in {test}" if test else what


def print_table(outcomes: list[Outcome]) -> None:
    width = max(len(outcome.mutation.id) for outcome in outcomes)
    print()
    print(f"{'mutation':<{width}}  {'outcome':<8}  {'seconds':>7}  caught by / what survived")
    print("-" * (width + 80))
    for outcome in outcomes:
        mutation = outcome.mutation
        detail = outcome.by if outcome.killed or outcome.broken else mutation.what
        print(f"{mutation.id:<{width}}  {verdict(outcome):<8}  {outcome.seconds:7.0f}  {detail}")
    survivors = [outcome for outcome in outcomes if not outcome.killed and not outcome.broken]
    broken = [outcome for outcome in outcomes if outcome.broken]
    print()
    print(f"{len(outcomes) - len(survivors) - len(broken)} of {len(outcomes)} mutations killed, "
          f"{len(survivors)} survived" + (f", {len(broken)} do not compile" if broken else ""))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--python", action="append", default=[],
                        help="an interpreter to run the tests with; repeat for more "
                             "(default: this one)")
    parser.add_argument("--jobs", type=int, default=max(1, min(8, usable_cpus() // 2)),
                        help="mutations tested at once (default: half the CPUs this process "
                             "may use, at most 8)")
    parser.add_argument("--only", default="", help="comma-separated mutation ids to test")
    parser.add_argument("--skip-baseline", action="store_true",
                        help="do not test the unchanged sources first (the suite has just "
                             "passed on them)")
    parser.add_argument("--record-killers", action="store_true",
                        help=f"write the test that killed each mutation to "
                             f"{KILLERS.relative_to(ROOT)}")
    parser.add_argument("--list", action="store_true", help="list the mutations and exit")
    parser.add_argument("--check-texts", action="store_true",
                        help="check that each mutation's text occurs exactly once, and exit")
    args = parser.parse_args()

    mutations = load_mutations()
    if args.check_texts:
        print(f"mutate_cache: the text of each of the {len(mutations)} mutations occurs "
              f"exactly once in its file")
        return
    if args.list:
        for mutation in mutations:
            print(f"{mutation.id}: {mutation.what}")
        return
    every_mutation = mutations
    if args.only:
        mutations = only(mutations, args.only, "mutate_cache: no mutation")
    killers = load_killers(mutations)

    with tempfile.TemporaryDirectory(prefix="status-mutations-") as work:
        jobs = max(1, min(args.jobs, len(mutations)))
        pythons = args.python or [sys.executable]
        workers = [Worker(Path(work) / f"worker-{index}", pythons) for index in range(jobs)]
        print(f"mutate_cache: {'' if args.skip_baseline else 'the unchanged sources, then '}"
              f"{len(mutations)} mutations ({len(killers)} with a known killer), "
              f"{jobs} at a time", flush=True)
        if not args.skip_baseline:
            pass_unchanged(workers[0], "mutate_cache")

        outcomes = test_each(workers, mutations, lambda mutation, outcome: (
            f"{mutation.id}: {verdict(outcome)}"), killers)
        ordered = [outcomes[mutation.id] for mutation in mutations]
        print_table(ordered)
        if args.record_killers:
            record_killers(every_mutation, outcomes)
            check_killers(workers[0], load_killers(every_mutation))
    if any(not outcome.killed for outcome in ordered):
        sys.exit(1)


if __name__ == "__main__":
    main()
