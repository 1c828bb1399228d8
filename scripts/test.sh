#!/usr/bin/env bash
# First checks that the C++ sources are formatted (scripts/check-format.sh)
# and that the packages point down (scripts/check-layers.sh). Then builds
# once, with clang, AddressSanitizer and UndefinedBehaviorSanitizer, with
# warnings as errors and with clang's thread-safety analysis of the
# annotated locks (a lock not kept fails the build, as
# scripts/check-thread-safety.sh would), in build-test/; and runs every
# test in parallel against that build: any sanitizer report, of a test or of
# the program a suite drives, fails the run. Then fuzzes each decoder
# briefly (TORVEX_FUZZ_SECONDS, 10 by default; 0 skips it) with the fuzz
# targets of that same build, whose libraries are instrumented for the
# fuzzer's coverage too. Each step prints its time when it ends:
#   ==== step <name>: <wall>s wall, <user>s user, <sys>s sys
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-test

# step NAME COMMAND...: runs the command and prints its times (of the
# processes it ran: bash's times, before and after), whether it passed or
# not; its status is the command's.
step_times=$(mktemp)
trap 'rm -f "$step_times"' EXIT
step() {
  local name="$1" start rc=0
  shift
  start=$SECONDS
  times >"$step_times"
  "$@" || rc=$?
  times >>"$step_times"
  awk -v n="$name" -v w=$((SECONDS - start)) '
    function sec(v, t) { split(v, t, /[ms]/); return t[1] * 60 + t[2] }
    NR % 2 == 0 { u[NR / 2] = sec($1); s[NR / 2] = sec($2) }
    END { printf "==== step %s: %ds wall, %.0fs user, %.0fs sys\n", n, w, u[2] - u[1], s[2] - s[1] }' "$step_times" >&2
  return "$rc"
}

clang=$(command -v clang++-19 || true)
if [ -z "$clang" ]; then
  echo "test: clang++-19 not found (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

step format bash scripts/check-format.sh
step layers bash scripts/check-layers.sh
step configure cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVEX_BENCHMARKS=OFF \
  -DCMAKE_CXX_COMPILER="$clang" -DCMAKE_C_COMPILER="${clang/clang++/clang}" \
  -DTORVEX_SANITIZE=address,undefined -DTORVEX_FUZZ=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
step build ninja -C "$build"

# The suites' programs write their reports here (log_path); nobody reads
# their standard error to the end.
reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
status=0
step tests sh -c 'cd "$1" && exec ctest --output-on-failure --no-tests=error -j"$(nproc)"' sh "$build" || status=$?
found=$(find "$reports" -type f | sort)
if [ -n "$found" ]; then
  for f in $found; do
    echo "==== sanitizer report $f"
    cat "$f"
  done
  echo "sanitizer reports: $(echo "$found" | wc -l)" >&2
  status=1
fi
[ "$status" -eq 0 ] || exit "$status"

seconds="${TORVEX_FUZZ_SECONDS:-10}"
if [ "$seconds" -gt 0 ]; then
  step fuzz env TORVEX_FUZZ_BUILD="$build" bash scripts/fuzz.sh "$seconds"
fi
