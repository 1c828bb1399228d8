# With TORVEX_LENIENT_SOURCES (local work only) a test or benchmark whose
# sources are not all written yet is skipped instead of failing the configure.
function(torvex_sources_ready out)
  set(ready TRUE)
  if(TORVEX_LENIENT_SOURCES)
    foreach(src IN LISTS ARGN)
      if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${src})
        set(ready FALSE)
      endif()
    endforeach()
  endif()
  set(${out} ${ready} PARENT_SCOPE)
endfunction()

# torvex_no_fuzzer_coverage(target): in a build for the fuzzer too
# (TORVEX_FUZZ), the target's own sources are not instrumented for its
# coverage. The tests and their helpers are never fuzzed, and the
# instrumentation costs them two fifths more compile time.
function(torvex_no_fuzzer_coverage target)
  if(TORVEX_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
endfunction()

# torvex_library(NAME n [TESTONLY] SRCS ... DEPS ... [PRIVATE_DEPS ...])
# One static library per package, aliased torvex::<n>. DEPS are public
# (our headers include them), PRIVATE_DEPS only the sources do. A TESTONLY
# library holds helpers for tests and benchmarks and is built only with them.
function(torvex_library)
  cmake_parse_arguments(L "TESTONLY" "NAME" "SRCS;DEPS;PRIVATE_DEPS" ${ARGN})
  if(L_TESTONLY AND NOT TORVEX_TESTS AND NOT TORVEX_BENCHMARKS)
    return()
  endif()
  add_library(torvex_${L_NAME} STATIC ${L_SRCS})
  add_library(torvex::${L_NAME} ALIAS torvex_${L_NAME})
  target_include_directories(torvex_${L_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(torvex_${L_NAME} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
  if(L_TESTONLY)
    torvex_no_fuzzer_coverage(torvex_${L_NAME})
  endif()
endfunction()

# torvex_test(NAME n SRCS ... DEPS ...): a GoogleTest binary whose cases ctest runs one by one.
function(torvex_test)
  if(NOT TORVEX_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME" "SRCS;DEPS" ${ARGN})
  torvex_sources_ready(ready ${T_SRCS})
  if(NOT ready)
    return()
  endif()
  add_executable(${T_NAME} ${T_SRCS} ${TORVEX_SANITIZER_SOURCES})
  # The cases' own code runs briefly; not optimising it saves a fifth of its
  # compile time. The code under test keeps the build's optimisation.
  target_compile_options(${T_NAME} PRIVATE -O0)
  torvex_no_fuzzer_coverage(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${T_NAME} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 LABELS unit)
endfunction()

# torvex_benchmark(NAME n SRCS ... DEPS ...): built, not run by ctest.
function(torvex_benchmark)
  if(NOT TORVEX_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "NAME" "SRCS;DEPS" ${ARGN})
  torvex_sources_ready(ready ${B_SRCS})
  if(NOT ready)
    return()
  endif()
  add_executable(${B_NAME} ${B_SRCS} ${TORVEX_SANITIZER_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
