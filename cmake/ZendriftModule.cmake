# Common settings for the project's own targets.

# Warnings fail the sanitized debug build, where they are reliable; g++ 12's optimiser reports
# false -Wrestrict/-Wstringop-overread at -O3, so the release build only shows them.
set(ZD_WARNINGS -Wall -Wextra $<$<NOT:$<CONFIG:Release>>:-Werror> -Wno-missing-field-initializers)

set(ZD_SAN_FLAGS)
if(ZD_FUZZ)
  # clang-14 cannot assemble coroutines built with -fsanitize=undefined ("cannot represent a
  # difference across sections"); the sanitized gcc build replays every fuzz target under UBSan.
  set(ZD_SAN_FLAGS -fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer)
elseif(ZD_SANITIZE)
  set(ZD_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
endif()

function(zd_target_defaults target)
  target_compile_options(${target} PRIVATE ${ZD_WARNINGS})
  if(ZD_SAN_FLAGS)
    target_compile_options(${target} PRIVATE ${ZD_SAN_FLAGS})
    target_link_options(${target} PRIVATE ${ZD_SAN_FLAGS})
  endif()
  target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}/Sources" "${CMAKE_SOURCE_DIR}")
endfunction()

# zd_library(name DIR folder [EXCLUDE subfolder ...] [DEPS ...])
# Every .cpp under the folder belongs to the library, so a new file needs no CMake edit; the
# subfolders named by EXCLUDE are left to libraries of their own.
function(zd_library name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  foreach(sub ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "^${ARG_DIR}/${sub}/")
  endforeach()
  if(NOT srcs)
    # A module that has only just been started still links.
    set(stub "${CMAKE_BINARY_DIR}/stubs/${name}.cpp")
    file(WRITE "${stub}" "")
    set(srcs "${stub}")
  endif()
  add_library(${name} STATIC ${srcs})
  zd_target_defaults(${name})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# zd_program(name DIR folder OUTPUT_DIR dir [DEPS ...])
function(zd_program name)
  cmake_parse_arguments(ARG "" "DIR;OUTPUT_DIR" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  add_executable(${name} ${srcs})
  zd_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(ARG_OUTPUT_DIR)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${ARG_OUTPUT_DIR}")
  endif()
endfunction()

# zd_test(name DIR folder [LABELS ...] [DEPS ...] [EXCLUDE subfolder ...] [FILES file ...]
#         [EXCLUDE_FILES file ...])
# One GoogleTest executable per module; every .cpp under the folder is a test source, except those
# under an excluded subfolder or named by EXCLUDE_FILES (which make a suite of their own, for example
# one with other labels). FILES, relative to the folder, lists the sources instead of the glob.
function(zd_test name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;LABELS;EXCLUDE;FILES;EXCLUDE_FILES" ${ARGN})
  if(ARG_FILES)
    list(TRANSFORM ARG_FILES PREPEND "${ARG_DIR}/" OUTPUT_VARIABLE srcs)
  else()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  endif()
  foreach(sub ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "^${ARG_DIR}/${sub}/")
  endforeach()
  foreach(f ${ARG_EXCLUDE_FILES})
    list(REMOVE_ITEM srcs "${ARG_DIR}/${f}")
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  zd_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    ZD_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/Tests/Fixtures"
    ZD_BINARY_DIR="${CMAKE_BINARY_DIR}")
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
endfunction()
