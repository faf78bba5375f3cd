#pragma once

// The window tests' process: one private display with openbox, two monitors side by side (each a
// screen for Qt), and the Qt application on it with the xcb platform, made before the first test
// and taken down after the last. A test skips when the display cannot run here.

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QScreen>
#include <QTimer>

#include <functional>
#include <memory>

#include "Tests/Fixtures/WindowManagerDisplay.hpp"
#include "Tests/Fixtures/QtWaits.hpp"

namespace zd::controller::testing {

class WindowTestEnvironment : public ::testing::Environment {
public:
    static constexpr zd::testing::WindowManagerDisplay::Monitor left{0, 0, 1280, 800};
    static constexpr zd::testing::WindowManagerDisplay::Monitor right{1280, 0, 1024, 768};

    static WindowTestEnvironment& instance();

    void SetUp() override;
    void TearDown() override;

    bool available() const { return application_ != nullptr; }
    zd::testing::WindowManagerDisplay& display() { return *display_; }
    // The screen of a monitor, by its top-left corner.
    static QScreen* screenAt(const zd::testing::WindowManagerDisplay::Monitor& monitor);

private:
    std::unique_ptr<zd::testing::WindowManagerDisplay> display_;
    QGuiApplication* application_ = nullptr;
};


}  // namespace zd::controller::testing

#define ZD_REQUIRE_WINDOW_MANAGER()                                                           \
    do {                                                                                      \
        if (!::zd::controller::testing::WindowTestEnvironment::instance().available())        \
            GTEST_SKIP() << ::zd::testing::WindowManagerDisplay::whyUnavailable;              \
    } while (false)
