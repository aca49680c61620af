#!/usr/bin/env bash
# The tests against a build of the module with AddressSanitizer and UBSan.
#
#   scripts/sanitize.sh [X.Y] [--shards N] [pytest arguments...]
#                                               (default: 3.12, one process, all of tests/)
#
# Builds the module with -DSTATUS_SANITIZE=ON (a Debug build, so the module's
# assertions are on) into a venv of its own, then runs pytest with the ASan runtime
# preloaded into the release interpreter. PYTHONMALLOC=malloc makes every Python
# object a malloc block of its own, so that ASan sees a use of a freed object rather
# than a read inside a pymalloc arena. STATUS_TESTS_SANITIZED=1 tells the tests that
# the module's frames are a Debug build's with ASan's redzones, several times larger
# than a release build's (tests/test_recursion.py gives its threads larger stacks).
# Interpreters started by the tests inherit all of this. Every sanitizer report goes to
# a log file; the script fails when pytest
# fails or when any report was written, even by a child process. --shards N runs the tests
# in N processes at once (pytest-xdist, from the test extra), each with the same runtime.
#
# The interpreter is found by scripts/find_python.sh: PYTHON312 or PYTHON313 (PYTHON for
# 3.12) chooses one. CXX: the compiler whose ASan runtime is preloaded (default: g++).
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/find_python.sh

VERSION=3.12
if [[ "${1:-}" =~ ^[0-9]+\.[0-9]+$ ]]; then
    VERSION="$1"
    shift
fi
SHARDS=1
if [ "${1:-}" = --shards ]; then
    SHARDS="$2"
    shift 2
fi
PYTHON="$(find_python "$VERSION")" || exit 2
LIBASAN="$("${CXX:-g++}" -print-file-name=libasan.so)"
if [ ! -e "$LIBASAN" ]; then
    echo "sanitize.sh: ${CXX:-g++} has no libasan.so" >&2
    exit 2
fi

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
echo "sanitize.sh: building with $PYTHON into $WORK/venv"
"$PYTHON" -m venv "$WORK/venv"
"$WORK/venv/bin/python" -m pip install --quiet --disable-pip-version-check \
    --config-settings=cmake.define.STATUS_SANITIZE=ON \
    --config-settings=cmake.build-type=Debug \
    ".[test]"
# Where the venv installed the module, asked without importing it: the module needs the
# ASan runtime preloaded.
site_packages="$("$WORK/venv/bin/python" -c \
    'import sysconfig; print(sysconfig.get_path("platlib"))')"
module_symbols="$(nm -D "$site_packages"/status.*.so)"
if [[ "$module_symbols" != *__asan_init* || "$module_symbols" != *__ubsan_* ]]; then
    echo "sanitize.sh: the module was built without ASan and UBSan" >&2
    exit 2
fi

REPORTS="$WORK/reports"
mkdir "$REPORTS"
# detect_leaks=0: the interpreter keeps much of its memory to the end of the process.
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0:log_path=$REPORTS/asan:print_summary=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$REPORTS/ubsan"

SHARDING=()
if [ "$SHARDS" -gt 1 ]; then
    SHARDING=(-n "$SHARDS")
fi
set +e
LD_PRELOAD="$LIBASAN" PYTHONMALLOC=malloc STATUS_TESTS_SANITIZED=1 \
    "$WORK/venv/bin/python" -m pytest -q -p no:cacheprovider "${SHARDING[@]}" "${@:-tests}"
tests_status=$?
set -e

if compgen -G "$REPORTS/*" >/dev/null; then
    echo "sanitize.sh: sanitizer reports:" >&2
    for report in "$REPORTS"/*; do
        echo "--- $(basename "$report")" >&2
        cat "$report" >&2
    done
    exit 1
fi
if [ "$tests_status" -ne 0 ]; then
    echo "sanitize.sh: pytest failed ($tests_status), with no sanitizer report" >&2
    exit "$tests_status"
fi
echo "sanitize.sh: no sanitizer report"
