"""Mutation testing of the name cache's checks: every check must be caught by a test.

    python scripts/mutate_cache.py [--python PYTHON]... [--jobs N] [--only ID[,ID...]] [--list]

Each entry of scripts/cache_mutations.toml removes or weakens one condition that the
cache's soundness argument (the table in src/name_cache.hpp, and src/dict_watch.hpp)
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
failure, with the cache's own tests first, so a killed mutation costs seconds.
"""

from __future__ import annotations

import argparse
import concurrent.futures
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
# The cache's own tests first: they kill most mutations in their first seconds.
FIRST = [
    "tests/test_cache_counters.py",
    "tests/test_name_cache.py",
    "tests/test_cache_soundness.py",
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

    def run(self, mutation: Mutation | None) -> Outcome:
        start = time.monotonic()
        self.apply(mutation)
        for python, (build, environment) in self.builds.items():
            built = subprocess.run(["ninja", "-C", str(build)], capture_output=True, text=True,
                                   env=environment)
            if built.returncode != 0:
                return Outcome(mutation, False, "does not compile: " + last_error(built.stdout),
                               time.monotonic() - start, broken=True)
            environment = dict(environment, PYTHONPATH=str(build))
            environment.pop("PYTHONHASHSEED", None)
            command = [python, "-m", "pytest", "-x", "-q", "-p", "no:cacheprovider",
                       *test_files()]
            try:
                tested = subprocess.run(command, cwd=ROOT, env=environment, capture_output=True,
                                        text=True, timeout=TIMEOUT_SECONDS)
            except subprocess.TimeoutExpired:
                return Outcome(mutation, True, f"timeout after {TIMEOUT_SECONDS} s",
                               time.monotonic() - start)
            if tested.returncode != 0:
                by = first_failure(tested.stdout, tested.returncode)
                if len(self.builds) > 1:
                    by += f" ({version_of(python)})"
                return Outcome(mutation, True, by, time.monotonic() - start)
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


def test_each(workers: list[Worker], mutations: list[Mutation],
              describe: Callable[[Mutation, Outcome], str]) -> dict[str, Outcome]:
    """Each mutation tested on the next free worker, as many at once as there are workers;
    returns the outcomes by mutation id, printing each as it comes, as describe() tells it."""
    free = list(workers)
    outcomes: dict[str, Outcome] = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(workers)) as pool:
        pending = {}
        queue = list(mutations)
        while queue or pending:
            while queue and free:
                mutation, worker = queue.pop(0), free.pop()
                pending[pool.submit(worker.run, mutation)] = (mutation, worker)
            done, _ = concurrent.futures.wait(pending,
                                              return_when=concurrent.futures.FIRST_COMPLETED)
            for future in done:
                mutation, worker = pending.pop(future)
                free.append(worker)
                outcome = future.result()
                outcomes[mutation.id] = outcome
                print(f"  {describe(mutation, outcome)} ({outcome.seconds:.0f} s)", flush=True)
    return outcomes


def version_of(python: str) -> str:
    return subprocess.run([python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                          capture_output=True, text=True, check=True).stdout.strip()


def last_error(output: str) -> str:
    errors = [line for line in output.splitlines() if "error:" in line]
    return errors[0].strip()[:120] if errors else "(no message)"


def first_failure(output: str, returncode: int) -> str:
    for line in output.splitlines():
        match = re.match(r"(?:FAILED|ERROR) (\S+)", line)
        if match:
            return match.group(1)
    if returncode < 0:
        return f"the interpreter died of signal {-returncode}"
    crashed = re.search(r"Fatal Python error: (.*)", output)
    if crashed:
        return "crash: " + crashed.group(1)
    return f"pytest exited with {returncode}"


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
    parser.add_argument("--jobs", type=int, default=max(1, min(8, (os.cpu_count() or 2) // 2)),
                        help="mutations tested at once (default: half the CPUs, at most 8)")
    parser.add_argument("--only", default="", help="comma-separated mutation ids to test")
    parser.add_argument("--list", action="store_true", help="list the mutations and exit")
    args = parser.parse_args()

    mutations = load_mutations()
    if args.list:
        for mutation in mutations:
            print(f"{mutation.id}: {mutation.what}")
        return
    if args.only:
        mutations = only(mutations, args.only, "mutate_cache: no mutation")

    with tempfile.TemporaryDirectory(prefix="status-mutations-") as work:
        jobs = max(1, min(args.jobs, len(mutations)))
        pythons = args.python or [sys.executable]
        workers = [Worker(Path(work) / f"worker-{index}", pythons) for index in range(jobs)]
        print(f"mutate_cache: the unchanged sources, then {len(mutations)} mutations, "
              f"{jobs} at a time", flush=True)
        pass_unchanged(workers[0], "mutate_cache")

        outcomes = test_each(workers, mutations, lambda mutation, outcome: (
            f"{mutation.id}: {verdict(outcome)}"))
    ordered = [outcomes[mutation.id] for mutation in mutations]
    print_table(ordered)
    if any(not outcome.killed for outcome in ordered):
        sys.exit(1)


if __name__ == "__main__":
    main()
