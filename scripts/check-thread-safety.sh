#!/usr/bin/env bash
# Compiles the packages whose locks are annotated (pkg/core's locks,
# pkg/platform, pkg/sse) with clang 19's thread-safety analysis, warnings as
# errors: a guarded field touched without its lock, or a function called
# without the lock it requires, fails here before anything is built.
# Only the syntax is checked; g++ builds the program. Extra arguments are
# the files to check instead (the test of this check uses them).
set -euo pipefail
cd "$(dirname "$0")/.."
clang=$(command -v clang++-19 || true)
if [ -z "$clang" ]; then
  echo "check-thread-safety: clang++-19 not found (scripts/install-deps.sh installs it)" >&2
  exit 2
fi
if [ "$#" -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- 'pkg/core/mutex_test.cpp' 'pkg/platform/*.cpp' 'pkg/sse/*.cpp' |
    grep -v '_benchmark\.cpp$')
fi
printf '%s\n' "${files[@]}" |
  xargs -P "$(nproc)" -I{} "$clang" -std=gnu++2b -fsyntax-only -Wthread-safety -Werror -I. \
    -DBOOST_ASIO_SEPARATE_COMPILATION -DBOOST_BEAST_SEPARATE_COMPILATION -DBOOST_ASIO_NO_DEPRECATED {}
