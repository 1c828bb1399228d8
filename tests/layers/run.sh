#!/usr/bin/env bash
# The layering check against the tree as it is (it must pass) and against
# scratch copies with one breach each (it must fail, naming the line).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
check="$root/scripts/check-layers.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fresh() {
  rm -rf "$scratch/tree"
  mkdir -p "$scratch/tree"
  cp "$root/CMakeLists.txt" "$scratch/tree/"
  cp -r "$root/pkg" "$root/cmd" "$scratch/tree/"
}

fails=0
# expect_breach NAME PATTERN: the check fails and prints a line matching PATTERN.
expect_breach() {
  local out rc=0
  out=$(bash "$check" "$scratch/tree" 2>&1) || rc=$?
  if [ "$rc" -ne 1 ] || ! grep -qE -- "$2" <<<"$out"; then
    echo "FAIL $1: exit $rc, output:"
    printf '%s\n' "$out"
    fails=1
  else
    echo "ok   $1"
  fi
}

fresh
if out=$(bash "$check" "$scratch/tree" 2>&1); then
  echo "ok   the tree as it is passes"
else
  echo "FAIL the tree as it is: $out"
  fails=1
fi

fresh
printf '#include "pkg/api/routes.h"\n' >>"$scratch/tree/pkg/core/error.h"
expect_breach "an upward include" \
  '^pkg/core/error\.h:[0-9]+: package core includes pkg/api/\.\.\.: api comes after core in TORVEX_PACKAGES$'

fresh
printf '#include "pkg/workspace/file.h"\n' >>"$scratch/tree/pkg/sse/bus.cpp"
expect_breach "an include of a package the target does not link" \
  '^pkg/sse/bus\.cpp:[0-9]+: includes pkg/workspace/\.\.\. of package workspace, which sse does not link$'

fresh
sed -i 's|^  DEPS torvex::core torvex::models torvex::platform)$|  DEPS torvex::core torvex::models torvex::platform torvex::hunt)|' \
  "$scratch/tree/pkg/sse/CMakeLists.txt"
expect_breach "an upward link" \
  '^pkg/sse/CMakeLists\.txt:1: sse links torvex::hunt: package sse uses hunt, which comes after it in TORVEX_PACKAGES$'

exit "$fails"
