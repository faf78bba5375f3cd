#pragma once

// The settings sheet's rules beyond drawing: the busy gate of its four buttons, the commit with
// its failure line, cancel, the restart of the setup wizard, which sections it shows, the scroll
// to the display section when opened to review the spare display's ratio, and the updater's lines.

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

#include "Support/Async.hpp"
#include "ZendriftController/Bridge/AppModelBridge.hpp"
#include "ZendriftController/Bridge/ConnectionSetupBridge.hpp"
#include "ZendriftController/Bridge/ModelBridge.hpp"

namespace zd::controller {

class DeviceSettingsView : public ModelBridge, public QQmlParserStatus {
    Q_OBJECT
    QML_NAMED_ELEMENT(DeviceSettingsViewRules)
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QObject* model READ model WRITE setModel NOTIFY modelChanged)
    Q_PROPERTY(QObject* connections READ connections WRITE setConnections NOTIFY connectionsChanged)
    // Any object with notifying isDeferringInstall, lastFailure and statusText (the updater).
    Q_PROPERTY(QObject* updater READ updater WRITE setUpdater NOTIFY updaterChanged)

    Q_PROPERTY(bool saving READ saving NOTIFY savingChanged)
    Q_PROPERTY(QString saveFailure READ saveFailure NOTIFY saveFailureChanged)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY isBusyChanged)
    Q_PROPERTY(bool demo READ demo NOTIFY demoChanged)
    Q_PROPERTY(QString deviceLine READ deviceLine NOTIFY deviceLineChanged)
    Q_PROPERTY(bool deferringInstall READ deferringInstall NOTIFY deferringInstallChanged)
    // The updater's status line while it holds a failure; empty otherwise.
    Q_PROPERTY(QString updateFailureLine READ updateFailureLine NOTIFY updateFailureLineChanged)
    // Read once the sheet is built: the ratio group's highlight, and the section to scroll to
    // ("显示", or empty).
    Q_PROPERTY(bool highlightRatio READ highlightRatio NOTIFY highlightRatioChanged)
    Q_PROPERTY(QString scrollTarget READ scrollTarget NOTIFY scrollTargetChanged)

public:
    static constexpr std::string_view noDeviceText = "尚未选择 iPad";
    static constexpr std::string_view displaySection = "显示";

    explicit DeviceSettingsView(QObject* parent = nullptr);
    ~DeviceSettingsView() override;

    QObject* model() const { return model_; }
    void setModel(QObject* model);
    QObject* connections() const { return connections_; }
    void setConnections(QObject* connections);
    QObject* updater() const { return updater_; }
    void setUpdater(QObject* updater);

    bool saving() const { return saving_; }
    QString saveFailure() const { return saveFailure_; }
    bool isBusy() const;
    bool demo() const;
    QString deviceLine() const;
    bool deferringInstall() const;
    QString updateFailureLine() const;
    bool highlightRatio() const { return highlightRatio_; }
    QString scrollTarget() const { return scrollTarget_; }

    // "完成" (Return): one commit at a time.
    Q_INVOKABLE void finish();
    // "取消" (Escape): the working copy goes back to the applied configuration; no draft is written.
    Q_INVOKABLE void cancel();
    // "重新运行设置向导" and "更换 iPad…": the sheet becomes the wizard at its first step.
    Q_INVOKABLE void restartWizard();

    const Task<void>& commit() const { return commit_; }

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void modelChanged();
    void connectionsChanged();
    void updaterChanged();
    void savingChanged();
    void saveFailureChanged();
    void isBusyChanged();
    void demoChanged();
    void deviceLineChanged();
    void deferringInstallChanged();
    void updateFailureLineChanged();
    void highlightRatioChanged();
    void scrollTargetChanged();

private:
    static Awaitable<void> commitTask(QPointer<DeviceSettingsView> view, std::shared_ptr<AppModel> model, Op op);
    void committed(QString failure);
    std::shared_ptr<AppModel> appModel() const { return model_ ? model_->model() : nullptr; }

    QPointer<AppModelBridge> model_;
    QPointer<ConnectionSetupBridge> connections_;
    QPointer<QObject> updater_;
    bool saving_ = false;
    QString saveFailure_;
    bool highlightRatio_ = false;
    QString scrollTarget_;
    Task<void> commit_;
};

}  // namespace zd::controller
