#!/usr/bin/env bash
# Installs the pinned playwright-core and axe-core into a cache in the build folder when the
# lock file changed, and runs the browser tests with the distribution's
# Chromium against the real binary.
# Usage: run.sh <cache dir>   (TORVEX_BIN names the binary)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cache="$(mkdir -p "${1:?usage: run.sh <cache dir>}" && cd "$1" && pwd)"
source "$here/../pinned.sh"
pinned_install "$here" "$cache" playwright-core axe-core
export BROWSER_MODULES="$cache/node_modules"
# The issues rail's Jira peer with its pinned packages (the OAuth peers' lock
# file), laid out beside them so that its imports resolve there.
pinned_install "$here/../oauthpeer" "$cache/rail" @modelcontextprotocol/sdk
cp "$here/../railpeer/jira_peer.mjs" "$here/../oauthpeer/memory_provider.mjs" "$cache/rail/"
export RAILPEER_CACHE="$cache/rail"
exec node --test --test-concurrency=2 "$here/"
