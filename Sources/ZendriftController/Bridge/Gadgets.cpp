/*
 * Converts model values into the gadgets that QML reads. Constructors copy field by field: strings
 * become QString, times become UTC dates, enums become fixed or raw strings, and a missing
 * optional becomes an empty QVariant. Because gadgets hold copies, editing one does not change the
 * model. Two paths lead back: ConfigurationGadget::toModel, and shortcutFromName for a shortcut's
 * name.
 */
#include "ZendriftController/Bridge/Gadgets.hpp"

#include <QTimeZone>

#include <array>
#include <cmath>
#include <string_view>

// Declared outside the namespace on purpose: inside it, the declaration would name a different
// function and linking would fail.
void qml_register_types_Zendrift_Bridge();

namespace zd::controller {

void registerQmlTypes() {
    // A static local is initialised once, even with several threads calling, so the types are
    // registered on the first call and later calls do nothing.
    static const bool registered = [] {
        qml_register_types_Zendrift_Bridge();
        return true;
    }();
    (void)registered;
}

namespace gadget {

// Reads the bytes as UTF-8, as the opposite conversion writes them. Bytes that are not valid UTF-8
// are replaced and do not survive a round trip.
QString text(const std::string& s) { return QString::fromStdString(s); }
std::string text(const QString& s) { return s.toStdString(); }
// Seconds with a fraction become whole milliseconds by rounding: 2.0007 gives 2000.7 and then
// 2001, where a plain cast would give 2000.
QDateTime date(Date d) {
    return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(d.unix() * 1000)), QTimeZone::utc());
}
// An empty QVariant keeps "not known" apart from false; the overloads below do the same for texts
// and dates.
QVariant optional(const std::optional<bool>& v) { return v ? QVariant(*v) : QVariant(); }
QVariant optional(const std::optional<std::string>& v) { return v ? QVariant(text(*v)) : QVariant(); }
QVariant optional(const std::optional<Date>& v) { return v ? QVariant(date(*v)) : QVariant(); }
// Accepts a real bool and nothing else. The number 0 or the text "true" gives nullopt, although
// QVariant could convert both, so a value of the wrong type counts as not set.
std::optional<bool> optionalBool(const QVariant& v) {
    if (v.typeId() == QMetaType::Bool) return v.toBool();
    return std::nullopt;
}

}  // namespace gadget

using gadget::text;

ConfigurationGadget::ConfigurationGadget(const core::Configuration& c)
    : demo(c.demo),
      deviceID(text(c.deviceID)),
      deviceName(text(c.deviceName)),
      virtualDisplayID(text(c.virtualDisplayID)),
      aspectWidth(c.aspectWidth),
      aspectHeight(c.aspectHeight),
      restoreOnWake(c.restoreOnWake),
      maintainConnection(gadget::optional(c.maintainConnection)),
      spareDisplayEnabled(gadget::optional(c.spareDisplayEnabled)),
      setupComplete(c.setupComplete) {}

// Must mirror the constructor above. A field missing in either place would fall back to its
// default whenever a view edits a copy and hands it back through setConfiguration.
core::Configuration ConfigurationGadget::toModel() const {
    core::Configuration c;
    c.demo = demo;
    c.deviceID = text(deviceID);
    c.deviceName = text(deviceName);
    c.virtualDisplayID = text(virtualDisplayID);
    c.aspectWidth = aspectWidth;
    c.aspectHeight = aspectHeight;
    c.restoreOnWake = restoreOnWake;
    c.maintainConnection = gadget::optionalBool(maintainConnection);
    c.spareDisplayEnabled = gadget::optionalBool(spareDisplayEnabled);
    c.setupComplete = setupComplete;
    return c;
}

FailureGadget::FailureGadget(const core::ControllerFailure& f)
    : code(text(f.codeText())), message(text(f.message())), remedy(text(f.remedy())) {}

EventGadget::EventGadget(const core::Event& e)
    : id(text(e.id.string())), time(gadget::date(e.time)), message(text(e.message)) {}

namespace {

// The names are fixed for QML, apart from the phase's displayed title. A value outside the enum
// gives a null string.
QString phaseKind(core::Phase::Kind k) {
    using K = core::Phase::Kind;
    switch (k) {
        case K::switching: return QStringLiteral("switching");
        case K::ready: return QStringLiteral("ready");
        case K::idle: return QStringLiteral("idle");
        case K::sleepRequested: return QStringLiteral("sleepRequested");
        case K::sleeping: return QStringLiteral("sleeping");
        case K::failed: return QStringLiteral("failed");
    }
    return {};
}

// Passes the length along because a string_view need not end in a zero byte.
QString gadgetRaw(std::string_view raw) { return QString::fromUtf8(raw.data(), qsizetype(raw.size())); }

}  // namespace

// A phase without a mode gives an empty string here, whereas RecoveryStatusGadget uses an empty
// QVariant for that case.
PhaseGadget::PhaseGadget(const core::Phase& p)
    : kind(phaseKind(p.kind())), mode(p.mode() ? gadgetRaw(core::rawValue(*p.mode())) : QString()), title(text(p.title())) {}

BasicsGadget::BasicsGadget(const core::UniversalControlBasics& b)
    : supported(gadget::optional(b.supported)),
      enabled(gadget::optional(b.enabled)),
      magicEdges(gadget::optional(b.magicEdges)),
      automaticReconnect(gadget::optional(b.automaticReconnect)),
      readError(gadget::optional(b.readError)),
      checkedAt(gadget::date(b.checkedAt)) {}

SnapshotGadget::SnapshotGadget(const core::ConnectionSnapshot& s)
    : sidecar(gadgetRaw(core::rawValue(s.sidecar))),
      universal(gadgetRaw(core::rawValue(s.universal))),
      virtualReady(s.virtualReady),
      layoutReady(s.layoutReady),
      checkedAt(gadget::date(s.checkedAt)),
      universalBasics(gadgetOrNull<BasicsGadget>(s.universalBasics)),
      lastObservedUniversal(s.lastObservedUniversal ? QVariant(gadgetRaw(core::rawValue(*s.lastObservedUniversal)))
                                                    : QVariant()),
      universalObservedAt(gadget::optional(s.universalObservedAt)),
      spareDisplayRequired(gadget::optional(s.spareDisplayRequired)) {}

RecoveryStatusGadget::RecoveryStatusGadget(const core::WakeRecoveryStatus& s)
    : state(text(s.state)),
      mode(s.mode ? QVariant(gadgetRaw(core::rawValue(*s.mode))) : QVariant()),
      attempts(s.attempts),
      unlockWaitSeconds(s.unlockWaitSeconds),
      detail(text(s.detail)),
      contentionWarning(gadget::optional(s.contentionWarning)),
      trigger(gadget::optional(s.trigger)) {
    // Without unlock data the member keeps its default. Otherwise QML reads the two numbers by
    // these key names.
    if (s.unlockDisplay) {
        unlockDisplay = QVariantMap{{QStringLiteral("attempts"), qint64(s.unlockDisplay->attempts)},
                                    {QStringLiteral("elapsedSeconds"), s.unlockDisplay->elapsedSeconds}};
    }
}

DeviceGadget::DeviceGadget(const core::Device& d) : id(text(d.id)), name(text(d.name)) {}

ConditionGadget::ConditionGadget(const core::ConnectionCondition& c)
    : id(text(c.id)), title(text(c.title)), state(gadgetRaw(json::rawValue(c.state))), detail(text(c.detail)) {}

// The time is that of the environment reading the report rests on.
ConnectionReportGadget::ConnectionReportGadget(const core::ConnectionReport& r)
    : checkedAt(gadget::date(r.environment.checkedAt)), conditions(gadgetList<ConditionGadget>(r.conditions)) {}

AccessibilityGadget::AccessibilityGadget(core::AccessibilityReadiness r)
    : title(text(core::accessibility::title(r))), detail(text(core::accessibility::detail(r))) {
    using R = core::AccessibilityReadiness;
    // Whatever is neither available nor permissionRequired is reported as unavailable, including
    // an enumerator added later.
    state = r == R::available            ? QStringLiteral("available")
            : r == R::permissionRequired ? QStringLiteral("permissionRequired")
                                         : QStringLiteral("unavailable");
}

PairedDeviceRowGadget::PairedDeviceRowGadget(const shared::PairedDeviceRow& r)
    : deviceID(text(r.deviceID)),
      name(text(r.name)),
      model(gadget::optional(r.model)),
      addedText(text(r.addedText)),
      lastSeenText(text(r.lastSeenText)) {
    using B = shared::PairedDeviceBadge;
    // Fills two lists in step: entry i of badges is the key for QML's logic and entry i of
    // badgeTexts the text for the same badge. Badges for inUse and legacy give the keys "inUse",
    // "legacy" in that order. A badge that matches none of the first three comparisons gets the
    // key "replacing".
    for (const auto b : r.badges) {
        badges.append(b == B::inUse ? QStringLiteral("inUse")
                      : b == B::legacy ? QStringLiteral("legacy")
                      : b == B::unconfirmed ? QStringLiteral("unconfirmed")
                                            : QStringLiteral("replacing"));
        badgeTexts.append(gadgetRaw(json::rawValue(b)));
    }
}

// With neither offer the action keeps its default. If both applied, recovery would win, since it
// is assigned last.
BannerGadget::BannerGadget(const shared::PairedDeviceBanner& b) : message(text(b.message)) {
    if (b.offersUpdate()) action = QStringLiteral("updateWireless");
    if (b.offersRecovery()) action = QStringLiteral("recover");
}

USBDeviceGadget::USBDeviceGadget(const shared::USBDevice& d) : id(text(d.id)), deviceID(d.deviceID), label(text(d.label())) {}

namespace {
// The order follows the raw values of ControllerShortcut, which start at 1: raw value 1 is
// "restore" and 4 is "ipadMode". Reordering the list or the enum alone would mix up the names.
constexpr std::array<const char*, 4> gadgetShortcutNames{"restore", "stop", "release", "ipadMode"};
}  // namespace

ModeGadget::ModeGadget(core::DriftMode m) : mode(gadgetRaw(core::rawValue(m))), title(text(core::title(m))) {}

// Subtracting 1 turns the raw value into an index. The access is unchecked, so a shortcut with a
// raw value above 4 needs a name in the table first.
ShortcutGadget::ShortcutGadget(core::ControllerShortcut s)
    : name(QString::fromLatin1(gadgetShortcutNames[core::rawValue(s) - 1])),
      title(gadgetRaw(core::title(s))),
      keyHint(gadgetRaw(core::keyHint(s))) {}

// The reverse of ShortcutGadget's name, using the same table. The match is exact and
// case-sensitive: "stop" is found, while "Stop" gives nullopt.
std::optional<core::ControllerShortcut> shortcutFromName(const QString& name) {
    for (const auto s : core::allControllerShortcuts)
        if (name == QLatin1String(gadgetShortcutNames[core::rawValue(s) - 1])) return s;
    return std::nullopt;
}

}  // namespace zd::controller
