#pragma once

// The pairing code view's countdown: redrawn every second from the connection setup's clock while
// a ticket exists, as the whole minutes and two-digit seconds left, rounded up and never negative.

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "Support/Async.hpp"
#include "Support/Date.hpp"
#include "ZendriftController/Bridge/ConnectionSetupBridge.hpp"

namespace zd::controller {

class PairingCodeViewController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QObject* setup READ setup WRITE setSetup NOTIFY setupChanged)
    // Empty while there is no ticket.
    Q_PROPERTY(QString countdown READ countdown NOTIFY countdownChanged)

public:
    static constexpr double tickInterval = 1;

    // Whole seconds left, rounded up; 0 once the expiry has passed.
    static qint64 remainingSeconds(Date expiresAt, Date now);
    // "剩余 M:SS · 可用一次 · 关闭即失效"
    static QString countdownText(qint64 remainingSeconds);

    explicit PairingCodeViewController(QObject* parent = nullptr);
    ~PairingCodeViewController() override;

    QObject* setup() const { return setup_; }
    void setSetup(QObject* setup);
    QString countdown() const { return countdown_; }

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void setupChanged();
    void countdownChanged();

private:
    void start();
    void stop();
    // Reads the clock and redraws the line.
    void tick();
    static Awaitable<void> ticks(QPointer<PairingCodeViewController> self, Op op);

    QPointer<ConnectionSetupBridge> setup_;
    QString countdown_;
    bool complete_ = false;
    Task<void> ticks_;
    QMetaObject::Connection invitation_;
};

}  // namespace zd::controller
