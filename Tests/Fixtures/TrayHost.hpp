#pragma once

// A system tray on a private display (trayer, an XEmbed tray host), the icons embedded in it, the
// menus a program pops up, and the pointer there as a person's (XTest); keys and managed windows
// are ProgramWindows'. Start it on the display a WindowManagerDisplay set in DISPLAY; with `started`
// false it can be started later, for a host that comes after the program that wants it.
//
//   WindowManagerDisplay display;
//   TrayHost tray;
//   if (display.unavailable() || tray.unavailable()) GTEST_SKIP() << TrayHost::whyUnavailable;
//
// Windows are X window ids.

#include <sys/types.h>

#include <optional>
#include <vector>

#include "Platform/ChildProcess.hpp"

namespace zd::testing {

class TrayHost {
public:
    static constexpr const char* whyUnavailable = "no tray display here: it needs Xvfb, openbox, trayer and XTest";

    struct Point {
        int x = 0;
        int y = 0;
    };

    // Fails the test when the host should start here and does not.
    explicit TrayHost(bool started = true);
    ~TrayHost();
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    bool unavailable() const { return unavailable_; }
    // Starts the host and waits until it owns the tray selection; whether it does.
    bool start();

    // The icons embedded in the tray and shown there.
    std::vector<unsigned long> icons() const;
    // The centre of a window, in screen coordinates.
    std::optional<Point> centre(unsigned long window) const;
    // Its unmanaged windows that are shown: open menus and tooltips.
    std::vector<unsigned long> popupsOf(pid_t pid) const;
    // Whether another client holds the keyboard: an open menu takes it some time after it is shown,
    // and keys sent before then go elsewhere.
    bool keyboardHeld() const;

    // The pointer moved there, the button pressed and let go (1 left, 3 right).
    void click(Point at, int button) const;
    void movePointer(Point to) const;

private:
    void* connection_ = nullptr;
    void* previousHandler_ = nullptr;
    std::optional<ChildProcess> host_;
    bool unavailable_ = false;
};

}  // namespace zd::testing
