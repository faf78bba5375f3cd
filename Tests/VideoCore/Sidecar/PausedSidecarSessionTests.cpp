/*
 * Drives a paused handoff session on a virtual clock and checks which condition ends it, when it
 * turns active and that its clean-up happens once. The fixture writes the ownership and status
 * records to a folder, the session reads them in its checks, and the results come back as
 * counters, connection state and captured output lines. A session is made, adopts a token and is
 * then started, but its first check waits until the test runs the ready work or advances the
 * clock. A test therefore sets its files and flags first and moves time afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "Shared/Handoff/HandoffRecords.hpp"
#include "Shared/Handoff/MacControlOwnership.hpp"
#include "Support/Output.hpp"
#include "Support/VirtualRuntime.hpp"
#include "Tests/Fixtures/PrivateFolder.hpp"
#include "Tests/Fixtures/ScriptedRFBConnection.hpp"
#include "VideoCore/PausedSidecarSession.hpp"
#include "VideoCore/RFBLiveness.hpp"

namespace zd::video {
namespace {

constexpr const char* pausedTestGeneration = "11112222-3333-4444-5555-666677778888";

// A paused session over the scripted connection, with the ownership and status files in a private
// folder, the console session as the test sets it and a revocation token of counted callbacks.
class PausedSidecarSessionTest : public ::testing::Test {
public:
    // Leaves the status in memory only: a test must call writeStatus or pass before the first
    // check, or the session ends with controller_status_missing. The liveness record is reached
    // through a shared object that outlives this fixture, so TearDown takes the connection off it
    // again.
    void SetUp() override {
        writeOwnership(pausedTestGeneration, false);
        status.instance = instance;
        status.sessionReady = true;
        status.displayReady = true;
        RFBLiveness::shared().track(*connection);
    }
    void TearDown() override { RFBLiveness::shared().forget(*connection); }

    void writeOwnership(const std::string& generation, bool released) {
        shared::MacControlOwnership o = shared::MacControlOwnership::initial(rt.wallNow());
        o.generation = generation;
        o.released = released;
        if (released) o.releasedFromGeneration = "initial";
        shared::MacControlOwnershipStore(ownershipFile()).save(o);
    }
    std::filesystem::path ownershipFile() const { return folder.path() / "mac-control-ownership.json"; }
    // The controller rewrites its status with each tick.
    void writeStatus(double age = 0) {
        // A positive age dates the status into the past and a negative one into the future, so 5.5
        // gives a status that is 5.5 s old at this instant.
        status.updatedAt = rt.wallNow().adding(-age);
        shared::HandoffStore(folder.path()).write(status);
    }

    std::shared_ptr<PausedSidecarSession> makeSession(bool verified = false) {
        // The lock state is read through the lambda at each query, so a test can flip unlocked
        // while the session runs. The callbacks below capture the fixture and not the session, so
        // they form no reference cycle with it.
        auto session = PausedSidecarSession::make(connection, queue, pausedTestGeneration, instance, verified,
                                                  {ownershipFile(), folder.path(), [this] { return unlocked; }});
        session->onEnded = [this] { ++ended; };
        session->onActivated = [this] { ++activated; };
        return session;
    }
    // Plays the registry behind the token: adoption hands over its cancel callback, kept in revoke
    // for the test to fire, and registrationKnown decides whether the replacement is accepted. A
    // later adoption overwrites revoke.
    std::shared_ptr<HandoffRevocationToken> makeToken() {
        return std::make_shared<HandoffRevocationToken>(
            "ipad-1",
            [this](HandoffRevocationToken::Cancel cancel) {
                ++replaces;
                revoke = std::move(cancel);
                return registrationKnown;
            },
            [this] { ++unregisters; });
    }
    std::shared_ptr<PausedSidecarSession> started(bool verified = false) {
        auto session = makeSession(verified);
        EXPECT_TRUE(session->adopt(makeToken()));
        session->start();
        return session;
    }
    // Lets whole seconds pass, the status rewritten before each check unless told otherwise.
    void pass(int seconds, bool fresh = true) {
        for (int i = 0; i < seconds; ++i) {
            // Writing before advancing means that the check at the end of each second sees a
            // status 1 s old, inside the 5 s limit.
            if (fresh) writeStatus();
            rt.advance(1);
        }
    }
    std::string lastLine() const {
        const auto lines = capture.lines();
        return lines.empty() ? "" : lines.back();
    }

    output::LineCapture capture;
    test::VirtualRuntime rt;
    // Made from rt, and members are initialised in declaration order, so it has to stay below it.
    std::shared_ptr<Queue> queue = rt.makeQueue("video");
    testing::PrivateFolder folder{"zd-paused"};
    std::shared_ptr<testing::ScriptedRFBConnection> connection = testing::ScriptedRFBConnection::make();
    Uuid instance = Uuid::random();
    shared::HandoffControllerStatus status;
    bool unlocked = true;
    bool registrationKnown = true;
    int replaces = 0, unregisters = 0, ended = 0, activated = 0;
    HandoffRevocationToken::Cancel revoke;
};

TEST_F(PausedSidecarSessionTest, AdoptionTakesOverTheRevocation) {
    auto session = makeSession();
    // The session takes the delegate on creation, before a token is adopted.
    EXPECT_TRUE(connection->hasDelegate());
    ASSERT_TRUE(session->adopt(makeToken()));
    EXPECT_EQ(session->identity(), "ipad-1");
    EXPECT_EQ(replaces, 1);
    session->start();
    writeStatus();
    rt.runReady();
    ASSERT_TRUE(revoke);
    // Called straight from the test with no queue run after it, so the whole end must be done when
    // the callback returns.
    revoke();
    EXPECT_EQ(lastLine(), "video handoff-session=ended reason=revoked");
    EXPECT_EQ(unregisters, 1);
    EXPECT_EQ(connection->disconnects, 1);
    EXPECT_FALSE(connection->hasDelegate());
    EXPECT_EQ(ended, 1);
}

// The two refusals differ in how far they get: a token already released is turned away before its
// replace callback is called, while a live one is asked first and then refused.
TEST_F(PausedSidecarSessionTest, AReleasedOrRefusedTokenFailsAdoption) {
    auto released = makeToken();
    released->release();
    EXPECT_FALSE(makeSession()->adopt(released));
    EXPECT_EQ(replaces, 0);
    EXPECT_EQ(unregisters, 1);  // from the release before, not again

    registrationKnown = false;
    EXPECT_FALSE(makeSession()->adopt(makeToken()));
    EXPECT_EQ(replaces, 1);
    EXPECT_EQ(unregisters, 2);  // a refused token is released
}

TEST_F(PausedSidecarSessionTest, TheFirstCheckRunsAtOnce) {
    // No time passes before the check, so the status is judged at exactly 5.5 s. Staleness wins
    // over verification, hence no verified line in the output.
    writeStatus(5.5);
    auto session = started(true);
    rt.runReady();
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"video handoff-session=paused",
                                                         "video handoff-session=ended reason=controller_stale"}));
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(session->isConnected());
}

TEST_F(PausedSidecarSessionTest, VerifiedWithTheDisplayReadyItBecomesActiveOnce) {
    writeStatus();
    auto session = started(true);
    // Covers the immediate check and those of the next three seconds; the later ones find the
    // session active and must not report it again.
    pass(3);
    EXPECT_EQ(activated, 1);
    EXPECT_TRUE(session->gate().active);
    EXPECT_TRUE(session->isConnected());
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"video handoff-session=paused", "video handoff-session=verified"}));
}

// Each check's conditions and the reason the first unmet one gives, in the table's order.
TEST_F(PausedSidecarSessionTest, TheFirstFailedConditionNamesTheEnd) {
    struct Case {
        const char* name;
        // The change is applied through a reference to the base fixture, which is why the
        // fixture's members are public: a test body may not reach protected members through a base
        // reference.
        std::function<void(PausedSidecarSessionTest&)> set;
        const char* reason;
    };
    const std::vector<Case> cases{
        {"another generation", [](auto& t) { t.writeOwnership("initial", false); }, "ownership_generation"},
        {"ownership removed", [](auto& t) { std::filesystem::remove(t.ownershipFile()); }, "ownership_generation"},
        {"ownership unreadable",
         [](auto& t) {
             // A directory under the file's name exists but cannot be read as a record, which
             // tells this case apart from the removed file.
             std::filesystem::remove(t.ownershipFile());
             std::filesystem::create_directory(t.ownershipFile());
         },
         "ownership_generation"},
        {"released", [](auto& t) { t.writeOwnership(pausedTestGeneration, true); }, "ownership_released"},
        {"no status", [](auto& t) { std::filesystem::remove(t.folder.path() / "handoff-controller.json"); },
         "controller_status_missing"},
        {"other controller",
         [](auto& t) {
             t.status.instance = Uuid::random();
             t.writeStatus();
         },
         "controller_instance"},
        // Written a second before the check.
        {"ahead by 1.5 s", [](auto& t) { t.writeStatus(-2.5); }, "controller_stale"},
        {"old by 5.5 s", [](auto& t) { t.writeStatus(5.5); }, "controller_stale"},
        {"locked", [](auto& t) { t.unlocked = false; }, "session_locked"},
        {"session not ready",
         [](auto& t) {
             t.status.sessionReady = false;
             t.writeStatus();
         },
         "controller_session_not_ready"},
        {"locked and stale",
         [](auto& t) {
             // Two conditions fail at once, and the age of the status is judged before the lock,
             // so the lock is not the reason given.
             t.unlocked = false;
             t.writeStatus(6);
         },
         "controller_stale"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        ended = 0;
        unlocked = true;
        status.instance = instance;
        status.sessionReady = true;
        // The unreadable case leaves a directory here, which would stand in the way of saving the
        // file. Removing a path that does not exist is no error, so the other cases pass through
        // as well.
        std::filesystem::remove_all(ownershipFile());
        writeOwnership(pausedTestGeneration, false);
        writeStatus();
        auto session = started(true);
        // One healthy second first shows that the end below comes from the change and not from the
        // setup.
        pass(1);
        ASSERT_EQ(ended, 0);
        c.set(*this);
        // Advances the clock directly, because pass would first write a fresh status and so undo
        // the missing and the wrongly dated ones.
        rt.advance(1);
        EXPECT_EQ(lastLine(), std::string("video handoff-session=ended reason=") + c.reason);
        EXPECT_EQ(ended, 1);
    }
}

// Fixes the limit as inclusive: an age of 5 s passes, while 5.5 s in the test of the first check
// does not.
TEST_F(PausedSidecarSessionTest, AStatusExactlyFiveSecondsOldIsFresh) {
    writeStatus(5);
    auto session = started(true);
    rt.runReady();
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(activated, 1);
}

// Creation and start fall on the same virtual instant here, so the checks at 14 s and 15 s stand
// on either side of the limit. When the display was not ready either, the same limit gives a
// different reason.
TEST_F(PausedSidecarSessionTest, WithoutVerificationItEndsFifteenSecondsAfterCreation) {
    writeStatus();
    auto session = started(false);
    pass(14);
    EXPECT_EQ(ended, 0);
    pass(1);
    EXPECT_EQ(lastLine(), "video handoff-session=ended reason=verification_timeout");

    capture.clear();
    status.displayReady = false;
    writeStatus();
    auto never = started(false);
    pass(15);
    EXPECT_EQ(lastLine(), "video handoff-session=ended reason=display_not_ready_unverified");
}

TEST_F(PausedSidecarSessionTest, VerificationAfterTheHandoverActivatesAtOnce) {
    writeStatus();
    auto session = started(false);
    pass(4);
    EXPECT_EQ(activated, 0);
    // The flag alone changes nothing; the check that follows reads it and activates within the
    // call, without waiting for the next second.
    session->gate().verified = true;
    session->check();
    EXPECT_EQ(activated, 1);
}

TEST_F(PausedSidecarSessionTest, AnActiveSessionGivesTheDisplayFiveSeconds) {
    writeStatus();
    auto session = started(true);
    rt.runReady();
    ASSERT_TRUE(session->gate().active);
    status.displayReady = false;
    pass(4);  // four checks without the display
    EXPECT_EQ(ended, 0);
    status.displayReady = true;
    pass(1);  // a ready report clears the clock
    status.displayReady = false;
    pass(5);  // the first report and four more, the last 4 s after it
    EXPECT_EQ(ended, 0);
    // Counted from the start, the display is missing again from second 6, so this check at second
    // 11 is 5 s later and ends the session. Had the ready report not cleared the clock, counting
    // from second 1 would have ended it at second 6.
    pass(1);
    EXPECT_EQ(lastLine(), "video handoff-session=ended reason=display_not_ready");
}

TEST_F(PausedSidecarSessionTest, AConnectionDropEndsItWithTheErrorCut) {
    writeStatus();
    auto session = started(true);
    rt.runReady();
    const std::string description = "连接" + std::string(70, 'x');
    connection->drop(RFBError(RFBError::Kind::connectionLost, description));
    rt.runReady();
    EXPECT_FALSE(session->isConnected());
    // The two Chinese characters take 6 bytes in UTF-8, so with 58 x's the kept text is 64 bytes
    // but 60 characters. A cut at 64 characters would have kept 62 x's.
    EXPECT_EQ(lastLine(), "video handoff-session=ended reason=rfb_disconnected:连接" + std::string(58, 'x'));

    auto second = started(true);
    // The second session runs over the same connection, so it is put on the liveness record again
    // before the queue runs.
    RFBLiveness::shared().track(*connection);
    connection->drop(std::nullopt);
    rt.runReady();
    EXPECT_EQ(lastLine(), "video handoff-session=ended reason=rfb_disconnected:none");
}

TEST_F(PausedSidecarSessionTest, AConnectionAlreadyDownEndsAtTheNextCheck) {
    writeStatus();
    auto session = started(true);
    rt.runReady();
    // Marks the record without a drop, so no delegate call reports the loss and the periodic check
    // has to find it.
    RFBLiveness::shared().markDown(*connection);
    pass(1);
    EXPECT_EQ(lastLine(), "video handoff-session=ended reason=rfb_not_connected");
}

TEST_F(PausedSidecarSessionTest, EndingTwiceIsSilent) {
    writeStatus();
    auto session = started(true);
    rt.runReady();
    session->end("verification_failed");
    const auto lines = capture.lines();
    session->end("exit");
    // Neither a direct check nor the timer may revive an ended session or print again; the reason
    // of the first end stands.
    session->check();
    pass(2);
    EXPECT_EQ(capture.lines(), lines);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(unregisters, 1);
    EXPECT_EQ(connection->disconnects, 1);
    // The session's own disconnect does not count as the connection going down in the shared
    // record.
    EXPECT_EQ(RFBLiveness::shared().isDown(*connection), false);
    EXPECT_EQ(lines.back(), "video handoff-session=ended reason=verification_failed");
}

TEST_F(PausedSidecarSessionTest, ADroppedSessionIsNotKeptAliveByItsTimer) {
    writeStatus();
    std::weak_ptr<PausedSidecarSession> weak;
    {
        auto session = started(true);
        weak = session;
        rt.runReady();
    }
    // Gives queued work and the timer time to run and let go of what they hold; a strong reference
    // in a repeating timer would still keep the session here.
    pass(2);
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace zd::video
