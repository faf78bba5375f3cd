# Run at build time (cmake -P) after a test executable links: lists its tests and writes a CTest
# file with one test per suite, which runs that suite's tests in one process.
# In: TEST_TARGET, TEST_EXECUTABLE, TEST_WORKING_DIR, TEST_LABELS, CTEST_FILE.
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${status}):\n${listing}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
set(suite "")
set(count 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.")
    # A suite line: "Suite." or "Prefix/Suite/0.  # TypeParam = ...".
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  ([^ ]+)" AND suite)
    if(CMAKE_MATCH_1 MATCHES "^DISABLED_" OR suite MATCHES "(^|/)DISABLED_")
      continue()
    endif()
    list(APPEND suites "${suite}")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
list(REMOVE_DUPLICATES suites)
string(REPLACE "," ";" TEST_LABELS "${TEST_LABELS}")
set(out "# Generated from ${TEST_EXECUTABLE} --gtest_list_tests: ${count} tests in suites.\n")
foreach(suite IN LISTS suites)
  string(APPEND out
    "add_test([==[${TEST_TARGET}.${suite}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${TEST_TARGET}.${suite}]==] PROPERTIES"
    " WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==] LABELS [==[${TEST_LABELS}]==])\n")
endforeach()
file(WRITE "${CTEST_FILE}" "${out}")
