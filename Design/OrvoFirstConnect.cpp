/*
 * Turns loosely typed steps from QML into typed records and derives list rows, positions and
 * spoken text from them. Input passes through fromVariant or phaseFrom first, so later code sees a
 * valid phase. Bad input is not reported: it falls back to empty strings and Pending.
 */
#include "Design/OrvoFirstConnect.hpp"

#include <QMetaEnum>
#include <QVariantMap>

namespace zd {

namespace {

// Accepts a case name or a number. Only the first letter is raised before the case-sensitive
// lookup, so "failed" gives Failed while "FAILED" gives Pending.
OrvoFirstConnectPhase phaseFrom(const QVariant& value) {
    if (value.typeId() == QMetaType::QString) {
        const QMetaEnum e = QMetaEnum::fromType<OrvoFirstConnectPhase>();
        QByteArray key = value.toString().toUtf8();
        if (!key.isEmpty()) key[0] = char(QChar::toUpper(key[0]));
        bool ok = false;
        const int phase = e.keyToValue(key.constData(), &ok);
        return ok ? OrvoFirstConnectPhase(phase) : OrvoFirstConnectNodePhase::Pending;
    }
    // A value that is no number converts to 0, which is Pending; 4 or -1 is out of range and
    // becomes Pending too. The upper bound relies on Failed staying the last case.
    const int phase = value.toInt();
    return phase >= 0 && phase <= OrvoFirstConnectNodePhase::Failed ? OrvoFirstConnectPhase(phase)
                                                                     : OrvoFirstConnectNodePhase::Pending;
}

}  // namespace

OrvoFirstConnectNodeItem OrvoFirstConnectNodeItem::fromVariant(const QVariant& value) {
    // The exact type test keeps a value that is merely convertible to the record on the map path
    // below.
    if (value.canConvert<OrvoFirstConnectNodeItem>() && value.metaType() == QMetaType::fromType<OrvoFirstConnectNodeItem>()) {
        return value.value<OrvoFirstConnectNodeItem>();
    }
    const QVariantMap map = value.toMap();
    return {map.value("id").toString(), map.value("title").toString(), phaseFrom(map.value("phase")),
            map.value("statusText").toString()};
}

// Each value yields one record, even an unusable one, so positions match the input; indexOf
// depends on that.
QList<OrvoFirstConnectNodeItem> OrvoFirstConnectNodeItem::listFromVariant(const QVariantList& values) {
    QList<OrvoFirstConnectNodeItem> nodes;
    nodes.reserve(values.size());
    for (const QVariant& v : values) nodes.append(fromVariant(v));
    return nodes;
}

OrvoFirstConnectNodeItem OrvoFirstConnectNodeItems::make(const QString& id, const QString& title, int phase,
                                                         const QString& statusText) const {
    return {id, title, phaseFrom(phase), statusText};
}

QVariantList OrvoFirstConnectNodeItems::rows(const QVariantList& nodes) const {
    QVariantList rows;
    for (const auto& node : OrvoFirstConnectNodeItem::listFromVariant(nodes)) {
        // The key is nodeId because a QML delegate cannot declare a property named id.
        rows.append(QVariantMap{{"nodeId", node.id()},
                                {"title", node.title()},
                                {"phase", int(node.phase())},
                                {"statusText", node.statusText()}});
    }
    return rows;
}

int OrvoFirstConnectNodeItems::indexOf(const QVariantList& nodes, const QVariant& id) const {
    // Without this check a null id would turn into an empty string and match a step whose id is
    // empty.
    if (id.isNull() || !id.isValid()) return -1;
    const QString wanted = id.toString();
    const auto list = OrvoFirstConnectNodeItem::listFromVariant(nodes);
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (list[i].id() == wanted) return int(i);
    }
    return -1;
}

QString OrvoFirstConnectAccessibility::phaseLabel(OrvoFirstConnectPhase phase) {
    switch (phase) {
        case OrvoFirstConnectNodePhase::Pending: return QStringLiteral("未开始");
        case OrvoFirstConnectNodePhase::Current: return QStringLiteral("进行中");
        case OrvoFirstConnectNodePhase::Complete: return QStringLiteral("完成");
        case OrvoFirstConnectNodePhase::Failed: return QStringLiteral("失败");
    }
    // Reached only by a number cast to the enum from outside its four cases.
    return {};
}

// The steps A, complete with status "ok", and B, failed with status "超时", read "A完成；B失败，超时". An
// empty list gives an empty string.
QString OrvoFirstConnectAccessibility::value(const QList<OrvoFirstConnectNodeItem>& nodes) {
    QStringList entries;
    for (const auto& node : nodes) {
        QString entry = node.title() + phaseLabel(node.phase());
        const bool saysStatus = node.phase() == OrvoFirstConnectNodePhase::Current ||
                                node.phase() == OrvoFirstConnectNodePhase::Failed;
        if (saysStatus && !node.statusText().isEmpty()) entry += QStringLiteral("，") + node.statusText();
        entries.append(entry);
    }
    return entries.join(QStringLiteral("；"));
}

// An unknown number reads as "未开始" instead of the empty text, since phaseFrom maps it to Pending
// first.
QString OrvoFirstConnectAccessibilityFunctions::phaseLabel(int phase) const {
    return OrvoFirstConnectAccessibility::phaseLabel(phaseFrom(phase));
}

QString OrvoFirstConnectAccessibilityFunctions::value(const QVariantList& nodes) const {
    return OrvoFirstConnectAccessibility::value(OrvoFirstConnectNodeItem::listFromVariant(nodes));
}

// Signals on every write, even of an equal value, and shares the signal with setZoom, so a
// listener cannot tell which mark was written.
void OrvoFirstConnectTransitionMarks::setSource(const QVariant& source) {
    source_ = source;
    Q_EMIT changed();
}

void OrvoFirstConnectTransitionMarks::setZoom(const QVariant& zoom) {
    zoom_ = zoom;
    Q_EMIT changed();
}

}  // namespace zd
