#!/usr/bin/env bash
# The Python of tests/, bench/ and scripts/ checked by ruff, with the rules configured in
# pyproject.toml ([tool.ruff]) and the one ruff release that its `lint` extra pins (from
# the package index, into a venv of its own, so that every developer and CI check alike).
# It only checks: it rewrites no file.
#
#   scripts/lint.sh [ruff check arguments...]     (default: tests bench scripts)
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/lint_tools.sh
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
install_lint_tool ruff "$WORK/venv" || exit 2
RUFF="$WORK/venv/bin/ruff"

if [ "$#" -eq 0 ]; then
    set -- tests bench scripts
fi
echo "lint.sh: $("$RUFF" --version) over $*"
"$RUFF" check --no-cache "$@"
