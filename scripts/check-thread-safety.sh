#!/usr/bin/env bash
# Compiles every source of pkg/ and cmd/ but the tests and benchmarks (and
# pkg/core's mutex test, which uses the locks as callers do) with clang 19's
# thread-safety analysis, its findings as errors: a guarded field touched
# without its lock, or a function called without the lock it requires, fails
# here, naming the file and line, before anything is built.
# Only the syntax is checked, and only the analysis may fail it: g++ builds
# the program and has the other warnings. Extra arguments are the files to
# check instead (the test of this check uses them).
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
  mapfile -t files < <(git ls-files -- 'pkg/*.cpp' 'cmd/*.cpp' |
    grep -v -e '_test\.cpp$' -e '_benchmark\.cpp$'
    git ls-files -- 'pkg/core/mutex_test.cpp')
fi
flags=(-std=gnu++2b -Wno-everything -Wthread-safety -Werror=thread-safety -I.
  -DBOOST_ASIO_SEPARATE_COMPILATION -DBOOST_BEAST_SEPARATE_COMPILATION -DBOOST_ASIO_NO_DEPRECATED)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
mkdir "$out/logs"
# The library headers nearly every file reads are parsed once, into a
# precompiled header that each compiler starts from: a third less work.
cat >"$out/prefix.h" <<'HEADERS'
#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
HEADERS
"$clang" "${flags[@]}" -x c++-header "$out/prefix.h" -o "$out/prefix.h.pch"
# The files go to as many compilers at once as there are cores, a few to
# each, so that the run costs little more than its slowest files. Each
# compiler writes to a file of its own, shown whole at the end: parallel
# writers to one stream would mix their lines.
status=0
printf '%s\n' "${files[@]}" |
  xargs -P "$(nproc)" -n 4 sh -c 'exec "$@" >"$(mktemp "$0/XXXXXX")" 2>&1' "$out/logs" \
    "$clang" "${flags[@]}" -fsyntax-only -include-pch "$out/prefix.h.pch" || status=1
cat "$out"/logs/* >&2
exit "$status"
