#!/usr/bin/env bash
# Builds the program and runs it on the current folder; flags pass through
# (for example -driver echo, -port 8080, -no-open).
set -euo pipefail
here="$(pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"
cmake -S "$root" -B "$root/build-run" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVEX_TESTS=OFF -DTORVEX_BENCHMARKS=OFF >/dev/null
ninja -C "$root/build-run" torvex-ide
# Without a model endpoint (-llm-url or TORVEX_LLM_URL) or a -driver flag,
# the echo driver answers instead of a model that cannot be reached.
driver=()
if [ -z "${TORVEX_LLM_URL:-}" ]; then
  driver=(-driver echo)
  for arg in "$@"; do
    case "$arg" in
      -driver | -driver=* | --driver | --driver=* | -llm-url | -llm-url=* | --llm-url | --llm-url=*) driver=() ;;
    esac
  done
fi
exec "$root/build-run/cmd/torvex-ide/torvex-ide" -workspace "$here" "${driver[@]}" "$@"
