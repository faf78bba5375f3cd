/*
 * Supplies the scripted parts an app model is built from and the files it finds at launch. The
 * fixture prepares a storage root, tests write configuration, intent, ownership or leases into it,
 * and start() then builds the model from environment(). The shell and connection doubles return
 * preset values and count calls, while the fixture keeps shared pointers to them so that tests can
 * steer a running model. Time comes from the virtual clock throughout, including the stamps in the
 * written records.
 */
#include "Tests/ZendriftController/AppModel/AppModelHarness.hpp"

namespace zd::controller::testing {

std::string ScriptedShell::loginItemStatus() {
    ++loginStatusReads;
    return loginStatus;
}

// The request is recorded before the wait, so a test can see it while the change is still pending.
// The new status is set before the failure is thrown, so a change can both fail and leave a
// different status behind.
Awaitable<void> ScriptedShell::setLoginItem(Op op, bool enabled) {
    loginChanges.push_back(enabled);
    if (loginDelay > 0) co_await zd::sleep(op, loginDelay);
    if (loginStatusAfterChange) loginStatus = *loginStatusAfterChange;
    if (loginFailure) std::rethrow_exception(loginFailure);
}

// The handler is kept so that a test can press a hot key itself. The returned map is empty unless
// the test fills in statuses.
std::map<core::ControllerShortcut, std::int32_t> ScriptedShell::registerHotKeys(HotKeyHandler pressed) {
    handler = std::move(pressed);
    ++registrations;
    return hotKeyStatuses;
}

void ScriptedShell::unregisterHotKeys() { handler = nullptr; }
void ScriptedShell::requestTermination() { ++terminations; }

bool RecordingConnections::busy() const { return isBusy; }
bool RecordingConnections::videoRunning() const { return running; }
bool RecordingConnections::pairingConfirmed() const { return confirmed; }
bool RecordingConnections::pairingExists() const { return exists; }
void RecordingConnections::checkWirelessUpdate() { ++wirelessChecks; }
void RecordingConnections::startVideoService() { ++videoStarts; }
void RecordingConnections::installHooks(ConnectionSetupHooks h) { hooks = std::move(h); }
void RecordingConnections::hidePairing() { ++pairingHides; }

// The pointer is taken by value and so lives in the coroutine frame: the engine survives until the
// refresh ends, even if the model is released meanwhile.
Awaitable<void> refreshHolding(std::shared_ptr<core::TransitionEngine> engine, Op op) {
    co_await engine->refresh(op, false);
}

Awaitable<void> inspectHolding(std::shared_ptr<core::TransitionEngine> engine, Op op) {
    co_await engine->inspectSidecarState(op);
}

Awaitable<bool> transitionHolding(std::shared_ptr<core::TransitionEngine> engine, Op op, core::DriftMode mode) {
    const bool done = co_await engine->transition(op, mode, false);
    co_return done;
}

core::Configuration realConfiguration() {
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

AppModelTest::AppModelTest() { std::filesystem::create_directories(root); }

// The model is released in the body, and the work this leaves queued runs while the runtime,
// folder and doubles still exist; members are destroyed only after the body.
AppModelTest::~AppModelTest() {
    model.reset();
    rt.runReady();
}

// The defaults are passed as a raw pointer and sessionReady captures this, so the model must not
// outlive the fixture. Since sessionReady reads the member on each call, a test can change session
// while the model runs.
AppModelEnvironment AppModelTest::environment() {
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
    // This must follow the assignment of scriptedSystem(), which would otherwise overwrite it; the
    // native side then shares the model's storage root.
    e.native.storageRoot = [r = root] { return r; };
    e.shell = shell;
    e.makeConnections = [c = connections](std::shared_ptr<Presenter>) { return c; };
    e.sessionReady = [this] { return session; };
    e.presenter = presenter;
    return e;
}

std::shared_ptr<AppModel> AppModelTest::start() {
    model = AppModel::make(environment());
    return model;
}

std::shared_ptr<ConnectionSetup> AppModelTest::makeConnectionSetup(std::shared_ptr<Presenter> presenter,
                                                                   std::optional<core::ProcessRunner::Function> run) {
    ConnectionSetupSystem s;
    s.runner = run ? *run : runner.function();
    s.bundle = [b = bundle] { return std::optional<std::filesystem::path>(b); };
    s.storageRoot = [r = root] { return r; };
    s.applicationSupport = [d = dataHome] { return d; };
    s.pairingURL = folder.path() / "sys" / "pairing.json";
    s.journal = journal.sink();
    s.clock = rt.clock();
    // The setup model gets a defaults file of its own, so its settings do not mix with those in
    // defaults.json.
    s.defaults = std::make_shared<UserDefaults>(folder.path() / "setup-defaults.json");
    s.registryQueue = rt.makeQueue(std::string(ConnectionSetup::registryQueueLabel));
    s.pairingQueue = rt.makeQueue(std::string(ConnectionSetup::pairingQueueLabel));
    s.presenter = std::move(presenter);
    return ConnectionSetup::make(rt.executor(), s);
}

void AppModelTest::writeConfiguration(const core::Configuration& c) {
    core::ControllerStorage::write(c, file("configuration.json"));
}

void AppModelTest::writeRaw(const std::string& name, const std::string& bytes) { files::writeFileAtomic(file(name), bytes); }

std::optional<std::string> AppModelTest::readRaw(const std::string& name) const {
    return files::readFileIfExists(file(name), 1 << 20);
}

void AppModelTest::writeIntent(core::DriftMode mode, const core::Configuration& c) {
    // The result of create is dereferenced unchecked, so the mode and configuration passed in must
    // be ones that yield an intent.
    core::ControllerStorage::write(*core::ResumeIntent::create(mode, c), file("resume-intent.json"));
}

void AppModelTest::writeOwnership(bool released, std::string generation) {
    shared::MacControlOwnership record = shared::MacControlOwnership::initial(rt.wallNow());
    record.released = released;
    record.generation = std::move(generation);
    shared::MacControlOwnershipStore(file("mac-control-ownership.json")).save(record);
}

void AppModelTest::writeLease(std::string generation) {
    shared::IPadConnectionLease lease;
    // Each call makes a new identifier, so two calls describe two sessions and not one that is
    // renewed.
    lease.id = Uuid::random();
    lease.generation = std::move(generation);
    lease.updatedAt = rt.wallNow();
    lease.uptime = rt.now();
    lease.active = true;
    shared::HandoffStore(root).write(lease);
}

}  // namespace zd::controller::testing
