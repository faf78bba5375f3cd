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
    e.makeConnections = [executors, pairingWindow](std::shared_ptr<Presenter> presenter) {
        auto system = ConnectionSetupSystem::standard(executors);
        system.presenter = std::move(presenter);
        system.pairingWindow = pairingWindow;
        return std::make_shared<ConnectionSetupAdapter>(ConnectionSetup::make(executors.main, std::move(system)));
    };
    e.makeStatusServer = [executors](shared::ConnectionStatusServer::Observe observe) {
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

core::Configuration AppModel::fallbackConfiguration() {
    core::Configuration c;
    c.demo = false;
    c.virtualDisplayID = core::Configuration::builtinVirtualDisplay;
    c.aspectWidth = 4;
    c.aspectHeight = 3;
    c.restoreOnWake = false;
    c.setupComplete = false;
    return c;
}

std::shared_ptr<AppModel> AppModel::make(AppModelEnvironment environment) {
    std::shared_ptr<AppModel> model(new AppModel(std::move(environment)));
    model->start();
    return model;
}

namespace {

AppModelEnvironment completed(AppModelEnvironment environment) {
    if (!environment.clock) environment.clock = systemClock();
    if (!environment.journal) environment.journal = [](std::string_view, std::string_view) {};
    if (!environment.shell) environment.shell = std::make_shared<NullAppShell>();
    return environment;
}

}  // namespace

AppModel::AppModel(AppModelEnvironment environment)
    : environment_(completed(std::move(environment))),
      shell_(environment_.shell, environment_.clock, [this](AppModelProperty property) { changed_.emit(property); }),
      diagnosis_([this](AppModelProperty property) { changed_.emit(property); }),
      ownership_(*this),
      publication_(*this),
      automatic_(*this),
      heartbeat_(*this),
      recoveryActions_(*this) {}

bool AppModel::demoForced() const {
    return std::find(environment_.arguments.begin(), environment_.arguments.end(), "--demo") !=
               environment_.arguments.end() ||
           environment_.isolatedDemo;
}

core::Configuration AppModel::adjusted(core::Configuration configuration) const {
    if (demoForced()) {
        configuration.demo = true;
    } else if (!configuration.demo && configuration.virtualDisplayID != core::Configuration::builtinVirtualDisplay) {
        // Any other spare display is gone: the device is set up again.
        configuration.virtualDisplayID = core::Configuration::builtinVirtualDisplay;
        configuration.setupComplete = false;
    }
    return configuration;
}

void AppModel::makeEngine(std::optional<core::ConnectionSnapshot> carried) {
    std::shared_ptr<core::ControllerBackend> backend =
        appliedConfiguration_.demo ? std::shared_ptr<core::ControllerBackend>(demo_) : native_;
    auto journal = environment_.journal;
    engine_ = std::make_shared<core::TransitionEngine>(
        std::move(backend), stowNoticeDuration, [journal](const std::string& message) { journal("event", message); },
        std::move(carried), environment_.clock);
    changed_.emit(AppModelProperty::engine);
}

void AppModel::start() {
    // The collaborators.
    shell_.readLoginItemStatus();
    connections_ = environment_.makeConnections ? environment_.makeConnections(environment_.presenter) : nullptr;
    if (!connections_) connections_ = std::make_shared<IdleConnectionSetup>();
    demo_ = std::make_shared<core::DemoBackend>(environment_.clock);
    recovery_ = std::make_unique<core::WakeRecovery>(environment_.executor);

    environment_.journal("app.start",
                         environment_.shortVersion.value_or("?") + " build " + environment_.buildNumber.value_or("?"));

    // The configuration; an unreadable file is never overwritten.
    bool unreadable = false;
    core::Configuration loaded = fallbackConfiguration();
    try {
        if (auto c = core::ConfigurationStore{file("configuration.json")}.load()) loaded = *c;
    } catch (const std::exception&) {
        unreadable = true;
    }
    loaded = adjusted(loaded);
    configuration_ = loaded;
    appliedConfiguration_ = loaded;

    // The resume intent, only for this configuration.
    automatic_.readResumeIntent(configuration_);

    // The backends and the engine.
    native_ = std::make_shared<NativeBackend>(configuration_, environment_.native);
    makeEngine(std::nullopt);

    // The ownership record; setup shows until it is complete.
    ownership_.readRecordAtStart();
    showSetup_ = !configuration_.setupComplete;

    // Released or held elsewhere: nothing starts by itself; a kept intent waits for the iPad.
    if (!ownership_.ownershipPermitsAutomatic()) {
        automatic_.suspendAtStart();
        ownership_.awaitIPadAtStart(automatic_.resumeIntent().has_value());
        userNoticeState_ = {std::string(awaitingIPadText), UserNoticeSeverity::normal};
    }

    // An unreadable configuration stops here; otherwise the storage root and the setup draft.
    if (unreadable) {
        markConfigurationUnavailable(std::nullopt);
    } else {
        try {
            core::ControllerStorage::prepare(environment_.storageRoot);
        } catch (const std::exception&) {
            // Each write prepares its folder again and reports its own failure.
        }
        if (showSetup_) restoreSetupDraft();
    }

    // The heartbeat and the sleep and wake watch.
    heartbeat_.scheduleTimer();
    recoveryActions_.watchSleep();

    // The start in the engine's events, and the display hot key.
    engine_->record(std::string(configuration_.demo ? demoStartText : realStartText));
    recoveryActions_.configureDisplayHotKey();

    // With a real configuration: the wireless bridge's update check and the video service.
    if (!configuration_.demo && configurationReadIssue_.empty()) {
        connections_->checkWirelessUpdate();
        if (environment_.defaults && environment_.defaults->boolean("hardwareVideoServiceEnabled").value_or(false))
            connections_->startVideoService();
    }

    // The connection hooks and the connection status service.
    ownership_.installConnectionHooks();
    publication_.startStatusServer();
    publication_.refreshConnectionStatusService();
}

std::optional<bool> AppModel::sessionReady() const {
    return environment_.sessionReady ? environment_.sessionReady() : std::nullopt;
}

// Presentation.

void AppModel::setConfiguration(core::Configuration configuration) {
    assign(configuration_, std::move(configuration), AppModelProperty::configuration);
    persistSetupDraft();
}

void AppModel::setSetupStep(int step) {
    assign(setupStep_, step, AppModelProperty::setupStep);
    persistSetupDraft();
}

void AppModel::setAppliedConfiguration(core::Configuration configuration) {
    const bool deviceChanged = configuration.deviceID != appliedConfiguration_.deviceID;
    if (deviceChanged) ownership_.forgetSidecarHolder();
    assign(appliedConfiguration_, std::move(configuration), AppModelProperty::appliedConfiguration);
}

std::string AppModel::connectionTitle() const {
    if (!configurationReadIssue_.empty()) return "配置暂不可读取 · 连接未核验";
    if (!appliedConfiguration_.setupComplete) return "尚未完成设备与连接设置";
    if (ownership_.releasingIPad()) return "正在释放 iPad；自动恢复已暂停";
    return ConnectionTitles::summary(*engine_, ownership_.ownershipReleased() || ownership_.awaitingIPadConnection());
}

shared::LauncherReadiness AppModel::launcherReadiness() const {
    shared::LauncherReadiness r;
    r.setupComplete = configurationReadIssue_.empty() && appliedConfiguration_.setupComplete &&
                      !appliedConfiguration_.demo;
    r.loginEnabled = shell_.loginItemStatus() == "enabled";
    r.remembersMode = appliedConfiguration_.maintainConnection.value_or(false);
    r.hasMacIntent = automatic_.resumeIntent() && automatic_.resumeIntent()->mode == core::DriftMode::mac &&
                     automatic_.resumeIntent()->matches(appliedConfiguration_);
    r.videoServiceRunning = connections_->videoRunning();
    return r;
}

bool AppModel::canContinuePairing() const {
    if (configuration_.demo) return true;
    if (connections_->pairingConfirmed()) return true;
    if (!appliedConfiguration_.setupComplete) return false;
    return connections_->pairingExists();
}

// Configuration reading and the setup draft.

void AppModel::requireReadableConfiguration() const {
    if (!configurationReadIssue_.empty()) throw core::ControllerFailure(FailureCode::configurationUnavailable);
}

void AppModel::markConfigurationUnavailable(std::optional<std::string> message) {
    const std::string text = message.value_or(std::string(readIssueText));
    assign(configurationReadIssue_, text, AppModelProperty::configurationReadIssue);
    setNotice(UserNoticeState::fromMessage(text));
    automatic_.suspendAutomatic();
    publication_.refreshConnectionStatusService();
}

void AppModel::retryConfigurationRead() {
    if (engine_->isBusy() || recovery_->isActive() || setupBusy_ || connections_->busy()) return;
    std::optional<core::Configuration> loaded;
    try {
        loaded = core::ConfigurationStore{file("configuration.json")}.load();
    } catch (const std::exception&) {
        markConfigurationUnavailable(std::nullopt);
        return;
    }
    if (!loaded) {
        assign(configurationReadIssue_, std::string(configurationMissingText), AppModelProperty::configurationReadIssue);
        publication_.refreshConnectionStatusService();
        return;
    }
    const auto configuration = adjusted(*loaded);
    loadingSetupDraft_ = true;
    setConfiguration(configuration);
    setAppliedConfiguration(configuration);
    native_->setConfig(configuration);
    loadingSetupDraft_ = false;

    assign(configurationReadIssue_, std::string(), AppModelProperty::configurationReadIssue);
    // A re-read never reconnects by itself.
    automatic_.suspendAutomatic();
    makeEngine(std::nullopt);
    restoreSetupDraft();
    recoveryActions_.configureDisplayHotKey();
    publication_.refreshConnectionStatusService();
    setNotice({std::string(rereadText), UserNoticeSeverity::normal});
}

void AppModel::restoreSetupDraft() {
    if (!configurationReadIssue_.empty()) return;
    loadingSetupDraft_ = true;
    assign(setupDraftNotice_, std::string(), AppModelProperty::setupDraftNotice);
    std::optional<core::SetupDraft> loaded;
    bool readable = true;
    try {
        loaded = core::SetupDraftStore{file("setup-draft.json")}.load();
    } catch (const std::exception&) {
        readable = false;
    }
    if (!readable) {
        setupDraft_.reset();
        setConfiguration(appliedConfiguration_);
        setSetupStep(0);
        // The unreadable file stays as it is and is no longer written over.
        setupDraftWritable_ = false;
        assign(setupDraftNotice_, std::string(draftUnreadableText), AppModelProperty::setupDraftNotice);
    } else {
        auto draft = loaded ? loaded->restored(appliedConfiguration_)
                            : core::SetupDraft(appliedConfiguration_, core::SetupStage::chooseDevice, {});
        setupDraft_ = draft;
        setConfiguration(draft.configuration);
        setSetupStep(core::rawValue(draft.stage));
        setupDraftWritable_ = true;
    }
    assign(devices_, std::vector<core::Device>{}, AppModelProperty::devices);
    assign(setupBasics_, std::nullopt, AppModelProperty::setupBasics);
    assign(setupMessage_, std::string(), AppModelProperty::setupMessage);
    loadingSetupDraft_ = false;
}

bool AppModel::persistSetupDraft() {
    if (!configurationReadIssue_.empty() || !showSetup_ || settingsMode_ || loadingSetupDraft_ ||
        !setupDraftWritable_)
        return true;
    const auto stage = core::setupStageFromRaw(setupStep_);
    if (!stage) return true;
    auto draft = setupDraft_.value_or(core::SetupDraft(appliedConfiguration_, core::SetupStage::chooseDevice, {}));
    draft.stage = *stage;
    draft.configuration = configuration_;
    try {
        core::SetupDraftStore{file("setup-draft.json")}.save(draft);
    } catch (const std::exception&) {
        assign(setupDraftNotice_, std::string(draftSaveFailedText), AppModelProperty::setupDraftNotice);
        return false;
    }
    setupDraft_ = std::move(draft);
    assign(setupDraftNotice_, std::string(), AppModelProperty::setupDraftNotice);
    return true;
}

}  // namespace zd::controller
