#!/usr/bin/env bash
# Memcheck over every path of the module: a slice of the test suite under valgrind.
#
#   scripts/valgrind.sh [pytest arguments...]     (default: the slice below)
#
# Builds the module (optimised, with debug info) into a venv of its own and runs pytest
# under valgrind memcheck with the tests that take each path of the module: every class
# and operand, every binding fault, every exception a call can raise, each outcome of
# _get_threshold, the attributes, the name caches, callbacks that rebind, unbind and
# free the names and objects a call is using, threads, re-imports, failed imports and
# sub-interpreters. The fresh interpreters those tests start run under memcheck too.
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

# The slice: every test of these, but for the ones a fresh interpreter per case makes
# slow under memcheck where an in-process test takes the same path, and the hypothesis
# runs (the tables take their paths).
SLICE=(
    tests/test_classification.py
    tests/test_module_function.py
    tests/test_introspection.py
    tests/test_thresholds.py
    tests/test_name_cache.py
    tests/test_cache_soundness.py
    tests/test_hostile.py
    tests/test_leaks.py
    tests/test_threads.py::test_calls_racing_against_rebinding
    tests/test_subinterpreters.py
    # Failed imports: no enum, no Enum in it, a __prepare__ without a mapping, an
    # os.environ without get; each followed by an import that succeeds.
    tests/test_module_entry.py::TestImportOfEnum::test_no_module_enum
    "tests/test_module_entry.py::TestImportOfEnum::test_cannot_import_name[module without Enum or file]"
    "tests/test_health_status.py::test_prepare_must_return_a_mapping[int]"
    tests/test_module_entry.py::TestFailedImport::test_failure_then_recovery
    # The class as imported, and the enumeration's behaviour.
    tests/test_health_status.py::TestClass
    tests/test_health_status.py::test_enumeration_behaves_like_the_class_statement
)
LEFT_OUT="not TestDifferential and not test_environment_value and not test_each_variable_alone \
and not pydoc_page and not help_shows_the_pydoc_page"

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
echo "valgrind.sh: building with $PYTHON into $WORK/venv"
"$PYTHON" -m venv "$WORK/venv"
"$WORK/venv/bin/python" -m pip install --quiet --disable-pip-version-check \
    --config-settings=cmake.build-type=RelWithDebInfo ".[test]"

if [ "$#" -eq 0 ]; then
    set -- -k "$LEFT_OUT" "${SLICE[@]}"
fi
STATUS_TESTS_LIGHT=1 PYTHONMALLOC=malloc valgrind --quiet --error-exitcode=1 \
    --leak-check=no --fair-sched=yes --trace-children=yes --num-callers=40 \
    --suppressions="$PWD/scripts/valgrind.supp" \
    "$WORK/venv/bin/python" -m pytest -q -p no:cacheprovider "$@"
