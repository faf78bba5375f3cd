#pragma once

// The last step of the setup wizard: its summary lines, which settings groups it shows, the
// search and refresh that re-check the target while the summary is shown, and the two finishing
// actions (save only; save and start) as tasks on the main executor.

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

#include "Support/Async.hpp"
#include "ZendriftController/Bridge/ModelBridge.hpp"
#include "ZendriftController/Views/SetupView.hpp"

namespace zd::controller {

class StartUsingStep : public ModelBridge, public QQmlParserStatus {
    Q_OBJECT
    QML_NAMED_ELEMENT(StartUsingStepRules)
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QObject* wizard READ wizard WRITE setWizard NOTIFY wizardChanged)

    Q_PROPERTY(QString deviceLine READ deviceLine NOTIFY deviceLineChanged)
    Q_PROPERTY(bool showTargetNotice READ showTargetNotice NOTIFY showTargetNoticeChanged)
    Q_PROPERTY(bool showRealLines READ showRealLines NOTIFY showRealLinesChanged)
    Q_PROPERTY(QString sharingLine READ sharingLine NOTIFY sharingLineChanged)
    Q_PROPERTY(QString pairingLine READ pairingLine NOTIFY pairingLineChanged)
    Q_PROPERTY(bool showSpareDisplayGroup READ showRealLines NOTIFY showRealLinesChanged)
    Q_PROPERTY(bool showAccessibilityGroup READ showRealLines NOTIFY showRealLinesChanged)
    // The advanced display group goes third while reviewing the ratio, else last.
    Q_PROPERTY(bool advancedFirst READ advancedFirst NOTIFY advancedFirstChanged)
    Q_PROPERTY(bool showAutomaticGroup READ showAutomaticGroup NOTIFY showAutomaticGroupChanged)
    Q_PROPERTY(bool showSpareCaption READ showSpareCaption NOTIFY showSpareCaptionChanged)

public:
    static constexpr std::string_view noDeviceText = "尚未选择 iPad";
    static constexpr std::string_view targetNoticeText = "正在重新核对目标。若未找到，请唤醒 iPad 后返回第一步重新查找。";
    static constexpr std::string_view pairingKeptText = "已保留配对；首次连接仍需在 iPad 验证 Mac 账户。";
    static constexpr std::string_view pairingMissingText = "请回到第二步完成配对并等待 iPad 的保存确认。";

    explicit StartUsingStep(QObject* parent = nullptr);
    ~StartUsingStep() override;

    QObject* wizard() const { return wizard_; }
    void setWizard(QObject* wizard);

    QString deviceLine() const;
    bool showTargetNotice() const { return wizard_ && !wizard_->targetAvailable(); }
    bool showRealLines() const { return wizard_ && !wizard_->demo(); }
    QString sharingLine() const;
    QString pairingLine() const;
    bool advancedFirst() const;
    bool showAutomaticGroup() const;
    bool showSpareCaption() const { return wizard_ && !wizard_->demo() && !wizard_->setupComplete(); }

    static constexpr std::string_view refusedFallbackText = "未能应用设置，请查看当前提示后重试。";

    // Why a save was refused without an error: the model's notice, else the fallback sentence.
    static std::string refusalText(const AppModel& model);
    // What a save that did not happen shows: the error's text, or the refusal's when there is no
    // error or its text is only white space.
    static std::string failureText(const AppModel& model, const std::string& error);
    // The save of both finishing actions: whether it saved; a thrown error's text, or for a
    // refusal the model's notice (else the fallback), becomes the setup message.
    static Awaitable<bool> save(std::shared_ptr<AppModel> model, Op op);
    // "保存设置": saves; a thrown error's text becomes the setup message.
    static Awaitable<void> saveOnly(std::shared_ptr<AppModel> model, Op op);
    // Start: on a first real run the screen-sharing probe, then the gate again, the save, and Mac
    // mode; demo and a completed setup skip the probe.
    static Awaitable<void> start(std::shared_ptr<AppModel> model, std::shared_ptr<ConnectionSetup> setup, Op op);

    // The summary's search and refresh, for tests.
    const Task<void>& summaryTask() const { return summary_; }

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void wizardChanged();
    void deviceLineChanged();
    void showTargetNoticeChanged();
    void showRealLinesChanged();
    void sharingLineChanged();
    void pairingLineChanged();
    void advancedFirstChanged();
    void showAutomaticGroupChanged();
    void showSpareCaptionChanged();

private:
    static Awaitable<void> recheck(std::shared_ptr<AppModel> model, std::shared_ptr<ConnectionSetup> setup, Op op);

    QPointer<SetupView> wizard_;
    QPointer<TransitionEngineBridge> engine_;
    Task<void> summary_;
    bool started_ = false;
};

}  // namespace zd::controller
