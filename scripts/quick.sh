#!/usr/bin/env bash
# The quick tier, for everyday work: in lanes at the same time (scripts/lanes.sh), the
# formatting check of src/, the lint, the check that each mutation's text still occurs
# exactly once in the code (no build), and on CPython 3.12 and 3.13 each the light suite
# and the README's examples, against the module built from this checkout with -Werror. The
# light suite is the suite as scripts/valgrind.sh runs it, without valgrind:
# STATUS_TESTS_LIGHT=1 (tests/hostile.py: each test repeats its paths a few times rather
# than many) with PYTHONMALLOC=malloc, under which tests/test_leaks.py compares reference
# counts only; counting the allocator's blocks needs many calls to tell a leak from noise.
#
#   bash scripts/quick.sh [LANE...]     (default: every lane)
#
# The module is installed into venvs of this script's own, build/quick/venv-X.Y, made with
# the test extra on first use (and again when pyproject.toml changes); each run rebuilds it
# in build/quick/build-X.Y, where Ninja recompiles only the sources that changed. The
# interpreters are found by scripts/find_python.sh (PYTHON312, PYTHON313). The full tier is
# .ci/run. Each lane's log is $QUICK_LOGS/LANE.log (default: build/quick/logs).
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/find_python.sh
source scripts/lanes.sh

QUICK="$PWD/build/quick"
if [ -z "${QUICK_LOGS:-}" ]; then
    rm -rf "$QUICK/logs"
fi
LOGS="${QUICK_LOGS:-$QUICK/logs}"
mkdir -p "$LOGS"

# quick_venv X.Y: the venv of X.Y with the test extra, and the module of this checkout in it.
quick_venv() {
    local venv="$QUICK/venv-$1" stamp
    stamp="$(sha256sum pyproject.toml | cut -d ' ' -f 1)"
    if [ "$(cat "$venv/stamp" 2>/dev/null)" != "$stamp" ]; then
        rm -rf "$venv"
        "$(find_python "$1")" -m venv "$venv"
        "$venv/bin/python" -m pip install --quiet --disable-pip-version-check ".[test]"
        echo "$stamp" >"$venv/stamp"
    fi
    # Without build isolation: the test extra's scikit-build-core, CMake and Ninja build it.
    PATH="$venv/bin:$PATH" "$venv/bin/python" -m pip install --quiet --disable-pip-version-check \
        --no-deps --no-build-isolation --force-reinstall \
        --config-settings=build-dir="$QUICK/build-$1" \
        --config-settings=cmake.define.STATUS_WARNINGS_AS_ERRORS=ON .
}

# The light suite, over $JOBS processes.
light_suite() {
    quick_venv "$1"
    "$QUICK/venv-$1/bin/python" -m doctest README.md
    echo "quick.sh: the README's examples pass on $1"
    STATUS_TESTS_LIGHT=1 PYTHONMALLOC=malloc "$QUICK/venv-$1/bin/python" -m pytest -q \
        -p no:cacheprovider \
        -n "$([ "$JOBS" -gt 1 ] && echo "$JOBS" || echo 0)"
}

check_texts() {
    "$(find_python 3.12)" scripts/mutate_cache.py --check-texts
}

#    name               needs  jobs  command
lane light-suite-3.12   -      6     light_suite 3.12
lane light-suite-3.13   -      6     light_suite 3.13
lane format             -      1     bash scripts/format.sh --check
lane lint               -      1     bash scripts/lint.sh
lane mutation-texts     -      1     check_texts

run_lanes "$@"
