# Functions that add UI tests: Quick Test suites, snapshot batches and glyph-coverage checks, all
# labelled "ui" and run offscreen with the software scene graph.
# Qt's imported targets and these variables belong to the folder that sets them: every includer
# sets them; the functions are defined once.
find_package(Qt6 6.4 REQUIRED COMPONENTS Quick QuickTest)
set(ZD_UI_TEST_ENVIRONMENT QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software)
include_guard(GLOBAL)

# zd_quick_test(name QML_DIR dir [PLUGINS plugin-class ...] [DEPS ...] [SOURCES ...])
# One Quick Test executable running every tst_*.qml under QML_DIR. PLUGINS names the static QML
# plugins it imports (Zendrift_DesignPlugin); DEPS their targets (zd_designplugin); SOURCES may add
# C++ that calls zd::ui::addEngineHook for fixtures.
function(zd_quick_test name)
  cmake_parse_arguments(ARG "" "QML_DIR" "PLUGINS;DEPS;SOURCES" ${ARGN})
  set(ZD_QUICK_TEST_NAME ${name})
  set(ZD_QML_PLUGIN_IMPORTS "")
  foreach(plugin ${ARG_PLUGINS})
    string(APPEND ZD_QML_PLUGIN_IMPORTS "Q_IMPORT_QML_PLUGIN(${plugin})\n")
  endforeach()
  configure_file("${CMAKE_SOURCE_DIR}/Tests/Fixtures/ui-snapshot/QuickTestMain.cpp.in"
                 "${CMAKE_CURRENT_BINARY_DIR}/${name}_main.cpp" @ONLY)
  add_executable(${name} "${CMAKE_CURRENT_BINARY_DIR}/${name}_main.cpp" ${ARG_SOURCES})
  zd_target_defaults(${name} PCH qt)
  target_link_libraries(${name} PRIVATE zd_ui_harness Qt6::QuickTest ${ARG_DEPS})
  target_compile_definitions(${name} PRIVATE QUICK_TEST_SOURCE_DIR="${ARG_QML_DIR}")
  add_test(NAME ${name} COMMAND ${name} -input "${ARG_QML_DIR}")
  set_tests_properties(${name} PROPERTIES LABELS ui ENVIRONMENT "${ZD_UI_TEST_ENVIRONMENT}")
endfunction()

# zd_ui_snapshots(name BATCH file.json OUT_DIR dir [TOOL executable])
# Renders every entry of the batch in its schemes to OUT_DIR/<name>-<scheme>.png; fails when a view
# does not load or warns. TOOL is a snapshot tool with more engine hooks (default ui-snapshot).
function(zd_ui_snapshots name)
  cmake_parse_arguments(ARG "" "BATCH;OUT_DIR;TOOL" "" ${ARGN})
  if(NOT ARG_TOOL)
    set(ARG_TOOL ui-snapshot)
  endif()
  add_test(NAME ${name} COMMAND ${ARG_TOOL} --batch "${ARG_BATCH}" --out-dir "${ARG_OUT_DIR}")
  set_tests_properties(${name} PROPERTIES LABELS ui ENVIRONMENT "${ZD_UI_TEST_ENVIRONMENT}")
endfunction()

# zd_glyph_coverage_test(name [SCAN path ...] [TEXTS file ...])
# Every string literal beyond ASCII in the sources under SCAN, and every line of the TEXTS files,
# must draw with real glyphs.
function(zd_glyph_coverage_test name)
  cmake_parse_arguments(ARG "" "" "SCAN;TEXTS" ${ARGN})
  set(args)
  foreach(path ${ARG_SCAN})
    list(APPEND args --scan "${path}")
  endforeach()
  foreach(file ${ARG_TEXTS})
    list(APPEND args --texts "${file}")
  endforeach()
  add_test(NAME ${name} COMMAND zd_glyph_coverage ${args})
  set_tests_properties(${name} PROPERTIES LABELS ui ENVIRONMENT "${ZD_UI_TEST_ENVIRONMENT}")
endfunction()
