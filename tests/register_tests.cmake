# Run with `cmake -P` each time a test program links: asks the program for
# its tests (--gtest_list_tests) and writes OUTPUT, the file ctest reads to
# register them.
#
#   PROGRAM  the test program
#   OUTPUT   the file to write
#   LABEL    the label of every test registered (the program's name)
#   GROUP    "suite": one ctest test per suite of tests, which runs the
#            suite's tests in one process; "test": one per test
#   COST     the cost ctest orders tests by when it has no timings yet
#   TIMEOUT  seconds a registered test may take
#
# A process per suite rather than per test: a test program under the
# sanitizers takes a tenth of a second of CPU to start and, with the leak
# check, to end, about what most unit tests take themselves. Grouped, each
# test still sets up its own fixture and sandbox.
# A skipped test leaves its suite passed; scripts/test lists the skipped
# tests from the output after each pass.
cmake_minimum_required(VERSION 3.25)
foreach(var PROGRAM OUTPUT LABEL GROUP COST TIMEOUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "register_tests.cmake: ${var} is not set")
  endif()
endforeach()
if(NOT GROUP MATCHES "^(suite|test)$")
  message(FATAL_ERROR "register_tests.cmake: GROUP is \"${GROUP}\", not suite or test")
endif()

execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${listing}${errors}")
endif()

# The listing names a suite on a line of its own ("Suite." or, for a typed
# or parameterised suite, "Prefix/Suite.  # TypeParam = ..."), then each of
# its tests indented by two spaces ("  Test" or "  Test/0  # GetParam() = ...").
# GoogleTest's own main() first says that it runs.
string(REPLACE "\n" ";" lines "${listing}")
set(content "")
set(suite "")
get_filename_component(directory "${OUTPUT}" DIRECTORY)
function(register name filter)
  # A filter that selects nothing runs nothing and passes: that fails.
  set(props "LABELS ${LABEL} COST ${COST} TIMEOUT ${TIMEOUT} WORKING_DIRECTORY [==[${directory}]==]")
  string(APPEND props " FAIL_REGULAR_EXPRESSION [==[\\[==========\\] Running 0 tests]==]")
  if(GROUP STREQUAL "test")
    string(APPEND props " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
  endif()
  string(APPEND content "add_test([=[${name}]=] [==[${PROGRAM}]==] [==[--gtest_filter=${filter}]==])\n")
  string(APPEND content "set_tests_properties([=[${name}]=] PROPERTIES ${props})\n")
  set(content "${content}" PARENT_SCOPE)
endfunction()
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #]+)\\.( +#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    if(GROUP STREQUAL "suite")
      register("${suite}" "${suite}.*")
    endif()
  elseif(line MATCHES "^  ([^ #]+)( +#.*)?$" AND GROUP STREQUAL "test")
    if(suite STREQUAL "")
      message(FATAL_ERROR "${PROGRAM} listed a test before any suite: ${line}")
    endif()
    register("${suite}.${CMAKE_MATCH_1}" "${suite}.${CMAKE_MATCH_1}")
  elseif(NOT line STREQUAL "" AND NOT line MATCHES "^  " AND NOT line MATCHES "^Running main\\(\\) from ")
    message(FATAL_ERROR "${PROGRAM} --gtest_list_tests printed a line not understood: ${line}")
  endif()
endforeach()
if(content STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} lists no tests")
endif()
file(WRITE "${OUTPUT}" "${content}")
