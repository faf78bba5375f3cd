#pragma once

// A system tray on a private display (trayer, an XEmbed tray host), the icons embedded in it, the
// menus a program pops up, and the pointer there as a person's (XTest); keys and managed windows
// are ProgramWindows'. choose() picks an item from an icon's menu as a person does. Start it on the display a WindowManagerDisplay set in DISPLAY; with `started`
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
#include "Tests/Fixtures/ProgramWindows.hpp"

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
    // Its unmanaged windows that are shown: open menus, or the tooltips its windows show for the
    // pointer resting on them.
    enum class Popup { menu, tooltip };
    std::vector<unsigned long> popupsOf(pid_t pid, Popup kind = Popup::menu) const;
    // Whether another client holds the keyboard: an open menu takes it some time after it is shown,
    // and keys sent before then go elsewhere.
    bool keyboardHeld() const;

    // The pointer moved there, the button pressed and let go (1 left, 3 right).
    void click(Point at, int button) const;
    void movePointer(Point to) const;

    // Opens the menu of the one icon, which the program `pid` shows, with the button and chooses
    // with the keys (key symbols, typed through `keyboard`), then waits until the menu has closed.
    // Fails the test (a fatal failure) when no icon, menu or keyboard grab comes or the menu stays
    // open.
    void choose(pid_t pid, int button, const std::vector<unsigned long>& keys, const ProgramWindows& keyboard) const;

private:
    void* connection_ = nullptr;
    void* previousHandler_ = nullptr;
    // Never shown: a grab asked for on it tells whether another client holds the keyboard, and
    // takes the keyboard from nobody.
    unsigned long probe_ = 0;
    std::optional<ChildProcess> host_;
    bool unavailable_ = false;
};

}  // namespace zd::testing
