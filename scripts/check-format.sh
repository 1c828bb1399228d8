#!/usr/bin/env bash
# Checks that every C++ source of the tree is formatted as .clang-format
# says (clang-format 19); prints each file that is not and exits 1.
# With --fix it formats them in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=$(command -v clang-format-19 || true)
if [ -z "$fmt" ]; then
  echo "check-format: clang-format-19 not found (scripts/install-deps.sh installs it)" >&2
  exit 2
fi
mapfile -t files < <(git ls-files -- 'pkg/*.h' 'pkg/*.cpp' 'cmd/*.h' 'cmd/*.cpp' 'tests/*.h' 'tests/*.cpp')
if [ "${1:-}" = "--fix" ]; then
  "$fmt" -i -- "${files[@]}"
  exit 0
fi
# One run over every file; each place it would change is a diagnostic that
# starts with the file's name.
if out=$("$fmt" --dry-run --Werror -- "${files[@]}" 2>&1); then
  exit 0
fi
bad=$(sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*/\1/p' <<<"$out" | sort -u)
if [ -z "$bad" ]; then
  printf '%s\n' "$out" >&2
  exit 2
fi
for f in $bad; do
  echo "$f: not formatted as .clang-format says (scripts/check-format.sh --fix formats it)"
done
exit 1
