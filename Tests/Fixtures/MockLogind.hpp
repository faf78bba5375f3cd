#pragma once

// A mock logind on a private bus (Tests/Fixtures/mock-logind), which this process uses as its
// system bus while the object lives. Sessions are added and changed through the mock.
//
//     MockLogind logind;
//     if (logind.unavailable()) GTEST_SKIP() << MockLogind::whyUnavailable;
//     logind.addSession("c1", "seat0", ::getuid(), "me", true);
//     logind.set("c1", "LockedHint", "boolean", "true");

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace zd::testing {

class MockLogind {
public:
    MockLogind() {
        if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) oldBus_ = old;
        FILE* p = ::popen(ZD_FIXTURES_DIR "/mock-logind start", "r");
        if (!p) {
            ADD_FAILURE() << "the mock logind's script did not run";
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
            ADD_FAILURE() << "the mock logind did not start";
            return;
        }
        folder_ = std::string(line, std::strcspn(line, "\n"));
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress().c_str(), 1);
    }
    ~MockLogind() {
        if (!folder_.empty()) {
            EXPECT_EQ(run("stop '" + folder_ + "'"), 0);
        }
        if (oldBus_) {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", oldBus_->c_str(), 1);
        } else {
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        }
    }
    MockLogind(const MockLogind&) = delete;
    MockLogind& operator=(const MockLogind&) = delete;

    bool running() const { return !folder_.empty(); }
    bool unavailable() const { return unavailable_; }
    static constexpr const char* whyUnavailable = "no mock logind here: it needs dbus-daemon and python3-dbusmock";
    std::string busAddress() const { return "unix:path=" + folder_ + "/bus"; }

    // A session on the seat (the seat and the user are made when missing); an active one becomes
    // the seat's active session.
    void addSession(const std::string& id, const std::string& seat, std::uint32_t uid, const std::string& name,
                    bool active) {
        EXPECT_EQ(run("add-session '" + folder_ + "' " + id + " " + seat + " " + std::to_string(uid) + " " + name +
                      (active ? " true" : " false")),
                  0);
    }
    // type: "boolean" or "string".
    void set(const std::string& session, const std::string& property, const std::string& type,
             const std::string& value) {
        EXPECT_EQ(run("set '" + folder_ + "' " + session + " " + property + " " + type + " " + value), 0);
    }

    // logind announces a sleep (true) or the wake after it (false).
    void prepareForSleep(bool sleeping) {
        EXPECT_EQ(run("prepare-for-sleep '" + folder_ + "' " + (sleeping ? "true" : "false")), 0);
    }
    // How many sleep inhibitors in delay mode are held now; -1 when the mock cannot tell.
    int delayLocks() const {
        FILE* p = ::popen((ZD_FIXTURES_DIR "/mock-logind delay-locks '" + folder_ + "'").c_str(), "r");
        if (!p) return -1;
        char line[64] = {};
        const bool got = std::fgets(line, sizeof line, p) != nullptr;
        ::pclose(p);
        return got ? std::atoi(line) : -1;
    }

private:
    static int run(const std::string& arguments) {
        const int status = std::system((ZD_FIXTURES_DIR "/mock-logind " + arguments).c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string folder_;
    std::optional<std::string> oldBus_;
    bool unavailable_ = false;
};

}  // namespace zd::testing
