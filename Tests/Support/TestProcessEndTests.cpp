// A test process that a signal ends ends what it started first, even what ignores SIGTERM and what
// has left its process tree.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <sstream>
#include <string>

#include "Tests/Fixtures/ChildProgram.hpp"
#include "Tests/Fixtures/ProcessChecks.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace {

TEST(TestProcessEnd, ASignalLeavesNothingItStartedRunning) {
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(number);
        zd::testing::Program parent(ZD_SIGNALLED_PARENT, {}, {});
        std::istringstream ready(parent.readLines(1));
        std::string word;
        pid_t child = 0, service = 0;
        ASSERT_TRUE(ready >> word >> child >> service && word == "ready") << parent.written().err;
        parent.signal(number);
        EXPECT_EQ(parent.wait().status, 128 + number);
        for (const pid_t started : {child, service}) {
            EXPECT_TRUE(zd::testing::waitUntil([&] { return zd::testing::goneOrZombie(started); }, std::chrono::seconds(5)))
                << started << " still runs";
            ::kill(started, SIGKILL);
        }
    }
}

}  // namespace
