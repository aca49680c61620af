#!/usr/bin/env bash
# Memcheck over every path of the module: a slice of the test suite under valgrind.
#
#   scripts/valgrind.sh [--shards N] [pytest arguments...]     (default: the memcheck slice)
#
# Builds the module (optimised, with debug info) into a venv of its own and runs pytest
# under valgrind memcheck with the tests that take each path of the module: every class
# and operand, every binding fault, every exception a call can raise, each outcome of
# _get_threshold, the attributes, the name caches, callbacks that rebind, unbind and
# free the names and objects a call is using, threads, re-imports, failed imports and
# sub-interpreters. The fresh interpreters those tests start run under memcheck too.
#
# The slice is chosen by the tests' markers (pyproject.toml): those marked `memcheck`, but
# for those also marked `slow_under_memcheck`, a fresh interpreter per case or a
# hypothesis run whose paths tests of the slice take in process.
#
# PYTHONMALLOC=malloc makes every Python object a malloc block of its own, so that
# memcheck sees a read of a freed object. STATUS_TESTS_LIGHT=1 (tests/hostile.py) has
# each test repeat its paths a few times rather than many, and bound its races by calls
# rather than time: valgrind runs one thread at a time (--fair-sched=yes takes them in
# turn). The run fails on any memcheck error or failed test: every process under memcheck
# writes its errors to a log file of its own (a child's errors fail its test as well), and
# any log that is not empty is printed and fails the run.
#
# --shards N (default: 1) runs the tests in N processes at once, each under memcheck:
# pytest-xdist (from the test extra) hands the tests out from a pytest process that runs
# outside valgrind, since it only hands out tests and collects their reports.
#
# PYTHON: the CPython 3.12 to use (default: the first python3.12 on PATH that runs,
# else pyenv's).
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/find_python.sh

SHARDS=1
if [ "${1:-}" = --shards ]; then
    SHARDS="$2"
    shift 2
fi
PYTHON="$(find_python)" || exit 2
if ! command -v valgrind >/dev/null 2>&1; then
    echo "valgrind.sh: valgrind is not installed" >&2
    exit 2
fi

SLICE="memcheck and not slow_under_memcheck"

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
echo "valgrind.sh: building with $PYTHON into $WORK/venv"
"$PYTHON" -m venv "$WORK/venv"
"$WORK/venv/bin/python" -m pip install --quiet --disable-pip-version-check \
    --config-settings=cmake.build-type=RelWithDebInfo ".[test]"

if [ "$#" -eq 0 ]; then
    set -- -m "$SLICE" tests
fi
# The tests' bytecode (pytest's rewritten test modules and the modules beside them), written
# once by a collection outside valgrind, so that no process under memcheck compiles it: each
# shard collects the tests, and many tests start fresh interpreters that import them. Bytecode
# is written even where PYTHONDONTWRITEBYTECODE is set, for this step only.
env -u PYTHONDONTWRITEBYTECODE "$WORK/venv/bin/python" -m pytest --collect-only -q \
    -p no:cacheprovider "$@" >/dev/null

REPORTS="$WORK/reports"
mkdir "$REPORTS"
# The venv's interpreter under memcheck, as one command: what runs the tests.
MEMCHECK_PYTHON="$WORK/python-under-memcheck"
printf '#!/bin/sh\nexec valgrind %s "$@"\n' "$(printf '%q ' --quiet --error-exitcode=1 \
    --leak-check=no --fair-sched=yes --trace-children=yes --num-callers=40 \
    --log-file="$REPORTS/memcheck.%p" --suppressions="$PWD/scripts/valgrind.supp" \
    "$WORK/venv/bin/python")" >"$MEMCHECK_PYTHON"
chmod +x "$MEMCHECK_PYTHON"

export STATUS_TESTS_LIGHT=1 PYTHONMALLOC=malloc
set +e
if [ "$SHARDS" -gt 1 ]; then
    "$WORK/venv/bin/python" -m pytest -q -p no:cacheprovider --dist load \
        --tx "$SHARDS*popen//python=$MEMCHECK_PYTHON" "$@"
else
    "$MEMCHECK_PYTHON" -m pytest -q -p no:cacheprovider "$@"
fi
tests_status=$?
set -e

reported=0
for report in "$REPORTS"/*; do
    if [ -s "$report" ]; then
        echo "--- valgrind.sh: $(basename "$report")" >&2
        cat "$report" >&2
        reported=$((reported + 1))
    fi
done
if [ "$reported" -ne 0 ]; then
    echo "valgrind.sh: memcheck reported errors in $reported processes" >&2
    exit 1
fi
if [ "$tests_status" -ne 0 ]; then
    echo "valgrind.sh: pytest failed ($tests_status), with no memcheck error" >&2
    exit "$tests_status"
fi
echo "valgrind.sh: no memcheck error"
