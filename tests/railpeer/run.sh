#!/usr/bin/env bash
# Installs the OAuth peers' pinned packages (the MCP SDK with express; one
# lock file, tests/oauthpeer/package-lock.json) into their cache in the
# build folder when the lock file changed, puts the Jira peer beside them
# and runs the issues rail's tests against the real binary.
# Usage: run.sh <cache dir>   (TORVEX_BIN names the binary)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cache="${1:?usage: run.sh <cache dir>}"
source "$here/../pinned.sh"
pinned_install "$here/../oauthpeer" "$cache" @modelcontextprotocol/sdk
# Beside the node_modules, so that the peer's imports resolve there.
cp "$here/jira_peer.mjs" "$here/../oauthpeer/memory_provider.mjs" "$cache/"
export RAILPEER_CACHE="$cache"
exec node --test "$here/"
