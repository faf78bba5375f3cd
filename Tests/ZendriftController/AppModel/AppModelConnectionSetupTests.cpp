// The app model over the real connection setup model: the flags it reads and the hooks it installs.
#include <gtest/gtest.h>

#include "Shared/Handoff/PairingRegistryPresentation.hpp"
#include "Tests/ZendriftController/AppModel/AppModelHarness.hpp"
#include "ZendriftController/Model/AppModel/ConnectionSetupAdapter.hpp"

namespace zd::controller::testing {
namespace {

class AppModelOverConnectionSetup : public AppModelTest {
protected:
    // The factory captures this and fills setup while AppModel::make calls it, so a test must
    // create the model before it touches setup. The adapter holds the same instance as the
    // fixture, which is why a flag set on setup shows through model->connections().
    AppModelEnvironment withSetup() {
        auto e = environment();
        e.makeConnections = [this](std::shared_ptr<Presenter> shared) {
            setup = makeConnectionSetup(std::move(shared));
            return std::make_shared<ConnectionSetupAdapter>(setup);
        };
        return e;
    }
    // Members of this class are destroyed before the base destructor runs, so the teardown is
    // repeated here: the model goes first, then setup, and the queued work runs while the fixture
    // is still whole.
    ~AppModelOverConnectionSetup() override {
        model.reset();
        setup.reset();
        rt.runReady();
    }
    std::shared_ptr<ConnectionSetup> setup;
};

TEST_F(AppModelOverConnectionSetup, ReadsItsFlagsAndInstallsTheFourHooks) {
    auto c = realConfiguration();
    c.demo = true;
    writeConfiguration(c);
    model = AppModel::make(withSetup());
    ASSERT_TRUE(setup);

    EXPECT_FALSE(model->connections().busy());
    setup->busy = true;
    EXPECT_TRUE(model->connections().busy());
    setup->videoRunning = true;
    EXPECT_EQ(model->launcherReadiness().videoServiceRunning, true);
    setup->pairingConfirmed = true;
    EXPECT_TRUE(model->connections().pairingConfirmed());

    ASSERT_TRUE(setup->releaseOwnership);
    ASSERT_TRUE(setup->ownershipReleaseBlockedReason);
    ASSERT_TRUE(setup->sidecarStateReader);
    ASSERT_TRUE(setup->sidecarHoldingAppliedTarget);
    // The reason is computed on each call, not stored when the hook is installed: it is empty here
    // and becomes the wizard text once showSetup is set.
    EXPECT_EQ(setup->ownershipReleaseBlockedReason(), std::nullopt);
    model->setup().setShowSetup(true);
    EXPECT_EQ(setup->ownershipReleaseBlockedReason(),
              std::string(shared::PairingRegistryPresentation::setupWizardInUseRemovalText));
    EXPECT_EQ(setup->sidecarStateReader(), shared::SidecarConnectionState::unknown);
    EXPECT_FALSE(setup->sidecarHoldingAppliedTarget(std::nullopt, std::nullopt, shared::SidecarConnectionState::connected));

    // The hooks fall back to their defaults once the model is gone.
    model.reset();
    // The fixture still owns setup, so its installed hooks can be called after the model has been
    // released.
    rt.runReady();
    EXPECT_EQ(setup->ownershipReleaseBlockedReason(), std::nullopt);
    EXPECT_EQ(setup->sidecarStateReader(), shared::SidecarConnectionState::unknown);
    shared::OwnershipReleaseExpectation expectation{Uuid::random(), "initial", std::nullopt, std::nullopt, "initial"};
    EXPECT_EQ(rt.run(setup->releaseOwnership(expectation)), std::string(Ownership::modelGoneReleaseText));
}

}  // namespace
}  // namespace zd::controller::testing
