#pragma once

// A private Avahi daemon (Tests/Fixtures/private-avahi) on a loopback-only network namespace,
// reached through its own bus. The D-Bus library reads the system bus address once per process,
// so one daemon serves every test of a process: the first test that asks for it starts it and
// points DBUS_SYSTEM_BUS_ADDRESS at its bus for the rest of the process; it stops when the
// process ends.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zd::shared::testing {

class PrivateAvahi {
public:
    // Fails the test when the daemon should start here and did not.
    PrivateAvahi() : daemon_(Daemon::shared()) {
        if (!daemon_.failure.empty()) ADD_FAILURE() << daemon_.failure;
    }
    PrivateAvahi(const PrivateAvahi&) = delete;
    PrivateAvahi& operator=(const PrivateAvahi&) = delete;

    bool running() const { return !daemon_.folder.empty(); }
    // No daemon can be had on this host (it needs root for the namespace, dbus-daemon,
    // avahi-daemon and unshare); a failed start is not this.
    bool unavailable() const { return daemon_.unavailable; }
    static constexpr const char* whyUnavailable =
        "no private Avahi daemon here: it needs root, dbus-daemon, avahi-daemon and unshare";

private:
    struct Daemon {
        static Daemon& shared() {
            static Daemon daemon;
            return daemon;
        }
        Daemon() {
            FILE* p = ::popen(ZD_FIXTURES_DIR "/private-avahi start", "r");
            if (!p) {
                failure = "the private daemon's script did not run";
                return;
            }
            char line[4096] = {};
            const bool got = std::fgets(line, sizeof line, p) != nullptr;
            const int status = ::pclose(p);
            if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
                unavailable = true;
                return;
            }
            if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                failure = "the private daemon did not start";
                return;
            }
            folder = std::string(line, std::strcspn(line, "\n"));
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + folder + "/bus").c_str(), 1);
        }
        ~Daemon() {
            if (!folder.empty()) (void)!std::system((ZD_FIXTURES_DIR "/private-avahi stop '" + folder + "'").c_str());
        }

        std::string folder;
        std::string failure;
        bool unavailable = false;
    };

    const Daemon& daemon_;
};

}  // namespace zd::shared::testing
