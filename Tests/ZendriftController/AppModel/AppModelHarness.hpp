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
    std::string loginItemStatus() override {
        ++loginStatusReads;
        return loginStatus;
    }
    Awaitable<void> setLoginItem(Op op, bool enabled) override {
        loginChanges.push_back(enabled);
        if (loginDelay > 0) co_await zd::sleep(op, loginDelay);
        if (loginStatusAfterChange) loginStatus = *loginStatusAfterChange;
        if (loginFailure) std::rethrow_exception(loginFailure);
    }
    std::map<core::ControllerShortcut, std::int32_t> registerHotKeys(HotKeyHandler pressed) override {
        handler = std::move(pressed);
        ++registrations;
        return hotKeyStatuses;
    }
    void unregisterHotKeys() override { handler = nullptr; }
    void requestTermination() override { ++terminations; }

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
    bool busy() const override { return isBusy; }
    bool videoRunning() const override { return running; }
    bool pairingConfirmed() const override { return confirmed; }
    bool pairingExists() const override { return exists; }
    void checkWirelessUpdate() override { ++wirelessChecks; }
    void startVideoService() override { ++videoStarts; }
    void installHooks(ConnectionSetupHooks h) override { hooks = std::move(h); }
    void hidePairing() override { ++pairingHides; }

    bool isBusy = false, running = false, confirmed = false, exists = false;
    int wirelessChecks = 0, videoStarts = 0, pairingHides = 0;
    ConnectionSetupHooks hooks;
};

// Engine work that keeps its engine alive while it runs.
inline Awaitable<void> refreshHolding(std::shared_ptr<core::TransitionEngine> engine, Op op) {
    co_await engine->refresh(op, false);
}
inline Awaitable<bool> transitionHolding(std::shared_ptr<core::TransitionEngine> engine, Op op, core::DriftMode mode) {
    const bool done = co_await engine->transition(op, mode, false);
    co_return done;
}

inline core::Configuration realConfiguration() {
    core::Configuration c;
    c.demo = false;
    c.deviceID = testDeviceID;
    c.deviceName = "客厅 iPad";
    c.virtualDisplayID = "builtin";
    c.aspectWidth = 16;
    c.aspectHeight = 10;
    c.restoreOnWake = true;
    c.maintainConnection = true;
    c.setupComplete = true;
    return c;
}

class AppModelTest : public ScriptedBackendTest {
protected:
    AppModelTest() { std::filesystem::create_directories(root); }
    ~AppModelTest() override {
        model.reset();
        rt.runReady();
    }

    AppModelEnvironment environment() {
        AppModelEnvironment e;
        e.executor = rt.executor();
        e.clock = rt.clock();
        e.arguments = arguments;
        e.storageRoot = root;
        e.journal = journal.sink();
        e.shortVersion = "1.4";
        e.buildNumber = "27";
        e.defaults = &defaults;
        e.native = scriptedSystem();
        e.native.storageRoot = [r = root] { return r; };
        e.shell = shell;
        e.makeConnections = [c = connections](std::shared_ptr<Presenter>) { return c; };
        e.sessionReady = [this] { return session; };
        e.presenter = presenter;
        return e;
    }
    std::shared_ptr<AppModel> start() {
        model = AppModel::make(environment());
        return model;
    }

    // The real connection setup over the harness's folders, journal and clock, with the scripted
    // runner unless another is given.
    std::shared_ptr<ConnectionSetup> makeConnectionSetup(std::shared_ptr<Presenter> presenter,
                                                         std::optional<core::ProcessRunner::Function> run = std::nullopt) {
        ConnectionSetupSystem s;
        s.runner = run ? *run : runner.function();
        s.bundle = [b = bundle] { return std::optional<std::filesystem::path>(b); };
        s.storageRoot = [r = root] { return r; };
        s.applicationSupport = [d = dataHome] { return d; };
        s.pairingURL = folder.path() / "sys" / "pairing.json";
        s.journal = journal.sink();
        s.clock = rt.clock();
        s.defaults = std::make_shared<UserDefaults>(folder.path() / "setup-defaults.json");
        s.registryQueue = rt.makeQueue(std::string(ConnectionSetup::registryQueueLabel));
        s.pairingQueue = rt.makeQueue(std::string(ConnectionSetup::pairingQueueLabel));
        s.presenter = std::move(presenter);
        return ConnectionSetup::make(rt.executor(), s);
    }

    std::filesystem::path file(const std::string& name) const { return root / name; }
    void writeConfiguration(const core::Configuration& c) { core::ControllerStorage::write(c, file("configuration.json")); }
    void writeRaw(const std::string& name, const std::string& bytes) { files::writeFileAtomic(file(name), bytes); }
    std::optional<std::string> readRaw(const std::string& name) const {
        return files::readFileIfExists(file(name), 1 << 20);
    }
    void writeIntent(core::DriftMode mode, const core::Configuration& c) {
        core::ControllerStorage::write(*core::ResumeIntent::create(mode, c), file("resume-intent.json"));
    }
    void writeOwnership(bool released, std::string generation = "initial") {
        shared::MacControlOwnership record = shared::MacControlOwnership::initial(rt.wallNow());
        record.released = released;
        record.generation = std::move(generation);
        shared::MacControlOwnershipStore(file("mac-control-ownership.json")).save(record);
    }
    // The video service's lease of an active iPad session under the generation, written now.
    void writeLease(std::string generation = "initial") {
        shared::IPadConnectionLease lease;
        lease.id = Uuid::random();
        lease.generation = std::move(generation);
        lease.updatedAt = rt.wallNow();
        lease.uptime = rt.now();
        lease.active = true;
        shared::HandoffStore(root).write(lease);
    }

    std::filesystem::path root = dataHome / "Zendrift Controller";
    std::vector<std::string> arguments{"zendrift-controller"};
    UserDefaults defaults{folder.path() / "defaults.json"};
    std::shared_ptr<ScriptedShell> shell = std::make_shared<ScriptedShell>();
    std::shared_ptr<RecordingConnections> connections = std::make_shared<RecordingConnections>();
    std::shared_ptr<zd::testing::ScriptedPresenter> presenter = std::make_shared<zd::testing::ScriptedPresenter>();
    std::shared_ptr<AppModel> model;
};

}  // namespace zd::controller::testing
