#pragma once

// The app model's setup and settings on QML: the configurations, the sheet, the wizard's step and
// draft, the findings, and the operations of the wizard and the settings sheet. The base of the
// app model's adapter, which adds the rest of the model; QML reads both as one object.

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

#include <memory>

#include "ZendriftController/Bridge/Gadgets.hpp"
#include "ZendriftController/Bridge/ModelBridge.hpp"
#include "ZendriftController/Bridge/OperationHandle.hpp"
#include "ZendriftController/Model/AppModel/AppModel.hpp"

namespace zd::controller {

class AppSetupBridge : public ModelBridge {
    Q_OBJECT
    Q_PROPERTY(zd::controller::ConfigurationGadget configuration READ configuration NOTIFY configurationChanged)
    Q_PROPERTY(zd::controller::ConfigurationGadget appliedConfiguration READ appliedConfiguration NOTIFY
                   appliedConfigurationChanged)
    Q_PROPERTY(QString configurationReadIssue READ configurationReadIssue NOTIFY configurationReadIssueChanged)
    Q_PROPERTY(bool showSetup READ showSetup NOTIFY showSetupChanged)
    Q_PROPERTY(bool settingsMode READ settingsMode NOTIFY settingsModeChanged)
    Q_PROPERTY(bool setupBusy READ setupBusy NOTIFY setupBusyChanged)
    Q_PROPERTY(int setupStep READ setupStep NOTIFY setupStepChanged)
    Q_PROPERTY(QString setupMessage READ setupMessage NOTIFY setupMessageChanged)
    Q_PROPERTY(QString setupDraftNotice READ setupDraftNotice NOTIFY setupDraftNoticeChanged)
    Q_PROPERTY(QStringList setupReadHints READ setupReadHints NOTIFY setupReadHintsChanged)
    Q_PROPERTY(bool reviewDisplayRatio READ reviewDisplayRatio NOTIFY reviewDisplayRatioChanged)
    // DeviceGadgets, in the order the native agent listed them.
    Q_PROPERTY(QVariantList devices READ devices NOTIFY devicesChanged)
    // A BasicsGadget, or null.
    Q_PROPERTY(QVariant setupBasics READ setupBasics NOTIFY setupBasicsChanged)

public:
    const std::shared_ptr<AppModel>& model() const { return model_; }
    // The model's executor and clock, for the view objects whose rules run on them.
    const asio::any_io_executor& executor() const { return executor_; }
    const std::shared_ptr<Clock>& clock() const { return clock_; }

    ConfigurationGadget configuration() const { return ConfigurationGadget(setup().configuration()); }
    ConfigurationGadget appliedConfiguration() const { return ConfigurationGadget(setup().appliedConfiguration()); }
    QString configurationReadIssue() const { return gadget::text(setup().configurationReadIssue()); }
    bool showSetup() const { return setup().showSetup(); }
    bool settingsMode() const { return setup().settingsMode(); }
    bool setupBusy() const { return setup().setupBusy(); }
    int setupStep() const { return setup().draft().setupStep(); }
    QString setupMessage() const { return gadget::text(setup().setupMessage()); }
    QString setupDraftNotice() const { return gadget::text(setup().draft().setupDraftNotice()); }
    QStringList setupReadHints() const;
    bool reviewDisplayRatio() const { return setup().reviewDisplayRatio(); }
    QVariantList devices() const { return gadgetList<DeviceGadget>(setup().devices()); }
    QVariant setupBasics() const { return gadgetOrNull<BasicsGadget>(setup().setupBasics()); }

    // Edits: each replaces the whole value once (and so writes the setup draft once). A view edits
    // a copy (the property itself is a read-only reference in QML) and hands it back whole.
    Q_INVOKABLE zd::controller::ConfigurationGadget configurationCopy() const { return configuration(); }
    Q_INVOKABLE void setConfiguration(const zd::controller::ConfigurationGadget& configuration);
    Q_INVOKABLE void setSetupStep(int step);

    Q_INVOKABLE void retryConfigurationRead();
    Q_INVOKABLE bool persistSetupDraft();

    // The sheet and the application.
    Q_INVOKABLE void openConfiguration(bool reviewDisplay);
    Q_INVOKABLE void closeConfiguration(bool saveDraft);
    Q_INVOKABLE void restartSetupWizard();
    Q_INVOKABLE void requestQuit();

    // The setup wizard and the settings.
    Q_INVOKABLE void discardSetupDraft();
    Q_INVOKABLE void markSetupHintRead(const QString& hint);
    Q_INVOKABLE void changeRuntime(bool demo);
    Q_INVOKABLE zd::controller::OperationHandle* discover();
    Q_INVOKABLE void selectDevice(const QString& id);
    Q_INVOKABLE void readSetupBasics();
    Q_INVOKABLE void setSetupMessage(const QString& message);
    Q_INVOKABLE QString saveConfiguration();
    // result: whether it saved.
    Q_INVOKABLE zd::controller::OperationHandle* saveConfigurationApplyingSpareDisplayChange();

Q_SIGNALS:
    void configurationChanged();
    void appliedConfigurationChanged();
    void configurationReadIssueChanged();
    void showSetupChanged();
    void settingsModeChanged();
    void setupBusyChanged();
    void setupStepChanged();
    void setupMessageChanged();
    void setupDraftNoticeChanged();
    void setupReadHintsChanged();
    void reviewDisplayRatioChanged();
    void devicesChanged();
    void setupBasicsChanged();

protected:
    // The executor and clock are the model's.
    AppSetupBridge(std::shared_ptr<AppModel> model, asio::any_io_executor executor, std::shared_ptr<Clock> clock,
                   QObject* parent);

    const Setup& setup() const { return model_->setup(); }
    OperationHandle* start(OperationHandle::Body body);
    OperationHandle* startWithResult(OperationHandle::ResultBody body);

    // Runs one of the model's operations, the model held until it ends; with an answer, the answer
    // as the handle's result.
    template <class Call>
    static Awaitable<void> holding(std::shared_ptr<AppModel> model, Op op, Call call) {
        auto work = call(*model, std::move(op));
        co_await std::move(work);
    }
    template <class Call>
    static Awaitable<QVariant> answering(std::shared_ptr<AppModel> model, Op op, Call call) {
        auto work = call(*model, std::move(op));
        const bool answer = co_await std::move(work);
        co_return QVariant(answer);
    }

    std::shared_ptr<AppModel> model_;
    asio::any_io_executor executor_;
    std::shared_ptr<Clock> clock_;
};

}  // namespace zd::controller
