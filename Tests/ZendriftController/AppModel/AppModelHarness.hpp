#pragma once

// An app model in virtual time over a scripted native agent, with its storage root, user defaults
// and shell of the test's own.

#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "Shared/Handoff/HandoffRecords.hpp"
#include "Shared/Handoff/IPadConnectionLease.hpp"
#include "Shared/Handoff/MacControlOwnership.hpp"
#include "Tests/Fixtures/ScriptedPresenter.hpp"
#include "Tests/ZendriftController/Harness.hpp"
#include "ZendriftController/Model/AppModel/AppModel.hpp"
#include "ZendriftController/Model/ConnectionSetup/ConnectionSetup.hpp"

namespace zd::controller::testing {

inline constexpr const char* testDeviceID = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

// Answers what the test sets and records what the model asked.
class ScriptedShell final : public AppShell {
public:
    std::string loginItemStatus() override;
    Awaitable<void> setLoginItem(Op op, bool enabled) override;
    std::map<core::ControllerShortcut, std::int32_t> registerHotKeys(HotKeyHandler pressed) override;
    void unregisterHotKeys() override;
    void requestTermination() override;

    std::string loginStatus = "disabled";
    std::map<core::ControllerShortcut, std::int32_t> hotKeyStatuses;
    HotKeyHandler handler;
    std::vector<bool> loginChanges;
    int registrations = 0;
    int terminations = 0;
    // A login-item change that takes this long, leaves this status and fails with this.
    double loginDelay = 0;
    std::optional<std::string> loginStatusAfterChange;
    std::exception_ptr loginFailure;
    int loginStatusReads = 0;
};

class RecordingConnections final : public ConnectionSetupLink {
public:
    bool busy() const override;
    bool videoRunning() const override;
    bool pairingConfirmed() const override;
    bool pairingExists() const override;
    void checkWirelessUpdate() override;
    void startVideoService() override;
    void installHooks(ConnectionSetupHooks h) override;
    void hidePairing() override;

    bool isBusy = false, running = false, confirmed = false, exists = false;
    int wirelessChecks = 0, videoStarts = 0, pairingHides = 0;
    ConnectionSetupHooks hooks;
};

// Engine work that keeps its engine alive while it runs.
Awaitable<void> refreshHolding(std::shared_ptr<core::TransitionEngine> engine, Op op);
// An operation of the engine that only looks: it keeps the engine busy while its look waits.
Awaitable<void> inspectHolding(std::shared_ptr<core::TransitionEngine> engine, Op op);
Awaitable<bool> transitionHolding(std::shared_ptr<core::TransitionEngine> engine, Op op, core::DriftMode mode);

core::Configuration realConfiguration();

class AppModelTest : public ScriptedBackendTest {
protected:
    AppModelTest();
    ~AppModelTest() override;

    AppModelEnvironment environment();
    std::shared_ptr<AppModel> start();

    // The real connection setup over the harness's folders, journal and clock, with the scripted
    // runner unless another is given.
    std::shared_ptr<ConnectionSetup> makeConnectionSetup(std::shared_ptr<Presenter> presenter,
                                                         std::optional<core::ProcessRunner::Function> run = std::nullopt);

    std::filesystem::path file(const std::string& name) const { return root / name; }
    void writeConfiguration(const core::Configuration& c);
    void writeRaw(const std::string& name, const std::string& bytes);
    std::optional<std::string> readRaw(const std::string& name) const;
    void writeIntent(core::DriftMode mode, const core::Configuration& c);
    void writeOwnership(bool released, std::string generation = "initial");
    // The video service's lease of an active iPad session under the generation, written now.
    void writeLease(std::string generation = "initial");

    std::filesystem::path root = dataHome / "Zendrift Controller";
    std::vector<std::string> arguments{"zendrift-controller"};
    UserDefaults defaults{folder.path() / "defaults.json"};
    std::shared_ptr<ScriptedShell> shell = std::make_shared<ScriptedShell>();
    std::shared_ptr<RecordingConnections> connections = std::make_shared<RecordingConnections>();
    std::shared_ptr<zd::testing::ScriptedPresenter> presenter = std::make_shared<zd::testing::ScriptedPresenter>();
    std::shared_ptr<AppModel> model;
};

}  // namespace zd::controller::testing
