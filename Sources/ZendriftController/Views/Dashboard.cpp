/*
 * Translates the dashboard state into values QML can bind to, and QML's string commands into typed
 * operations. Most getters pass state() to a function of the dashboard namespace, which holds the
 * display rules, and only convert the result. Modes, shortcuts and demo faults cross to QML as
 * names and are parsed on the way back, where an unknown name is refused. The object itself keeps
 * three values: the host title, fixed at construction, the shell colour name, which follows the
 * defaults store, and the selected demo fault.
 */
#include "ZendriftController/Views/Dashboard.hpp"

#include <QVariantMap>

#include "ControllerCore/Engine/DemoBackend.hpp"
#include "Design/OrvoShellColor.hpp"
#include "Design/OrvoStage.hpp"
#include "Platform/HostNames.hpp"

namespace zd::controller {

namespace {

using dashboard::qtext;

Awaitable<void> dashboardExport(std::shared_ptr<AppModel> model, Op op) { co_await model->diagnosis().exportDiagnostics(op); }

// The inverse of dashboardShortcutName(); a new shortcut needs the same spelling in both, or its
// button yields a name that performShortcut() refuses. The comparison is case-sensitive.
std::optional<core::ControllerShortcut> dashboardShortcutNamed(const QString& name) {
    using S = core::ControllerShortcut;
    if (name == QLatin1String("restore")) return S::restore;
    if (name == QLatin1String("stop")) return S::stop;
    if (name == QLatin1String("release")) return S::release;
    if (name == QLatin1String("ipadMode")) return S::ipadMode;
    return std::nullopt;
}

QString dashboardShortcutName(core::ControllerShortcut s) {
    using S = core::ControllerShortcut;
    switch (s) {
        case S::restore: return QStringLiteral("restore");
        case S::stop: return QStringLiteral("stop");
        case S::release: return QStringLiteral("release");
        case S::ipadMode: return QStringLiteral("ipadMode");
    }
    // Reached only by a value outside the listed shortcuts; the empty name parses to no shortcut.
    return {};
}

}  // namespace

// A replacement has to be in place before a Dashboard is constructed, since the constructor calls
// this once and keeps the title.
std::function<std::optional<std::string>()>& Dashboard::hostName() {
    static std::function<std::optional<std::string>()> name = platform::hostNameForPeople;
    return name;
}

// Replace it before construction too: the observer is attached to the store returned then, while
// readShellColor() asks for the store again on each read, and both must mean the same one.
std::function<UserDefaults&()>& Dashboard::defaults() {
    static std::function<UserDefaults&()> store = [] () -> UserDefaults& { return UserDefaults::standard(); };
    return store;
}

Dashboard::Dashboard(QObject* parent)
    : DashboardPart(parent),
      hostTitle_(qtext(dashboard::macCardTitle(hostName()()))),
      fault_(qtext(core::rawValue(core::DemoBackend::Fault::none))) {
    // The settings sheet writes the colour through the same store, so every change is heard here.
    defaultsChanges_ = defaults()().observe([this](const std::string& key) {
        // The store reports changes by key, so those to other settings are ignored.
        if (key == shellColorKey) readShellColor();
    });
    // The observer reports changes only, so the colour already stored is read once here.
    readShellColor();
    prime();
}

void Dashboard::readShellColor() {
    // With nothing stored the name is "blue". The name is kept as stored; accent() and
    // shellColor() interpret it.
    shellColorName_ = qtext(defaults()().string(shellColorKey).value_or("blue"));
    sync();
}

QColor Dashboard::accent() const { return colorFromRgb(dashboard::accentRgb(shellColorName_.toStdString())); }

QString Dashboard::shellColor() const { return qtext(dashboard::shellColorRaw(shellColorName_.toStdString())); }

QString Dashboard::macCardTitle() const { return hostTitle_; }

QString Dashboard::macCardDetail() const { return qtext(state().deviceName); }

bool Dashboard::navigationEnabled() const { return dashboard::navigationEnabled(state()); }

QStringList Dashboard::sections() const {
    QStringList out;
    // An empty list stands for a dashboard that is not ready yet.
    if (!ready()) return out;
    for (const auto& s : dashboard::sections(state())) out.append(qtext(s));
    return out;
}

bool Dashboard::headingConnected() const { return dashboard::headingConnected(state()); }

int Dashboard::stageMood() const {
    // Maps the rule's mood onto the enumeration the stage drawing uses. There is no default case,
    // so a compiler that checks switches can point out a mood added later.
    switch (dashboard::stageMood(state())) {
        case dashboard::Mood::idle: return OrvoConnectionMood::Idle;
        case dashboard::Mood::connecting: return OrvoConnectionMood::Connecting;
        case dashboard::Mood::connected: return OrvoConnectionMood::Connected;
        case dashboard::Mood::attention: return OrvoConnectionMood::Attention;
    }
    // A value outside the listed moods falls back to the idle look.
    return OrvoConnectionMood::Idle;
}

QString Dashboard::stageLeftName() const { return qtext(dashboard::stageLeftName(state())); }

QString Dashboard::indicator() const {
    // These names are what QML compares against, so renaming one means changing the QML with it.
    switch (dashboard::statusIndicator(state())) {
        case dashboard::Indicator::progress: return QStringLiteral("progress");
        case dashboard::Indicator::failure: return QStringLiteral("failure");
        case dashboard::Indicator::link: return QStringLiteral("link");
        case dashboard::Indicator::verified: return QStringLiteral("verified");
    }
    return {};
}

QString Dashboard::indicatorSymbol() const {
    // Derived from the same indicator as indicator(), so the symbol and the name describe one
    // status.
    return qtext(dashboard::indicatorSymbol(dashboard::statusIndicator(state())));
}

QString Dashboard::statusTitle() const { return qtext(dashboard::statusTitle(state())); }

// A missing line becomes an empty string, here and in the guidance line and readiness note below.
QString Dashboard::failureLine() const { return qtext(dashboard::statusFailureLine(state()).value_or("")); }

QString Dashboard::guidanceLine() const { return qtext(dashboard::statusGuidanceLine(state()).value_or("")); }

QString Dashboard::readinessNote() const { return qtext(dashboard::readinessNote(state()).value_or("")); }

QVariant Dashboard::notice() const {
    const auto row = dashboard::noticeRow(state());
    // An invalid QVariant, not an empty map, marks the absence of a notice, so QML can test the
    // value itself.
    if (!row) return {};
    return QVariantMap{{"banner", row->banner},
                       {"text", qtext(row->text)},
                       {"attention", row->attention},
                       {"symbol", qtext(row->symbol)},
                       {"accessibleLabel", qtext(row->accessibleLabel)}};
}

QVariantList Dashboard::modeCards() const {
    QVariantList out;
    // "mode" carries the raw mode name, which the card hands back to run().
    for (const auto& c : dashboard::modeCards(state()))
        out.append(QVariantMap{{"mode", qtext(core::rawValue(c.mode))},
                               {"title", qtext(c.title)},
                               {"icon", qtext(c.icon)},
                               {"subtitle", qtext(c.subtitle)},
                               {"key", qtext(c.key)},
                               {"outlined", c.outlined},
                               {"enabled", c.enabled}});
    return out;
}

QVariantList Dashboard::recoveryButtons() const {
    QVariantList out;
    for (const auto& b : dashboard::recoveryButtons(state()))
        out.append(QVariantMap{{"shortcut", dashboardShortcutName(b.shortcut)},
                               {"title", qtext(b.title)},
                               {"keyHint", qtext(b.keyHint)},
                               {"icon", qtext(b.icon)},
                               {"note", qtext(b.note)},
                               {"enabled", b.enabled}});
    return out;
}

QStringList Dashboard::faults() const {
    QStringList out;
    // Offers the raw names, the form setFault() takes and fault_ holds.
    for (const auto f : core::allDemoFaults) out.append(qtext(core::rawValue(f)));
    return out;
}

void Dashboard::setFault(const QString& fault) {
    const auto parsed = core::demoFaultFromRaw(fault.toStdString());
    // Unknown names and the current fault change nothing, so setting the same value again does not
    // touch the backend.
    if (!parsed || fault == fault_) return;
    fault_ = fault;
    // A plain assignment: the backend fails later operations that way.
    if (auto m = model()) m->demo()->fault = *parsed;
    sync();
}

bool Dashboard::busyControlsEnabled() const { return dashboard::busyControlsEnabled(state()); }

QVariantList Dashboard::events() const {
    QVariantList out;
    for (const auto& e : dashboard::logEvents(state()))
        out.append(QVariantMap{{"id", qtext(e.id.string())}, {"time", timeOfDay(e.time)}, {"message", qtext(e.message)}});
    return out;
}

OperationHandle* Dashboard::run(const QString& mode) {
    // An unrecognised mode starts nothing and returns null, so callers must allow for a missing
    // handle.
    const auto parsed = core::driftModeFromRaw(mode.toStdString());
    return parsed ? startRun(*parsed) : nullptr;
}

OperationHandle* Dashboard::performShortcut(const QString& shortcut) {
    // "release" reaches startShortcut() as S::release, while "Release" matches nothing and gives
    // null.
    const auto parsed = dashboardShortcutNamed(shortcut);
    return parsed ? startShortcut(*parsed) : nullptr;
}

void Dashboard::openSettings() {
    if (auto m = model()) m->setup().openConfiguration(false);
}

void Dashboard::openGuide() {
    auto m = model();
    if (!m) return;
    // The state decides what the guide means: either the setup wizard starts again, or the same
    // configuration as in openSettings() opens.
    if (dashboard::guideRestartsWizard(state())) m->setup().restartSetupWizard();
    else m->setup().openConfiguration(false);
}

OperationHandle* Dashboard::exportDiagnostics() {
    // The lambda only forwards its arguments; the coroutine is a free function that owns the model
    // pointer, so nothing in it refers to this object.
    return start([](std::shared_ptr<AppModel> model, Op op) { return dashboardExport(std::move(model), std::move(op)); });
}

void Dashboard::retryConfigurationRead() {
    if (auto m = model()) m->setup().retryConfigurationRead();
}

}  // namespace zd::controller
