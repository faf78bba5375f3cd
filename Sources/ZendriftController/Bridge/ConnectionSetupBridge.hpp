/*
 * Presents a shared ConnectionSetup as Qt properties and invokables. Getters read the model at the
 * moment of the call and convert what they find, so the bridge keeps no second copy of the model's
 * state. Setters write into the model, whose observers then call sync(). Short operations run
 * directly on the model, while longer ones return an OperationHandle made by start. The window
 * that shows the setup view is the one property value the bridge holds itself.
 */
#pragma once

// The connection setup model on QML: every published value with its NOTIFY, the two values the
// views write (the account and the chosen USB device), and its operations as invokables.

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWindow>
#include <QVariant>
#include <QVariantList>

#include <memory>

#include "ZendriftController/Bridge/Gadgets.hpp"
#include "ZendriftController/Bridge/ModelBridge.hpp"
#include "ZendriftController/Bridge/OperationHandle.hpp"
#include "ZendriftController/Model/ConnectionSetup/ConnectionSetup.hpp"

namespace zd::controller {

// Shares the model with whoever else holds it, so the model may outlive the bridge. Properties
// that come from one model value share a NOTIFY signal, as the three sharingReadiness texts do.
class ConnectionSetupBridge : public ModelBridge {
    Q_OBJECT
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
    // USBDeviceGadgets, in the relay's order.
    Q_PROPERTY(QVariantList usbDevices READ usbDevices NOTIFY usbDevicesChanged)
    Q_PROPERTY(QString selectedUSB READ selectedUSB WRITE setSelectedUSB NOTIFY selectedUSBChanged)
    Q_PROPERTY(bool usbRunning READ usbRunning NOTIFY usbRunningChanged)
    Q_PROPERTY(bool wirelessRunning READ wirelessRunning NOTIFY wirelessRunningChanged)
    Q_PROPERTY(bool pairingExists READ pairingExists NOTIFY pairingExistsChanged)
    Q_PROPERTY(bool videoRunning READ videoRunning NOTIFY videoRunningChanged)
    Q_PROPERTY(QString videoNotice READ videoNotice NOTIFY videoNoticeChanged)
    Q_PROPERTY(QString account READ account WRITE setAccount NOTIFY accountChanged)
    Q_PROPERTY(bool sharingReady READ sharingReady NOTIFY sharingReadyChanged)
    // "unknown", "checking", "responsive" or "unresponsive"
    Q_PROPERTY(QString sharingReadiness READ sharingReadiness NOTIFY sharingReadinessChanged)
    Q_PROPERTY(QString sharingReadinessTitle READ sharingReadinessTitle NOTIFY sharingReadinessChanged)
    Q_PROPERTY(QString sharingReadinessDetail READ sharingReadinessDetail NOTIFY sharingReadinessChanged)
    Q_PROPERTY(QString fileVaultNote READ fileVaultNote NOTIFY fileVaultNoteChanged)
    Q_PROPERTY(bool hasQRImage READ hasQRImage NOTIFY hasQRImageChanged)
    Q_PROPERTY(bool hasInvitation READ hasInvitation NOTIFY hasInvitationChanged)
    Q_PROPERTY(bool pairingConfirmed READ pairingConfirmed NOTIFY pairingConfirmedChanged)
    Q_PROPERTY(bool pairingConsumed READ pairingConsumed NOTIFY pairingConsumedChanged)
    Q_PROPERTY(bool pairingExpired READ pairingExpired NOTIFY pairingExpiredChanged)
    Q_PROPERTY(bool sharingProbeInFlight READ sharingProbeInFlight NOTIFY sharingProbeInFlightChanged)
    Q_PROPERTY(bool wirelessUpdateNeeded READ wirelessUpdateNeeded NOTIFY wirelessUpdateNeededChanged)
    Q_PROPERTY(QString wirelessUpdateError READ wirelessUpdateError NOTIFY wirelessUpdateErrorChanged)
    Q_PROPERTY(QString wirelessRevocationError READ wirelessRevocationError NOTIFY wirelessRevocationErrorChanged)
    // PairedDeviceRowGadgets.
    Q_PROPERTY(QVariantList pairedDevices READ pairedDevices NOTIFY pairedDevicesChanged)
    // A BannerGadget, or null.
    Q_PROPERTY(QVariant pairedDeviceBanner READ pairedDeviceBanner NOTIFY pairedDeviceBannerChanged)
    // A text, or null.
    Q_PROPERTY(QVariant pairedDeviceEmptyMessage READ pairedDeviceEmptyMessage NOTIFY pairedDeviceEmptyMessageChanged)
    // Computed: the paired-device section belongs in the setup view.
    Q_PROPERTY(bool showsPairedDevices READ showsPairedDevices NOTIFY showsPairedDevicesChanged)

    // The pairing code on screen and the window that shows the setup view.
    // The ticket's Mac name, empty without one.
    Q_PROPERTY(QString invitationMacName READ invitationMacName NOTIFY invitationChanged)
    // The ticket's expiry, or null without one.
    Q_PROPERTY(QVariant invitationExpiresAt READ invitationExpiresAt NOTIFY invitationChanged)
    // The code as a grey image, one pixel per image pixel; null without one.
    Q_PROPERTY(QImage qrImage READ qrImage NOTIFY hasQRImageChanged)
    // Set by the setup view's window probe; a weak reference.
    Q_PROPERTY(QWindow* sharingProbeWindow READ sharingProbeWindow WRITE setSharingProbeWindow NOTIFY sharingProbeWindowChanged)

public:
    // The setup must not be null: the constructor subscribes to its values straight away, and the
    // getters use it unchecked.
    ConnectionSetupBridge(std::shared_ptr<ConnectionSetup> setup, asio::any_io_executor executor,
                          std::shared_ptr<Clock> clock, QObject* parent = nullptr);

    // This and the next two accessors return references to the bridge's own members, so a caller
    // that may outlive the bridge has to copy them.
    const std::shared_ptr<ConnectionSetup>& model() const { return setup_; }
    const asio::any_io_executor& executor() const { return executor_; }
    const std::shared_ptr<Clock>& clock() const { return clock_; }

    // The star reads the current value out of its Published wrapper, as in the getters below.
    bool busy() const { return *setup_->busy; }
    QString notice() const { return gadget::text(*setup_->notice); }
    // The list is built anew on each read and returned by value, so changing it in a view does not
    // touch the model.
    QVariantList usbDevices() const { return gadgetList<USBDeviceGadget>(*setup_->usbDevices); }
    QString selectedUSB() const { return gadget::text(*setup_->selectedUSB); }
    // Needs no sync() of its own: assigning to the published value reaches the observer that the
    // constructor set up.
    void setSelectedUSB(const QString& id) { setup_->selectedUSB = gadget::text(id); }
    bool usbRunning() const { return *setup_->usbRunning; }
    bool wirelessRunning() const { return *setup_->wirelessRunning; }
    bool pairingExists() const { return *setup_->pairingExists; }
    bool videoRunning() const { return *setup_->videoRunning; }
    QString videoNotice() const { return gadget::text(*setup_->videoNotice); }
    QString account() const { return gadget::text(*setup_->account); }
    // Works like setSelectedUSB, with the change coming back through the watch on account.
    void setAccount(const QString& account) { setup_->account = gadget::text(account); }
    bool sharingReady() const { return *setup_->sharingReady; }
    // Together with the title and detail below, derived from one enum value, so the three always
    // describe the same state if read without a change in between.
    QString sharingReadiness() const;
    QString sharingReadinessTitle() const;
    QString sharingReadinessDetail() const;
    QString fileVaultNote() const { return gadget::text(*setup_->fileVaultNote); }
    // Tells whether the model holds a code. qrImage() checks more and can still give a null image
    // when the pixel count does not fit the size.
    bool hasQRImage() const { return setup_->qrImage->has_value(); }
    bool hasInvitation() const { return setup_->invitation->has_value(); }
    bool pairingConfirmed() const { return *setup_->pairingConfirmed; }
    bool pairingConsumed() const { return *setup_->pairingConsumed; }
    bool pairingExpired() const { return *setup_->pairingExpired; }
    bool sharingProbeInFlight() const { return *setup_->sharingProbeInFlight; }
    bool wirelessUpdateNeeded() const { return *setup_->wirelessUpdateNeeded; }
    QString wirelessUpdateError() const { return gadget::text(*setup_->wirelessUpdateError); }
    QString wirelessRevocationError() const { return gadget::text(*setup_->wirelessRevocationError); }
    QVariantList pairedDevices() const { return gadgetList<PairedDeviceRowGadget>(*setup_->pairedDevices); }
    QVariant pairedDeviceBanner() const { return gadgetOrNull<BannerGadget>(*setup_->pairedDeviceBanner); }
    // No message gives an empty QVariant, which a view can tell apart from a message that is an
    // empty text.
    QVariant pairedDeviceEmptyMessage() const { return gadget::optional(*setup_->pairedDeviceEmptyMessage); }
    // One of the three conditions is enough. With no pairing and the wireless service stopped, a
    // single listed device still gives true. The constructor watches all three inputs, and a
    // further one would need its own watch.
    bool showsPairedDevices() const {
        return *setup_->pairingExists || *setup_->wirelessRunning || !setup_->pairedDevices->empty();
    }

    // Synchronous operations.
    Q_INVOKABLE void stopVideoService() { setup_->stopVideoService(); }
    // Returns nothing; a view sees the outcome through the published values, such as
    // pairedDevices.
    Q_INVOKABLE void refreshPairedDevices() { setup_->refreshPairedDevices(); }
    Q_INVOKABLE void checkWirelessUpdate() { setup_->checkWirelessUpdate(); }
    Q_INVOKABLE void hidePairing() { setup_->hidePairing(); }
    // Answers at once from the model, with the id converted to the model's string type.
    Q_INVOKABLE bool isPairedDeviceInUse(const QString& deviceID, bool legacy);

    // Asynchronous operations.
    Q_INVOKABLE zd::controller::OperationHandle* refresh();
    // The handle carries no answer, since the body behind it yields void. The same holds for the
    // other operations that go through start.
    Q_INVOKABLE zd::controller::OperationHandle* performSharingProbe();
    Q_INVOKABLE zd::controller::OperationHandle* startVideoServiceFromUser();
    Q_INVOKABLE zd::controller::OperationHandle* discoverUSB();
    Q_INVOKABLE zd::controller::OperationHandle* installUSB();
    Q_INVOKABLE zd::controller::OperationHandle* updatePairedWirelessService();
    Q_INVOKABLE zd::controller::OperationHandle* revokeWireless();
    Q_INVOKABLE zd::controller::OperationHandle* renamePairedDevice(const QString& deviceID, const QString& name);
    // Passes legacy on unchanged next to the id, as isPairedDeviceInUse does, so a view should
    // give both calls the same pair.
    Q_INVOKABLE zd::controller::OperationHandle* removePairedDevice(const QString& deviceID, bool legacy);
    Q_INVOKABLE zd::controller::OperationHandle* recoverPairedRegistry();

    // The pairing code and its window.
    QString invitationMacName() const;
    // The date is in UTC; a view that shows it has to convert it to local time.
    QVariant invitationExpiresAt() const;
    // Copies the pixels into a new image on each call, so the result stays valid after the model
    // replaces its code, but repeated reads repeat the work.
    QImage qrImage() const;
    // Gives null once the window is destroyed, because the member is a QPointer.
    QWindow* sharingProbeWindow() const { return sharingProbeWindow_; }
    // Accepts null to forget the window. Passing the current window again does nothing.
    void setSharingProbeWindow(QWindow* window);
    Q_INVOKABLE void showPairing() { setup_->showPairing(); }
    // Prepares without showing: unlike regeneratePairing, it leaves the call to showPairing() to
    // the view.
    Q_INVOKABLE zd::controller::OperationHandle* preparePairing(bool repair);
    // Prepares a fresh code and shows it: the regenerate buttons of the code view.
    Q_INVOKABLE zd::controller::OperationHandle* regeneratePairing();
    Q_INVOKABLE zd::controller::OperationHandle* exportPairing();

Q_SIGNALS:
    // The signals carry no value, so a handler reads the property again.
    void busyChanged();
    void noticeChanged();
    void usbDevicesChanged();
    void selectedUSBChanged();
    void usbRunningChanged();
    void wirelessRunningChanged();
    void pairingExistsChanged();
    void videoRunningChanged();
    void videoNoticeChanged();
    void accountChanged();
    void sharingReadyChanged();
    // Serves the state, its title and its detail, which change together.
    void sharingReadinessChanged();
    void fileVaultNoteChanged();
    void hasQRImageChanged();
    void hasInvitationChanged();
    void pairingConfirmedChanged();
    void pairingConsumedChanged();
    void pairingExpiredChanged();
    void sharingProbeInFlightChanged();
    void wirelessUpdateNeededChanged();
    void wirelessUpdateErrorChanged();
    void wirelessRevocationErrorChanged();
    void pairedDevicesChanged();
    void pairedDeviceBannerChanged();
    void pairedDeviceEmptyMessageChanged();
    // Has no published value of its own; it depends on pairingExists, wirelessRunning and
    // pairedDevices.
    void showsPairedDevicesChanged();
    // Covers the Mac name and the expiry, while hasInvitation has a separate signal.
    void invitationChanged();
    // The cause is the setter or the window's destruction, not a change in the model.
    void sharingProbeWindowChanged();

protected:
    // Runs one operation of the model, keeping the model alive while it runs.
    OperationHandle* start(std::function<Awaitable<void>(ConnectionSetup&)> call);

private:
    // Subscribes to one published value, with T deduced from it.
    template <class T>
    void watch(Published<T>& value) {
        // The callback holds a bare pointer to the bridge, so the subscription must not outlive
        // it; keep() takes charge of the subscription. The new value is ignored because sync()
        // takes no argument.
        keep(value.observe([this](const T&) { sync(); }));
    }

    // Running operations hold their own reference, so dropping this one does not pull the model
    // from under them.
    std::shared_ptr<ConnectionSetup> setup_;
    asio::any_io_executor executor_;
    // Each started operation gets an Op made from this clock.
    std::shared_ptr<Clock> clock_;
    // Does not own the window and turns null by itself. Qt clears it before destroyed is emitted,
    // so the sync() tied to that signal already sees null.
    QPointer<QWindow> sharingProbeWindow_;
    // Kept so that the setter can undo the link to the old window before it makes a new one.
    QMetaObject::Connection probeWindowGone_;
};

}  // namespace zd::controller
