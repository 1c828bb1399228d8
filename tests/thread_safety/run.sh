#!/usr/bin/env bash
# The thread-safety check refuses a file that touches guarded state without
# its lock, naming both faults.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
rc=0
out=$(bash "$root/scripts/check-thread-safety.sh" tests/thread_safety/unguarded.cpp 2>&1) || rc=$?
fails=0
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
exit "$fails"
