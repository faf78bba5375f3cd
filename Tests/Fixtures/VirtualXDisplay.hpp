#pragma once

// A private X server for tests of hot keys and other X clients: Xvfb on a free display number
// (it picks one and writes it back), no TCP, ended with the fixture. Keys are injected with XTest
// over a connection of the fixture's own.
//
//   VirtualXDisplay x;
//   if (!x.running()) GTEST_SKIP() << VirtualXDisplay::whyUnavailable;
//   x.stroke({XK_Control_L, XK_Alt_L, XK_Super_L}, XK_r);

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>

#include "Platform/ChildProcess.hpp"
#include "Tests/Fixtures/XServerListening.hpp"

namespace zd::testing {

class VirtualXDisplay {
public:
    static constexpr const char* whyUnavailable = "no Xvfb with the XTest extension here";

    VirtualXDisplay() {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) return;
        try {
            SpawnOptions options;
            options.executable = "/usr/bin/Xvfb";
            // -displayfd writes the chosen number; the descriptor must be a plain number the child
            // keeps, so the pipe's end goes to its standard output.
            options.arguments = {"-displayfd", "1", "-screen", "0", "640x480x24"};
            for (auto& a : xServerListening()) options.arguments.push_back(std::move(a));
            options.standardOutput = pipeFds[1];
            server_.emplace(ChildProcess::spawn(options));
        } catch (const std::exception&) {
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
            return;
        }
        ::close(pipeFds[1]);
        std::string number;
        pollfd p{pipeFds[0], POLLIN, 0};
        while (::poll(&p, 1, 10000) > 0) {
            char c = 0;
            if (::read(pipeFds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        ::close(pipeFds[0]);
        if (number.empty()) return;
        name_ = ":" + number;
        client_ = XOpenDisplay(name_.c_str());
        int event = 0, error = 0, major = 0, minor = 0;
        if (client_ && !XTestQueryExtension(client_, &event, &error, &major, &minor)) {
            XCloseDisplay(client_);
            client_ = nullptr;
        }
    }
    ~VirtualXDisplay() {
        if (client_) XCloseDisplay(client_);
        if (server_) {
            server_->signal(SIGTERM);
            if (server_->waitForExit(5) != ChildProcess::Wait::exited) server_->signal(SIGKILL);
            server_->reap();
        }
    }
    VirtualXDisplay(const VirtualXDisplay&) = delete;
    VirtualXDisplay& operator=(const VirtualXDisplay&) = delete;

    bool running() const { return client_ != nullptr; }
    const std::string& name() const { return name_; }
    // The fixture's own connection (for grabs of "another client").
    Display* client() const { return client_; }

    // One key down or up through XTest, synced with the server.
    void key(KeySym symbol, bool down) {
        XTestFakeKeyEvent(client_, XKeysymToKeycode(client_, symbol), down ? True : False, CurrentTime);
        XSync(client_, False);
    }
    void press(std::initializer_list<KeySym> symbols) {
        for (const auto s : symbols) key(s, true);
    }
    void release(std::initializer_list<KeySym> symbols) {
        for (const auto s : symbols) key(s, false);
    }
    // Whether this client can grab the key with these modifiers on the root window now (nobody
    // else holds it); the grab is let go at once.
    bool grabbable(KeySym symbol, unsigned modifiers) {
        static int failure;
        failure = 0;
        const auto previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
            failure = e->error_code;
            return 0;
        });
        const auto code = XKeysymToKeycode(client_, symbol);
        XGrabKey(client_, code, modifiers, DefaultRootWindow(client_), False, GrabModeAsync, GrabModeAsync);
        XSync(client_, False);
        XUngrabKey(client_, code, modifiers, DefaultRootWindow(client_));
        XSync(client_, False);
        XSetErrorHandler(previous);
        return failure == 0;
    }

    // Modifiers down, the key down and up, modifiers up.
    void stroke(std::initializer_list<KeySym> modifiers, KeySym symbol) {
        press(modifiers);
        key(symbol, true);
        key(symbol, false);
        for (auto it = std::rbegin(modifiers); it != std::rend(modifiers); ++it) key(*it, false);
    }

private:
    std::optional<ChildProcess> server_;
    std::string name_;
    Display* client_ = nullptr;
};

}  // namespace zd::testing
