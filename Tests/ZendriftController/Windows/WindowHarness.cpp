#include <gtest/gtest.h>

#include "Tests/Fixtures/ZendriftQmlPlugins.hpp"
#include "Tests/ZendriftController/Windows/WindowHarness.hpp"

#include "ZendriftController/Bridge/Gadgets.hpp"

namespace zd::controller::testing {

namespace {
// Registered before main runs; set up only when tests run (not when they are listed).
[[maybe_unused]] auto* const windowEnvironment = ::testing::AddGlobalTestEnvironment(&WindowTestEnvironment::instance());
}  // namespace

WindowTestEnvironment& WindowTestEnvironment::instance() {
    // gtest owns registered environments and deletes them at the end.
    static auto* environment = new WindowTestEnvironment;
    return *environment;
}

void WindowTestEnvironment::SetUp() {
    display_ = std::make_unique<zd::testing::WindowManagerDisplay>(
        zd::testing::WindowManagerDisplay::Options{.monitors = {left, right}});
    if (!display_->running()) return;
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QT_QUICK_BACKEND", "software");
    static int argc = 1;
    static char name[] = "zd_controller_window_tests";
    static char* argv[] = {name, nullptr};
    application_ = new QGuiApplication(argc, argv);
    // Closing a test's last window must not end the application.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    registerQmlTypes();
}

void WindowTestEnvironment::TearDown() {
    // The application leaves the display before the display goes.
    delete application_;
    application_ = nullptr;
    display_.reset();
}

QScreen* WindowTestEnvironment::screenAt(const zd::testing::WindowManagerDisplay::Monitor& monitor) {
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->geometry().topLeft() == QPoint(monitor.x, monitor.y) && screen->geometry().width() == monitor.width)
            return screen;
    return nullptr;
}

}  // namespace zd::controller::testing
