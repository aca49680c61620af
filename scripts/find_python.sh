# Sourced by .ci/run and the scripts beside this one.
#
#   find_python [X.Y]      (default: 3.12)
#
# prints the executable of a CPython X.Y that really runs: $PYTHONXY (PYTHON312,
# PYTHON313; for 3.12 also $PYTHON) when set, else pythonX.Y from PATH, else pyenv's X.Y.
# A pyenv shim named pythonX.Y may be on PATH and fail where no X.Y is selected (the
# repository's .python-version selects 3.12 and 3.13), so each candidate is run, and
# what is printed is the interpreter's own path, which works from any directory.

python_executable() {
    [ -n "$2" ] && "$2" -c '
import sys
if sys.implementation.name == "cpython" and "%d.%d" % sys.version_info[:2] == sys.argv[1]:
    print(sys.executable)
' "$1" 2>/dev/null | grep .
}

find_python() {
    local version="${1:-3.12}"
    local variable="PYTHON${version//./}"
    local override="${!variable:-}"
    if [ -z "$override" ] && [ "$version" = 3.12 ]; then
        variable=PYTHON
        override="${PYTHON:-}"
    fi
    if [ -n "$override" ]; then
        python_executable "$version" "$override" && return
        echo "$variable=$override is not a CPython $version that runs" >&2
        return 1
    fi
    python_executable "$version" "$(command -v "python$version" || true)" && return
    if command -v pyenv >/dev/null 2>&1; then
        local candidate
        for candidate in "$(pyenv root)"/versions/"$version"*/bin/"python$version"; do
            python_executable "$version" "$candidate" && return
        done
    fi
    echo "no CPython $version found: set $variable" >&2
    return 1
}
