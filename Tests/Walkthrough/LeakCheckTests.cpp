// The leak check at the end of the bundle's controller, as every walkthrough ends it ("退出" in the
// tray's menu, with the suppressions every walkthrough gives it), each with a library preloaded
// into the controller: a leak planted in it is reported and makes its status 1; and a Qt thread
// that leaves slowly at its exit (the D-Bus connection's, as on a loaded machine) leaves nothing
// for the check to report.
#include <gtest/gtest.h>

#include <string>

#include "Tests/Walkthrough/WalkthroughSession.hpp"

namespace zd::testing {
namespace {

// A walkthrough's session whose controller has the library preloaded.
class Preloaded : public ::testing::Test {
protected:
    Preloaded(const char* library, const char* runtime) : session(runtime) {
        session.extraEnvironment["LD_PRELOAD"] = library;
    }
    void SetUp() override { ZD_OPEN_WALKTHROUGH(session); }

    // The bundle's controller started and ended by "退出".
    ProgramOutput runAndQuit() {
        session.start(WalkthroughSession::bundleProgram("zendrift-controller"), {"--demo"});
        if (HasFatalFailure()) return {};
        session.chooseFromTray(-1);
        const auto end = session.controller().wait(std::chrono::seconds(60));
        EXPECT_TRUE(session.controller().finished()) << "退出 did not end the controller";
        return end;
    }

    WalkthroughSession session;
};

class PlantedLeak : public Preloaded {
protected:
    PlantedLeak() : Preloaded(ZD_PLANTED_LEAK, "planted-leak") {}
};

TEST_F(PlantedLeak, IsReportedWhenTheControllerEnds) {
    const auto end = runAndQuit();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(end.status, 1) << end.err.substr(end.err.size() > 3000 ? end.err.size() - 3000 : 0);
    // The controller's own report, not one of a program it started.
    const auto report = end.err.find("==" + std::to_string(session.pid()) + "==ERROR: LeakSanitizer");
    ASSERT_NE(report, std::string::npos) << end.err;
    EXPECT_NE(end.err.find("4321 byte(s)", report), std::string::npos) << end.err.substr(report);
    EXPECT_NE(end.err.find("zdPlantedLeak", report), std::string::npos) << end.err.substr(report);
}

class SlowQtThreadEnd : public Preloaded {
protected:
    SlowQtThreadEnd() : Preloaded(ZD_SLOW_THREAD_END, "slow-thread-end") {}
};

TEST_F(SlowQtThreadEnd, LeavesNothingForTheLeakCheck) {
    const auto end = runAndQuit();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(end.status, 0) << end.err.substr(end.err.size() > 3000 ? end.err.size() - 3000 : 0);
    EXPECT_EQ(end.err.find("LeakSanitizer"), std::string::npos) << end.err;
}

}  // namespace
}  // namespace zd::testing
