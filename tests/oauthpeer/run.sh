#!/usr/bin/env bash
# Installs the pinned OAuth peers (the MCP SDK with express, and
# oidc-provider) into a cache in the build folder when the lock file
# changed, starts them on 127.0.0.1 and runs the OAuth client's integration
# test program against them.
# Usage: run.sh <cache dir> <test program> [gtest args...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cache="${1:?usage: run.sh <cache dir> <test program>}"
program="${2:?usage: run.sh <cache dir> <test program>}"
shift 2
source "$here/../pinned.sh"
pinned_install "$here" "$cache" oidc-provider
# Beside its node_modules, so that the script's imports resolve there.
cp "$here/peers.mjs" "$here/memory_provider.mjs" "$cache/"
exec node "$cache/peers.mjs" "$program" "$@"
