#pragma once

// Another program's windows on a test display, as its user meets them: which of them
// the window manager shows, their titles, minimising one as its title bar does, and keys typed
// through XTest into whichever window has the focus. Free of Qt (Xlib's macros stay in the .cpp).

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zd::testing {

class ProgramWindows {
public:
    // On the display named by $DISPLAY.
    ProgramWindows();
    ~ProgramWindows();
    ProgramWindows(const ProgramWindows&) = delete;
    ProgramWindows& operator=(const ProgramWindows&) = delete;

    bool connected() const { return connection_ != nullptr; }

    // The managed windows of the process (_NET_WM_PID), in the manager's client list order.
    std::vector<unsigned long> managedWindowsOf(pid_t pid) const;
    // The one managed window of the process with this title.
    std::optional<unsigned long> windowTitled(pid_t pid, const std::string& title) const;
    std::string title(unsigned long window) const;
    // Mapped and managed, and not minimised.
    bool shown(unsigned long window) const;
    bool minimised(unsigned long window) const;
    // The window that has the keyboard focus.
    unsigned long focus() const;

    // Where the window's top-left corner (inside its frame) is on the screen, as the X server has it.
    std::optional<std::pair<int, int>> origin(unsigned long window) const;
    // Its width and height inside its frame.
    std::optional<std::pair<int, int>> size(unsigned long window) const;

    // Asks the manager to minimise the window, as its title bar button does (WM_CHANGE_STATE).
    void minimise(unsigned long window) const;
    // Asks the manager to move the window's top-left corner (inside its frame) there, as a person
    // dragging its title bar does (_NET_MOVERESIZE_WINDOW from a pager).
    void move(unsigned long window, int x, int y) const;
    // Asks the manager to make the window (inside its frame) that size, as a person dragging its
    // corner does.
    void resize(unsigned long window, int width, int height) const;

    // Modifiers down, the key down and up, modifiers up (key symbols: XK_Control_L, XK_w, ...).
    void stroke(const std::vector<unsigned long>& modifiers, unsigned long key) const;

private:
    void* connection_ = nullptr;
    // Xlib's error handler before this one, put back at the end.
    void* previousHandler_ = nullptr;
};

}  // namespace zd::testing
