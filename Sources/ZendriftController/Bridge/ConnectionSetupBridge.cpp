/*
 * Links a shared ConnectionSetup to QML in both directions. The constructor subscribes to the
 * model's published values, and a change in one of them calls sync(). Operations go the other way:
 * each invokable hands start a small function, which runs as a coroutine on the executor while
 * holding the model. The rest turns model values into forms QML can use, such as fixed strings, a
 * date or an image.
 */
#include "ZendriftController/Bridge/ConnectionSetupBridge.hpp"

#include <algorithm>

namespace zd::controller {

namespace {

// Both parameters are taken by value so that they live in the coroutine frame. The shared pointer
// keeps the model alive until the work ends, and the copy of the function keeps its captures
// alive, such as the id and name that renamePairedDevice works from.
Awaitable<void> setupCallHolding(std::shared_ptr<ConnectionSetup> setup,
                                 std::function<Awaitable<void>(ConnectionSetup&)> call) {
    auto work = call(*setup);
    co_await std::move(work);
}

Awaitable<void> setupProbe(ConnectionSetup& s) {
    auto probe = s.performSharingProbe();
    co_await std::move(probe);
}

// Showing waits for the preparation to finish. If preparing throws, showPairing is not reached.
Awaitable<void> setupPrepareAndShow(ConnectionSetup& s) {
    auto preparing = s.preparePairing(false);
    co_await std::move(preparing);
    s.showPairing();
}

}  // namespace

ConnectionSetupBridge::ConnectionSetupBridge(std::shared_ptr<ConnectionSetup> setup, asio::any_io_executor executor,
                                             std::shared_ptr<Clock> clock, QObject* parent)
    : ModelBridge(parent), setup_(std::move(setup)), executor_(std::move(executor)), clock_(std::move(clock)) {
    auto& s = *setup_;
    // A published value without a watch line does not trigger sync() when it changes, so a new
    // property needs one here.
    watch(s.busy);
    watch(s.notice);
    watch(s.usbDevices);
    watch(s.selectedUSB);
    watch(s.usbRunning);
    watch(s.wirelessRunning);
    watch(s.pairingExists);
    watch(s.videoRunning);
    watch(s.videoNotice);
    watch(s.account);
    watch(s.sharingReady);
    watch(s.sharingReadiness);
    watch(s.fileVaultNote);
    watch(s.qrImage);
    watch(s.invitation);
    watch(s.pairingConfirmed);
    watch(s.pairingConsumed);
    watch(s.pairingExpired);
    watch(s.sharingProbeInFlight);
    watch(s.wirelessUpdateNeeded);
    watch(s.wirelessUpdateError);
    watch(s.wirelessRevocationError);
    watch(s.pairedDevices);
    watch(s.pairedDeviceBanner);
    watch(s.pairedDeviceEmptyMessage);
    prime();
}

// QML compares these strings, so they must stay as they are. The switch has no default, which lets
// the compiler warn about a new enumerator; the last return covers a value outside the enum.
QString ConnectionSetupBridge::sharingReadiness() const {
    using R = core::ScreenSharingReadiness;
    switch (*setup_->sharingReadiness) {
        case R::unknown: return QStringLiteral("unknown");
        case R::checking: return QStringLiteral("checking");
        case R::responsive: return QStringLiteral("responsive");
        case R::unresponsive: return QStringLiteral("unresponsive");
    }
    return QStringLiteral("unknown");
}

QString ConnectionSetupBridge::sharingReadinessTitle() const {
    return gadget::text(core::screenSharing::title(*setup_->sharingReadiness));
}

QString ConnectionSetupBridge::sharingReadinessDetail() const {
    return gadget::text(core::screenSharing::detail(*setup_->sharingReadiness));
}

bool ConnectionSetupBridge::isPairedDeviceInUse(const QString& deviceID, bool legacy) {
    return setup_->isPairedDeviceInUse(gadget::text(deviceID), legacy);
}

// The lambda holds the model and the function until the body runs, then setupCallHolding takes its
// own copies. The operation therefore does not depend on the bridge.
OperationHandle* ConnectionSetupBridge::start(std::function<Awaitable<void>(ConnectionSetup&)> call) {
    return OperationHandle::start(executor_, Op(clock_), [setup = setup_, call = std::move(call)](Op) {
        return setupCallHolding(setup, call);
    });
}

OperationHandle* ConnectionSetupBridge::refresh() {
    return start([](ConnectionSetup& s) { return s.refresh(); });
}
OperationHandle* ConnectionSetupBridge::performSharingProbe() { return start(setupProbe); }
OperationHandle* ConnectionSetupBridge::startVideoServiceFromUser() {
    return start([](ConnectionSetup& s) { return s.startVideoServiceFromUser(); });
}
OperationHandle* ConnectionSetupBridge::discoverUSB() {
    return start([](ConnectionSetup& s) { return s.discoverUSB(); });
}
OperationHandle* ConnectionSetupBridge::installUSB() {
    return start([](ConnectionSetup& s) { return s.installUSB(); });
}
OperationHandle* ConnectionSetupBridge::updatePairedWirelessService() {
    return start([](ConnectionSetup& s) { return s.updatePairedWirelessService(); });
}
OperationHandle* ConnectionSetupBridge::revokeWireless() {
    return start([](ConnectionSetup& s) { return s.revokeWireless(); });
}
OperationHandle* ConnectionSetupBridge::renamePairedDevice(const QString& deviceID, const QString& name) {
    // The texts are converted before the operation starts, so the captures own their strings and
    // do not refer to QML's arguments.
    return start([id = gadget::text(deviceID), n = gadget::text(name)](ConnectionSetup& s) {
        return s.renamePairedDevice(id, n);
    });
}
OperationHandle* ConnectionSetupBridge::removePairedDevice(const QString& deviceID, bool legacy) {
    return start([id = gadget::text(deviceID), legacy](ConnectionSetup& s) { return s.removePairedDevice(id, legacy); });
}
OperationHandle* ConnectionSetupBridge::recoverPairedRegistry() {
    return start([](ConnectionSetup& s) { return s.recoverPairedRegistry(); });
}

// The first star reads the published value, the second opens the optional inside it.
QString ConnectionSetupBridge::invitationMacName() const {
    return *setup_->invitation ? gadget::text((*setup_->invitation)->macName) : QString();
}

QVariant ConnectionSetupBridge::invitationExpiresAt() const {
    return *setup_->invitation ? QVariant(gadget::date((*setup_->invitation)->expiresAt)) : QVariant();
}

QImage ConnectionSetupBridge::qrImage() const {
    const auto& code = *setup_->qrImage;
    // A code is drawn only if its pixel count matches its size: 25 needs exactly 625 bytes.
    // Anything else gives a null image. The factors are widened before multiplying, so the product
    // is not computed in int.
    if (!code || code->size <= 0 || code->pixels.size() != std::size_t(code->size) * std::size_t(code->size)) return {};
    QImage image(code->size, code->size, QImage::Format_Grayscale8);
    // Copied row by row because QImage pads each line to a multiple of four bytes. A 25-pixel row
    // takes 28 bytes there, so one block copy would slant the picture.
    for (int y = 0; y < code->size; ++y)
        std::copy_n(code->pixels.data() + std::size_t(y) * std::size_t(code->size), code->size, image.scanLine(y));
    return image;
}

void ConnectionSetupBridge::setSharingProbeWindow(QWindow* window) {
    if (window == sharingProbeWindow_) return;
    // Drops the link to the previous window, whose end would otherwise still call sync(). On the
    // first call the connection is empty and this does nothing.
    disconnect(probeWindowGone_);
    sharingProbeWindow_ = window;
    // A window that goes takes the reference with it.
    if (window) probeWindowGone_ = connect(window, &QObject::destroyed, this, &ModelBridge::sync);
    // The window is not a published value, so no observer covers this change.
    sync();
}

OperationHandle* ConnectionSetupBridge::preparePairing(bool repair) {
    return start([repair](ConnectionSetup& s) { return s.preparePairing(repair); });
}
OperationHandle* ConnectionSetupBridge::regeneratePairing() { return start(setupPrepareAndShow); }
OperationHandle* ConnectionSetupBridge::exportPairing() {
    return start([](ConnectionSetup& s) { return s.exportPairing(); });
}

}  // namespace zd::controller
