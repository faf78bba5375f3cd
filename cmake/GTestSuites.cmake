# Run at build time (cmake -P) after a test executable links: lists its tests and writes a CTest
# file in which each test runs a group of consecutive suites (in GoogleTest's order) in one process,
# shuffled: the suites and the tests within each in a random order, so that no test can lean on
# what an earlier one left behind. GoogleTest prints the seed; GTEST_RANDOM_SEED in the
# environment fixes it (scripts/test does).
# In: TEST_TARGET, TEST_EXECUTABLE, TEST_WORKING_DIR, TEST_LABELS, CTEST_FILE, TEST_GROUP (the most
# suites in one group), TEST_SERIAL_SUITES (suites whose group runs with no other test beside it).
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
string(REPLACE "," ";" TEST_SERIAL_SUITES "${TEST_SERIAL_SUITES}")
# The programs run for real take longest, those with windows most: CTest starts the costliest first,
# so that a fresh build folder (with no times of an earlier run) does not end on a long one alone.
set(cost 0)
foreach(label IN ITEMS real-process ui)
  list(FIND TEST_LABELS "${label}" at)
  if(at GREATER -1)
    math(EXPR cost "${cost} + 1")
  endif()
endforeach()
list(LENGTH suites suite_count)
set(out "# Generated from ${TEST_EXECUTABLE} --gtest_list_tests: ${count} tests in ${suite_count} suites.\n")

function(zd_write_group)
  list(LENGTH group n)
  if(n EQUAL 0)
    return()
  endif()
  list(GET group 0 first)
  list(GET group -1 last)
  set(name "${TEST_TARGET}.${first}")
  if(n GREATER 1)
    string(APPEND name "..${last}")
  endif()
  list(JOIN group ".*:" filter)
  set(serial "")
  foreach(suite IN LISTS group)
    list(FIND TEST_SERIAL_SUITES "${suite}" at)
    if(at GREATER -1)
      set(serial " RUN_SERIAL TRUE")
    endif()
  endforeach()
  string(APPEND out
    "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}.*]==] --gtest_shuffle)\n"
    "set_tests_properties([==[${name}]==] PROPERTIES"
    " WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==] LABELS [==[${TEST_LABELS}]==] COST ${cost}${serial})\n")
  set(out "${out}" PARENT_SCOPE)
endfunction()

set(group)
foreach(suite IN LISTS suites)
  list(APPEND group "${suite}")
  list(LENGTH group n)
  if(n GREATER_EQUAL TEST_GROUP)
    zd_write_group()
    set(group)
  endif()
endforeach()
zd_write_group()
file(WRITE "${CTEST_FILE}" "${out}")
