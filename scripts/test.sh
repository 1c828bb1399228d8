#!/usr/bin/env bash
# Builds once and runs every test in parallel.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVEX_BENCHMARKS=OFF >/dev/null
ninja -C build
cd build
ctest --output-on-failure --no-tests=error -j"$(nproc)"
