#!/usr/bin/env bash
# Installs what building and testing Torvex IDE needs on Debian bookworm.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build pkg-config libboost1.81-dev nlohmann-json3-dev libre2-dev \
  libcurl4-openssl-dev libssl-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev \
  git ripgrep curl jq ca-certificates chromium >/dev/null
