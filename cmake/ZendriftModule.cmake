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

# Unity build: see zd_unity below.
option(ZD_UNITY "Compile sources together in batches (unity build)" ON)
set(ZD_UNITY_BATCH 32 CACHE STRING "Most sources in one unity translation unit")
if(ZD_UNITY)
  # g++ takes every source but the first of a unity file for a header, and reports its classes
  # that hold a type of an anonymous namespace; within one source that is no fault.
  list(APPEND ZD_WARNINGS $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endif()

# Every target is compiled with -pthread, which defines _REENTRANT as some libraries' pkg-config
# flags do, so that all of them can use one precompiled header.
set(ZD_COMMON_FLAGS -pthread)
# clang takes a precompiled header only where the code model matches, and Qt's targets are
# position-independent: every target is, so one header of each kind still serves them all.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND ZD_COMMON_FLAGS -fPIC)
endif()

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
# Under g++ (the release build), a target whose flags its header does not fit (position-independent
# code beside a header built without it) compiles its sources without it; g++ says so, and the build
# goes on. With clang every target fits (see ZD_COMMON_FLAGS).
if(ZD_PCH)
  list(APPEND ZD_WARNINGS $<$<CXX_COMPILER_ID:GNU>:-Wno-error=invalid-pch>)
endif()

# zd_target_defaults(target [PCH base|tests|qt|qt_tests|none] [UNITY OFF])
# PCH says which precompiled headers the target uses: base (the default), tests (base with
# GoogleTest and GoogleMock), or qt and qt_tests (those with Qt's, for targets built with
# QT_NO_KEYWORDS). UNITY OFF compiles each source on its own.
function(zd_target_defaults target)
  cmake_parse_arguments(ARG "" "PCH;UNITY" "" ${ARGN})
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
  if(NOT ARG_UNITY STREQUAL "OFF")
    # At the end of the folder's CMakeLists, so that sources added after this call are batched too.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL zd_unity [[${target}]])")
  endif()
endfunction()

# The precompiled headers of one kind: an object library with an empty source, built with the
# flags of every target.
function(zd_pch_donor kind)
  set(donor zd_pch_${kind})
  if(TARGET ${donor})
    return()
  endif()
  set(stub "${CMAKE_BINARY_DIR}/stubs/${donor}.cpp")
  file(WRITE "${stub}" "")
  add_library(${donor} OBJECT "${stub}")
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

# Unity build: a target's sources are compiled together, in batches of at most ZD_UNITY_BATCH, so
# the templates and inline code they share are instantiated and compiled once per batch instead of
# once per source (a test suite's harnesses above all: batched across its folders, a suite costs
# about half of what it cost a folder at a time). Sources of one target then share a translation
# unit: names at namespace scope (anonymous namespaces and statics included) must differ across
# the target's files.
# zd_target_defaults applies it to every target; a target with one source is compiled as it is.
function(zd_unity target)
  if(NOT ZD_UNITY)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  get_target_property(base ${target} SOURCE_DIR)
  list(FILTER srcs INCLUDE REGEX "\\.cpp$")
  # (A REPLACE anchored at ^ would prefix every character: CMake matches ^ again after each match.)
  list(TRANSFORM srcs PREPEND "${base}/" REGEX "^[^/]")
  # Generated sources (Qt's type registrations and caches) are compiled as they are, and so are
  # those a target keeps out of its unity files.
  set(own)
  foreach(src ${srcs})
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${src}" generated)
    get_property(skipped SOURCE "${src}" TARGET_DIRECTORY ${target} PROPERTY SKIP_UNITY_BUILD_INCLUSION)
    if(NOT generated AND NOT skipped)
      list(APPEND own "${src}")
    endif()
  endforeach()
  # Sorted, so that a folder's files share a batch where they fit.
  list(SORT own)
  list(LENGTH own count)
  if(count LESS 2)
    return()
  endif()
  # Batches of nearly equal size, so that two CPUs finish a target together.
  math(EXPR batches "(${count} + ${ZD_UNITY_BATCH} - 1) / ${ZD_UNITY_BATCH}")
  set(i 0)
  foreach(src ${own})
    math(EXPR batch "${i} * ${batches} / ${count}")
    set_property(SOURCE "${src}" TARGET_DIRECTORY ${target} PROPERTY UNITY_GROUP "batch_${batch}")
    math(EXPR i "${i} + 1")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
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

# zd_test(name DIR folder [QT] [LABELS ...] [DEPS ...] [EXCLUDE subfolder ...] [FILES file ...]
#         [EXCLUDE_FILES file ...])
# One GoogleTest executable per module; every .cpp under the folder is a test source, except those
# under an excluded subfolder or named by EXCLUDE_FILES (which make a suite of their own, for example
# one with other labels). FILES, relative to the folder, lists the sources instead of the glob. QT
# gives the suites Qt's precompiled headers too.
function(zd_test name)
  cmake_parse_arguments(ARG "QT" "DIR" "DEPS;LABELS;EXCLUDE;FILES;EXCLUDE_FILES" ${ARGN})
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
  if(ARG_QT)
    zd_target_defaults(${name} PCH qt_tests)
  else()
    zd_target_defaults(${name} PCH tests)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    ZD_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/Tests/Fixtures"
    ZD_BINARY_DIR="${CMAKE_BINARY_DIR}")
  zd_discover_suites(${name} "${ARG_LABELS}")
endfunction()

# CTest runs a test executable a group of suites at a time: up to ZD_TEST_GROUP consecutive
# GoogleTest suites in one process. A sanitized process spends a few tenths of a second starting
# and checking for leaks at its end, which over one process per suite was an eighth of the tests'
# time on two cores. The tests are listed after each link, as GoogleTest's own discovery does; a
# test is named <executable>.<first suite>..<last suite>, or <executable>.<suite> when alone.
set(ZD_TEST_GROUP 12 CACHE STRING "The most GoogleTest suites one CTest test runs in one process")
function(zd_discover_suites target labels)
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  set(ctest_file "${base}_suites.cmake")
  # A list would split the command's argument.
  string(REPLACE ";" "," label_text "${labels}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -D "TEST_TARGET=${target}" -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>"
      -D "TEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}" -D "TEST_LABELS=${label_text}"
      -D "TEST_GROUP=${ZD_TEST_GROUP}"
      -D "CTEST_FILE=${ctest_file}" -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/GTestSuites.cmake"
    BYPRODUCTS "${ctest_file}"
    VERBATIM)
  file(WRITE "${base}_suites_include.cmake"
    "if(EXISTS \"${ctest_file}\")\n  include(\"${ctest_file}\")\nelse()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_suites_include.cmake")
endfunction()
