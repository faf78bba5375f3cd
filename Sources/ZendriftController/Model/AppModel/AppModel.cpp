/*
 * Builds the application model from an environment of replaceable services, runs its start
 * sequence and derives what the launcher and the screens show. standard() fills the environment
 * from the platform, and make() constructs the model before start() sets its parts to work. The
 * order within start() matters: the configuration is read first, the resume intent and the
 * backends are made from it, and the ownership record then decides whether anything may begin by
 * itself. The queries at the end combine the state of those parts and keep none of their own.
 */
#include "ZendriftController/Model/AppModel/AppModel.hpp"

#include <algorithm>
#include <cmath>

#include "ControllerCore/Storage/ConfigurationStore.hpp"
#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "Platform/ProcessInfo.hpp"
#include "Shared/Handoff/IPadConnectionLease.hpp"
#include "Shared/Handoff/MacControlOwnership.hpp"
#include "Support/SafeFile.hpp"
#include "ZendriftController/Model/AppModel/ConnectionSetupAdapter.hpp"
#include "ZendriftController/Model/AppModel/Presentation/ConnectionTitles.hpp"
#include "ZendriftController/Model/NativeBackend/ConnectionDiagnostics.hpp"

namespace zd::controller {

// Sets no journal, shell or presenter: completed() later supplies the first two when they are
// empty, and the presenter is passed on as the caller left it.
AppModelEnvironment AppModelEnvironment::standard(
    const Executors& executors,
    std::function<std::shared_ptr<PairingWindowController>(std::weak_ptr<ConnectionSetup>)> pairingWindow) {
    const auto main = executors.main;
    AppModelEnvironment e;
    e.executor = main;
    e.clock = executors.clock;
    e.arguments = processArguments();
    e.isolatedDemo = core::ControllerStorage::isIsolatedDemo();
    e.storageRoot = core::ControllerStorage::root();
    e.shortVersion = bundleInfoString("CFBundleShortVersionString");
    e.buildNumber = bundleInfoString("CFBundleVersion");
    e.defaults = &UserDefaults::standard();
    e.native = NativeSystem::standard(main, executors.network);
    // Called from start(), long after this function has returned, so the executors and the window
    // factory are captured by value.
    e.makeConnections = [executors, pairingWindow](std::shared_ptr<Presenter> presenter) {
        auto system = ConnectionSetupSystem::standard(executors);
        system.presenter = std::move(presenter);
        system.pairingWindow = pairingWindow;
        return std::make_shared<ConnectionSetupAdapter>(ConnectionSetup::make(executors.main, std::move(system)));
    };
    e.makeStatusServer = [executors](shared::ConnectionStatusServer::Observe observe) {
        // Its two pools and the pairing exchange's of connections that have shown no key yet hold
        // up to 1,280 descriptors under attack, beside the windows'.
        raiseOpenFileLimit(4096);
        shared::ConnectionStatusServer::Options options;
        options.queue = executors.makeQueue(std::string(shared::ConnectionStatusServer::queueLabel));
        return std::make_unique<shared::ConnectionStatusServer>(std::move(observe), executors.main, std::move(options));
    };
    e.watchSleep = [main](platform::SleepWatcher::Handler willSleep, platform::SleepWatcher::Handler didWake) {
        return platform::SleepWatcher::logind(main, std::move(willSleep), std::move(didWake));
    };
    e.sessionReady = [] { return ConnectionDiagnostics::sessionReady(); };
    e.systemVersion = operatingSystemVersionString();
    return e;
}

// start() runs once the constructor has finished and a shared_ptr owns the model; should it throw,
// that pointer destroys the model.
std::shared_ptr<AppModel> AppModel::make(AppModelEnvironment environment) {
    std::shared_ptr<AppModel> model(new AppModel(std::move(environment)));
    model->start();
    return model;
}

namespace {

// Replaces only what the caller left empty. The journal is called without a test in start(), and
// calling an empty std::function would throw.
AppModelEnvironment completed(AppModelEnvironment environment) {
    if (!environment.clock) environment.clock = systemClock();
    if (!environment.journal) environment.journal = [](std::string_view, std::string_view) {};
    if (!environment.shell) environment.shell = std::make_shared<NullAppShell>();
    return environment;
}

}  // namespace

// The parts receive the model while it is still being built, so a part's constructor must not use
// members declared after its own; work that needs them belongs in start(). The shell reads
// environment_, which therefore has to be declared before it.
AppModel::AppModel(AppModelEnvironment environment)
    : environment_(completed(std::move(environment))),
      shell_(environment_.shell, environment_.clock, [this](AppModelProperty property) { changed_.emit(property); }),
      diagnosis_(*this, [this](AppModelProperty property) { changed_.emit(property); }),
      ownership_(*this),
      publication_(*this),
      automatic_(*this),
      heartbeat_(*this),
      setup_(*this),
      backends_(*this),
      recoveryActions_(*this) {}

void AppModel::start() {
    // The collaborators.
    shell_.readLoginItemStatus();
    connections_ = environment_.makeConnections ? environment_.makeConnections(environment_.presenter) : nullptr;
    // Covers both a missing factory and one that returns null, so later code can use connections_
    // without a check.
    if (!connections_) connections_ = std::make_shared<IdleConnectionSetup>();
    recoveryActions_.makeRecovery();

    // Gives for example "1.2 build 34", or "? build ?" when neither value is known.
    environment_.journal("app.start",
                         environment_.shortVersion.value_or("?") + " build " + environment_.buildNumber.value_or("?"));

    // The configuration; an unreadable file is never overwritten.
    const bool unreadable = !setup_.readAtStart();

    // The resume intent, only for this configuration.
    automatic_.readResumeIntent(setup_.configuration());

    // The backends and the engine.
    backends_.makeBackends(setup_.configuration());
    // Has to come before the start text is recorded through engine() further down.
    backends_.makeEngine(std::nullopt);

    // The ownership record; setup shows until it is complete.
    ownership_.readRecordAtStart();

    // Released or held elsewhere: nothing starts by itself; a kept intent waits for the iPad.
    if (!ownership_.ownershipPermitsAutomatic()) {
        automatic_.suspendAtStart();
        // The intent is looked up after suspendAtStart(), so the flag tells what that call left in
        // place.
        ownership_.awaitIPadAtStart(automatic_.resumeIntent().has_value());
        userNoticeState_ = {std::string(awaitingIPadText), UserNoticeSeverity::normal};
    }

    // An unreadable configuration stops here; otherwise the storage root and the setup draft.
    if (unreadable) {
        // Passes over the storage root and the draft, but start() does not return: the heartbeat,
        // the sleep watch and the status server below are still started.
        setup_.markConfigurationUnavailable(std::nullopt);
    } else {
        try {
            core::ControllerStorage::prepare(environment_.storageRoot);
        } catch (const std::exception&) {
            // Each write prepares its folder again and reports its own failure.
        }
        if (setup_.showSetup()) setup_.restoreSetupDraft();
    }

    // The heartbeat and the sleep and wake watch.
    heartbeat_.scheduleTimer();
    recoveryActions_.watchSleep();

    // The start in the engine's events, and the display hot key.
    engine()->record(std::string(setup_.configuration().demo ? demoStartText : realStartText));
    recoveryActions_.configureDisplayHotKey();

    // With a real configuration: the wireless bridge's update check and the video service.
    if (!setup_.configuration().demo && setup_.configurationReadIssue().empty()) {
        connections_->checkWirelessUpdate();
        // The service is opt-in: without a defaults store, or with the key absent, it stays off.
        if (environment_.defaults && environment_.defaults->boolean("hardwareVideoServiceEnabled").value_or(false))
            connections_->startVideoService();
    }

    // The connection hooks and the connection status service.
    ownership_.installConnectionHooks();
    publication_.startStatusServer();
    publication_.refreshConnectionStatusService();
}

// Without a probe the answer is an empty optional, which a caller can tell apart from a session
// that is not ready.
std::optional<bool> AppModel::sessionReady() const {
    return environment_.sessionReady ? environment_.sessionReady() : std::nullopt;
}

// Presentation.

std::string AppModel::connectionTitle() const {
    // The first condition that holds decides the title, so a configuration that cannot be read
    // hides every later state, and a release still running is shown ahead of one that is done.
    if (!setup_.configurationReadIssue().empty()) return "配置暂不可读取 · 连接未核验";
    if (!setup_.appliedConfiguration().setupComplete) return "尚未完成设备与连接设置";
    if (ownership_.releasingIPad()) return "正在释放 iPad；自动恢复已暂停";
    return ConnectionTitles::summary(*engine(), ownership_.ownershipReleased() || ownership_.awaitingIPadConnection());
}

shared::LauncherReadiness AppModel::launcherReadiness() const {
    shared::LauncherReadiness r;
    // All three conditions are needed: a demo whose setup is complete still reports false.
    r.setupComplete = setup_.configurationReadIssue().empty() && setup_.appliedConfiguration().setupComplete &&
                      !setup_.appliedConfiguration().demo;
    // Any status other than exactly "enabled" counts as off.
    r.loginEnabled = shell_.loginItemStatus() == "enabled";
    r.remembersMode = setup_.appliedConfiguration().maintainConnection.value_or(false);
    // An intent for the iPad, or one that does not match the applied configuration, does not count
    // as a Mac intent.
    r.hasMacIntent = automatic_.resumeIntent() && automatic_.resumeIntent()->mode == core::DriftMode::mac &&
                     automatic_.resumeIntent()->matches(setup_.appliedConfiguration());
    r.videoServiceRunning = connections_->videoRunning();
    return r;
}

// The tests run from the most permissive case on. A pairing confirmed now is enough even before
// setup is complete, whereas one that merely exists counts only once the applied configuration is
// complete. With setup incomplete and nothing confirmed the answer is false, without asking
// whether a pairing exists.
bool AppModel::canContinuePairing() const {
    if (setup_.configuration().demo) return true;
    if (connections_->pairingConfirmed()) return true;
    if (!setup_.appliedConfiguration().setupComplete) return false;
    return connections_->pairingExists();
}

}  // namespace zd::controller
