#pragma once

// A private X display with a window manager for tests of window placement and stacking: Xvfb on
// a display number of its own (no TCP) with openbox on it, DISPLAY pointing at it for the test's
// lifetime. Without Xvfb or openbox, available() is false and the test skips.
//
//   static WindowManagerDisplay display;   // before the application object
//   if (!display.available()) GTEST_SKIP() << WindowManagerDisplay::whyUnavailable;

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Platform/ChildProcess.hpp"

namespace zd::testing {

class WindowManagerDisplay {
public:
    static constexpr const char* whyUnavailable = "no Xvfb or openbox here for the window-manager tests";

    WindowManagerDisplay() {
        if (!std::filesystem::exists("/usr/bin/Xvfb") || !std::filesystem::exists("/usr/bin/openbox")) return;
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return;
        SpawnOptions x;
        x.executable = "/usr/bin/Xvfb";
        // -displayfd needs a descriptor the child keeps: standard output.
        x.arguments = {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"};
        x.standardOutput = ready[1];
        try {
            server_.emplace(ChildProcess::spawn(x));
        } catch (const LaunchError&) {
            close(ready[0]);
            close(ready[1]);
            return;
        }
        close(ready[1]);
        std::string number;
        pollfd p{ready[0], POLLIN, 0};
        char c = 0;
        while (poll(&p, 1, 10'000) > 0 && read(ready[0], &c, 1) == 1 && c != '\n') number += c;
        close(ready[0]);
        if (number.empty()) return;
        display_ = ":" + number;
        setenv("DISPLAY", display_.c_str(), 1);

        SpawnOptions wm;
        wm.executable = "/usr/bin/openbox";
        wm.arguments = {"--sm-disable"};
        try {
            manager_.emplace(ChildProcess::spawn(wm));
        } catch (const LaunchError&) {
            return;
        }
        available_ = waitForManager();
    }
    ~WindowManagerDisplay() = default;
    WindowManagerDisplay(const WindowManagerDisplay&) = delete;
    WindowManagerDisplay& operator=(const WindowManagerDisplay&) = delete;

    bool available() const { return available_; }
    const std::string& display() const { return display_; }

private:
    // The manager is up once the root window names its supporting window.
    bool waitForManager() const {
        Display* x = XOpenDisplay(display_.c_str());
        if (!x) return false;
        const Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
        bool up = false;
        for (int i = 0; i < 200 && !up; ++i) {
            Atom type = None;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(x, DefaultRootWindow(x), check, 0, 1, False, XA_WINDOW, &type, &format, &items, &after,
                                   &data) == Success &&
                items == 1)
                up = true;
            if (data) XFree(data);
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        XCloseDisplay(x);
        return up;
    }

    std::optional<ChildProcess> server_;
    std::optional<ChildProcess> manager_;
    std::string display_;
    bool available_ = false;
};

}  // namespace zd::testing
