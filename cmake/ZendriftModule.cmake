# Common settings for the project's own targets.

# Warnings fail the sanitized debug build, where they are reliable; g++ 12's optimiser reports
# false -Wrestrict/-Wstringop-overread at -O3, so the release build only shows them.
set(ZD_WARNINGS -Wall -Wextra $<$<NOT:$<CONFIG:Release>>:-Werror> -Wno-missing-field-initializers)

# A faster linker than ld.bfd when one is installed (mold, else lld); ZD_LINKER names one instead.
set(ZD_LINKER "" CACHE STRING "Linker to use through -fuse-ld= (empty: mold or lld when present)")
include(CheckLinkerFlag)
set(zd_linker "${ZD_LINKER}")
if(NOT zd_linker)
  foreach(candidate mold lld)
    check_linker_flag(CXX "-fuse-ld=${candidate}" ZD_HAVE_LINKER_${candidate})
    if(ZD_HAVE_LINKER_${candidate})
      set(zd_linker ${candidate})
      break()
    endif()
  endforeach()
endif()
if(zd_linker)
  add_link_options("-fuse-ld=${zd_linker}")
endif()

# Every target is compiled with -pthread, which defines _REENTRANT as some libraries' pkg-config
# flags do, so that all of them can use one precompiled header.
set(ZD_COMMON_FLAGS -pthread)

# Every target compiles its sources together, in CMake's own unity batches: one source at a time,
# the build on two cores took four times as long, most of it parsing and instantiating the same
# headers again for each source. Names at namespace scope (anonymous namespaces included) must
# therefore differ between the files of one target; a source that must stay on its own is marked
# SKIP_UNITY_BUILD_INCLUSION.
option(ZD_UNITY "Compile each target's sources in unity batches" ON)
set(ZD_UNITY_BATCH 32 CACHE STRING "Most sources in one unity batch")

set(ZD_SAN_FLAGS)
if(ZD_FUZZ)
  # clang-14 cannot assemble coroutines built with -fsanitize=undefined ("cannot represent a
  # difference across sections"); the sanitized debug build replays every fuzz target under UBSan.
  set(ZD_SAN_FLAGS -fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer)
elseif(ZD_SANITIZE)
  set(ZD_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
endif()

# Precompiled headers: the heavy, stable headers every module includes (the standard library,
# Asio, nlohmann-json, OpenSSL; GoogleTest and GoogleMock for the tests) are parsed once per build
# instead of once per translation unit. Every target is compiled with the same flags, so one
# precompiled header of each kind serves them all. Only third-party headers belong here: ours
# change too often.
option(ZD_PCH "Precompile the heavy third-party headers" ON)
set(ZD_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <deque> <exception> <filesystem> <functional>
  <map> <memory> <mutex> <optional> <set> <span> <stdexcept> <string> <string_view> <thread>
  <utility> <variant> <vector>
  <asio/any_io_executor.hpp> <asio/async_result.hpp> <asio/awaitable.hpp> <asio/co_spawn.hpp>
  <asio/detached.hpp> <asio/executor_work_guard.hpp> <asio/io_context.hpp> <asio/ip/tcp.hpp>
  <asio/post.hpp> <asio/steady_timer.hpp> <asio/this_coro.hpp> <asio/use_awaitable.hpp>
  <nlohmann/json.hpp>
  <openssl/evp.h> <openssl/ssl.h>)
set(ZD_PCH_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h>)
# Qt's most used headers, for the targets that draw or script the views.
set(ZD_PCH_QT_HEADERS
  <QtCore/QObject> <QtCore/QString> <QtCore/QVariant> <QtCore/QPointer> <QtCore/QTimer>
  <QtCore/QCoreApplication> <QtCore/QMetaProperty> <QtCore/QUrl> <QtCore/QVariantList>
  <QtCore/QVariantMap>
  <QtGui/QGuiApplication> <QtGui/QImage> <QtGui/QColor> <QtGui/QPainter> <QtGui/QWindow>
  <QtQml/qqml.h> <QtQml/QQmlEngine> <QtQml/QQmlComponent> <QtQml/QQmlParserStatus>
  <QtQuick/QQuickItem> <QtQuick/QQuickWindow> <QtQuick/QQuickPaintedItem>)
# clang takes a precompiled header only where the code model matches the file's. Qt makes whatever
# links it position-independent (its own compile flags), so the Qt kinds are built so too, and a
# target that links Qt takes a Qt kind. Under g++ (the release build) a header that does not fit is
# left out with a warning, and the build goes on.
if(ZD_PCH)
  list(APPEND ZD_WARNINGS $<$<CXX_COMPILER_ID:GNU>:-Wno-error=invalid-pch>)
endif()

# zd_target_defaults(target [PCH base|tests|qt|qt_tests|none])
# PCH says which precompiled headers the target uses: base (the default), tests (base with
# GoogleTest and GoogleMock), or qt and qt_tests (those with Qt's, for targets that link Qt; they are
# built with QT_NO_KEYWORDS).
function(zd_target_defaults target)
  cmake_parse_arguments(ARG "" "PCH" "" ${ARGN})
  target_compile_options(${target} PRIVATE ${ZD_COMMON_FLAGS} ${ZD_WARNINGS})
  if(ZD_SAN_FLAGS)
    target_compile_options(${target} PRIVATE ${ZD_SAN_FLAGS})
    target_link_options(${target} PRIVATE ${ZD_SAN_FLAGS})
  endif()
  get_target_property(type ${target} TYPE)
  if(ZD_SANITIZE AND type STREQUAL "EXECUTABLE")
    # A position-independent sanitized executable spends a large part of its start-up applying
    # millions of relocations of the sanitizers' data, and ctest starts one per test; a
    # fixed-address one has next to none. Release builds stay position-independent.
    target_link_options(${target} PRIVATE -no-pie)
  endif()
  target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}/Sources" "${CMAKE_SOURCE_DIR}")
  if(NOT ARG_PCH)
    set(ARG_PCH base)
  endif()
  if(ZD_PCH AND NOT ARG_PCH STREQUAL "none")
    zd_pch_donor(${ARG_PCH})
    target_precompile_headers(${target} REUSE_FROM zd_pch_${ARG_PCH})
  endif()
  # Batches of nearly equal size (of the sources the target has by now), so that two CPUs finish a
  # target together.
  get_target_property(srcs ${target} SOURCES)
  list(LENGTH srcs count)
  math(EXPR batches "(${count} + ${ZD_UNITY_BATCH} - 1) / ${ZD_UNITY_BATCH}")
  if(batches GREATER 0)
    math(EXPR size "(${count} + ${batches} - 1) / ${batches}")
    set_target_properties(${target} PROPERTIES UNITY_BUILD ${ZD_UNITY} UNITY_BUILD_BATCH_SIZE ${size})
  endif()
endfunction()

# The precompiled headers of one kind: an object library that compiles only its header, with the
# flags of every target of that kind.
function(zd_pch_donor kind)
  set(donor zd_pch_${kind})
  if(TARGET ${donor})
    return()
  endif()
  add_library(${donor} OBJECT "${CMAKE_SOURCE_DIR}/cmake/PrecompiledHeader.cpp")
  target_compile_options(${donor} PRIVATE ${ZD_COMMON_FLAGS} ${ZD_WARNINGS} ${ZD_SAN_FLAGS})
  target_link_libraries(${donor} PRIVATE zd_asio nlohmann_json::nlohmann_json OpenSSL::SSL)
  target_precompile_headers(${donor} PRIVATE ${ZD_PCH_HEADERS})
  # Without its headers' times in it, clang's header is the same in every build of a folder, so the
  # compiler cache can serve whatever uses it (see ccache's manual).
  target_compile_options(${donor} PRIVATE "$<$<CXX_COMPILER_ID:Clang>:SHELL:-Xclang -fno-pch-timestamp>")
  if(kind MATCHES "tests$")
    target_link_libraries(${donor} PRIVATE GTest::gtest GTest::gmock)
    target_precompile_headers(${donor} PRIVATE ${ZD_PCH_TEST_HEADERS})
  endif()
  if(kind MATCHES "^qt")
    find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Qml Quick)
    target_link_libraries(${donor} PRIVATE Qt6::Core Qt6::Gui Qt6::Qml Qt6::Quick)
    target_compile_definitions(${donor} PRIVATE QT_NO_KEYWORDS)
    target_precompile_headers(${donor} PRIVATE ${ZD_PCH_QT_HEADERS})
  endif()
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

# zd_test(name DIR folder [QT] [LABELS ...] [DEPS ...] [EXCLUDE subfolder ...] [FILES file ...]
#         [EXCLUDE_FILES file ...] [SERIAL_SUITES suite ...])
# One GoogleTest executable per module; every .cpp under the folder is a test source, except those
# under an excluded subfolder or named by EXCLUDE_FILES (which make a suite of their own, for example
# one with other labels). FILES, relative to the folder, lists the sources instead of the glob. QT
# gives the suites Qt's precompiled headers too (for suites that link Qt). SERIAL_SUITES names the
# suites of a labelled executable that CTest runs with no other test beside them: those that load
# the machine on purpose and count what still gets through.
function(zd_test name)
  cmake_parse_arguments(ARG "QT" "DIR" "DEPS;LABELS;EXCLUDE;FILES;EXCLUDE_FILES;SERIAL_SUITES" ${ARGN})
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
  add_executable(${name} ${srcs})
  if(ARG_QT)
    zd_target_defaults(${name} PCH qt_tests)
    target_compile_definitions(${name} PRIVATE QT_NO_KEYWORDS)
  else()
    zd_target_defaults(${name} PCH tests)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zd_test_kit zd_test_process_end GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    ZD_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/Tests/Fixtures"
    ZD_BINARY_DIR="${CMAKE_BINARY_DIR}")
  zd_discover_suites(${name} "${ARG_LABELS}" "${ARG_SERIAL_SUITES}")
endfunction()

# CTest runs each suite of a labelled executable (real processes, sockets, windows) in a process of
# its own, named <executable>.<suite>; an unlabelled one's suites (in this process, in virtual
# time) run up to ZD_TEST_GROUP at a time, as <executable>.<first suite>..<last suite>, since
# there a sanitized process's start and leak check cost more than its suites. The tests are listed
# after each link, as GoogleTest's own discovery does.
set(ZD_TEST_GROUP 12 CACHE STRING "The most suites of an unlabelled test executable that one CTest test runs")
function(zd_discover_suites target labels serial_suites)
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  set(ctest_file "${base}_suites.cmake")
  set(group 1)
  if(NOT labels)
    set(group ${ZD_TEST_GROUP})
  endif()
  # A list would split the command's argument.
  string(REPLACE ";" "," label_text "${labels}")
  string(REPLACE ";" "," serial_text "${serial_suites}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -D "TEST_TARGET=${target}" -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>"
      -D "TEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}" -D "TEST_LABELS=${label_text}"
      -D "TEST_GROUP=${group}" -D "TEST_SERIAL_SUITES=${serial_text}"
      -D "CTEST_FILE=${ctest_file}" -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/GTestSuites.cmake"
    BYPRODUCTS "${ctest_file}"
    VERBATIM)
  file(WRITE "${base}_suites_include.cmake"
    "if(EXISTS \"${ctest_file}\")\n  include(\"${ctest_file}\")\nelse()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_suites_include.cmake")
endfunction()
