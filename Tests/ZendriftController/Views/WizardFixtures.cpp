#include "Tests/ZendriftController/Views/WizardFixtures.hpp"

#include <QQmlEngine>

#include <filesystem>

#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "Support/Json.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/ui-snapshot/UiHarness.hpp"
#include "ZendriftController/Model/AppModel/ConnectionSetupLink.hpp"

namespace zd::controller::testing {

namespace {

std::string wizardText(const QVariant& v) { return v.toString().toStdString(); }

// The pairing and busy flags the model reads of its connection setup.
class WizardFixtureLink final : public ConnectionSetupLink {
public:
    bool busy() const override { return isBusy; }
    bool videoRunning() const override { return false; }
    bool pairingConfirmed() const override { return confirmed; }
    // Follows the same flag as pairingConfirmed, so a fixture cannot show a confirmed pairing that
    // does not exist.
    bool pairingExists() const override { return confirmed; }
    void checkWirelessUpdate() override {}
    void startVideoService() override {}
    // The hooks are dropped, so the link never calls back into the model; a changed flag is seen
    // only when the model asks again.
    void installHooks(ConnectionSetupHooks) override {}
    bool isBusy = false, confirmed = false;
};

// A shell without effects. Switching the login item finishes at once, yet the status stays
// "disabled".
class WizardFixtureShell final : public AppShell {
public:
    std::string loginItemStatus() override { return "disabled"; }
    Awaitable<void> setLoginItem(Op, bool) override { co_return; }
    std::map<core::ControllerShortcut, std::int32_t> registerHotKeys(HotKeyHandler) override { return {}; }
    void unregisterHotKeys() override {}
    void requestTermination() override {}
};

// The agent lists the fixture's iPads; nothing else runs.
Awaitable<core::ProcessResult> wizardAgent(Json devices, Op, std::string, std::vector<std::string> args, double) {
    // Only the first argument is checked, not the tool. As this is a coroutine, the exception goes
    // through its promise and not out of the runner call.
    if (args.empty() || args.front() != "devices") throw std::runtime_error("fixture models run no other programs");
    // The reply has the agent's form: a marker word, a space and compact JSON. With no devices,
    // the list is an empty array and success is still true.
    const Json reply = {{"version", 1}, {"success", true}, {"devices", devices}};
    co_return core::ProcessResult{"ZENDRIFT_NATIVE " + json::dumpCompact(reply), 0};
}

// The model is a by-value parameter, so it lives as long as the search does.
Awaitable<void> wizardSearch(std::shared_ptr<AppModel> model, Op op) { co_await model->setup().discover(op); }

}  // namespace

WizardFixtures::WizardFixtures() = default;

WizardFixtures::~WizardFixtures() {
    // Adapters made here go before their models.
    for (QObject* child : children()) delete child;
}

QObject* WizardFixtures::appModel(const QVariantMap& state) {
    const auto root = folder_.path() / ("wizard-" + std::to_string(models_.size()));
    const auto bundle = root / "Fixture.app";
    std::filesystem::create_directories(bundle / "Contents" / "MacOS");
    const auto agent = bundle / "Contents" / "MacOS" / "zendrift-native";
    // Only a placeholder that would exit with 1 if started. The model's agent calls go to the
    // runner hook below and are answered by wizardAgent.
    files::writeFileAtomic(agent, "#!/bin/sh\nexit 1\n");
    // Replaces the whole mode: the owner may read, write and execute, and nobody else has access.
    std::filesystem::permissions(agent, std::filesystem::perms::owner_all);

    const QVariantMap fields = state.value("configuration").toMap();
    core::Configuration working;
    // Without the key the configuration keeps its own default, and the display ID on the next line
    // follows whichever value results.
    if (fields.contains("demo")) working.demo = fields.value("demo").toBool();
    working.virtualDisplayID = working.demo ? "demo-virtual" : "builtin";
    working.deviceID = wizardText(fields.value("deviceID"));
    working.deviceName = wizardText(fields.value("deviceName"));
    if (state.value("setupComplete").toBool()) {
        // A copy is marked complete and saved, while working keeps its default flag. Without
        // setupComplete no configuration file is written here.
        auto saved = working;
        saved.setupComplete = true;
        std::filesystem::create_directories(root / "storage");
        core::ControllerStorage::write(saved, root / "storage" / "configuration.json");
    }

    Json devices = Json::array();
    for (const auto& d : state.value("devices").toList()) {
        const auto m = d.toMap();
        devices.push_back({{"id", wizardText(m.value("id"))}, {"name", wizardText(m.value("name"))}});
    }
    Json basics = Json::object();
    const auto b = state.value("basics").toMap();
    // Booleans stay JSON booleans and everything else becomes text, so true stays true but 3 turns
    // into "3".
    for (auto it = b.begin(); it != b.end(); ++it)
        basics[it.key().toStdString()] = it.value().typeId() == QMetaType::Bool ? Json(it.value().toBool())
                                                                                : Json(wizardText(it.value()));

    auto link = std::make_shared<WizardFixtureLink>();
    link->confirmed = state.value("pairingConfirmed").toBool();
    // One store per model, held by unique_ptr: the environment keeps the raw address, which must
    // stay valid when the vector grows.
    defaults_.push_back(std::make_unique<UserDefaults>(root / "defaults.json"));

    AppModelEnvironment e;
    e.executor = work_.get_executor();
    e.arguments = {"zendrift-controller"};
    e.storageRoot = root / "storage";
    e.journal = [](std::string_view, std::string_view) {};
    e.defaults = defaults_.back().get();
    e.native = NativeSystem::standard();
    // Holds a copy of the list, so repeated searches get the same devices.
    e.native.runner = [devices](Op op, std::string tool, std::vector<std::string> args, double timeout) {
        return wizardAgent(devices, std::move(op), std::move(tool), std::move(args), timeout);
    };
    e.native.bundle = [bundle] { return std::optional<std::filesystem::path>(bundle); };
    // Copies the path, because e is moved into the model further down.
    e.native.storageRoot = [r = e.storageRoot] { return r; };
    e.native.journal = e.journal;
    e.native.sessionReady = [] { return std::optional<bool>(true); };
    e.native.universal.journal = e.journal;
    e.native.universal.readPreferences = [basics] { return basics; };
    e.shell = std::make_shared<WizardFixtureShell>();
    e.sessionReady = [] { return std::optional<bool>(true); };
    // Hands out the link made above, so the flags set on it here are the ones the model reads.
    e.makeConnections = [link](std::shared_ptr<Presenter>) { return link; };
    e.isolatedDemo = state.value("isolatedDemo").toBool();
    auto model = AppModel::make(std::move(e));
    models_.push_back(model);

    // Comes before the changes below, which would otherwise be applied ahead of the saved state
    // being opened.
    model->setup().openConfiguration(state.value("reviewDisplayRatio").toBool());
    // A completed setup opens the settings sheet; the wizard can still be shown over it.
    if (!state.value("settings").toBool()) {
        model->setup().setSettingsMode(false);
        model->setup().setShowSetup(true);
    }
    for (const auto& hint : state.value("readHints").toList()) model->setup().draft().markSetupHintRead(wizardText(hint));
    // Puts the fixture's own fields in place of whatever was opened, before the search can look at
    // them.
    model->setup().setConfiguration(working);
    if (!devices.empty()) {
        spawn(work_.get_executor(), model->op(), [model](Op op) { return wizardSearch(model, std::move(op)); });
        // spawn only queues the search. It has to run now, or the bridge would be made over a
        // model that has no devices yet.
        runPending();
        // The search may have preselected; the fixture's choice holds.
        model->setup().setConfiguration(working);
    }
    // Tested with contains because a missing step would read as 0 and move the wizard.
    if (state.contains("step")) model->setup().draft().setSetupStep(state.value("step").toInt());
    if (!b.isEmpty()) model->setup().readSetupBasics();
    if (state.value("draftNotice").toBool()) {
        // Makes saving the draft fail: a directory with something in it now sits where the file
        // belongs, so no file can be written or renamed there. The old file goes first, since
        // create_directories cannot replace it.
        std::filesystem::remove(root / "storage" / "setup-draft.json");
        std::filesystem::create_directories(root / "storage" / "setup-draft.json" / "held");
        model->setup().draft().persistSetupDraft();
    }
    model->setup().reportSetupMessage(wizardText(state.value("setupMessage")));
    if (state.value("setupBusy").toBool()) model->setup().setSetupBusy(true);
    // Written straight into the link the model already holds, so its next call to busy() sees it.
    link->isBusy = state.value("connectionBusy").toBool();
    // The key alone decides, so an empty readIssue still marks the configuration unavailable.
    if (state.contains("readIssue")) model->setup().markConfigurationUnavailable(wizardText(state.value("readIssue")));
    return new AppModelBridge(model, idle_.get_executor(), systemClock(), this);
}

// Null or an object that is no AppModelBridge is ignored, here and in setSetupBusy.
void WizardFixtures::setSetupMessage(QObject* bridge, const QString& message) {
    if (auto* b = qobject_cast<AppModelBridge*>(bridge)) b->model()->setup().reportSetupMessage(message.toStdString());
}

void WizardFixtures::setSetupBusy(QObject* bridge, bool busy) {
    if (auto* b = qobject_cast<AppModelBridge*>(bridge)) b->model()->setup().setSetupBusy(busy);
}

void WizardFixtures::runPending() {
    // A poll that runs out of work leaves the context stopped, and later polls would return
    // without running anything. The restart makes repeated calls work.
    work_.restart();
    work_.poll();
}

void WizardFixtures::install() {
    // Ignores the fixture, as these models take their state from the calls. The hook runs for each
    // engine, but the static registers the type once, and the factory then makes one object per
    // engine.
    zd::ui::addEngineHook([](QQmlEngine&, const QJsonObject&) {
        static const bool registered = [] {
            qmlRegisterSingletonType<WizardFixtures>("Zendrift.Testing", 1, 0, "WizardFixtures",
                                                     [](QQmlEngine*, QJSEngine*) { return new WizardFixtures; });
            return true;
        }();
        (void)registered;
    });
}

}  // namespace zd::controller::testing

namespace {
// Linked into the views' Quick Tests and the snapshot tool, which both find it this way.
const bool wizardFixturesInstalled = (zd::controller::testing::WizardFixtures::install(), true);
}  // namespace
