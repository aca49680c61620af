# Sourced by .ci/run and the scripts beside this one: find_python prints a CPython 3.12
# that really runs: $PYTHON when set, else python3.12 from PATH, else pyenv's 3.12.
# (A pyenv shim named python3.12 may be on PATH and fail until a 3.12 is selected.)

python_runs() {
    [ -n "$1" ] && "$1" -c 'import sys; assert sys.version_info[:2] == (3, 12)' >/dev/null 2>&1
}

find_python() {
    if [ -n "${PYTHON:-}" ]; then
        python_runs "$PYTHON" && { echo "$PYTHON"; return; }
        echo "PYTHON=$PYTHON is not a CPython 3.12 that runs" >&2
        return 1
    fi
    if python_runs "$(command -v python3.12 || true)"; then
        command -v python3.12
        return
    fi
    if command -v pyenv >/dev/null 2>&1; then
        local candidate
        for candidate in "$(pyenv root)"/versions/3.12*/bin/python3.12; do
            python_runs "$candidate" && { echo "$candidate"; return; }
        done
    fi
    echo "no CPython 3.12 found: set PYTHON" >&2
    return 1
}
