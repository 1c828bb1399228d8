#!/usr/bin/env bash
# Installs the pinned Agent Client Protocol SDK into a cache in the build
# folder when the lock file changed, and runs the ACP driver's tests against
# the real binary with a scripted agent written on it.
# Usage: run.sh <cache dir>   (TORVEX_BIN names the binary)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cache="${1:?usage: run.sh <cache dir>}"
source "$here/../pinned.sh"
pinned_install "$here" "$cache" @agentclientprotocol/sdk
export ACPPEER_MODULES="$cache/node_modules"
exec node --test "$here/"
