#!/usr/bin/env bash
# Installs the pinned official Gemini client and Google's auth library (once)
# into a cache folder of the build, then checks the tests' Vertex AI
# stand-in and the program's requests with them.
#   run.sh <cache folder>     (TORVEX_BIN names the program)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cache="${1:?usage: run.sh <cache folder>}"
mkdir -p "$cache"
if ! cmp -s "$here/package-lock.json" "$cache/package-lock.json" || [ ! -d "$cache/node_modules/@google/genai" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$cache/"
  (cd "$cache" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
export GEMINIPEER_MODULES="$cache/node_modules"
exec node --test "$here/"
