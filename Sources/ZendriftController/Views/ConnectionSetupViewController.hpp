#pragma once

// The rules of the connection setup view beyond drawing: while it is shown it refreshes the
// paired iPads once, runs one full refresh and probes the screen-sharing server every 2 s while it
// can be seen; becoming active while visible refreshes again; going away ends a shown pairing code.

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

#include <functional>

#include "Support/Async.hpp"
#include "ZendriftController/Bridge/ConnectionSetupBridge.hpp"

namespace zd::controller {

class ConnectionSetupViewController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QObject* setup READ setup WRITE setSetup NOTIFY setupChanged)
    Q_PROPERTY(bool preparingPairing READ preparingPairing NOTIFY preparingPairingChanged)
    // The notice with which the last pairing preparation of this view ended without a code; shown
    // by the pairing button while it is still the setup's notice. Empty while it runs again.
    Q_PROPERTY(QString pairingFailure READ pairingFailure NOTIFY pairingFailureChanged)

public:
    static constexpr double probeInterval = 2;
    static constexpr std::string_view sharingSettingsURL = "x-apple.systempreferences:com.apple.Sharing-Settings.extension";
    // The setup's notice when this desktop has no remote desktop settings to open.
    static constexpr std::string_view sharingSettingsUnavailable =
        "无法打开屏幕共享设置：当前桌面没有可用的远程桌面设置。请启动一个只在 127.0.0.1:5900 监听的 VNC 服务器（例如 x11vnc），然后点“重新检查”。";

    // The application's state as the visibility test reads it; tests replace it.
    static std::function<Qt::ApplicationState()>& applicationState();
    // The settings opener (true when a settings window shows the page); tests replace it.
    static std::function<bool(std::string_view)>& urlOpener();

    explicit ConnectionSetupViewController(QObject* parent = nullptr);
    ~ConnectionSetupViewController() override;

    QObject* setup() const { return setup_; }
    void setSetup(QObject* setup);
    bool preparingPairing() const { return preparingPairing_; }
    QString pairingFailure() const { return pairingFailure_; }

    // The application is active, and the window the setup's probe recorded is there, shown, not
    // minimised and exposed.
    Q_INVOKABLE bool canBeSeen() const;
    // The sharing settings; where this desktop has none, the setup's notice says what to do instead.
    Q_INVOKABLE void openSharingSettings() const;
    // Prepares a pairing code and shows it.
    Q_INVOKABLE void presentPairing(bool repair);

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void setupChanged();
    void preparingPairingChanged();
    void pairingFailureChanged();

private:
    void start();
    void stop();
    static Awaitable<void> probeLoop(QPointer<ConnectionSetupViewController> self, std::shared_ptr<ConnectionSetup> setup,
                                     Op op);
    static Awaitable<void> refreshOnce(std::shared_ptr<ConnectionSetup> setup);
    static Awaitable<void> presentPairingTask(QPointer<ConnectionSetupViewController> self,
                                              std::shared_ptr<ConnectionSetup> setup, bool repair);
    void setPreparingPairing(bool preparing);
    void setPairingFailure(QString failure);

    QPointer<ConnectionSetupBridge> setup_;
    bool complete_ = false;
    bool started_ = false;
    bool preparingPairing_ = false;
    QString pairingFailure_;
    Task<void> refresh_;
    Task<void> probes_;
    QMetaObject::Connection activation_;
};

}  // namespace zd::controller
