#pragma once

// The widgets application the shell's suites need (offscreen), made once for the process: every
// suite of the executable uses this one, so that they pass in any order.

#include <QApplication>

#include "ZendriftController/Bridge/Gadgets.hpp"

namespace zd::controller::testing {

inline QApplication& widgetsApplication() {
    static QApplication* app = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        // Windows drawn without a GPU, whichever suite makes the first.
        if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
        static int argc = 1;
        static char name[] = "zd_controller_app_qt_tests";
        static char* argv[] = {name, nullptr};
        auto* made = new QApplication(argc, argv);
        made->setQuitOnLastWindowClosed(false);
        registerQmlTypes();
        return made;
    }();
    return *app;
}

}  // namespace zd::controller::testing
