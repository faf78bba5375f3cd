#pragma once

// The widgets application the shell's suites need (offscreen), made once for the process.

#include <QApplication>

#include "ZendriftController/Bridge/Gadgets.hpp"

namespace zd::controller::testing {

inline QApplication& widgetsApplication() {
    static QApplication* app = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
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
