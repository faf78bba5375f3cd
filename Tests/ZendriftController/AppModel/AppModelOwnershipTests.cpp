/*
 * Checks who may control the device according to the ownership record on disk. Claims go through
 * claimDevice, which compares an expected generation with the record and either holds it or fails
 * with a code and message. Permissions are callables made once and asked repeatedly, each time
 * against the current files and simulated clock. The remaining tests cover the Sidecar holder,
 * which depends on the engine and the record together, and the bounded wait for an idle engine.
 */
#include <gtest/gtest.h>

#include "Tests/ZendriftController/AppModel/AppModelHarness.hpp"

namespace zd::controller::testing {
namespace {

// The two refusals share the code OWNERSHIP_NOT_READY, so only the text tells them apart: this one
// means a readable record with another generation, the next a record that could not be accepted.
constexpr const char* staleText = "这次连接早于最近一次设备切换，请重新连接后再操作。";
constexpr const char* invalidText = "Mac 的设备控制记录无法读取，自动连接已暂停。请在 Mac 中修复控制记录。";

class AppModelOwnership : public AppModelTest {
protected:
    void SetUp() override {
        writeConfiguration(realConfiguration());
        start();
    }
    // A record that fails to load comes back empty, just as an absent result does. Tests about
    // damaged records therefore compare raw file content and do not use this helper.
    std::optional<shared::MacControlOwnership> record() const {
        try {
            return shared::MacControlOwnershipStore(file("mac-control-ownership.json")).load(rt.wallNow());
        } catch (...) {
            return std::nullopt;
        }
    }
    // The code and message of the claim's failure; absent when it succeeded.
    std::optional<std::pair<std::string, std::string>> claim(std::optional<std::string> expected) {
        // Only ControllerFailure is turned into a value; any other exception leaves the helper and
        // fails the test.
        try {
            model->ownership().claimDevice(expected);
            return std::nullopt;
        } catch (const core::ControllerFailure& f) {
            return std::pair{f.codeText(), f.message()};
        }
    }
    // Each write stamps the current simulated time, so rewriting the lease under the same id also
    // makes it fresh again.
    void writeHandoffLease(const Uuid& id, std::string generation, shared::HandoffPhase phase) {
        shared::HandoffLease lease;
        lease.id = id;
        lease.updatedAt = rt.wallNow();
        lease.startupGeneration = std::move(generation);
        lease.eligible = true;
        lease.phase = phase;
        shared::HandoffStore(root).write(lease);
    }
};

TEST_F(AppModelOwnership, AClaimKeepsTheGenerationAndAStaleOneTouchesNothing) {
    EXPECT_EQ(claim(std::nullopt), std::nullopt);
    ASSERT_TRUE(record());
    EXPECT_EQ(record()->generation, "initial");
    EXPECT_FALSE(record()->released);
    EXPECT_EQ(claim("initial"), std::nullopt);
    const auto before = readRaw("mac-control-ownership.json");
    // The random generation cannot match "initial", and the byte comparison that follows shows
    // that the refusal did not even rewrite the file with equal content.
    EXPECT_EQ(claim(Uuid::random().string()), (std::pair<std::string, std::string>{"OWNERSHIP_NOT_READY", staleText}));
    EXPECT_EQ(readRaw("mac-control-ownership.json"), before);

    // A released record is held again under its new generation.
    const auto generation = Uuid::random().string();
    // The record starts out released under a new generation. Claiming with exactly that generation
    // clears the released flag and keeps the generation, so no newer one is issued.
    writeOwnership(true, generation);
    EXPECT_EQ(claim(generation), std::nullopt);
    EXPECT_FALSE(record()->released);
    EXPECT_EQ(record()->generation, generation);
    EXPECT_FALSE(model->ownership().ownershipReleased());
    EXPECT_EQ(model->userNoticeState(), UserNoticeState{});
}

TEST_F(AppModelOwnership, AnInvalidRecordRefusesEveryClaimAndEveryAutomaticAction) {
    // A current iPad lease is in place, so the refusals below come from the record and not from a
    // missing iPad.
    writeLease();
    const std::vector<std::function<void()>> damage{
        [this] {
            // The link points at a perfectly valid record, which makes the symbolic link itself
            // the only reason to refuse.
            writeRaw("elsewhere.json", json::dumpCompact(shared::MacControlOwnership::initial(rt.wallNow()).toJson()));
            std::filesystem::create_symlink(file("elsewhere.json"), file("mac-control-ownership.json"));
        },
        [this] { writeRaw("mac-control-ownership.json", std::string(8193, ' ')); },
        [this] {
            auto j = shared::MacControlOwnership::initial(rt.wallNow()).toJson();
            j["version"] = 2;
            writeRaw("mac-control-ownership.json", json::dumpCompact(j));
        }};
    for (std::size_t i = 0; i < damage.size(); ++i) {
        // Removing a symbolic link deletes the link and not its target. This has to happen before
        // the next damage, or that write would follow the link into elsewhere.json.
        std::filesystem::remove(file("mac-control-ownership.json"));
        damage[i]();
        // A link is reported as "link" without reading through it, so a claim that replaced it
        // with a regular file would show up as a difference.
        const auto state = [this] {
            const auto path = file("mac-control-ownership.json");
            return std::filesystem::is_symlink(path) ? "link" : *readRaw("mac-control-ownership.json");
        };
        const auto before = state();
        EXPECT_EQ(claim(std::nullopt), (std::pair<std::string, std::string>{"OWNERSHIP_NOT_READY", invalidText})) << i;
        EXPECT_FALSE(model->ownership().ownershipPermitsAutomatic()) << i;
        EXPECT_EQ(state(), before) << i;
    }
}

TEST_F(AppModelOwnership, AClaimNeedsAReadableConfiguration) {
    model->setup().markConfigurationUnavailable(std::nullopt);
    EXPECT_EQ(claim(std::nullopt)->first, "CONFIGURATION_UNAVAILABLE");
    EXPECT_FALSE(readRaw("mac-control-ownership.json"));
}

TEST_F(AppModelOwnership, APermissionReloadsTheRecordAtEveryCall) {
    // Made while the record was unreadable: refuses even after the repair.
    writeRaw("mac-control-ownership.json", "{");
    writeLease();
    // This permission is created while the record is the broken "{". It stays refused after the
    // repair because no valid generation was there to bind it to.
    auto madeBroken = model->ownership().remoteConnectionPermission(std::nullopt, false);
    EXPECT_FALSE(madeBroken());
    writeOwnership(false);
    EXPECT_FALSE(madeBroken());

    // Made under the current generation for the current iPad lease.
    auto permission = model->ownership().remoteConnectionPermission(std::nullopt, false);
    EXPECT_TRUE(permission());
    // Six seconds without a new lease are enough to make it stale; nothing else changes between
    // the two calls.
    rt.advance(6);
    EXPECT_FALSE(permission()) << "the lease went stale";
    writeLease();
    EXPECT_FALSE(permission()) << "another session's lease";
    // A permission is tied to the lease session it was made under, so the new session needs a new
    // one.
    auto renewed = model->ownership().remoteConnectionPermission(std::nullopt, false);
    EXPECT_TRUE(renewed());
    writeOwnership(true, Uuid::random().string());
    EXPECT_FALSE(renewed()) << "the record moved on to a new generation";
}

TEST_F(AppModelOwnership, AStartupPermissionFollowsTheHandoffLease) {
    writeOwnership(false);
    // One id is reused throughout, so the loop below varies the phase alone and the later random
    // id varies the identity alone.
    const auto id = Uuid::random();
    writeHandoffLease(id, "initial", shared::HandoffPhase::preparing);
    auto permission = model->ownership().remoteConnectionPermission(std::nullopt, true);
    EXPECT_TRUE(permission());
    for (auto phase : {shared::HandoffPhase::confirmed, shared::HandoffPhase::fallback}) {
        writeHandoffLease(id, "initial", phase);
        EXPECT_FALSE(permission());
    }
    writeHandoffLease(Uuid::random(), "initial", shared::HandoffPhase::preparing);
    EXPECT_FALSE(permission()) << "another handoff";
    writeHandoffLease(id, "initial", shared::HandoffPhase::preparing);
    // The earlier refusals did not latch: once the original id is back in the preparing phase, the
    // same callable permits again.
    EXPECT_TRUE(permission());
    rt.advance(6);
    EXPECT_FALSE(permission()) << "stale";
}

TEST_F(AppModelOwnership, TheSidecarHolderLivesWhileEngineRecordAndTargetAgree) {
    writeOwnership(false);
    runner.reply("inspect", inspectReply(core::LinkState::connected, 5, true, 3));
    rt.run(refreshHolding(model->engine(), rt.op()));
    ASSERT_EQ(model->engine()->snapshot().sidecar, core::LinkState::connected);

    const auto request = Uuid::random();
    model->ownership().recordSidecarHolder(request, Uuid::random().string());
    EXPECT_FALSE(model->ownership().sidecarHolder()) << "another generation was asked for";
    model->ownership().recordSidecarHolder(request, "initial");
    ASSERT_TRUE(model->ownership().sidecarHolder());
    EXPECT_EQ(model->ownership().sidecarHolder()->requestID, request);
    EXPECT_EQ(model->ownership().sidecarHolder()->appliedTargetID, testDeviceID);
    // Pruning while the record still agrees has to keep the holder; the second prune, after the
    // generation changed, drops it.
    model->ownership().pruneSidecarHolder();
    EXPECT_TRUE(model->ownership().sidecarHolder());

    writeOwnership(true, Uuid::random().string());
    model->ownership().pruneSidecarHolder();
    EXPECT_FALSE(model->ownership().sidecarHolder());
}

TEST_F(AppModelOwnership, TheEngineIdleWaitEndsAfterFifteenSeconds) {
    // This first inspection takes 30 seconds to answer, which is longer than the 15 second wait
    // and keeps the engine busy through all of it.
    runner.answer("inspect", {{replyLine(inspectReply(core::LinkState::connected, 5, true, 3)), 0}, 30});
    // The heartbeat's later refreshes answer at once.
    runner.answer("inspect", {{replyLine(inspectReply(core::LinkState::connected, 5, true, 3)), 0}});
    spawn(rt.executor(), rt.op(), [engine = model->engine()](Op op) { return inspectHolding(engine, op); });
    rt.runReady();
    ASSERT_TRUE(model->engine()->isBusy());
    const double started = rt.now();
    try {
        rt.run(model->ownership().waitForEngineIdle(rt.op()));
        ADD_FAILURE() << "the wait ended without a failure";
    } catch (const core::ControllerFailure& f) {
        EXPECT_EQ(f.codeText(), "BUSY");
        EXPECT_EQ(f.message(), "当前操作尚未结束，释放未完成");
    }
    // The tolerance of 0.11 leaves room for the wait to notice its deadline slightly late.
    EXPECT_NEAR(rt.now() - started, 15, 0.11);
    // With the 15 seconds already spent this reaches about 35, past the inspection's 30, so the
    // engine is idle and the second wait returns normally.
    rt.advance(20);
    EXPECT_NO_THROW(rt.run(model->ownership().waitForEngineIdle(rt.op())));
}

}  // namespace
}  // namespace zd::controller::testing
