#!/usr/bin/env bash
# Installs the pinned MCP peers (the SDK and the reference "everything"
# server) into a cache in the build folder when the lock file changed, and
# runs the connected-app tests against the real binary with them.
# Usage: run.sh <cache dir>   (TORVEX_BIN names the binary)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cache="${1:?usage: run.sh <cache dir>}"
source "$here/../pinned.sh"
pinned_install "$here" "$cache" @modelcontextprotocol/server-everything
export MCPPEER_MODULES="$cache/node_modules"
exec node --test "$here/"
