# Shared build helpers for every module.

# Project code is warning-free; third-party code is not compiled with these flags.
function(qn_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# qn_test(<name> LABEL <unit|service|desktop> SOURCES ... LIBS ...)
# Builds a GoogleTest binary and registers each of its cases with CTest under the label.
function(qn_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  qn_warnings(${name})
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
