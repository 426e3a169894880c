# A packager's configuration: no tests and no GoogleTest (asking for it is an error here), and
# no test among the targets it generates.
#   cmake -DSOURCE=<source dir> -DBINARY=<build dir> -P build_without_tests.cmake
file(REMOVE_RECURSE "${BINARY}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${BINARY}" -G Ninja -DQN_BUILD_TESTS=OFF
          -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
  RESULT_VARIABLE configured OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "configuring without tests failed:\n${output}")
endif()
execute_process(COMMAND ninja -C "${BINARY}" -t targets all OUTPUT_VARIABLE targets RESULT_VARIABLE listed)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "ninja could not list the targets")
endif()
string(REGEX MATCHALL "[^\n]*(_tests|gtest)[^\n:]*:" tests "${targets}")
if(tests)
  message(FATAL_ERROR "the build without tests still builds tests: ${tests}")
endif()
if(EXISTS "${BINARY}/CTestTestfile.cmake")
  message(FATAL_ERROR "the build without tests still registers tests")
endif()
file(REMOVE_RECURSE "${BINARY}")
