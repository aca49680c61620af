# Sourced by scripts/format.sh and scripts/lint.sh.
#
#   install_lint_tool NAME VENV
#
# makes a venv VENV and installs into it, from the package index, the release of NAME
# that pyproject.toml's `lint` extra pins, so that every developer and CI use the same
# one; its commands are then in VENV/bin.

source scripts/find_python.sh

install_lint_tool() {
    local name="$1" venv="$2" python requirement
    python="$(find_python)" || return 2
    requirement="$("$python" -c '
import sys, tomllib
with open("pyproject.toml", "rb") as file:
    lint = tomllib.load(file)["project"]["optional-dependencies"]["lint"]
print(*[requirement for requirement in lint if requirement.split("==")[0] == sys.argv[1]])
' "$name")"
    if [ -z "$requirement" ]; then
        echo "no $name in the lint extra of pyproject.toml" >&2
        return 2
    fi
    "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install --quiet --disable-pip-version-check "$requirement"
}
