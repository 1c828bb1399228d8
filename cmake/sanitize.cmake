# TORVEX_SANITIZE picks the sanitizers every target is built with, and
# TORVEX_SANITIZER_ENV the environment each test runs in: any report fails
# the test, a report of a process whose standard error nobody reads (the
# program under a black-box suite) is written under TORVEX_SANITIZER_LOG,
# which scripts/test.sh reads after the run.
set(TORVEX_SANITIZER_ENV "")
set(TORVEX_SANITIZER_LOG "${CMAKE_BINARY_DIR}/sanitizer-reports")
if(TORVEX_FUZZ)
  # Every library is instrumented for the fuzzer's coverage; only the
  # targets link its driver.
  if(TORVEX_SANITIZE)
    message(FATAL_ERROR "TORVEX_FUZZ brings its own sanitizers; leave TORVEX_SANITIZE empty")
  endif()
  set(CMAKE_CXX_FLAGS_RELEASE "-O1 -DNDEBUG")
  set(CMAKE_C_FLAGS_RELEASE "-O1 -DNDEBUG")
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g1)
  add_link_options(-fsanitize=address,undefined)
  return()
endif()
if(NOT TORVEX_SANITIZE)
  return()
endif()

if(TORVEX_SANITIZE STREQUAL "address,undefined" OR TORVEX_SANITIZE STREQUAL "undefined,address")
  set(flags -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  set(asan "halt_on_error=1:detect_leaks=1:check_initialization_order=1:malloc_context_size=20")
  list(APPEND TORVEX_SANITIZER_ENV
    "ASAN_OPTIONS=${asan}"
    "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
elseif(TORVEX_SANITIZE STREQUAL "thread")
  set(flags -fsanitize=thread)
  list(APPEND TORVEX_SANITIZER_ENV
    "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp")
else()
  message(FATAL_ERROR "TORVEX_SANITIZE must be address,undefined or thread, not ${TORVEX_SANITIZE}")
endif()

# -O1 halves the instrumented build's compile time and keeps it quick
# enough to run every suite on. The optimiser's flow warnings are wrong
# about instrumented code (g++ documents this), so they are left to the
# uninstrumented build.
set(CMAKE_CXX_FLAGS_RELEASE "-O1 -DNDEBUG")
set(CMAKE_C_FLAGS_RELEASE "-O1 -DNDEBUG")
add_compile_options(${flags} -fno-omit-frame-pointer -g1 -Wno-maybe-uninitialized -Wno-restrict)
add_link_options(${flags})
# Tests that bound the program's own memory or speed read this to allow for
# the sanitizer's cost.
list(APPEND TORVEX_SANITIZER_ENV "TORVEX_SANITIZED=${TORVEX_SANITIZE}")
