#pragma once

// A private X display with a real window manager, for tests of what a window manager decides:
// stacking, activation, minimising, closing through the title bar, which screen a window is on.
// Xvfb on a free display number, its screen split into RandR monitors laid out as given (each a
// screen for Qt), and openbox managing it. The test process itself becomes a client: the
// constructor sets DISPLAY, so make the Qt application after it, with the xcb platform.
//
//   WindowManagerDisplay display({.monitors = {{0, 0, 1280, 800}, {1280, 0, 1024, 768}}});
//   if (display.unavailable()) GTEST_SKIP() << WindowManagerDisplay::whyUnavailable;
//
// The queries read what the window manager publishes on the root window (EWMH), by X window id
// (QWindow::winId()).

#include <optional>
#include <string>
#include <vector>

#include "Platform/ChildProcess.hpp"

namespace zd::testing {

class WindowManagerDisplay {
public:
    struct Monitor {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
    };
    struct Options {
        // The first is the primary one.
        std::vector<Monitor> monitors{{0, 0, 1280, 800}};
    };

    static constexpr const char* whyUnavailable = "no window-manager display here: it needs Xvfb and openbox";

    // Fails the test when the display should start here and does not.
    explicit WindowManagerDisplay(Options options);
    WindowManagerDisplay() : WindowManagerDisplay(Options{}) {}
    ~WindowManagerDisplay();
    WindowManagerDisplay(const WindowManagerDisplay&) = delete;
    WindowManagerDisplay& operator=(const WindowManagerDisplay&) = delete;

    bool unavailable() const { return unavailable_; }
    bool running() const { return wm_.has_value(); }
    // ":N"
    const std::string& display() const { return display_; }

    // The managed windows, bottom first (_NET_CLIENT_LIST_STACKING).
    std::vector<unsigned long> stackingOrder() const;
    // Whether `upper` is stacked above `lower`; false when either is not managed.
    bool above(unsigned long upper, unsigned long lower) const;
    // The names of the window's _NET_WM_STATE atoms ("_NET_WM_STATE_ABOVE", ...).
    std::vector<std::string> windowState(unsigned long window) const;
    // The window the manager made active (_NET_ACTIVE_WINDOW), if any.
    std::optional<unsigned long> activeWindow() const;
    // Asks the manager to activate the window, as a pager does: no focus-stealing rule refuses it.
    void activate(unsigned long window) const;
    // Whether the X input focus is on the window or one inside it: keys injected from now on reach
    // its client after the client was told of the focus.
    bool hasInputFocus(unsigned long window) const;
    // Asks the manager to close the window, as its close button does (_NET_CLOSE_WINDOW): the
    // manager then sends the client WM_DELETE_WINDOW.
    void requestClose(unsigned long window) const;
    // Asks the manager to maximise the window or restore it, as its title bar's button does
    // (_NET_WM_STATE).
    void maximise(unsigned long window, bool maximised = true) const;

    // A window of another client, shown; activating it makes this process an inactive application.
    class ForeignWindow {
    public:
        explicit ForeignWindow(const WindowManagerDisplay& display);
        ~ForeignWindow();
        ForeignWindow(const ForeignWindow&) = delete;
        ForeignWindow& operator=(const ForeignWindow&) = delete;
        unsigned long id() const { return window_; }
        // Asks the manager to activate it (_NET_ACTIVE_WINDOW from a pager).
        void activate() const;

    private:
        void* connection_ = nullptr;
        unsigned long window_ = 0;
    };

private:
    // The manager's connection for the queries; opened once the manager runs.
    void* connection_ = nullptr;
    std::optional<ChildProcess> server_;
    std::optional<ChildProcess> wm_;
    std::string display_;
    std::optional<std::string> previousDisplay_;
    bool unavailable_ = false;
};

}  // namespace zd::testing
