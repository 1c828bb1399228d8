#!/usr/bin/env bash
# Installs what building and testing Torvex IDE needs on Debian bookworm:
# the toolchain and libraries, git, ripgrep, Chromium for the browser tests,
# clang 19 with libFuzzer for the fuzz targets and clang-format 19 for the
# format check, and Node.js with npm when the machine has none (a node that
# brings its own npm keeps it: Debian's npm beside another node's can fail
# to install). Waits for a package manager that another process runs
# (automatic updates at boot) instead of failing at once.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
wait_seconds=600

# apt_get runs apt-get; while another process holds one of its locks it waits,
# up to wait_seconds in all. dpkg's lock is waited on by apt-get itself;
# the package lists' lock (apt-get update) is not, so a refusal for a held
# lock is retried.
apt_get() {
  local deadline=$((SECONDS + wait_seconds)) out
  while :; do
    if out=$($SUDO apt-get -o DPkg::Lock::Timeout="$wait_seconds" "$@" 2>&1); then
      return 0
    fi
    if grep -qE "Could not get lock|Unable to lock|Unable to acquire" <<<"$out" && [ "$SECONDS" -lt "$deadline" ]; then
      echo "install-deps: another process holds the package manager's lock; waiting" >&2
      sleep 5
      continue
    fi
    printf '%s\n' "$out" >&2
    return 1
  done
}

packages=(
  build-essential cmake ninja-build pkg-config libboost1.81-dev nlohmann-json3-dev libre2-dev
  libcurl4-openssl-dev libssl-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  git ripgrep curl jq ca-certificates chromium
  clang-19 libclang-rt-19-dev libfuzzer-19-dev clang-format-19
)
if ! command -v node >/dev/null; then packages+=(nodejs); fi
if ! command -v npm >/dev/null; then packages+=(npm); fi

apt_get update -qq
apt_get install -y -qq --no-install-recommends "${packages[@]}"
