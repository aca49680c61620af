#!/usr/bin/env bash
# The Python of tests/, bench/ and scripts/ checked by ruff, with the rules configured in
# pyproject.toml ([tool.ruff]) and the one ruff release that its `lint` extra pins (from
# the package index, into a venv of its own, so that every developer and CI check alike).
# It only checks: it rewrites no file.
#
#   scripts/lint.sh [ruff check arguments...]     (default: tests bench scripts)
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/find_python.sh
PYTHON="$(find_python)" || exit 2
requirement="$("$PYTHON" -c '
import tomllib
with open("pyproject.toml", "rb") as file:
    lint = tomllib.load(file)["project"]["optional-dependencies"]["lint"]
print(*[requirement for requirement in lint if requirement.startswith("ruff")])')"

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
"$PYTHON" -m venv "$WORK/venv"
"$WORK/venv/bin/python" -m pip install --quiet --disable-pip-version-check "$requirement"
RUFF="$WORK/venv/bin/ruff"

if [ "$#" -eq 0 ]; then
    set -- tests bench scripts
fi
echo "lint.sh: $("$RUFF" --version) over $*"
"$RUFF" check --no-cache "$@"
