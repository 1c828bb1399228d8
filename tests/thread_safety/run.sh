#!/usr/bin/env bash
# The thread-safety check refuses a file that touches guarded state without
# its lock, naming both faults; and, run on a scratch tree with such a file
# planted in every folder of sources under pkg/ and cmd/, it refuses each of
# them by name, so no package is left out of the check.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
fixture=tests/thread_safety/unguarded.cpp
fails=0

rc=0
out=$(bash "$root/scripts/check-thread-safety.sh" "$fixture" 2>&1) || rc=$?
if [ "$rc" -eq 0 ]; then
  echo "FAIL: the unguarded fixture passed the check"
  fails=1
fi
for want in "reading variable 'n_' requires holding mutex 'mu_'" "calling function 'bumpLocked' requires holding mutex 'mu_'"; do
  if ! grep -qF -- "$want" <<<"$out"; then
    echo "FAIL: no \"$want\" in:"
    printf '%s\n' "$out"
    fails=1
  fi
done
[ "$fails" -eq 0 ] && echo "ok   the unguarded fixture is refused"

# The scratch tree: the check, the locks it knows, and the fixture planted
# in each folder of the real tree that holds sources, as a source of that
# folder (tests and benchmarks are not checked, so it is named as neither).
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/scripts" "$scratch/pkg/core"
cp "$root/scripts/check-thread-safety.sh" "$scratch/scripts/"
cp "$root/pkg/core/mutex.h" "$root/pkg/core/thread_annotations.h" "$scratch/pkg/core/"
mapfile -t folders < <(cd "$root" && git ls-files -- 'pkg/*.cpp' 'cmd/*.cpp' | xargs -n1 dirname | sort -u)
if [ "${#folders[@]}" -lt 20 ]; then
  echo "FAIL: only ${#folders[@]} folders of sources found under pkg/ and cmd/"
  exit 1
fi
for d in "${folders[@]}"; do
  mkdir -p "$scratch/$d"
  cp "$root/$fixture" "$scratch/$d/planted_unguarded.cpp"
done
git -C "$scratch" init -q
git -C "$scratch" add -A
rc=0
out=$(bash "$scratch/scripts/check-thread-safety.sh" 2>&1) || rc=$?
if [ "$rc" -eq 0 ]; then
  echo "FAIL: the scratch tree with planted faults passed the check"
  fails=1
fi
missed=0
for d in "${folders[@]}"; do
  if ! grep -qF -- "$d/planted_unguarded.cpp:9:23: error: reading variable 'n_' requires holding mutex 'mu_'" <<<"$out"; then
    echo "FAIL: the fault planted in $d was not named"
    missed=1
  fi
done
if [ "$missed" -ne 0 ]; then
  printf '%s\n' "$out" | head -40
  fails=1
else
  echo "ok   a fault planted in each of ${#folders[@]} folders is refused by name"
fi
exit "$fails"
