#!/usr/bin/env bash
# Checks the tree's C and C++ sources against .clang-format: lists the files
# clang-format would change and fails when there is one. --fix rewrites them
# instead. The sources are the files git knows (tracked or new, not ignored),
# so build trees and their generated files stay out.
#   scripts/check-format.sh [--fix]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# shellcheck source=deps.sh
source scripts/deps.sh
snv_need clang-format

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -d '' files < <(git ls-files -z -co --exclude-standard -- '*.c' '*.cpp' '*.h' | sort -z)
else
  # A tree without git (an unpacked archive): every source outside the
  # build trees.
  mapfile -d '' files < <(find . -path './build*' -prune -o -path ./out -prune -o -type f \
    \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -printf '%P\0' | sort -z)
fi
[ ${#files[@]} -gt 0 ] || { echo "no C or C++ sources found" >&2; exit 2; }
if [ "${1:-}" = --fix ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P 6 clang-format -i --style=file
  exit 0
fi
[ $# -eq 0 ] || { echo "usage: $0 [--fix]" >&2; exit 2; }
# One line per file clang-format would change.
bad=$(printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P 6 sh -c 'clang-format --style=file "$1" | cmp -s - "$1" || echo "$1"' sh | sort)
if [ -n "$bad" ]; then
  echo "not formatted (bash scripts/check-format.sh --fix rewrites them):"
  echo "$bad"
  exit 1
fi
echo "formatted: ${#files[@]} files"
