/*
 * Drives the heartbeat in virtual time and checks what it starts, remembers and publishes. Tests
 * write the configuration, ownership and leases, start the model, then advance the clock in
 * half-second steps while renewing the leases. The results are read from the recovery status, the
 * repair gate, the engine's events and the files in the storage root. Demo configurations serve
 * the recovery tests, while publication is tested with a real one because a demo writes no status.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "Tests/ZendriftController/AppModel/AppModelHarness.hpp"

namespace zd::controller::testing {
namespace {

using core::DriftMode;
using shared::HandoffPhase;

// The count rises before the wait, so a test can tell that a pass has begun while it is still
// open.
Awaitable<void> slowRequestPass(std::shared_ptr<int> calls, Op op) {
    ++*calls;
    co_await zd::sleep(op, 3);
}

class AppModelHeartbeat : public AppModelTest {
protected:
    // The files must be in place before start(), because the model acts on them from launch.
    // Without an intent none is written, so there is no mode for a relaunch repair to restore.
    void startWith(bool demo, std::optional<DriftMode> intent = std::nullopt) {
        auto c = realConfiguration();
        c.demo = demo;
        writeConfiguration(c);
        if (intent) writeIntent(*intent, c);
        writeOwnership(false);
        freshLease();
        start();
    }
    // The video service's lease of this iPad session, kept fresh like the service does.
    void freshLease() {
        // The identifier stays ipadSession, so repeated calls renew one session instead of
        // announcing a new one each time.
        shared::IPadConnectionLease lease;
        lease.id = ipadSession;
        lease.generation = "initial";
        lease.updatedAt = rt.wallNow();
        lease.uptime = rt.now();
        lease.active = true;
        shared::HandoffStore(root).write(lease);
    }
    // The wireless bridge's lease of a start-up handoff.
    void handoffLease(bool paused, std::optional<HandoffPhase> phase = HandoffPhase::preparing) {
        // The generation matches the record written by startWith, and the fixed identifier keeps
        // repeated writes one handoff. Quiet time follows the pause: 3 seconds when paused,
        // otherwise 0.
        shared::HandoffLease lease;
        lease.id = handoffID;
        lease.updatedAt = rt.wallNow();
        lease.startupGeneration = "initial";
        lease.eligible = true;
        lease.paused = paused;
        lease.quietSeconds = paused ? 3 : 0;
        lease.phase = phase;
        shared::HandoffStore(root).write(lease);
    }
    // Heartbeats for this long, the leases kept fresh.
    void beat(double seconds, bool withHandoff = false, bool paused = false) {
        // The leases are written before each half second, so a heartbeat in that step meets fresh
        // ones. For example, beat(1) makes two rounds, at t = 0 and t = 0.5.
        for (double t = 0; t < seconds; t += 0.5) {
            freshLease();
            if (withHandoff) handoffLease(paused);
            rt.advance(0.5);
        }
    }
    std::optional<shared::HandoffControllerStatus> published() const {
        return shared::HandoffStore(root).read<shared::HandoffControllerStatus>();
    }
    std::size_t events(std::string_view text) const {
        // Only whole messages are counted; a text that merely contains the wanted one does not
        // count.
        std::size_t n = 0;
        for (const auto& e : model->engine()->events()) n += e.message == text;
        return n;
    }

    Uuid ipadSession = Uuid::random();
    Uuid handoffID = Uuid::random();
};

TEST_F(AppModelHeartbeat, ASlowRequestPassKeepsLaterHeartbeatsOutButNotThePublication) {
    startWith(false);
    auto calls = std::make_shared<int>(0);
    model->heartbeat().setRequestPass([calls, op = rt.op()] { return slowRequestPass(calls, op); });
    rt.advance(0.6);
    ASSERT_EQ(*calls, 1);
    const auto first = published();
    ASSERT_TRUE(first);
    // At 2.6 s in total the 3 s pass, begun within the first 0.6 s, is still open, so tick has not
    // counted it yet.
    rt.advance(2);
    EXPECT_EQ(*calls, 1) << "the firings meanwhile returned at once";
    EXPECT_EQ(model->heartbeat().tick(), 0);
    ASSERT_TRUE(published());
    EXPECT_NE(published()->updatedAt, first->updatedAt) << "the publication before them still ran";
    // At 4.1 s the first pass has ended and a later firing has begun the second: two calls, but
    // only one finished tick.
    rt.advance(1.5);
    EXPECT_EQ(*calls, 2);
    EXPECT_EQ(model->heartbeat().tick(), 1);
}

TEST_F(AppModelHeartbeat, TheRelaunchRepairRestoresTheIntentAndAStableEndIsRemembered) {
    startWith(true, DriftMode::mac);
    ASSERT_FALSE(model->automatic().automaticSuspended());
    beat(0.5);
    ASSERT_TRUE(model->recovery().isActive());
    EXPECT_EQ(model->recovery().status().trigger, Heartbeat::relaunchTrigger);
    EXPECT_FALSE(model->automatic().startupPending());
    EXPECT_TRUE(model->automatic().repairGate().armed());

    // The stable end writes the verified mode again.
    std::filesystem::remove(file("resume-intent.json"));
    // The loop is bounded at 240 rounds of 0.5 s, or 120 virtual seconds, so a recovery that never
    // ends fails the next assertion instead of hanging.
    for (int i = 0; i < 240 && model->recovery().isActive(); ++i) beat(0.5);
    ASSERT_FALSE(model->recovery().isActive());
    EXPECT_EQ(model->recovery().status().state, "stable");
    // The heartbeat sees the end of a recovery only when it fires again, so one more step is
    // needed before the file can be expected.
    beat(0.5);
    const auto written = readRaw("resume-intent.json");
    ASSERT_TRUE(written);
    EXPECT_EQ(json::decodeText<core::ResumeIntent>(*written).mode, DriftMode::mac);
    EXPECT_TRUE(model->automatic().repairGate().armed());
}

TEST_F(AppModelHeartbeat, TwoLostSnapshotsInARowStartTheConnectionRepair) {
    startWith(true, DriftMode::mac);
    beat(0.5);
    for (int i = 0; i < 240 && model->recovery().isActive(); ++i) beat(0.5);
    ASSERT_EQ(model->recovery().status().state, "stable");
    ASSERT_TRUE(model->automatic().repairGate().armed());

    // Sidecar goes away behind the engine's back; the 10 s refreshes see it twice.
    model->demo()->state.sidecar = core::LinkState::disconnected;
    for (int i = 0; i < 60 && !model->recovery().isActive(); ++i) beat(0.5);
    ASSERT_TRUE(model->recovery().isActive());
    EXPECT_EQ(model->recovery().status().trigger, Heartbeat::connectionChangeTrigger);
}

TEST_F(AppModelHeartbeat, ARecoveryThatDoesNotHoldDisarmsTheRepair) {
    startWith(true, DriftMode::mac);
    // The fault is set after the launch but before the first heartbeat, so the relaunch repair is
    // the one that runs into it.
    model->demo()->fault = core::DemoBackend::Fault::connect;
    beat(0.5);
    ASSERT_TRUE(model->recovery().isActive());
    for (int i = 0; i < 400 && model->recovery().isActive(); ++i) beat(0.5);
    ASSERT_FALSE(model->recovery().isActive());
    EXPECT_NE(model->recovery().status().state, "stable");
    beat(0.5);
    EXPECT_FALSE(model->automatic().repairGate().armed());
}

TEST_F(AppModelHeartbeat, TheStartUpRelayClaimsOnceAndStartsOnlyWhileItsClaimIsCurrent) {
    startWith(true);
    beat(0.5, true, false);
    EXPECT_FALSE(model->recovery().isActive()) << "the bridge has not paused its session yet";
    EXPECT_FALSE(model->automatic().automaticSuspended());
    // The ownership file is kept after the first claim; equal bytes a second later show that the
    // same lease caused no further claim.
    const auto claimed = readRaw("mac-control-ownership.json");
    beat(1, true, false);
    EXPECT_EQ(readRaw("mac-control-ownership.json"), claimed) << "a known lease is not claimed again";
    beat(0.5, true, true);
    ASSERT_TRUE(model->recovery().isActive());
    EXPECT_EQ(model->recovery().status().trigger, Heartbeat::startupRelayTrigger);
    EXPECT_TRUE(model->automatic().repairGate().armed());
}

TEST_F(AppModelHeartbeat, AStopBetweenTheRelayClaimAndItsPermissionStartsNothing) {
    startWith(true);
    beat(0.5, true, false);
    // The stop falls after the claim and before the bridge pauses. The paused lease that would
    // otherwise start a recovery then arrives too late, through four more heartbeats.
    rt.run(model->recoveryActions().stopRecovery());
    beat(2, true, true);
    EXPECT_FALSE(model->recovery().isActive());
}

TEST_F(AppModelHeartbeat, EachTriggerMeetsTheSuspensionAsItsRuleSays) {
    struct Case {
        std::string_view trigger;
        bool gated;
    };
    // The three gated triggers start nothing while recovery is suspended and leave one event
    // saying so; the other five start regardless and leave none.
    for (const auto& c : {Case{Heartbeat::wakeTrigger, true}, Case{Heartbeat::relaunchTrigger, true},
                          Case{Heartbeat::connectionChangeTrigger, true}, Case{Heartbeat::startupRelayTrigger, false},
                          Case{Heartbeat::hotKeyTrigger, false}, Case{Heartbeat::restoreTrigger, false},
                          Case{Heartbeat::restoreCommandTrigger, false}, Case{Heartbeat::manualTrigger, false}}) {
        SCOPED_TRACE(std::string(c.trigger));
        // Each round builds a new model, so the suspension has to be set again and cannot carry
        // over from the case before.
        startWith(true);
        rt.run(model->recoveryActions().stopRecovery());
        ASSERT_TRUE(model->automatic().automaticSuspended());
        const auto before = events(Heartbeat::suspendedRecoveryText);
        freshLease();
        model->heartbeat().startRecovery(DriftMode::mac, std::string(c.trigger));
        EXPECT_EQ(model->recovery().isActive(), !c.gated);
        EXPECT_EQ(events(Heartbeat::suspendedRecoveryText), before + (c.gated ? 1 : 0));
        // The recovery is stopped so that none is still running when the next round replaces the
        // model.
        rt.run(model->recovery().stop());
    }
}

TEST_F(AppModelHeartbeat, ThePublicationIsWrittenOnChangeAndEveryTwoSeconds) {
    startWith(false);
    model->publication().publishHandoff();
    const auto first = published();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->instance, model->publication().handoffInstance());
    EXPECT_EQ(first->phase, HandoffPhase::waiting);
    EXPECT_FALSE(first->id);
    EXPECT_TRUE(first->sessionReady);
    EXPECT_FALSE(first->displayReady);
    EXPECT_EQ(first->launcher, model->launcherReadiness());
    EXPECT_EQ(first->offlineSwitchVersion, 1);

    // Unchanged: rewritten at 2 s, not at every heartbeat.
    std::set<double> dates;
    // Eight steps of 0.5 s cover 4 s. The reads up to 1.5 s see the first stamp, those from 2 s
    // the second, and the one at 4 s the third.
    for (int i = 0; i < 8; ++i) {
        rt.advance(0.5);
        dates.insert(published()->updatedAt.unix());
    }
    EXPECT_EQ(dates.size(), 3u) << "the first, then at 2 s and 4 s";

    // The bridge falls back: journaled with its identifier, recovery suspended, said once.
    handoffLease(false, HandoffPhase::fallback);
    model->publication().publishHandoff();
    // The second call meets the same fallback lease, so the single event counted below shows that
    // the change is handled once.
    model->publication().publishHandoff();
    EXPECT_EQ(model->publication().handoff().phase(), HandoffPhase::fallback);
    const auto phases = journal.named("handoff.");
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.back(), (std::pair<std::string, std::string>{"handoff.fallback", handoffID.string()}));
    EXPECT_TRUE(model->automatic().automaticSuspended());
    EXPECT_EQ(events(HandoffPublication::fallbackEventText), 1u);
    EXPECT_EQ(published()->phase, HandoffPhase::fallback);
}

TEST_F(AppModelHeartbeat, AFailedWriteIsTriedAgainAndADemoOrAReadIssueWritesNothing) {
    // A folder at the file's path makes the write fail. It stays empty, so the plain remove below
    // can clear it.
    std::filesystem::create_directories(root / "handoff-controller.json");
    startWith(false);
    model->publication().publishHandoff();
    EXPECT_FALSE(published());
    std::filesystem::remove(root / "handoff-controller.json");
    // Half a second is less than the 2 s rewrite interval, so the file appears because the failed
    // write is retried, not because a rewrite was due.
    rt.advance(0.5);
    ASSERT_TRUE(published()) << "the same content on the next call";

    std::filesystem::remove(root / "handoff-controller.json");
    model->setup().markConfigurationUnavailable(std::nullopt);
    // Three seconds exceed the 2 s interval, so a publication that was still active would have
    // recreated the file.
    rt.advance(3);
    EXPECT_FALSE(published());

    startWith(true);
    std::filesystem::remove(root / "handoff-controller.json");
    rt.advance(3);
    EXPECT_FALSE(published());
}

TEST_F(AppModelHeartbeat, AReaderNeverSeesATornStatus) {
    startWith(false);
    // The file has to exist before the reader starts, since a missing file counts as torn.
    model->publication().publishHandoff();
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, torn{0};
    // The reader runs on a real thread beside the virtual clock, so its reads can land in the
    // middle of a replacement. The counters are atomic because both threads use them.
    std::thread reader([&] {
        const auto path = root / "handoff-controller.json";
        while (!done) {
            auto bytes = files::readFileIfExists(path, 8192);
            ++reads;
            try {
                // The throw sends a missing file into the same handler as one that does not parse:
                // a replacement must never leave a gap either.
                if (!bytes) throw std::runtime_error("gone");
                (void)shared::HandoffControllerStatus::fromJson(json::parse(*bytes));
            } catch (...) {
                ++torn;
            }
        }
    });
    for (int i = 0; i < 200; ++i) {
        // Each round moves on by the full 2 s interval, so the unchanged status is due for
        // rewriting every time and the reader meets many replacements.
        rt.advance(2);
        model->publication().publishHandoff();
    }
    // The flag has to be set before join, or the reader would loop on and join would never return.
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace zd::controller::testing
