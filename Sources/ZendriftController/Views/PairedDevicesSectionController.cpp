/*
 * Runs the rename, remove and rebuild dialogs of a pairing list, each as a coroutine that awaits
 * an alert and then the matching setup operation. An invokable copies what it needs from the row,
 * and start() checks for a setup and a presenter before spawning the body on the bridge's
 * executor. The running tasks share ownership of the model and presenter and hold nothing of this
 * object, so they can go on after it is destroyed. The request builders and the coroutines are
 * tied by button order: index 0 is the one that acts.
 */
#include "ZendriftController/Views/PairedDevicesSectionController.hpp"

#include "Shared/Handoff/PairingRegistryPresentation.hpp"

namespace zd::controller {

AlertRequest PairedDevicesSectionController::renameRequest(const std::string& name) {
    AlertRequest request;
    request.message = std::string(renameMessage);
    request.informative = std::string(renameInformative);
    // Order matters: rename() goes ahead on index 0 and takes any other button as a refusal.
    request.buttons = {"保存", "取消"};
    request.textField = name;
    return request;
}

AlertRequest PairedDevicesSectionController::removalRequest(const std::string& name, bool legacy, bool inUse,
                                                            const std::optional<std::string>& releaseBlockedReason) {
    AlertRequest request;
    request.message = "移除“" + name + "”？";
    request.informative = shared::PairingRegistryPresentation::removalConfirmation(legacy, inUse, releaseBlockedReason);
    request.buttons = {"移除", "取消"};
    // An index into buttons, so it has to move along with the removing button if the order
    // changes.
    request.destructiveButton = 0;
    return request;
}

AlertRequest PairedDevicesSectionController::recoveryRequest() {
    AlertRequest request;
    request.message = std::string(recoveryMessage);
    request.informative = std::string(recoveryInformative);
    request.buttons = {"重建配对列表", "取消"};
    request.destructiveButton = 0;
    return request;
}

void PairedDevicesSectionController::setSetup(QObject* setup) {
    // The cast gives null for a null pointer and for an object of another type, so either one
    // clears the setup.
    auto* bridge = qobject_cast<ConnectionSetupBridge*>(setup);
    if (bridge == setup_) return;
    setup_ = bridge;
    Q_EMIT setupChanged();
}

std::optional<PairedDevicesSectionController::RowCopy> PairedDevicesSectionController::copyRow(const QVariant& row) {
    // Without this test, value() would return a default-constructed gadget for a foreign type, and
    // the dialog would open for a device that is not in the list. Callers do nothing on nullopt.
    if (!row.canConvert<PairedDeviceRowGadget>()) return std::nullopt;
    const auto gadget = row.value<PairedDeviceRowGadget>();
    return RowCopy{gadget::text(gadget.deviceID), gadget::text(gadget.name), gadget.legacy()};
}

// Defined here rather than in the header because the callers that instantiate it are all in this
// file.
template <class F>
void PairedDevicesSectionController::start(F body) {
    // With no setup or no presenter there is nobody to ask, so the request is dropped without
    // starting a task.
    if (!setup_ || !setup_->model()->presenter()) return;
    // Not kept: closing the window does not cancel what a dialog started.
    (void)spawn(setup_->executor(), Op(setup_->clock()),
          [body = std::move(body), model = setup_->model(), presenter = setup_->model()->presenter()](Op) {
              // Both pointers are passed as copies, and the static coroutines take their
              // parameters by value, so their frames own what they use across each wait.
              return body(model, presenter);
          });
}

void PairedDevicesSectionController::presentRename(const QVariant& row) {
    const auto copy = copyRow(row);
    if (!copy) return;
    start([copy = *copy](std::shared_ptr<ConnectionSetup> s, std::shared_ptr<Presenter> p) {
        return rename(std::move(s), std::move(p), copy);
    });
}

void PairedDevicesSectionController::confirmRemoval(const QVariant& row) {
    const auto copy = copyRow(row);
    // setup_ is tested here as well as in start(), because it is dereferenced below before start()
    // is reached.
    if (!copy || !setup_) return;
    auto& model = *setup_->model();
    const bool inUse = model.isPairedDeviceInUse(copy->deviceID, copy->legacy);
    // The callback may be unset, which counts as having no reason that blocks the release.
    const auto blocked = model.ownershipReleaseBlockedReason ? model.ownershipReleaseBlockedReason() : std::nullopt;
    // Built before the spawn, so the text is fixed at this moment; a device that comes into use
    // while the dialog is open does not alter it.
    auto request = removalRequest(copy->name, copy->legacy, inUse, blocked);
    start([copy = *copy, request = std::move(request)](std::shared_ptr<ConnectionSetup> s, std::shared_ptr<Presenter> p) {
        return remove(std::move(s), std::move(p), copy, request);
    });
}

void PairedDevicesSectionController::confirmRecovery() {
    start([](std::shared_ptr<ConnectionSetup> s, std::shared_ptr<Presenter> p) { return recover(std::move(s), std::move(p)); });
}

Awaitable<void> PairedDevicesSectionController::rename(std::shared_ptr<ConnectionSetup> setup,
                                                       std::shared_ptr<Presenter> presenter, RowCopy row) {
    auto asking = presenter->alert(renameRequest(row.name));
    const auto answer = co_await std::move(asking);
    if (answer.button != 0) co_return;
    // As typed: the registry trims and checks the name.
    auto renaming = setup->renamePairedDevice(row.deviceID, answer.text);
    co_await std::move(renaming);
}

Awaitable<void> PairedDevicesSectionController::remove(std::shared_ptr<ConnectionSetup> setup,
                                                       std::shared_ptr<Presenter> presenter, RowCopy row,
                                                       AlertRequest request) {
    auto asking = presenter->alert(std::move(request));
    const auto answer = co_await std::move(asking);
    if (answer.button != 0) co_return;
    // The id goes together with the legacy flag, the same pair that confirmRemoval() used to ask
    // whether the device is in use.
    auto removing = setup->removePairedDevice(row.deviceID, row.legacy);
    co_await std::move(removing);
}

Awaitable<void> PairedDevicesSectionController::recover(std::shared_ptr<ConnectionSetup> setup,
                                                        std::shared_ptr<Presenter> presenter) {
    auto asking = presenter->alert(recoveryRequest());
    const auto answer = co_await std::move(asking);
    if (answer.button != 0) co_return;
    auto recovering = setup->recoverPairedRegistry();
    co_await std::move(recovering);
}

}  // namespace zd::controller
