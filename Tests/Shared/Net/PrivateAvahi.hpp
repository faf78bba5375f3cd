#pragma once

// A private Avahi daemon (Tests/Fixtures/private-avahi) on a loopback-only network namespace,
// reached through its own bus, which this process uses as its system bus while the object lives.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace zd::shared::testing {

class PrivateAvahi {
public:
    // Fails the test when the daemon should start here and does not.
    PrivateAvahi() {
        if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) oldBus_ = old;
        FILE* p = ::popen(ZD_FIXTURES_DIR "/private-avahi start", "r");
        if (!p) {
            ADD_FAILURE() << "the private daemon's script did not run";
            return;
        }
        char line[4096] = {};
        const bool got = std::fgets(line, sizeof line, p) != nullptr;
        const int status = ::pclose(p);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
            unavailable_ = true;
            return;
        }
        if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ADD_FAILURE() << "the private daemon did not start";
            return;
        }
        folder_ = std::string(line, std::strcspn(line, "\n"));
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + folder_ + "/bus").c_str(), 1);
    }
    ~PrivateAvahi() {
        if (!folder_.empty()) {
            EXPECT_EQ(std::system((ZD_FIXTURES_DIR "/private-avahi stop '" + folder_ + "'").c_str()), 0);
        }
        if (oldBus_) {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", oldBus_->c_str(), 1);
        } else {
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        }
    }
    PrivateAvahi(const PrivateAvahi&) = delete;
    PrivateAvahi& operator=(const PrivateAvahi&) = delete;

    bool running() const { return !folder_.empty(); }
    // No daemon can be had on this host (it needs root for the namespace, dbus-daemon,
    // avahi-daemon and unshare); a failed start is not this.
    bool unavailable() const { return unavailable_; }
    static constexpr const char* whyUnavailable =
        "no private Avahi daemon here: it needs root, dbus-daemon, avahi-daemon and unshare";

private:
    std::string folder_;
    std::optional<std::string> oldBus_;
    bool unavailable_ = false;
};

}  // namespace zd::shared::testing
