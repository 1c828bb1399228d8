#!/usr/bin/env bash
# Builds the fuzz targets (tests/fuzz) with clang in a build folder of their
# own (TORVEX_FUZZ_BUILD, build-fuzz by default) and runs each for SECONDS
# on its seed corpus (tests/fuzz/corpus/<name>), TORVEX_FUZZ_JOBS at a time
# (half the cores by default). One line per target:
#   fuzz <target>: <runs> runs, <n> crashes
# Exits non-zero when any target crashed; the inputs that crashed are kept
# under <build>/fuzz-work/<target>/artifacts. Names after SECONDS pick targets.
# An input that runs past the time-out is run again alone: on a loaded
# machine a quick input can stall for long in the sanitizer's allocator, so
# it counts as a crash only when it is slow alone too. One that is quick
# alone is kept under <target>/slow-under-load, named on the target's line
# (", <n> time-outs quick alone"), and fuzzing goes on for the time left.
set -euo pipefail
seconds="${1:?usage: scripts/fuzz.sh SECONDS [TARGET...]}"
shift
cd "$(dirname "$0")/.."
build="${TORVEX_FUZZ_BUILD:-build-fuzz}"

cxx="" cc=""
for v in 19 16; do
  if command -v "clang++-$v" >/dev/null; then
    cxx="clang++-$v" cc="clang-$v"
    break
  fi
done
if [ -z "$cxx" ]; then
  echo "fuzz: clang++-19 is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
# A build folder configured with TORVEX_FUZZ already (scripts/test.sh's test
# build, whose libraries are instrumented for the fuzzer too) is used as it
# is; any other is configured as a build of the fuzz targets alone.
if ! grep -qx 'TORVEX_FUZZ:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  launcher=()
  if command -v ccache >/dev/null; then launcher=(-DTORVEX_CCACHE=ON); fi
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
    -DTORVEX_FUZZ=ON -DTORVEX_TESTS=OFF -DTORVEX_BENCHMARKS=OFF "${launcher[@]}" >/dev/null
fi
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  ninja -C "$build" fuzz_targets
  for t in "$build"/tests/fuzz/fuzz_*; do targets+=("${t##*/fuzz_}"); done
else
  ninja -C "$build" "${targets[@]/#/fuzz_}"
fi
jobs="${TORVEX_FUZZ_JOBS:-$(( ($(nproc) + 1) / 2 ))}"
work="$build/fuzz-work"

# Seconds one input may take, and the exit status libFuzzer ends with when
# one took longer (named, so that it cannot be taken for a crash's).
unit_timeout=30
timeout_status=70

# fuzz_one runs one target; its result line goes to <work>/<target>/result.
fuzz_one() {
  local t="$1" dir="$work/$1" bin="$build/tests/fuzz/fuzz_$1"
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  local seeds="tests/fuzz/corpus/$t"
  [ -d "$seeds" ] || seeds=""
  # The target's own flags, one a line (tests/fuzz/<target>.flags).
  local flags=()
  if [ -f "tests/fuzz/$t.flags" ]; then mapfile -t flags <"tests/fuzz/$t.flags"; fi
  local deadline=$(( $(date +%s) + seconds )) left="$seconds"
  local rc runs=0 round=0 quick=0 n f
  : >"$dir/log"
  while :; do
    round=$((round + 1))
    rc=0
    "$bin" "${flags[@]}" -max_total_time="$left" -print_final_stats=1 -timeout="$unit_timeout" \
      -timeout_exitcode="$timeout_status" -rss_limit_mb=2560 -artifact_prefix="$dir/artifacts/" "$dir/corpus" $seeds >"$dir/log.$round" 2>&1 || rc=$?
    cat "$dir/log.$round" >>"$dir/log"
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log.$round" | tail -1)
    runs=$((runs + ${n:-0}))
    [ "$rc" -eq "$timeout_status" ] || break
    # A time-out: each input that timed out is run again, alone.
    for f in "$dir"/artifacts/timeout-*; do
      [ -e "$f" ] || continue
      if "$bin" "${flags[@]}" -timeout="$unit_timeout" -rss_limit_mb=2560 -artifact_prefix="$dir/alone-" "$f" \
        >"$dir/alone-${f##*/}.log" 2>&1; then
        mkdir -p "$dir/slow-under-load"
        mv "$f" "$dir/slow-under-load/"
        quick=$((quick + 1))
      fi
    done
    # Slow alone too, or anything else left: a fault.
    [ -z "$(find "$dir/artifacts" -type f)" ] || break
    rc=0
    left=$(( deadline - $(date +%s) ))
    # libFuzzer takes -max_total_time=0 as no limit.
    [ "$left" -gt 0 ] || break
    echo "==== fuzz $t: the time-out was quick alone; fuzzing on for ${left}s" >>"$dir/log"
  done
  local crashes
  crashes=$(find "$dir/artifacts" -type f | wc -l)
  # A run that failed without leaving an input behind failed all the same.
  if [ "$rc" -ne 0 ] && [ "$crashes" -eq 0 ]; then crashes=1; fi
  local line="fuzz $t: $runs runs, $crashes crashes"
  if [ "$quick" -gt 0 ]; then line+=", $quick time-outs quick alone"; fi
  echo "$line" >"$dir/result"
  [ "$crashes" -eq 0 ]
}

failed=()
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$t" &
  running=$((running + 1))
done
wait || true

for t in "${targets[@]}"; do
  cat "$work/$t/result"
  if ! grep -Eq ", 0 crashes(,|$)" "$work/$t/result"; then failed+=("$t"); fi
done
if [ "${#failed[@]}" -gt 0 ]; then
  for t in "${failed[@]}"; do
    echo "==== fuzz $t: $work/$t/log" >&2
    tail -n 60 "$work/$t/log" >&2
    ls "$work/$t/artifacts" >&2
  done
  exit 1
fi
