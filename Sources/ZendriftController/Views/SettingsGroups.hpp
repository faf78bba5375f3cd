#pragma once

// The rules of the settings groups that the settings sheet and the wizard's last step host: the
// shell colour kept in a user default, the accessibility permission re-read every second, the
// spare display's switch with its confirmation and ratio, and the automatic-connection toggles
// with the login item. Every edit of the configuration replaces the model's working copy (so it
// goes with the sheet's save or cancel); the colour and the login item change at once.

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>
#include <string_view>

#include "Platform/UserDefaults.hpp"
#include "Support/Async.hpp"
#include "ZendriftController/Bridge/AppModelBridge.hpp"

namespace zd::controller {

// The shell colour's user default, one store for every view that reads it: a choice written here
// reaches every other instance (the dashboard's among them) at once.
class ShellColorSetting : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString shellColorName READ shellColorName WRITE setShellColorName NOTIFY shellColorNameChanged)

public:
    static constexpr std::string_view key = "orvoShellColor";
    static constexpr std::string_view fallback = "blue";

    // The store the instances read; the standard one unless a test or host sets another.
    static std::function<UserDefaults&()>& store();

    explicit ShellColorSetting(QObject* parent = nullptr);

    QString shellColorName() const { return name_; }
    // Stored at once; a write the store refuses leaves the stored choice on show.
    void setShellColorName(const QString& name);

Q_SIGNALS:
    void shellColorNameChanged();

private:
    void reload();

    QString name_;
    Subscription changes_;
};

// Whether the controller may use the accessibility interface: read when the group appears and
// every second after on the model's clock; a reading that is not available marks the Universal
// Control observation as not current.
class AccessibilityPermissionGroup : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_NAMED_ELEMENT(AccessibilityPermissionRules)
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QObject* model READ model WRITE setModel NOTIFY modelChanged)
    // "available", "permissionRequired" or "unavailable"; "unavailable" until the first reading.
    Q_PROPERTY(QString accessibilityState READ accessibilityState NOTIFY accessibilityStateChanged)

public:
    static constexpr double checkInterval = 1;
    static constexpr std::string_view accessibilityPaneURL =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

    // Opens the accessibility guide; the application installs its panel here.
    static std::function<void()>& guideOpener();

    explicit AccessibilityPermissionGroup(QObject* parent = nullptr);
    ~AccessibilityPermissionGroup() override;

    QObject* model() const { return model_; }
    void setModel(QObject* model);
    QString accessibilityState() const { return state_; }

    // Reads the permission now.
    Q_INVOKABLE void check();
    // The button "设置辅助功能": the guide, the system's own prompt, then the settings page.
    Q_INVOKABLE void openAccessibilitySetup();

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void modelChanged();
    void accessibilityStateChanged();

private:
    void start();
    void stop();
    static Awaitable<void> checkLoop(QPointer<AccessibilityPermissionGroup> self, Op op);

    QPointer<AppModelBridge> model_;
    QString state_ = QStringLiteral("unavailable");
    bool complete_ = false;
    Task<void> checks_;
};

// The spare display's switch, its status line and the ratio fields.
class SpareDisplaySettingsGroup : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(SpareDisplayRules)
    Q_PROPERTY(QObject* model READ model WRITE setModel NOTIFY modelChanged)
    Q_PROPERTY(bool confirmDisableSpareDisplay READ confirmDisableSpareDisplay NOTIFY alertChanged)

    // The switch-off question, in the shape the design's alert reads.
    Q_PROPERTY(bool alertShown READ confirmDisableSpareDisplay NOTIFY alertChanged)
    Q_PROPERTY(QString message READ alertMessage CONSTANT)
    Q_PROPERTY(QString informative READ alertInformative CONSTANT)
    Q_PROPERTY(QStringList buttons READ alertButtons CONSTANT)
    Q_PROPERTY(QVariant checkBox READ noAccessory CONSTANT)
    Q_PROPERTY(QVariant textField READ noAccessory CONSTANT)
    Q_PROPERTY(int cancelButton READ cancelButton CONSTANT)
    Q_PROPERTY(int destructiveButton READ destructiveButton CONSTANT)

public:
    static constexpr std::string_view offText = "已关闭 · 不创建备用屏幕";
    static constexpr std::string_view onlineText = "已开启 · Orvo 备用屏幕在线";
    static constexpr std::string_view pendingText = "已开启 · 下次切换模式时创建";

    explicit SpareDisplaySettingsGroup(QObject* parent = nullptr) : QObject(parent) {}

    QObject* model() const { return model_; }
    void setModel(QObject* model);
    bool confirmDisableSpareDisplay() const { return confirm_; }
    static QString alertMessage();
    static QString alertInformative();
    static QStringList alertButtons();
    static QVariant noAccessory() { return {}; }
    static int cancelButton() { return 1; }
    // "关闭备用屏幕"
    static int destructiveButton() { return 0; }

    // The status line: the edited setting (null counts as on) with the live display's state.
    Q_INVOKABLE static QString status(const QVariant& spareDisplayEnabled, bool virtualReady);
    // On writes true at once; off only asks.
    Q_INVOKABLE void switchSpareDisplay(bool on);
    // 0 "关闭备用屏幕" writes false; any other answer keeps the display on.
    Q_INVOKABLE void answerAlert(int button, bool checked = false, const QString& text = {});

    // A whole number in the locale's format; anything else changes nothing. True when written.
    Q_INVOKABLE bool setAspectWidth(const QString& text);
    Q_INVOKABLE bool setAspectHeight(const QString& text);
    // The locale's whole-number form of a value, as the fields show it.
    Q_INVOKABLE static QString formatWhole(qint64 value);
    static std::optional<qint64> parseWhole(const QString& text);

Q_SIGNALS:
    void modelChanged();
    void alertChanged();

private:
    void edit(const std::function<void(core::Configuration&)>& change);
    bool setAspect(const QString& text, std::int64_t core::Configuration::*field);

    QPointer<AppModelBridge> model_;
    bool confirm_ = false;
};

// Restore after wake and the remembered mode (working copy, true or false, never absent), and
// the login item, which changes at once through the model.
class AutomaticConnectionSettings : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(AutomaticConnectionRules)
    Q_PROPERTY(QObject* model READ model WRITE setModel NOTIFY modelChanged)

public:
    explicit AutomaticConnectionSettings(QObject* parent = nullptr) : QObject(parent) {}

    QObject* model() const { return model_; }
    void setModel(QObject* model);

    Q_INVOKABLE void setRestoreOnWake(bool on);
    Q_INVOKABLE void setMaintainConnection(bool on);
    // Returns at once; a failure's message goes to the model's setup message.
    Q_INVOKABLE void switchLoginAtLaunch(bool on);

Q_SIGNALS:
    void modelChanged();

private:
    static Awaitable<void> loginTask(std::shared_ptr<AppModel> model, Op op, bool on);

    QPointer<AppModelBridge> model_;
};

}  // namespace zd::controller
