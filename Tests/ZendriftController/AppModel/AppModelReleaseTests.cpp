/*
 * Releases the device through a started app model and checks the stored ownership record as well
 * as the state in memory. The fixture puts a demo configuration and an ownership record in place
 * before it starts the model; the tests then call release() and read the file again through
 * record(). What a release may do depends on the generation its caller names, on the sheet that is
 * showing and on the state of Sidecar. The removal hook takes the same path with an expectation
 * instead of single arguments.
 */
#include <gtest/gtest.h>

#include "Tests/ZendriftController/AppModel/AppModelHarness.hpp"

namespace zd::controller::testing {
namespace {

class AppModelRelease : public AppModelTest {
protected:
    void SetUp() override {
        auto c = realConfiguration();
        c.demo = true;
        writeConfiguration(c);
        writeOwnership(false);
        start();
    }
    shared::MacControlOwnership record() const {
        // A new store reads the file on each call, so a comparison sees what was written and not
        // what the model remembers.
        return shared::MacControlOwnershipStore(file("mac-control-ownership.json")).load(rt.wallNow());
    }
    // The failure code of a release, or "" with its result.
    std::pair<std::string, bool> release(std::optional<std::string> expected, bool verified = false,
                                         std::optional<Uuid> leaseID = std::nullopt) {
        // Just a ControllerFailure becomes a code; another exception still fails the test. Checks
        // that look at first alone leave the returned bool open.
        try {
            const bool done = rt.run(model->ownership().releaseDevice(rt.op(), expected, verified, leaseID, std::nullopt));
            return {"", done};
        } catch (const core::ControllerFailure& f) {
            return {f.codeText(), false};
        }
    }
};

TEST_F(AppModelRelease, EveryOwnReleaseStartsANewGenerationAndARepeatKeepsIt) {
    writeIntent(core::DriftMode::mac, model->setup().appliedConfiguration());
    EXPECT_EQ(release(std::nullopt), (std::pair<std::string, bool>{"", true}));
    const auto first = record();
    EXPECT_TRUE(first.released);
    EXPECT_EQ(first.releasedFromGeneration, "initial");
    EXPECT_TRUE(shared::MacControlOwnership::validGeneration(first.generation));
    EXPECT_NE(first.generation, "initial");
    EXPECT_TRUE(model->ownership().ownershipReleased());
    EXPECT_TRUE(model->automatic().automaticSuspended());
    EXPECT_FALSE(readRaw("resume-intent.json")) << "the stop erased the intent";
    EXPECT_EQ(model->userNoticeState().text, Ownership::releasedText);
    EXPECT_FALSE(model->ownership().releasingIPad());
    EXPECT_FALSE(model->commandGate().isReleasing());

    EXPECT_EQ(release(std::nullopt).first, "");
    const auto second = record();
    EXPECT_NE(second.generation, first.generation);

    // Released from the generation named: the record stays as it is.
    EXPECT_EQ(release(first.generation).first, "");
    EXPECT_EQ(record().generation, second.generation);
    // A random generation is neither the current one nor the one released from, so the call is
    // refused instead of counting as a repeat.
    EXPECT_EQ(release(Uuid::random().string()).first, "OWNERSHIP_NOT_READY");
}

TEST_F(AppModelRelease, TheWizardRefusesEveryReleaseAndTheSettingsSheetOnlyAnOwnOne) {
    model->setup().setShowSetup(true);
    const auto before = readRaw("mac-control-ownership.json");
    EXPECT_EQ(release(std::nullopt).first, "BUSY");
    EXPECT_EQ(release(std::nullopt, true).first, "BUSY");
    model->setup().setSettingsMode(true);
    EXPECT_EQ(release(std::nullopt).first, "BUSY");
    // Compared before the last call, which is let through: the three refusals must leave the file
    // as it was.
    EXPECT_EQ(readRaw("mac-control-ownership.json"), before);
    EXPECT_EQ(release(std::nullopt, true).first, "");
}

TEST_F(AppModelRelease, AVerifiedRemovalKeepsASidecarItCannotVouchFor) {
    model->demo()->state.sidecar = core::LinkState::connected;
    const auto before = readRaw("mac-control-ownership.json");
    EXPECT_EQ(release("initial", true, Uuid::random()).first, "SIDECAR_NOT_RELEASABLE");
    EXPECT_EQ(readRaw("mac-control-ownership.json"), before);
    EXPECT_EQ(model->demo()->state.sidecar, core::LinkState::connected);

    // Disconnected: released, Sidecar left alone.
    model->demo()->state.sidecar = core::LinkState::disconnected;
    EXPECT_EQ(release("initial", true, Uuid::random()).first, "");
    EXPECT_TRUE(record().released);
}

TEST_F(AppModelRelease, TheRemovalHookReleasesOnlyWhatItVerified) {
    auto hooks = connections->hooks;
    shared::OwnershipReleaseExpectation expectation{Uuid::random(), "initial", std::nullopt, std::nullopt, "initial"};
    // The hook reports by value: nullopt is success, a string is the reason for a refusal. The
    // expectation names "initial", which stops being true with this first release.
    EXPECT_EQ(rt.run(hooks.releaseOwnership(expectation)), std::nullopt);
    EXPECT_TRUE(record().released);
    // The record moved on: the same expectation no longer releases.
    EXPECT_EQ(rt.run(hooks.releaseOwnership(expectation)),
              std::string(shared::PairingRegistryPresentation::OwnershipReleaseVerification::changedReason));
}

}  // namespace
}  // namespace zd::controller::testing
