#!/usr/bin/env bash
# Builds the program and runs it on the current folder; flags pass through
# (for example -driver echo, -port 8080, -no-open).
set -euo pipefail
here="$(pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$root/build" torvex-ide
exec "$root/build/cmd/torvex-ide/torvex-ide" -workspace "$here" "$@"
