#!/usr/bin/env bash
# Builds the fuzz targets (tests/fuzz) with clang in a build folder of their
# own and runs each for SECONDS on its seed corpus (tests/fuzz/corpus/<name>),
# TORVEX_FUZZ_JOBS at a time (half the cores by default). One line per target:
#   fuzz <target>: <runs> runs, <n> crashes
# Exits non-zero when any target crashed; the inputs that crashed are kept
# under <build>/fuzz-work/<target>/artifacts. Names after SECONDS pick targets.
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
launcher=()
if command -v ccache >/dev/null; then launcher=(-DTORVEX_CCACHE=ON); fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
  -DTORVEX_FUZZ=ON -DTORVEX_TESTS=OFF -DTORVEX_BENCHMARKS=OFF "${launcher[@]}" >/dev/null
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  ninja -C "$build" fuzz_targets
  for t in "$build"/tests/fuzz/fuzz_*; do targets+=("${t##*/fuzz_}"); done
else
  ninja -C "$build" "${targets[@]/#/fuzz_}"
fi
jobs="${TORVEX_FUZZ_JOBS:-$(( ($(nproc) + 1) / 2 ))}"
work="$build/fuzz-work"

# fuzz_one runs one target; its result line goes to <work>/<target>/result.
fuzz_one() {
  local t="$1" dir="$work/$1"
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  local seeds="tests/fuzz/corpus/$t"
  [ -d "$seeds" ] || seeds=""
  local rc=0
  "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=30 -rss_limit_mb=2560 \
    -artifact_prefix="$dir/artifacts/" "$dir/corpus" $seeds >"$dir/log" 2>&1 || rc=$?
  local runs crashes
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  crashes=$(find "$dir/artifacts" -type f | wc -l)
  # A run that failed without leaving an input behind failed all the same.
  if [ "$rc" -ne 0 ] && [ "$crashes" -eq 0 ]; then crashes=1; fi
  echo "fuzz $t: ${runs:-0} runs, $crashes crashes" >"$dir/result"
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
  if ! grep -q ", 0 crashes$" "$work/$t/result"; then failed+=("$t"); fi
done
if [ "${#failed[@]}" -gt 0 ]; then
  for t in "${failed[@]}"; do
    echo "==== fuzz $t: $work/$t/log" >&2
    tail -n 60 "$work/$t/log" >&2
    ls "$work/$t/artifacts" >&2
  done
  exit 1
fi
