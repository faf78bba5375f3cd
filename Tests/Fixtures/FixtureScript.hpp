#pragma once

// Starting a test peer through its fixture script, the common way: "SCRIPT start ..." prints the
// peer's folder on its first line and exits 0, or exits 2 when the peer cannot run on this host.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace zd::testing {

struct FixtureStart {
    // The folder the script printed; empty when it did not start.
    std::string folder;
    // Exit status 2: nothing here can run it (a failed start is not this).
    bool unavailable = false;
};

// Fails the test when the script runs and the peer does not start; `what` names it in the message.
inline FixtureStart startFixture(const std::string& command, const char* what) {
    FixtureStart out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "the script of " << what << " did not run";
        return out;
    }
    char line[4096] = {};
    const bool got = std::fgets(line, sizeof line, p) != nullptr;
    const int status = ::pclose(p);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
        out.unavailable = true;
        return out;
    }
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << what << " did not start";
        return out;
    }
    out.folder = std::string(line, std::strcspn(line, "\n"));
    return out;
}

}  // namespace zd::testing
