#!/usr/bin/env bash
# Installs the pinned official Gemini client and Google's auth library (once)
# into a cache folder of the build, then checks the tests' Vertex AI
# stand-in and the program's requests with them.
#   run.sh <cache folder>     (TORVEX_BIN names the program)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cache="${1:?usage: run.sh <cache folder>}"
source "$here/../pinned.sh"
pinned_install "$here" "$cache" @google/genai
export GEMINIPEER_MODULES="$cache/node_modules"
exec node --test "$here/"
