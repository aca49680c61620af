#!/usr/bin/env bash
# The C++ sources in src/ formatted by the committed .clang-format, with the one
# clang-format release that pyproject.toml's `lint` extra pins (from the package index,
# into a venv of its own, so that every developer and CI format alike).
#
#   scripts/format.sh            rewrite the files in place
#   scripts/format.sh --check    rewrite nothing: print the diff of each file that is not
#                                formatted and fail when there is one
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
    "") check=false ;;
    --check) check=true ;;
    *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac

source scripts/lint_tools.sh
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
install_lint_tool clang-format "$WORK/venv" || exit 2
CLANG_FORMAT="$WORK/venv/bin/clang-format"

mapfile -t sources < <(find src -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.c' -o -name '*.h' \) | sort)
if ! $check; then
    "$CLANG_FORMAT" -i "${sources[@]}"
    echo "format.sh: formatted ${#sources[@]} files with $("$CLANG_FORMAT" --version)"
    exit 0
fi

unformatted=0
for source in "${sources[@]}"; do
    if ! "$CLANG_FORMAT" "$source" | diff -u --label "$source" --label "$source (formatted)" \
        "$source" -; then
        unformatted=$((unformatted + 1))
    fi
done
if [ "$unformatted" -ne 0 ]; then
    echo "format.sh: $unformatted of ${#sources[@]} files are not formatted by" \
        "$("$CLANG_FORMAT" --version); scripts/format.sh formats them" >&2
    exit 1
fi
echo "format.sh: ${#sources[@]} files formatted as $("$CLANG_FORMAT" --version) formats them"
