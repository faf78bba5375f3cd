/*
 * Runs the background work of the connection setup view and its pairing preparation. start() needs
 * both a setup and a completed component, whichever comes last; it launches the refresh, the probe
 * loop and the listener for application activation, and stop() undoes them. Coroutines hold the
 * setup by shared pointer and the view by QPointer, because the view can be destroyed while they
 * are suspended. Pairing runs separately from start() and stop(), and reports through the two
 * pairing properties.
 */
#include "ZendriftController/Views/ConnectionSetupViewController.hpp"

#include <QGuiApplication>

#include "ZendriftController/Views/ViewWorkspace.hpp"

namespace zd::controller {

// Returns a reference to a single static function, so a replacement applies to every controller at
// its next check.
std::function<Qt::ApplicationState()>& ConnectionSetupViewController::applicationState() {
    static std::function<Qt::ApplicationState()> state = [] { return QGuiApplication::applicationState(); };
    return state;
}

std::function<bool(std::string_view)>& ConnectionSetupViewController::urlOpener() {
    static std::function<bool(std::string_view)> open = ViewWorkspace::openSettings;
    return open;
}

ConnectionSetupViewController::ConnectionSetupViewController(QObject* parent) : QObject(parent) {}

ConnectionSetupViewController::~ConnectionSetupViewController() { stop(); }

void ConnectionSetupViewController::setSetup(QObject* setup) {
    auto* bridge = qobject_cast<ConnectionSetupBridge*>(setup);
    if (bridge == setup_) return;
    // Must come before setup_ changes: stop() hides the pairing code through setup_, and
    // afterwards it would reach the new setup instead of the old one.
    stop();
    setup_ = bridge;
    Q_EMIT setupChanged();
    // Before completion nothing is started; componentComplete() does it then.
    if (complete_) start();
}

bool ConnectionSetupViewController::canBeSeen() const {
    // The cheap application check comes first. A window can be visible yet minimised or fully
    // covered, so visibility and exposure are tested as well; an active application with a
    // minimised setup window gives false.
    if (applicationState()() != Qt::ApplicationActive) return false;
    QWindow* window = setup_ ? setup_->sharingProbeWindow() : nullptr;
    if (!window || !window->isVisible()) return false;
    const auto visibility = window->visibility();
    if (visibility == QWindow::Hidden || visibility == QWindow::Minimized) return false;
    return window->isExposed();
}

void ConnectionSetupViewController::openSharingSettings() const {
    // The opener is tried even without a setup; the setup matters only for carrying the notice
    // when opening fails.
    if (urlOpener()(sharingSettingsURL) || !setup_) return;
    if (const auto model = setup_->model()) model->notice = std::string(sharingSettingsUnavailable);
}

void ConnectionSetupViewController::presentPairing(bool repair) {
    if (!setup_) return;
    // Clearing the earlier failure first keeps it from being shown beside the new attempt.
    setPairingFailure({});
    setPreparingPairing(true);
    (void)spawn(setup_->executor(), Op(setup_->clock()), [self = QPointer(this), model = setup_->model(), repair](Op) {
        return presentPairingTask(self, model, repair);
    });
}

void ConnectionSetupViewController::setPairingFailure(QString failure) {
    if (failure == pairingFailure_) return;
    pairingFailure_ = std::move(failure);
    Q_EMIT pairingFailureChanged();
}

void ConnectionSetupViewController::setPreparingPairing(bool preparing) {
    if (preparing == preparingPairing_) return;
    preparingPairing_ = preparing;
    Q_EMIT preparingPairingChanged();
}

Awaitable<void> ConnectionSetupViewController::presentPairingTask(QPointer<ConnectionSetupViewController> self,
                                                                  std::shared_ptr<ConnectionSetup> setup, bool repair) {
    // Reports its failures in the notice; never throws.
    auto preparing = setup->preparePairing(repair);
    // The view may be destroyed during this wait, so self has to be tested again before it is
    // used.
    co_await std::move(preparing);
    // A view that went meanwhile ended its code when it went: a code made after that is shown
    // nowhere, so it ends too.
    if (!self) {
        setup->hidePairing();
        co_return;
    }
    self->setPreparingPairing(false);
    // A failure is recorded only when there is no code and the notice says why; a notice left
    // beside a valid code is not a failure.
    if (!setup->qrImage->has_value() && !setup->notice->empty())
        self->setPairingFailure(QString::fromStdString(*setup->notice));
    setup->showPairing();
}

void ConnectionSetupViewController::componentComplete() {
    complete_ = true;
    start();
}

void ConnectionSetupViewController::start() {
    // started_ makes repeated calls harmless, so the tasks and the activation listener are not
    // doubled.
    if (started_ || !setup_) return;
    started_ = true;
    auto model = setup_->model();
    model->refreshPairedDevices();
    refresh_ = spawn(setup_->executor(), Op(setup_->clock()), [model](Op) { return refreshOnce(model); });
    probes_ = spawn(setup_->executor(), Op(setup_->clock()), [self = QPointer(this), model](Op op) {
        return probeLoop(self, model, std::move(op));
    });
    activation_ = connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        // Coming to the front is not enough: if the setup window is still minimised or not
        // exposed, no refresh runs.
        if (state != Qt::ApplicationActive || !setup_ || !canBeSeen()) return;
        auto model = setup_->model();
        spawn(setup_->executor(), Op(setup_->clock()), [model](Op) { return refreshOnce(model); });
    });
}

void ConnectionSetupViewController::stop() {
    if (!started_) return;
    started_ = false;
    refresh_.cancel();
    probes_.cancel();
    // Without this, a later start() would add a second listener and each activation would refresh
    // twice.
    disconnect(activation_);
    // Leaving the view ends a pairing code on screen and closes its window.
    if (setup_) setup_->hidePairing();
}

Awaitable<void> ConnectionSetupViewController::refreshOnce(std::shared_ptr<ConnectionSetup> setup) {
    co_await setup->refresh();
}

Awaitable<void> ConnectionSetupViewController::probeLoop(QPointer<ConnectionSetupViewController> self,
                                                         std::shared_ptr<ConnectionSetup> setup, Op op) {
    for (;;) {
        try {
            // The wait comes first, so the first probe runs about 2 s after start().
            co_await sleep(op, probeInterval);
        } catch (const Cancelled&) {
            co_return;
        }
        if (op.isCancelled() || !self) co_return;
        // An unseen view skips the probe but keeps the loop going, so probing resumes by itself
        // once it can be seen.
        if (!self->canBeSeen()) continue;
        auto probe = setup->performSharingProbe();
        // The next wait begins only after the probe ends, so probes never overlap: one taking 0.5
        // s puts about 2.5 s between starts.
        co_await std::move(probe);
    }
}

}  // namespace zd::controller
