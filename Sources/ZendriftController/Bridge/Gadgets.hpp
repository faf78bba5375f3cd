/*
 * Declares the record types that carry the controller's state into QML, with the helpers that
 * build them. Most have an explicit constructor that takes one core or shared record and fills
 * plain public members, which the MEMBER properties expose. The two templates at the end put such
 * gadgets into variants, either as a list or as one value that may be missing. Two paths lead back
 * to the model: ConfigurationGadget::toModel for edited settings and shortcutFromName for a chosen
 * shortcut. No gadget holds a pointer to the model.
 */
#pragma once

// The model's records as QML value types: each view reads a copy, and changing a copy in QML
// changes nothing in the model. Absent values are null variants; enumerations are their raw names.

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <string>

#include "ControllerCore/Engine/RecoveryCommandGate.hpp"
#include "ControllerCore/Model/Configuration.hpp"
#include "ControllerCore/Model/ConnectionSnapshot.hpp"
#include "ControllerCore/Model/Event.hpp"
#include "ControllerCore/Model/Failure.hpp"
#include "ControllerCore/Model/Modes.hpp"
#include "ControllerCore/Model/UniversalControlBasics.hpp"
#include "ControllerCore/Readiness/AccessibilityReadiness.hpp"
#include "ControllerCore/Readiness/ConnectionEnvironment.hpp"
#include "ControllerCore/Recovery/WakeRecoveryStatus.hpp"
#include "Shared/Handoff/PairingRegistryPresentation.hpp"
#include "Shared/Links/USBMux.hpp"
#include "Support/Date.hpp"

namespace zd::controller {

// Makes the records known to QML as value types; once per process, before a view loads.
void registerQmlTypes();

namespace gadget {
// The argument's type picks the direction. A string literal could convert to either parameter, so
// pass a std::string or a QString.
QString text(const std::string& s);
std::string text(const QString& s);
QDateTime date(Date d);
// Name the optional's type when calling: a bare std::nullopt fits all three overloads and does not
// compile.
QVariant optional(const std::optional<bool>& v);
QVariant optional(const std::optional<std::string>& v);
QVariant optional(const std::optional<Date>& v);
// A null or a Boolean variant back; anything else is absent.
std::optional<bool> optionalBool(const QVariant& v);
}  // namespace gadget

// The one record here that can be turned back into its model type, so QML can edit a copy and hand
// it over. A new setting belongs in the property list, the members, the constructor and toModel
// together, or it is lost on one of the two ways.
class ConfigurationGadget {
    Q_GADGET
    QML_VALUE_TYPE(configuration)
    Q_PROPERTY(bool demo MEMBER demo)
    Q_PROPERTY(QString deviceID MEMBER deviceID)
    Q_PROPERTY(QString deviceName MEMBER deviceName)
    Q_PROPERTY(QString virtualDisplayID MEMBER virtualDisplayID)
    Q_PROPERTY(qint64 aspectWidth MEMBER aspectWidth)
    Q_PROPERTY(qint64 aspectHeight MEMBER aspectHeight)
    Q_PROPERTY(bool restoreOnWake MEMBER restoreOnWake)
    // null, true or false
    Q_PROPERTY(QVariant maintainConnection MEMBER maintainConnection)
    Q_PROPERTY(QVariant spareDisplayEnabled MEMBER spareDisplayEnabled)
    Q_PROPERTY(bool setupComplete MEMBER setupComplete)
    Q_PROPERTY(bool usesSpareDisplay READ usesSpareDisplay)
    Q_PROPERTY(bool isValid READ isValid)

public:
    ConfigurationGadget() = default;
    // Explicit, like the other record constructors, so a model record never becomes a gadget by
    // silent conversion; gadgetList and gadgetOrNull spell the conversion out as G(item).
    explicit ConfigurationGadget(const core::Configuration& c);
    core::Configuration toModel() const;
    // Builds a fresh core::Configuration at each read, so the rule stays in the model and the
    // answer fits the copy as edited so far, not the record it was made from.
    bool usesSpareDisplay() const { return toModel().usesSpareDisplay(); }
    bool isValid() const { return toModel().isValid(); }

    // These initial values apply to a default-constructed gadget, such as one that has not been
    // filled from a model yet.
    bool demo = true;
    QString deviceID, deviceName, virtualDisplayID;
    // Width and height are two independent numbers, 4 to 3 at the start; changing one leaves the
    // other as it was.
    qint64 aspectWidth = 4, aspectHeight = 3;
    bool restoreOnWake = false;
    // Variants instead of bool, because unset is a third state. A plain truth test in QML treats
    // unset and false alike, so compare explicitly where the difference matters.
    QVariant maintainConnection, spareDisplayEnabled;
    bool setupComplete = false;
    // QVariant compares two gadgets through this operator, and ModelBridge::flush relies on that
    // comparison. Without it two equal records would count as different, and the notify signal
    // would fire at every sync. A new member is included by itself.
    friend bool operator==(const ConfigurationGadget&, const ConfigurationGadget&) = default;
};

class FailureGadget {
    Q_GADGET
    QML_VALUE_TYPE(failure)
    Q_PROPERTY(QString code MEMBER code)
    Q_PROPERTY(QString message MEMBER message)
    Q_PROPERTY(QString remedy MEMBER remedy)

public:
    FailureGadget() = default;
    explicit FailureGadget(const core::ControllerFailure& f);
    // All three are empty in a default-constructed gadget; gadgetOrNull gives a null variant for
    // no failure, which a view can tell apart from a failure with empty texts.
    QString code, message, remedy;
    friend bool operator==(const FailureGadget&, const FailureGadget&) = default;
};

class EventGadget {
    Q_GADGET
    QML_VALUE_TYPE(event)
    Q_PROPERTY(QString id MEMBER id)
    Q_PROPERTY(QDateTime time MEMBER time)
    Q_PROPERTY(QString message MEMBER message)

public:
    EventGadget() = default;
    explicit EventGadget(const core::Event& e);
    // Part of the equality, so two events with the same message but different ids remain different
    // records.
    QString id;
    QDateTime time;
    QString message;
    friend bool operator==(const EventGadget&, const EventGadget&) = default;
};

// Flattens the phase into a word and a separate mode, so QML can branch on kind without taking a
// text apart. Read mode only after kind says switching or ready.
class PhaseGadget {
    Q_GADGET
    QML_VALUE_TYPE(phase)
    // "switching", "ready", "idle", "sleepRequested", "sleeping", "failed"
    Q_PROPERTY(QString kind MEMBER kind)
    // the mode of switching and ready; empty otherwise
    Q_PROPERTY(QString mode MEMBER mode)
    Q_PROPERTY(QString title MEMBER title)

public:
    PhaseGadget() = default;
    explicit PhaseGadget(const core::Phase& p);
    // A default-constructed phase has an empty kind, which is none of the listed words, so a view
    // that branches on kind needs a fallback.
    QString kind, mode, title;
    friend bool operator==(const PhaseGadget&, const PhaseGadget&) = default;
};

class BasicsGadget {
    Q_GADGET
    QML_VALUE_TYPE(basics)
    Q_PROPERTY(QVariant supported MEMBER supported)
    Q_PROPERTY(QVariant enabled MEMBER enabled)
    Q_PROPERTY(QVariant magicEdges MEMBER magicEdges)
    Q_PROPERTY(QVariant automaticReconnect MEMBER automaticReconnect)
    Q_PROPERTY(QVariant readError MEMBER readError)
    Q_PROPERTY(QDateTime checkedAt MEMBER checkedAt)

public:
    BasicsGadget() = default;
    explicit BasicsGadget(const core::UniversalControlBasics& b);
    // Each reading can be missing on its own: one may be null while the others hold a value.
    QVariant supported, enabled, magicEdges, automaticReconnect, readError;
    // Not a variant, unlike the readings: without a time it is an invalid QDateTime, not a null.
    QDateTime checkedAt;
    friend bool operator==(const BasicsGadget&, const BasicsGadget&) = default;
};

class SnapshotGadget {
    Q_GADGET
    QML_VALUE_TYPE(snapshot)
    Q_PROPERTY(QString sidecar MEMBER sidecar)
    Q_PROPERTY(QString universal MEMBER universal)
    Q_PROPERTY(bool virtualReady MEMBER virtualReady)
    Q_PROPERTY(bool layoutReady MEMBER layoutReady)
    Q_PROPERTY(QDateTime checkedAt MEMBER checkedAt)
    Q_PROPERTY(QVariant universalBasics MEMBER universalBasics)
    Q_PROPERTY(QVariant lastObservedUniversal MEMBER lastObservedUniversal)
    Q_PROPERTY(QVariant universalObservedAt MEMBER universalObservedAt)
    Q_PROPERTY(QVariant spareDisplayRequired MEMBER spareDisplayRequired)

public:
    SnapshotGadget() = default;
    explicit SnapshotGadget(const core::ConnectionSnapshot& s);
    QString sidecar, universal;
    // Plain flags that start as false, so not yet known and not ready look the same here; the
    // variants below keep the two apart.
    bool virtualReady = false, layoutReady = false;
    // Takes part in the equality: a later check with the same readings is still a different
    // snapshot and is announced again.
    QDateTime checkedAt;
    QVariant universalBasics, lastObservedUniversal, universalObservedAt, spareDisplayRequired;
    friend bool operator==(const SnapshotGadget&, const SnapshotGadget&) = default;
};

class RecoveryStatusGadget {
    Q_GADGET
    QML_VALUE_TYPE(recoveryStatus)
    Q_PROPERTY(QString state MEMBER state)
    Q_PROPERTY(QVariant mode MEMBER mode)
    Q_PROPERTY(qint64 attempts MEMBER attempts)
    Q_PROPERTY(double unlockWaitSeconds MEMBER unlockWaitSeconds)
    Q_PROPERTY(QString detail MEMBER detail)
    Q_PROPERTY(QVariant contentionWarning MEMBER contentionWarning)
    Q_PROPERTY(QVariant trigger MEMBER trigger)
    // null, or {attempts, elapsedSeconds}
    Q_PROPERTY(QVariant unlockDisplay MEMBER unlockDisplay)

public:
    RecoveryStatusGadget() = default;
    explicit RecoveryStatusGadget(const core::WakeRecoveryStatus& s);
    QString state;
    QVariant mode;
    // Counts for the whole recovery record; unlockDisplay carries an attempts entry of its own, so
    // the two must not be mixed up.
    qint64 attempts = 0;
    double unlockWaitSeconds = 0;
    QString detail;
    // Null when there is nothing to tell. Equality compares the contents of unlockDisplay as well,
    // so a changed elapsedSeconds alone makes the status a new value.
    QVariant contentionWarning, trigger, unlockDisplay;
    friend bool operator==(const RecoveryStatusGadget&, const RecoveryStatusGadget&) = default;
};

// Has no constructor from a model record, unlike the other gadgets; whoever creates one sets its
// members directly.
class UserNoticeGadget {
    Q_GADGET
    QML_VALUE_TYPE(userNotice)
    Q_PROPERTY(QString text MEMBER text)
    // "normal" or "attention"
    Q_PROPERTY(QString severity MEMBER severity)

public:
    // The initial value belongs to severity alone; text starts empty.
    QString text, severity = QStringLiteral("normal");
    friend bool operator==(const UserNoticeGadget&, const UserNoticeGadget&) = default;
};

class DeviceGadget {
    Q_GADGET
    QML_VALUE_TYPE(device)
    Q_PROPERTY(QString id MEMBER id)
    Q_PROPERTY(QString name MEMBER name)

public:
    DeviceGadget() = default;
    explicit DeviceGadget(const core::Device& d);
    // The name is for display and need not be unique; the id is compared too, so two devices of
    // the same name stay distinct.
    QString id, name;
    friend bool operator==(const DeviceGadget&, const DeviceGadget&) = default;
};

class ConditionGadget {
    Q_GADGET
    QML_VALUE_TYPE(condition)
    Q_PROPERTY(QString id MEMBER id)
    Q_PROPERTY(QString title MEMBER title)
    // "passed", "attention" or "unknown"
    Q_PROPERTY(QString state MEMBER state)
    Q_PROPERTY(QString detail MEMBER detail)

public:
    ConditionGadget() = default;
    explicit ConditionGadget(const core::ConnectionCondition& c);
    // The state is the word to branch on, while title and detail are texts for the reader.
    QString id, title, state, detail;
    friend bool operator==(const ConditionGadget&, const ConditionGadget&) = default;
};

class ConnectionReportGadget {
    Q_GADGET
    QML_VALUE_TYPE(connectionReport)
    Q_PROPERTY(QDateTime checkedAt MEMBER checkedAt)
    Q_PROPERTY(QVariantList conditions MEMBER conditions)

public:
    ConnectionReportGadget() = default;
    explicit ConnectionReportGadget(const core::ConnectionReport& r);
    QDateTime checkedAt;
    // Variants, because a QVariantList can hold gadgets of any kind. Equality goes element by
    // element, so the same conditions in another order count as a changed report.
    QVariantList conditions;
    friend bool operator==(const ConnectionReportGadget&, const ConnectionReportGadget&) = default;
};

class AccessibilityGadget {
    Q_GADGET
    QML_VALUE_TYPE(accessibility)
    // "available", "permissionRequired" or "unavailable"
    Q_PROPERTY(QString state MEMBER state)
    Q_PROPERTY(QString title MEMBER title)
    Q_PROPERTY(QString detail MEMBER detail)

public:
    AccessibilityGadget() = default;
    // State, title and detail all come from the one readiness value, so the texts cannot belong to
    // a different state than the word.
    explicit AccessibilityGadget(core::AccessibilityReadiness r);
    QString state, title, detail;
    friend bool operator==(const AccessibilityGadget&, const AccessibilityGadget&) = default;
};

class PairedDeviceRowGadget {
    Q_GADGET
    QML_VALUE_TYPE(pairedDeviceRow)
    Q_PROPERTY(QString deviceID MEMBER deviceID)
    Q_PROPERTY(QString name MEMBER name)
    Q_PROPERTY(QVariant model MEMBER model)
    Q_PROPERTY(QString addedText MEMBER addedText)
    Q_PROPERTY(QString lastSeenText MEMBER lastSeenText)
    // In display order: "inUse", "legacy", "unconfirmed", "replacing".
    Q_PROPERTY(QStringList badges MEMBER badges)
    // The badges' texts, in the same order.
    Q_PROPERTY(QStringList badgeTexts MEMBER badgeTexts)
    Q_PROPERTY(bool legacy READ legacy)

public:
    PairedDeviceRowGadget() = default;
    explicit PairedDeviceRowGadget(const shared::PairedDeviceRow& r);
    // Derived from badges at each read, so it cannot disagree with them. The match is exact:
    // badges of "inUse" and "legacy" give true, while "Legacy" would give false.
    bool legacy() const { return badges.contains(QStringLiteral("legacy")); }
    QString deviceID, name;
    QVariant model;
    QString addedText, lastSeenText;
    // Paired by index: badgeTexts[1] is the text of badges[1]. Add, remove or reorder in both
    // lists together, or a badge shows another one's text.
    QStringList badges, badgeTexts;
    friend bool operator==(const PairedDeviceRowGadget&, const PairedDeviceRowGadget&) = default;
};

class BannerGadget {
    Q_GADGET
    QML_VALUE_TYPE(banner)
    Q_PROPERTY(QString message MEMBER message)
    // "updateWireless", "recover", or empty for none
    Q_PROPERTY(QString action MEMBER action)

public:
    BannerGadget() = default;
    explicit BannerGadget(const shared::PairedDeviceBanner& b);
    // An empty action means the banner only informs, so a view should test for that before it
    // draws a button.
    QString message, action;
    friend bool operator==(const BannerGadget&, const BannerGadget&) = default;
};

class USBDeviceGadget {
    Q_GADGET
    QML_VALUE_TYPE(usbDevice)
    Q_PROPERTY(QString id MEMBER id)
    Q_PROPERTY(qint64 deviceID MEMBER deviceID)
    Q_PROPERTY(QString label MEMBER label)

public:
    USBDeviceGadget() = default;
    explicit USBDeviceGadget(const shared::USBDevice& d);
    QString id;
    // Without the zero a default-constructed gadget would hold an indeterminate number. QML
    // numbers are doubles, so whole values are exact up to 2 to the power of 53.
    qint64 deviceID = 0;
    QString label;
    friend bool operator==(const USBDeviceGadget&, const USBDeviceGadget&) = default;
};

// The modes and the display-recovery shortcuts, in the order the menus and cards list them.
class ModeGadget {
    Q_GADGET
    QML_VALUE_TYPE(modeItem)
    // "mac", "ipad" or "sleep"
    Q_PROPERTY(QString mode MEMBER mode)
    Q_PROPERTY(QString title MEMBER title)

public:
    ModeGadget() = default;
    // Takes the enumerator itself, so gadgetList can turn a plain range of modes into menu entries
    // in the same order.
    explicit ModeGadget(core::DriftMode m);
    QString mode, title;
    friend bool operator==(const ModeGadget&, const ModeGadget&) = default;
};

class ShortcutGadget {
    Q_GADGET
    QML_VALUE_TYPE(shortcutItem)
    // "restore", "stop", "release" or "ipadMode"
    Q_PROPERTY(QString name MEMBER name)
    Q_PROPERTY(QString title MEMBER title)
    Q_PROPERTY(QString keyHint MEMBER keyHint)

public:
    ShortcutGadget() = default;
    explicit ShortcutGadget(core::ControllerShortcut s);
    // The name is the key that goes back through shortcutFromName; title and keyHint are only
    // shown, so they can change without breaking that lookup.
    QString name, title, keyHint;
    friend bool operator==(const ShortcutGadget&, const ShortcutGadget&) = default;
};

// The shortcut of a name ShortcutGadget gives.
std::optional<core::ControllerShortcut> shortcutFromName(const QString& name);

// A list of records as gadgets in variants, for a QML list property.
template <class G, class Range>
QVariantList gadgetList(const Range& items) {
    // Keeps the order and any duplicates of the range. An empty range gives an empty list, not a
    // null, so QML can always ask for its length.
    QVariantList out;
    // G needs a constructor that accepts the range's element, and the variant then owns its own
    // gadget, independent of items.
    for (const auto& item : items) out.append(QVariant::fromValue(G(item)));
    return out;
}
// An optional record as its gadget, or null.
template <class G, class T>
QVariant gadgetOrNull(const std::optional<T>& value) {
    // A present failure, for example, becomes a variant holding a FailureGadget; an empty optional
    // becomes a default QVariant, whose isNull is true.
    return value ? QVariant::fromValue(G(*value)) : QVariant();
}

}  // namespace zd::controller
