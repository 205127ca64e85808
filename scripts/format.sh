#!/usr/bin/env bash
# Formats every tracked C++ file in place with the .clang-format nearest to it (the Qt style at the
# top, the plain C++ style of service/ and what tests it). --check only reports, and fails when a
# file would change (the format_check test).
# usage: format.sh [--check]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "not a git work tree: nothing to format" >&2
  exit 77
fi
clang_format=${CLANG_FORMAT:-clang-format}
mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp' '*.h' '*.cc')
# Files deleted in the work tree but not yet in the index.
existing=()
for f in "${files[@]}"; do [ -f "$f" ] && existing+=("$f"); done
[ ${#existing[@]} -gt 0 ] || exit 0
if [ "${1:-}" = --check ]; then
  # One line per file that differs, then clang-format's own details.
  "$clang_format" --dry-run --Werror "${existing[@]}"
else
  "$clang_format" -i "${existing[@]}"
fi
