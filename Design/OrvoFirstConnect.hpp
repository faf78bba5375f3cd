#pragma once

// The steps of connecting an iPad to a Mac for the first time: the phase and record of one step,
// the spoken summary of the whole progress, and the identifiers and marks of zoom transitions.

#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace zd {

namespace OrvoFirstConnectNodePhase {
Q_NAMESPACE
QML_ELEMENT
enum Phase { Pending, Current, Complete, Failed };
Q_ENUM_NS(Phase)
}  // namespace OrvoFirstConnectNodePhase

using OrvoFirstConnectPhase = OrvoFirstConnectNodePhase::Phase;

class OrvoFirstConnectNodeItem {
    Q_GADGET
    QML_VALUE_TYPE(orvoFirstConnectNodeItem)
    Q_PROPERTY(QString id READ id CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(int phase READ phaseValue CONSTANT)
    Q_PROPERTY(QString statusText READ statusText CONSTANT)

public:
    OrvoFirstConnectNodeItem() = default;
    OrvoFirstConnectNodeItem(QString id, QString title, OrvoFirstConnectPhase phase, QString statusText)
        : id_(std::move(id)), title_(std::move(title)), phase_(phase), statusText_(std::move(statusText)) {}

    const QString& id() const { return id_; }
    const QString& title() const { return title_; }
    OrvoFirstConnectPhase phase() const { return phase_; }
    int phaseValue() const { return phase_; }
    const QString& statusText() const { return statusText_; }

    friend bool operator==(const OrvoFirstConnectNodeItem&, const OrvoFirstConnectNodeItem&) = default;

    // A step from QML: the record itself, or an object with id, title, phase (a number or a case
    // name such as "failed") and statusText.
    static OrvoFirstConnectNodeItem fromVariant(const QVariant& value);
    static QList<OrvoFirstConnectNodeItem> listFromVariant(const QVariantList& values);

private:
    QString id_;
    QString title_;
    OrvoFirstConnectPhase phase_ = OrvoFirstConnectNodePhase::Pending;
    QString statusText_;
};

// The QML face of the step record: OrvoFirstConnectNodeItem.make(...), and the helpers the views use.
class OrvoFirstConnectNodeItems : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(OrvoFirstConnectNodeItem)
    QML_SINGLETON

public:
    using QObject::QObject;
    Q_INVOKABLE zd::OrvoFirstConnectNodeItem make(const QString& id, const QString& title, int phase,
                                                  const QString& statusText) const;
    // The steps as plain objects with nodeId, title, phase and statusText, for list models.
    Q_INVOKABLE QVariantList rows(const QVariantList& nodes) const;
    // The position of the first step with this id, or -1 (also for an absent id).
    Q_INVOKABLE int indexOf(const QVariantList& nodes, const QVariant& id) const;
};

struct OrvoFirstConnectAccessibility {
    static QString phaseLabel(OrvoFirstConnectPhase phase);
    // Each step as its title and phase word, with "，" and the status for a step under way or
    // failed that has one; the steps joined by "；".
    static QString value(const QList<OrvoFirstConnectNodeItem>& nodes);
};

class OrvoFirstConnectAccessibilityFunctions : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(OrvoFirstConnectAccessibility)
    QML_SINGLETON

public:
    using QObject::QObject;
    Q_INVOKABLE QString phaseLabel(int phase) const;
    Q_INVOKABLE QString value(const QVariantList& nodes) const;
};

class OrvoFirstConnectTransitionID : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString mac MEMBER macValue CONSTANT)
    Q_PROPERTY(QString iPad MEMBER iPadValue CONSTANT)
    Q_PROPERTY(QString emptyMacSeat MEMBER emptyMacSeatValue CONSTANT)
    Q_PROPERTY(QString addMacButton MEMBER addMacButtonValue CONSTANT)
    Q_PROPERTY(QString addMacPlusButton MEMBER addMacPlusButtonValue CONSTANT)
    Q_PROPERTY(QString firstConnectStatusBar MEMBER firstConnectStatusBarValue CONSTANT)

public:
    using QObject::QObject;

    static constexpr const char* mac = "orvo.stage.mac";
    static constexpr const char* iPad = "orvo.stage.ipad";
    static constexpr const char* emptyMacSeat = "orvo.stage.empty-mac";
    static constexpr const char* addMacButton = "orvo.home.add-mac";
    static constexpr const char* addMacPlusButton = "orvo.home.add-mac-plus";
    static constexpr const char* firstConnectStatusBar = "orvo.first-connect.status-bar";

private:
    const QString macValue = mac;
    const QString iPadValue = iPad;
    const QString emptyMacSeatValue = emptyMacSeat;
    const QString addMacButtonValue = addMacButton;
    const QString addMacPlusButtonValue = addMacPlusButton;
    const QString firstConnectStatusBarValue = firstConnectStatusBar;
};

// The source of a zoom transition: an identifier and the name of the space it is matched in.
class OrvoFirstConnectZoomSource {
    Q_GADGET
    QML_VALUE_TYPE(orvoFirstConnectZoomSource)
    Q_PROPERTY(QString id READ id CONSTANT)
    Q_PROPERTY(QString space READ space CONSTANT)

public:
    OrvoFirstConnectZoomSource() = default;
    OrvoFirstConnectZoomSource(QString id, QString space) : id_(std::move(id)), space_(std::move(space)) {}
    const QString& id() const { return id_; }
    const QString& space() const { return space_; }
    friend bool operator==(const OrvoFirstConnectZoomSource&, const OrvoFirstConnectZoomSource&) = default;

private:
    QString id_;
    QString space_;
};

class OrvoFirstConnectZoomSources : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(OrvoFirstConnectZoomSource)
    QML_SINGLETON

public:
    using QObject::QObject;
    Q_INVOKABLE zd::OrvoFirstConnectZoomSource make(const QString& id, const QString& space) const { return {id, space}; }
};

// The marks of a zoom transition's source and destination, as attached properties:
// OrvoFirstConnectTransition.source and .zoom. They keep what they are given and change nothing
// of the view: no layout, identity or animation.
class OrvoFirstConnectTransitionMarks : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariant source READ source WRITE setSource NOTIFY changed)
    Q_PROPERTY(QVariant zoom READ zoom WRITE setZoom NOTIFY changed)

public:
    using QObject::QObject;
    QVariant source() const { return source_; }
    void setSource(const QVariant& source);
    QVariant zoom() const { return zoom_; }
    void setZoom(const QVariant& zoom);

Q_SIGNALS:
    void changed();

private:
    QVariant source_;
    QVariant zoom_;
};

class OrvoFirstConnectTransition : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("only attached")
    QML_ATTACHED(zd::OrvoFirstConnectTransitionMarks)

public:
    using QObject::QObject;
    static OrvoFirstConnectTransitionMarks* qmlAttachedProperties(QObject* object) {
        return new OrvoFirstConnectTransitionMarks(object);
    }
};

}  // namespace zd
