# TORVEX_SANITIZE picks the sanitizers every target is built with. Each
# executable adds TORVEX_SANITIZER_SOURCES, which hold the sanitizers'
# options (any report ends the process with a failure). The suites that
# drive the program run with TORVEX_SANITIZER_ENV: its reports are written
# under TORVEX_SANITIZER_LOG, which scripts/test.sh reads after the run,
# since nobody reads the program's standard error to the end.
set(TORVEX_SANITIZER_SOURCES "")
set(TORVEX_SANITIZER_ENV "")
set(TORVEX_SANITIZER_LOG "${CMAKE_BINARY_DIR}/sanitizer-reports")
# With TORVEX_FUZZ (clang only) every library is instrumented for the
# fuzzer's coverage too, and only the fuzz targets link its driver. With
# TORVEX_SANITIZE=address,undefined that is the test build itself, so that
# one compile of the tree serves the tests and the fuzzing (scripts/test.sh);
# alone it is a build of the fuzz targets only (scripts/fuzz.sh).
set(fuzz_flag "")
if(TORVEX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TORVEX_FUZZ needs clang (libFuzzer)")
  endif()
  if(TORVEX_SANITIZE AND NOT TORVEX_SANITIZE MATCHES "^(address,undefined|undefined,address)$")
    message(FATAL_ERROR "TORVEX_FUZZ goes with TORVEX_SANITIZE=address,undefined or none, not ${TORVEX_SANITIZE}")
  endif()
  set(fuzz_flag "fuzzer-no-link,")
  if(NOT TORVEX_SANITIZE)
    # Unoptimised: the fuzz build alone is compiled for seconds of fuzzing,
    # and -O1 would take it twice as long.
    set(CMAKE_CXX_FLAGS_RELEASE "-O0 -DNDEBUG")
    set(CMAKE_C_FLAGS_RELEASE "-O0 -DNDEBUG")
    add_compile_options(-fsanitize=${fuzz_flag}address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
    return()
  endif()
endif()
if(NOT TORVEX_SANITIZE)
  return()
endif()

set(log "log_path=${TORVEX_SANITIZER_LOG}/report")
if(TORVEX_SANITIZE STREQUAL "address,undefined" OR TORVEX_SANITIZE STREQUAL "undefined,address")
  set(flags -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  set(compile_flags -fsanitize=${fuzz_flag}address,undefined -fno-sanitize-recover=undefined)
  list(APPEND TORVEX_SANITIZER_ENV "ASAN_OPTIONS=${log}" "UBSAN_OPTIONS=${log}")
elseif(TORVEX_SANITIZE STREQUAL "thread")
  set(flags -fsanitize=thread)
  set(compile_flags ${flags})
  list(APPEND TORVEX_SANITIZER_ENV "TSAN_OPTIONS=${log}")
else()
  message(FATAL_ERROR "TORVEX_SANITIZE must be address,undefined or thread, not ${TORVEX_SANITIZE}")
endif()

# -O1 halves the instrumented build's compile time and keeps it quick
# enough to run every suite on. The optimiser's flow warnings are wrong
# about instrumented code (g++ documents this), so they are left to the
# uninstrumented build.
set(CMAKE_CXX_FLAGS_RELEASE "-O1 -DNDEBUG")
set(CMAKE_C_FLAGS_RELEASE "-O1 -DNDEBUG")
add_compile_options(${compile_flags} -fno-omit-frame-pointer -g1)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-maybe-uninitialized -Wno-restrict)
else()
  # g++ names the sanitizer it builds with; the sources ask as they do
  # there. An option, not a definition: a target built without the
  # sanitizers drops it with the others.
  if(TORVEX_SANITIZE STREQUAL "thread")
    add_compile_options(-D__SANITIZE_THREAD__=1)
  else()
    add_compile_options(-D__SANITIZE_ADDRESS__=1)
  endif()
endif()
add_link_options(${flags})
set(TORVEX_TSAN_SUPPRESSIONS ${PROJECT_SOURCE_DIR}/cmake/tsan.supp)
configure_file(${PROJECT_SOURCE_DIR}/cmake/sanitizer_defaults.cpp.in ${CMAKE_BINARY_DIR}/sanitizer_defaults.cpp @ONLY)
set(TORVEX_SANITIZER_SOURCES ${CMAKE_BINARY_DIR}/sanitizer_defaults.cpp)
# The suites' tests that bound the program's own memory or speed read this
# to allow for the sanitizer's cost (unit tests see __SANITIZE_ADDRESS__).
list(APPEND TORVEX_SANITIZER_ENV "TORVEX_SANITIZED=${TORVEX_SANITIZE}")
