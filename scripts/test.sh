#!/usr/bin/env bash
# First checks that the C++ sources are formatted (scripts/check-format.sh),
# that the packages point down (scripts/check-layers.sh) and that the
# annotated locks are kept (scripts/check-thread-safety.sh). Then
# builds once, with AddressSanitizer and UndefinedBehaviorSanitizer and with
# warnings as errors, and runs every test in parallel against that build:
# any sanitizer report, of a test or of the program a suite drives, fails the
# run. Then fuzzes each decoder briefly (TORVEX_FUZZ_SECONDS, 10 by default;
# 0 skips it).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
bash scripts/check-format.sh
bash scripts/check-layers.sh
bash scripts/check-thread-safety.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVEX_BENCHMARKS=OFF \
  -DTORVEX_SANITIZE=address,undefined -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
ninja -C "$build"

# The suites' programs write their reports here (log_path); nobody reads
# their standard error to the end.
reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
status=0
(cd "$build" && ctest --output-on-failure --no-tests=error -j"$(nproc)") || status=$?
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
  bash scripts/fuzz.sh "$seconds"
fi
