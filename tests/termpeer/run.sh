#!/usr/bin/env bash
# Installs the pinned websocket client into a cache in the build folder when
# the lock file changed, and drives the terminals of the real binary with it.
# Usage: run.sh <cache dir>   (TORVEX_BIN names the binary)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cache="${1:?usage: run.sh <cache dir>}"
source "$here/../pinned.sh"
pinned_install "$here" "$cache" ws
export TERMPEER_MODULES="$cache/node_modules"
exec node --test "$here/"
