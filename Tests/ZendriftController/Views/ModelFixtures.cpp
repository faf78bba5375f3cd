/*
 * Builds real connection setup and app models from the maps QML passes in, and returns them
 * wrapped in bridges. connectionSetup replaces the system hooks, makes the model and hands it to
 * update, which writes the given keys straight into the model's published fields; appModel instead
 * saves a configuration file first and then has the model open it. Both kinds keep their files in
 * folder_, and the bridges are children of the fixtures object. Only the endless login switch gets
 * its context polled here. install has to run before an engine is set up, since it works through
 * an engine hook.
 */
#include "Tests/ZendriftController/Views/ModelFixtures.hpp"

#include <QImage>
#include <QQmlEngine>

#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "Tests/Fixtures/ui-snapshot/UiHarness.hpp"
#include "ZendriftController/Bridge/Gadgets.hpp"
#include "ZendriftController/Views/SettingsGroups.hpp"

namespace zd::controller::testing {

namespace {

// A missing key arrives as an invalid QVariant and comes out as an empty string, so nested fields
// that a fixture leaves out become empty text rather than an error.
std::string fixtureText(const QVariant& v) { return v.toString().toStdString(); }

// The match is exact and case-sensitive. Empty or unknown text gives nullopt, which update takes
// as "leave the field alone".
std::optional<core::ScreenSharingReadiness> fixtureReadiness(const QString& raw) {
    using R = core::ScreenSharingReadiness;
    if (raw == "unknown") return R::unknown;
    if (raw == "checking") return R::checking;
    if (raw == "responsive") return R::responsive;
    if (raw == "unresponsive") return R::unresponsive;
    return std::nullopt;
}

// An unknown name gives nullopt, and the caller then drops that badge from the row.
std::optional<shared::PairedDeviceBadge> fixtureBadge(const QString& raw) {
    using B = shared::PairedDeviceBadge;
    if (raw == "inUse") return B::inUse;
    if (raw == "legacy") return B::legacy;
    if (raw == "unconfirmed") return B::unconfirmed;
    if (raw == "replacing") return B::replacing;
    return std::nullopt;
}

Awaitable<core::ProcessResult> fixtureRunsNothing(Op, std::string, std::vector<std::string>, double) {
    throw std::runtime_error("fixture models run no programs");
    // Never reached, but it makes the function a coroutine: the throw above then happens inside
    // the coroutine body and goes through its promise, not straight out of the call.
    co_return core::ProcessResult{};
}

// A real code of a made-up ticket, so that the snapshots show what an iPad would scan.
QRImage fixtureCode() { return *QRImage::encode("orvo-pair-v2:fixture-ticket-for-the-views"); }

// A model's code saved as a square grey picture, pixel for pixel; nothing when it is not one.
std::optional<QRImage> pictureCode(const QString& file) {
    // An unreadable file gives a null image, and converting that gives a null image again, so the
    // one test below covers both steps. Grayscale8 stores one byte per pixel, the layout the copy
    // relies on.
    const QImage picture = QImage(file).convertToFormat(QImage::Format_Grayscale8);
    // The null test is needed beside the square test, because a null image is 0 by 0 and would
    // pass as square.
    if (picture.isNull() || picture.width() != picture.height()) return std::nullopt;
    QRImage code;
    code.size = picture.width();
    // Rows are copied one by one because QImage pads each scan line to a multiple of four bytes. A
    // picture 29 pixels wide has 32-byte rows, and the 3 padding bytes must not end up among the
    // pixels.
    for (int y = 0; y < code.size; ++y)
        code.pixels.insert(code.pixels.end(), picture.constScanLine(y), picture.constScanLine(y) + code.size);
    return code;
}

}  // namespace

ModelFixtures::ModelFixtures(QJsonObject fixture, QObject* parent) : QObject(parent), fixture_(std::move(fixture)) {}

ModelFixtures::~ModelFixtures() {
    // Adapters made here go before their models.
    for (QObject* child : children()) delete child;
}

QObject* ModelFixtures::connectionSetup(const QVariantMap& state) {
    ConnectionSetupSystem system;
    // A model that tries to start a program gets an exception instead of a process.
    system.runner = fixtureRunsNothing;
    system.bundle = [] { return std::optional<std::filesystem::path>(); };
    // The path is copied into the hook, so the hook does not depend on this fixtures object being
    // alive.
    system.storageRoot = [root = folder_.path() / "storage"] { return root; };
    system.applicationSupport = [root = folder_.path()] { return root; };
    system.pairingURL = folder_.path() / "Zendrift Wireless" / "pairing.json";
    system.defaults = std::make_shared<UserDefaults>(folder_.path() / "defaults.json");
    system.userName = [] { return std::string("tester"); };
    system.accountName = [] { return std::string("tester"); };
    // The same clock dates the invitations in update, so expiresIn and the model's own reading of
    // the time start from one value.
    system.clock = clock_;
    // Never run: the views read the model, its queued work never comes. The context outlives every
    // model, which a view's task may hold past these fixtures.
    static asio::io_context* const neverRun = new asio::io_context;
    system.registryQueue =
        std::make_shared<Queue>(std::string(ConnectionSetup::registryQueueLabel), neverRun->get_executor(), clock_);
    system.pairingQueue =
        std::make_shared<Queue>(std::string(ConnectionSetup::pairingQueueLabel), neverRun->get_executor(), clock_);
    auto setup = ConnectionSetup::make(idle_.get_executor(), std::move(system));
    // Holds a share of the model for the lifetime of the fixtures, whatever the bridge does with
    // its own.
    setups_.push_back(setup);
    // The parent matters: QML takes ownership of a parentless object returned from an invokable
    // and may garbage collect it.
    auto* bridge = new ConnectionSetupBridge(setup, idle_.get_executor(), clock_, this);
    // The first state goes through the same code as later changes, so a key means the same in both
    // calls.
    update(bridge, state);
    return bridge;
}

// Null or an object of another type fails the cast and is ignored. Keys are applied in the order
// written here, whatever their order in the map, and a list replaces the old one whole.
void ModelFixtures::update(QObject* object, const QVariantMap& state) {
    auto* bridge = qobject_cast<ConnectionSetupBridge*>(object);
    if (!bridge) return;
    ConnectionSetup& s = *bridge->model();
    // The contains test separates "not mentioned" from false: without it, each update would reset
    // the flags it does not name.
    auto flag = [&](const char* key, Published<bool>& field) {
        if (state.contains(key)) field = state.value(key).toBool();
    };
    auto text = [&](const char* key, Published<std::string>& field) {
        if (state.contains(key)) field = fixtureText(state.value(key));
    };
    flag("busy", s.busy);
    text("notice", s.notice);
    if (state.contains("usbDevices")) {
        std::vector<shared::USBDevice> devices;
        for (const auto& d : state.value("usbDevices").toList()) {
            const auto m = d.toMap();
            // A missing or non-numeric deviceID becomes 0.
            devices.push_back({fixtureText(m.value("id")), m.value("deviceID").toLongLong()});
        }
        s.usbDevices = devices;
    }
    text("selectedUSB", s.selectedUSB);
    flag("usbRunning", s.usbRunning);
    flag("wirelessRunning", s.wirelessRunning);
    flag("pairingExists", s.pairingExists);
    flag("videoRunning", s.videoRunning);
    text("videoNotice", s.videoNotice);
    text("account", s.account);
    // Needs no contains test: a missing key reads as empty text, which matches no readiness and
    // leaves the field unchanged.
    if (const auto r = fixtureReadiness(state.value("sharingReadiness").toString())) s.sharingReadiness = *r;
    text("fileVaultNote", s.fileVaultNote);
    if (state.contains("qrImage"))
        s.qrImage = state.value("qrImage").toBool() ? std::optional<QRImage>(fixtureCode()) : std::nullopt;
    // Applied after qrImage, so the picture wins when both keys are given. A file that cannot be
    // read or is not square clears the code.
    if (state.contains("qrPicture")) s.qrImage = pictureCode(state.value("qrPicture").toString());
    flag("pairingConfirmed", s.pairingConfirmed);
    flag("pairingConsumed", s.pairingConsumed);
    flag("pairingExpired", s.pairingExpired);
    flag("sharingProbeInFlight", s.sharingProbeInFlight);
    flag("wirelessUpdateNeeded", s.wirelessUpdateNeeded);
    text("wirelessUpdateError", s.wirelessUpdateError);
    if (state.contains("pairedDevices")) {
        std::vector<shared::PairedDeviceRow> rows;
        for (const auto& d : state.value("pairedDevices").toList()) {
            const auto m = d.toMap();
            shared::PairedDeviceRow row;
            row.deviceID = fixtureText(m.value("deviceID"));
            row.name = fixtureText(m.value("name"));
            // Set only when given, so a row without the key keeps the default of its type instead
            // of taking an empty text.
            if (m.contains("model")) row.model = fixtureText(m.value("model"));
            row.addedText = fixtureText(m.value("addedText"));
            row.lastSeenText = fixtureText(m.value("lastSeenText"));
            for (const auto& b : m.value("badges").toList())
                if (const auto badge = fixtureBadge(b.toString())) row.badges.push_back(*badge);
            rows.push_back(row);
        }
        s.pairedDevices = rows;
    }
    // Three cases: no key leaves the banner, an empty object removes it, and anything else
    // replaces it. A null also converts to an empty map and so removes it.
    if (state.contains("pairedDeviceBanner")) {
        const auto m = state.value("pairedDeviceBanner").toMap();
        if (m.isEmpty()) {
            s.pairedDeviceBanner = std::nullopt;
        } else {
            shared::PairedDeviceBanner banner{fixtureText(m.value("message")), std::nullopt};
            // Any other action text, or none, leaves the banner with its message and no action.
            if (m.value("action") == "updateWireless") banner.action = shared::PairedDeviceBanner::Action::updateWireless;
            if (m.value("action") == "recover") banner.action = shared::PairedDeviceBanner::Action::recover;
            s.pairedDeviceBanner = banner;
        }
    }
    if (state.contains("invitation")) {
        const auto m = state.value("invitation").toMap();
        if (m.isEmpty()) {
            s.invitation = std::nullopt;
        } else {
            shared::PairingTicket ticket;
            ticket.macName = fixtureText(m.value("macName"));
            // Counts from the fixture clock: an expiresIn of 90 expires 90 seconds after its
            // present reading, a missing one after 600, and a negative one has already expired.
            ticket.expiresAt = clock_->wall().adding(m.value("expiresIn", 600).toDouble());
            s.invitation = ticket;
        }
    }
    if (state.contains("pairedDeviceEmptyMessage")) {
        const QVariant v = state.value("pairedDeviceEmptyMessage");
        // Null clears the message, while an empty string is kept as a message that is present but
        // empty.
        s.pairedDeviceEmptyMessage = v.isNull() ? std::nullopt : std::optional<std::string>(fixtureText(v));
    }
}

// The settings groups' fixture.

namespace {

// Stands in for the desktop side of the app: it reports a fixed login item status, registers no
// hot keys and ignores requests to quit.
class FixtureShell final : public AppShell {
public:
    explicit FixtureShell(std::string status) : status_(std::move(status)) {}
    std::string loginItemStatus() override { return status_; }
    // The huge delay leaves the switch pending, which is how a fixture shows the login item as
    // busy.
    Awaitable<void> setLoginItem(Op op, bool) override { co_await zd::sleep(op, 1e9); }
    std::map<core::ControllerShortcut, std::int32_t> registerHotKeys(HotKeyHandler) override { return {}; }
    void unregisterHotKeys() override {}
    void requestTermination() override {}

private:
    std::string status_;
};

// Takes the model by value, so the suspended coroutine's own frame keeps it alive while the switch
// hangs.
Awaitable<void> fixtureLoginNeverEnds(std::shared_ptr<AppModel> model, Op op) {
    auto switching = model->setup().setLoginAtLaunch(std::move(op), true);
    co_await std::move(switching);
}

}  // namespace

QObject* ModelFixtures::appModel(const QVariantMap& state) {
    // Numbered by the models made so far, app-0, app-1 and so on. The count grows only at the
    // push_back below, so each model gets a folder of its own.
    const auto root = folder_.path() / ("app-" + std::to_string(apps_.size()));
    const QVariantMap fields = state.value("configuration").toMap();
    core::Configuration saved;
    saved.demo = fields.value("demo", false).toBool();
    saved.deviceID = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    saved.deviceName = "客厅 iPad";
    saved.virtualDisplayID = saved.demo ? "demo-virtual" : "builtin";
    saved.aspectWidth = fields.value("aspectWidth", 4).toLongLong();
    saved.aspectHeight = fields.value("aspectHeight", 3).toLongLong();
    saved.restoreOnWake = fields.value("restoreOnWake", false).toBool();
    // The raw variants are handed on because toBool would already have turned a missing field into
    // false.
    saved.maintainConnection = gadget::optionalBool(fields.value("maintainConnection"));
    saved.spareDisplayEnabled = gadget::optionalBool(fields.value("spareDisplayEnabled"));
    saved.setupComplete = true;
    std::filesystem::create_directories(root);
    // Must be written before openConfiguration below, which works on this same folder through
    // storageRoot.
    core::ControllerStorage::write(saved, root / "configuration.json");

    AppModelEnvironment e;
    e.executor = idle_.get_executor();
    e.arguments = {"zendrift-controller"};
    e.storageRoot = root;
    e.journal = [](std::string_view, std::string_view) {};
    // Created on first use and shared by the app models of this object, so a default one of them
    // stores is there for the next. The environment gets only a raw pointer; appDefaults_ is
    // declared before apps_ and is therefore destroyed after it.
    if (!appDefaults_) appDefaults_ = std::make_unique<UserDefaults>(folder_.path() / "app-defaults.json");
    e.defaults = appDefaults_.get();
    // Starts from the standard system and then overrides single hooks. A hook not replaced below
    // stays the standard one, so a model that starts using another needs an override here.
    e.native = NativeSystem::standard();
    e.native.runner = fixtureRunsNothing;
    e.native.bundle = [] { return std::optional<std::filesystem::path>(); };
    e.native.storageRoot = [root] { return root; };
    e.native.journal = e.journal;
    e.native.sessionReady = [] { return std::optional<bool>(true); };
    e.native.universal.journal = e.journal;
    const bool trusted = state.value("accessibilityTrusted", false).toBool();
    const std::int32_t probe = state.value("accessibilityProbe", -25211).toInt();
    e.native.universal.isTrusted = [trusted] { return trusted; };
    e.native.universal.probeWindows = [probe] { return probe; };
    e.native.universal.runningApplication = [](std::string_view) { return std::optional<std::int32_t>(); };
    // Reports success without opening anything.
    e.native.universal.openURL = [](std::string_view) { return true; };
    e.shell = std::make_shared<FixtureShell>(fixtureText(state.value("loginItemStatus", "disabled")));
    e.sessionReady = [] { return std::optional<bool>(true); };
    auto model = AppModel::make(std::move(e));
    apps_.push_back(model);
    model->setup().openConfiguration(false);
    if (state.value("loginItemBusy").toBool()) {
        // The lambda is no coroutine itself; it only returns one that holds its own copy of the
        // model, so nothing suspended refers to the lambda's captures.
        spawn(appWork_.get_executor(), model->op(), [model](Op op) { return fixtureLoginNeverEnds(model, std::move(op)); });
        // poll runs what is ready and does not wait for timers, so the switch gets as far as its
        // sleep and control returns here.
        appWork_.poll();
    }
    return new AppModelBridge(model, idle_.get_executor(), systemClock(), this);
}

void ModelFixtures::install() {
    registerQmlTypes();
    // The shell colour lives in a store of the fixtures' own, never in the user's.
    static zd::testing::PrivateFolder colorFolder;
    static UserDefaults colorDefaults(colorFolder.path() / "defaults.json");
    // The lambda names a static, so it needs no capture and stays valid after install returns.
    ShellColorSetting::store() = []() -> UserDefaults& { return colorDefaults; };
    zd::ui::addEngineHook([](QQmlEngine&, const QJsonObject& fixture) {
        static QJsonObject current;
        // Refreshed for each engine, while the type below is registered once per process. The
        // factory reads it when QML first asks an engine for the singleton, so that instance gets
        // the latest fixture stored by then.
        current = fixture;
        static const bool registered = [] {
            qmlRegisterSingletonType<ModelFixtures>("Zendrift.Testing", 1, 0, "ModelFixtures",
                                                    [](QQmlEngine*, QJSEngine*) { return new ModelFixtures(current); });
            return true;
        }();
        (void)registered;
    });
}

}  // namespace zd::controller::testing
