#!/usr/bin/env bash
# Installs the pinned official client (once) and checks the tests' scripted
# Chat Completions server with it.
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -f node_modules/openai/package.json ] || ! grep -q "\"version\": \"$(node -p "require('./package-lock.json').packages['node_modules/openai'].version")\"" node_modules/openai/package.json; then
  npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
fi
exec node --test
