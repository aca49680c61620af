"""A sampled mutation pass over all of src/: which faults in the sources the tests miss.

    python scripts/mutate_sample.py [--python PYTHON]... [--seed S] [--sample N] [--jobs N]
                                    [--only ID[,ID...]] [--list] [--markdown FILE]

universalmutator (the release that pyproject.toml's `mutation` extra pins, installed from
the package index into a venv of its own) makes every mutant its rules give of each file
of src/: one line changed each, a condition negated or made constant, an operator or a
constant swapped, a statement commented out. Mutants that give the same text are kept
once. A compile check (the compiler's syntax and semantic analysis, with the module's
flags, of every translation unit that includes the mutated file) weeds out the mutants
that do not compile; of those left, N are drawn with a fixed seed, so that the same
sources always give the same sample. Each sampled mutant is then built and tested as
scripts/mutate_cache.py does it (its Worker: a copy of the sources with a CMake build per
interpreter; the suite with -x against the first interpreter, the next one only for
mutants that survived the one before; the packaging and typing tests left out). A mutant
whose build is the same module file, byte for byte, as the unchanged sources' is not
tested: no program can tell it apart ("same code").

It prints a table of the sample, one row per mutant: its id (the file and universalmutator's
number of the mutant), file:line, the changed line, the outcome and the first failing test.
It exits non-zero when the unchanged sources fail, never because mutants survived: each
survivor is for a person to classify (a fault the tests miss, an equivalent mutant, or one
that only changes speed). It is not run by CI: CONTRIBUTING.md gives how long a pass over
the default sample took, and what it found.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import hashlib
import os
import random
import re
import subprocess
import sys
import tempfile
import time
import tomllib
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from mutate_cache import (
    ROOT,
    Mutation,
    Outcome,
    Worker,
    only,
    pass_unchanged,
    test_each,
    usable_cpus,
)

SOURCES = ROOT / "src"
DEFAULT_SEED = 2026
DEFAULT_SAMPLE = 240
# What CMakeLists.txt compiles with, but for the optimisation, which the check needs not.
COMPILE_FLAGS = ["-std=c++17", "-fsyntax-only", "-Wall", "-Wextra", "-fno-exceptions",
                 "-fno-rtti", "-DNDEBUG"]


@dataclass(frozen=True)
class Mutant:
    id: str
    file: str  # src/<name>
    line: int  # the first line changed, from 1
    original: str  # the lines changed, as they were
    changed: str  # and as the mutant has them
    text: str  # the whole mutated file

    def as_mutation(self) -> Mutation:
        # The whole file is the text replaced: found exactly once, as Worker.apply needs.
        original = (ROOT / self.file).read_text()
        return Mutation(self.id, self.file, original, self.text,
                        f"{self.file}:{self.line}: {self.changed.strip()}")


# --- Making the mutants ---------------------------------------------------------------------


def mutator_requirement() -> str:
    with open(ROOT / "pyproject.toml", "rb") as file:
        extra = tomllib.load(file)["project"]["optional-dependencies"]["mutation"]
    return next(requirement for requirement in extra
                if requirement.split("==")[0] == "universalmutator")


def install_mutator(directory: Path, python: str) -> Path:
    """A venv of its own with the pinned universalmutator; returns its `mutate`."""
    venv = directory / "universalmutator"
    subprocess.run([python, "-m", "venv", str(venv)], check=True)
    subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "install", "--quiet",
                    "--disable-pip-version-check", mutator_requirement()], check=True)
    return venv / "bin" / "mutate"


def mutants_of(mutate: Path, directory: Path, source: Path) -> list[Mutant]:
    """Every distinct mutant universalmutator makes of `source`, in its own numbering."""
    out = directory / source.name
    out.mkdir()
    # It writes a scratch copy into its working directory.
    subprocess.run([str(mutate), str(source), "cpp", "--noCheck", "--mutantDir", str(out) + "/"],
                   cwd=out, check=True, capture_output=True, text=True)
    original = source.read_text()
    original_lines = original.splitlines(keepends=True)
    seen = set()
    made = []

    def number(path: Path) -> int:
        return int(re.search(r"\.mutant\.(\d+)\.", path.name).group(1))

    for path in sorted(out.glob(f"{source.stem}.mutant.*{source.suffix}"), key=number):
        text = path.read_text()
        if text == original or text in seen:
            continue
        seen.add(text)
        lines = text.splitlines(keepends=True)
        first = 0
        while (first < min(len(lines), len(original_lines))
               and lines[first] == original_lines[first]):
            first += 1
        tail = 0
        while (tail < len(lines) - first and tail < len(original_lines) - first
               and lines[-1 - tail] == original_lines[-1 - tail]):
            tail += 1
        made.append(Mutant(
            id=f"{source.stem}{source.suffix.replace('.', '-')}-{number(path)}",
            file=f"src/{source.name}",
            line=first + 1,
            original="".join(original_lines[first:len(original_lines) - tail]),
            changed="".join(lines[first:len(lines) - tail]),
            text=text,
        ))
    return made


# --- The compile check ----------------------------------------------------------------------


def including_units() -> dict[str, list[str]]:
    """For each file of src/, the translation units (src/*.cpp) that include it."""
    includes = {path.name: re.findall(r'^#include "([^"]+)"', path.read_text(), re.MULTILINE)
                for path in SOURCES.iterdir()}

    def closure(name, seen):
        for included in includes.get(name, []):
            if included not in seen:
                seen.add(included)
                closure(included, seen)
        return seen

    units: dict[str, list[str]] = {name: [] for name in includes}
    for unit in sorted(includes):
        if unit.endswith(".cpp"):
            for name in closure(unit, {unit}):
                units[name].append(unit)
    return units


def python_include(python: str) -> str:
    command = [python, "-c", "import sysconfig; print(sysconfig.get_paths()['include'])"]
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout.strip()


def compiles(mutant: Mutant, units: list[str], include: str, scratch: Path) -> bool:
    """Whether every unit that includes the mutated file compiles with the mutant in place."""
    directory = Path(tempfile.mkdtemp(dir=scratch))
    for path in SOURCES.iterdir():
        target = directory / path.name
        if path.name == Path(mutant.file).name:
            target.write_text(mutant.text)
        else:
            os.symlink(path, target)
    compiler = os.environ.get("CXX", "c++")
    try:
        for unit in units:
            command = [compiler, *COMPILE_FLAGS, "-I", include, str(directory / unit)]
            checked = subprocess.run(command, capture_output=True)
            if checked.returncode != 0:
                return False
        return True
    finally:
        for path in directory.iterdir():
            path.unlink()
        directory.rmdir()


def compilable(mutants: list[Mutant], include: str, scratch: Path, jobs: int) -> list[Mutant]:
    units = including_units()
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        verdicts = list(pool.map(
            lambda mutant: compiles(mutant, units[Path(mutant.file).name], include, scratch),
            mutants))
    return [mutant for mutant, ok in zip(mutants, verdicts, strict=True) if ok]


# --- Building and testing ------------------------------------------------------------------


class SampleWorker(Worker):
    """mutate_cache's Worker, which first compares the mutant's build with the unchanged one."""

    def __init__(self, directory: Path, pythons: list[str]):
        super().__init__(directory, pythons)
        self.pristine = None

    def module_files(self) -> list[str] | None:
        """The digests of each build's module file, or None when a build fails."""
        digests = []
        for build, environment in self.builds.values():
            built = subprocess.run(["ninja", "-C", str(build)], capture_output=True, text=True,
                                   env=environment)
            if built.returncode != 0:
                return None
            module = next(build.glob("status*.so"))
            digests.append(hashlib.sha256(module.read_bytes()).hexdigest())
        return digests

    def run(self, mutation: Mutation | None, killer: str | None = None) -> Outcome:
        if mutation is not None:
            start = time.monotonic()
            if self.pristine is None:
                self.apply(None)
                self.pristine = self.module_files()
            self.apply(mutation)
            if self.module_files() == self.pristine:
                return Outcome(mutation, False, "same code", time.monotonic() - start)
        return super().run(mutation, killer)


def verdict(outcome: Outcome) -> str:
    if outcome.broken:
        return "BROKEN"
    if outcome.killed:
        return "killed"
    return "same code" if outcome.by == "same code" else "SURVIVED"


def shorten(text: str, width: int) -> str:
    text = " ".join(text.split())
    return text if len(text) <= width else text[:width - 3] + "..."


def print_table(sample: list[Mutant], outcomes: dict[str, Outcome]) -> None:
    width = max(len(mutant.id) for mutant in sample)
    place = max(len(f"{mutant.file[4:]}:{mutant.line}") for mutant in sample)
    print()
    print(f"{'mutant':<{width}}  {'where':<{place}}  {'outcome':<9}  {'changed line':<64}  "
          "first failing test")
    print("-" * (width + place + 110))
    for mutant in sample:
        outcome = outcomes[mutant.id]
        by = outcome.by if outcome.killed or outcome.broken else ""
        print(f"{mutant.id:<{width}}  {mutant.file[4:] + ':' + str(mutant.line):<{place}}  "
              f"{verdict(outcome):<9}  {shorten(mutant.changed, 64):<64}  {by}")
    counts = {}
    for outcome in outcomes.values():
        counts[verdict(outcome)] = counts.get(verdict(outcome), 0) + 1
    print()
    print(", ".join(f"{count} {name}" for name, count in sorted(counts.items()))
          + f" of {len(sample)} sampled")


def write_markdown(path: Path, sample: list[Mutant], outcomes: dict[str, Outcome]) -> None:
    def cell(text):
        return shorten(text, 100).replace("|", "\\|")

    rows = ["| mutant | where | changed line | outcome | first failing test |",
            "|---|---|---|---|---|"]
    for mutant in sample:
        outcome = outcomes[mutant.id]
        by = outcome.by if outcome.killed or outcome.broken else ""
        rows.append(f"| {mutant.id} | {mutant.file[4:]}:{mutant.line} | `{cell(mutant.changed)}` "
                    f"| {verdict(outcome)} | {cell(by)} |")
    path.write_text("\n".join(rows) + "\n")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--python", action="append", default=[],
                        help="an interpreter to run the tests with; repeat for more "
                             "(default: this one)")
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED,
                        help=f"the seed of the sample (default: {DEFAULT_SEED})")
    parser.add_argument("--sample", type=int, default=DEFAULT_SAMPLE,
                        help=f"how many compiling mutants to test (default: {DEFAULT_SAMPLE})")
    parser.add_argument("--jobs", type=int, default=max(1, min(8, usable_cpus() // 2)),
                        help="mutants tested at once (default: half the CPUs this process "
                             "may use, at most 8)")
    parser.add_argument("--only", default="", help="comma-separated ids of sampled mutants to test")
    parser.add_argument("--list", action="store_true",
                        help="print the sample with each mutant's change, and exit")
    parser.add_argument("--markdown", type=Path, help="also write the table to this file")
    args = parser.parse_args()
    pythons = args.python or [sys.executable]

    with tempfile.TemporaryDirectory(prefix="status-sampled-mutants-") as work:
        work = Path(work)
        start = time.monotonic()
        mutate = install_mutator(work, pythons[0])
        (work / "mutants").mkdir()
        mutants = [mutant for source in sorted(SOURCES.iterdir())
                   for mutant in mutants_of(mutate, work / "mutants", source)]
        print(f"mutate_sample: {len(mutants)} distinct mutants of {len(list(SOURCES.iterdir()))} "
              f"files", flush=True)
        (work / "compile").mkdir()
        kept = compilable(mutants, python_include(pythons[0]), work / "compile",
                          usable_cpus())
        print(f"mutate_sample: {len(kept)} compile ({time.monotonic() - start:.0f} s so far)",
              flush=True)
        sample = random.Random(args.seed).sample(kept, min(args.sample, len(kept)))
        sample.sort(key=lambda mutant: (mutant.file, mutant.line, mutant.id))
        print(f"mutate_sample: {len(sample)} sampled with seed {args.seed}", flush=True)
        if args.list:
            for mutant in sample:
                print(f"--- {mutant.id} {mutant.file}:{mutant.line}")
                print("".join(f"-{line}" for line in mutant.original.splitlines(keepends=True)),
                      end="")
                print("".join(f"+{line}" for line in mutant.changed.splitlines(keepends=True)),
                      end="")
            return
        if args.only:
            sample = only(sample, args.only, "mutate_sample: not in the sample:")

        jobs = max(1, min(args.jobs, len(sample)))
        workers = [SampleWorker(work / f"worker-{index}", pythons) for index in range(jobs)]
        pass_unchanged(workers[0], "mutate_sample")
        by_id = {mutant.id: mutant for mutant in sample}
        outcomes = test_each(workers, [mutant.as_mutation() for mutant in sample],
                             lambda mutation, outcome: (
                                 f"{mutation.id} ({by_id[mutation.id].file}:"
                                 f"{by_id[mutation.id].line}): {verdict(outcome)}"))
    print_table(sample, outcomes)
    if args.markdown:
        write_markdown(args.markdown, sample, outcomes)
    print(f"mutate_sample: {time.monotonic() - start:.0f} s in all")


if __name__ == "__main__":
    main()
