#!/usr/bin/env bash
# Memcheck over every path of the module: a slice of the test suite under valgrind.
#
#   scripts/valgrind.sh [pytest arguments...]     (default: the memcheck slice)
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
# turn). The run fails on any memcheck error (a child's fails its test) or failed test.
#
# PYTHON: the CPython 3.12 to use (default: the first python3.12 on PATH that runs,
# else pyenv's).
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/find_python.sh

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
STATUS_TESTS_LIGHT=1 PYTHONMALLOC=malloc valgrind --quiet --error-exitcode=1 \
    --leak-check=no --fair-sched=yes --trace-children=yes --num-callers=40 \
    --suppressions="$PWD/scripts/valgrind.supp" \
    "$WORK/venv/bin/python" -m pytest -q -p no:cacheprovider "$@"
