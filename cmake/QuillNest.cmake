# Shared build helpers for every module.

# Project code is warning-free; third-party code is not compiled with these flags.
function(qn_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# qn_test(<name> LABEL <unit|service|desktop> SOURCES ... [SOLO ...] LIBS ...)
# Builds a GoogleTest binary and registers each of its cases with CTest under the label.
# Its sources are compiled a few to a translation unit, so that GoogleTest's and the JSON
# library's headers and templates are compiled once for several files, not for each; SOLO
# sources are compiled on their own (X11's macros, or file-local names another file shares).
function(qn_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS;SOLO" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${name} ${T_SOURCES} ${T_SOLO})
  qn_warnings(${name})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 4)
  if(T_SOLO)
    set_source_files_properties(${T_SOLO} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The sanitizer build runs only these labels; it builds them through one target.
  if(T_LABEL STREQUAL "unit" OR T_LABEL STREQUAL "service")
    set_property(GLOBAL APPEND PROPERTY QN_HEADLESS_TESTS ${name})
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT 300
    DISCOVERY_TIMEOUT 60
    TEST_PREFIX "${name}.")
endfunction()

# qn_bench(<name> <sources>...): a benchmark executable on Google Benchmark, warning-free like
# the rest. scripts/bench.sh runs every *_bench of the build.
function(qn_bench name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE benchmark::benchmark)
  qn_warnings(${name})
endfunction()
