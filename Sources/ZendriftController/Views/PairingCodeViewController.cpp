/*
 * Keeps the countdown line of a pairing ticket current, from a coroutine that wakes every
 * tickInterval and from the setup's invitation signal. Both end in tick(), which works from the
 * expiry and the wall clock rather than counting down, so a late wake-up causes no drift. start()
 * and stop() pair up around a change of setup, and the destructor stops too.
 */
#include "ZendriftController/Views/PairingCodeViewController.hpp"

#include <cmath>

namespace zd::controller {

qint64 PairingCodeViewController::remainingSeconds(Date expiresAt, Date now) {
    // Rounding up shows 0.3 seconds left as 1, so 0 appears only at the expiry; -5 also gives 0.
    const double left = std::ceil(expiresAt.since(now));
    return left > 0 ? qint64(left) : 0;
}

QString PairingCodeViewController::countdownText(qint64 remaining) {
    if (remaining < 0) remaining = 0;
    // 65 gives 1:05, and 3600 gives 60:00 because there is no hours field.
    return QStringLiteral("剩余 %1:%2 · 可用一次 · 关闭即失效")
        .arg(remaining / 60)
        .arg(remaining % 60, 2, 10, QLatin1Char('0'));
}

PairingCodeViewController::PairingCodeViewController(QObject* parent) : QObject(parent) {}

PairingCodeViewController::~PairingCodeViewController() { stop(); }

void PairingCodeViewController::setSetup(QObject* setup) {
    auto* bridge = qobject_cast<ConnectionSetupBridge*>(setup);
    if (bridge == setup_) return;
    stop();
    setup_ = bridge;
    Q_EMIT setupChanged();
    // Before completion nothing starts here; componentComplete() does it, so the loop is not
    // started twice.
    if (complete_) start();
}

void PairingCodeViewController::componentComplete() {
    complete_ = true;
    start();
}

void PairingCodeViewController::start() {
    if (!setup_) {
        // With no setup the text comes out empty, which clears a line left by the previous one.
        tick();
        return;
    }
    // A new or ended ticket redraws at once; the seconds follow the clock.
    invitation_ = connect(setup_, &ConnectionSetupBridge::invitationChanged, this, &PairingCodeViewController::tick);
    tick();
    ticks_ = spawn(setup_->executor(), Op(setup_->clock()),
                   [self = QPointer(this)](Op op) { return ticks(self, std::move(op)); });
}

void PairingCodeViewController::stop() {
    ticks_.cancel();
    disconnect(invitation_);
}

void PairingCodeViewController::tick() {
    QString text;
    if (setup_) {
        const auto& ticket = *setup_->model()->invitation;
        if (ticket) text = countdownText(remainingSeconds(ticket->expiresAt, setup_->clock()->wall()));
    }
    if (text == countdown_) return;
    countdown_ = text;
    Q_EMIT countdownChanged();
}

Awaitable<void> PairingCodeViewController::ticks(QPointer<PairingCodeViewController> self, Op op) {
    for (;;) {
        try {
            co_await sleep(op, tickInterval);
        } catch (const Cancelled&) {
            co_return;
        }
        // The view may have been destroyed during the sleep, so it is tested before the call.
        if (op.isCancelled() || !self) co_return;
        self->tick();
    }
}

}  // namespace zd::controller
