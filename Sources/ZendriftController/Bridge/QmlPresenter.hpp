#pragma once

// The model's Presenter drawn by QML: the alert in front and the save panel are properties that
// the window's dialogs show, and their answers come back through invokables. Alerts wait in line;
// nothing runs a nested event loop, so the main executor's timers keep running while one is open.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <deque>
#include <functional>
#include <string>
#include <memory>

#include "Support/Async.hpp"
#include "ZendriftController/Model/Presenter.hpp"

namespace zd::controller {

class QmlPresenter : public QObject, public Presenter {
    Q_OBJECT
    Q_PROPERTY(bool alertShown READ alertShown NOTIFY alertChanged)
    Q_PROPERTY(QString message READ message NOTIFY alertChanged)
    Q_PROPERTY(QString informative READ informative NOTIFY alertChanged)
    // First the default button.
    Q_PROPERTY(QStringList buttons READ buttons NOTIFY alertChanged)
    // The check box's title, or null without one.
    Q_PROPERTY(QVariant checkBox READ checkBox NOTIFY alertChanged)
    // The text field's first text, or null without one.
    Q_PROPERTY(QVariant textField READ textField NOTIFY alertChanged)
    // "informational", "warning" or "critical"
    Q_PROPERTY(QString alertStyle READ alertStyle NOTIFY alertChanged)
    // The answer Escape gives: the "取消" button's index, else -1.
    Q_PROPERTY(int cancelButton READ cancelButton NOTIFY alertChanged)
    // The button that cannot be undone, else -1.
    Q_PROPERTY(int destructiveButton READ destructiveButton NOTIFY alertChanged)
    Q_PROPERTY(bool savePanelShown READ savePanelShown NOTIFY savePanelChanged)
    Q_PROPERTY(QString savePanelTitle READ savePanelTitle NOTIFY savePanelChanged)
    Q_PROPERTY(QString savePanelFileName READ savePanelFileName NOTIFY savePanelChanged)

public:
    using SoundPlayer = std::function<void(const std::string&)>;

    // Plays the system sounds through the desktop's sound server unless told otherwise.
    explicit QmlPresenter(QObject* parent = nullptr);
    void setSoundPlayer(SoundPlayer player) { soundPlayer_ = std::move(player); }

    Awaitable<AlertResponse> alert(AlertRequest request) override;
    Awaitable<std::optional<std::filesystem::path>> savePanel(SavePanelRequest request) override;
    void playSound(std::string name) override;

    bool alertShown() const { return !alerts_.empty(); }
    QString message() const;
    QString informative() const;
    QStringList buttons() const;
    QVariant checkBox() const;
    QVariant textField() const;
    QString alertStyle() const;
    int cancelButton() const;
    int destructiveButton() const;
    bool savePanelShown() const { return !panels_.empty(); }
    QString savePanelTitle() const;
    QString savePanelFileName() const;

    // Answers the alert in front: the button's index (-1 dismissed), the check box, the field's text.
    Q_INVOKABLE void answerAlert(int button, bool checked, const QString& text);
    // Answers the save panel in front: the chosen file, or an empty URL when cancelled.
    Q_INVOKABLE void answerSavePanel(const QUrl& file);

Q_SIGNALS:
    void alertChanged();
    void savePanelChanged();
    void soundRequested(const QString& name);

private:
    struct PendingAlert {
        AlertRequest request;
        std::shared_ptr<Wakeup> answered = Wakeup::make();
        std::shared_ptr<AlertResponse> response = std::make_shared<AlertResponse>();
    };
    struct PendingPanel {
        SavePanelRequest request;
        std::shared_ptr<Wakeup> answered = Wakeup::make();
        std::shared_ptr<std::optional<std::filesystem::path>> file =
            std::make_shared<std::optional<std::filesystem::path>>();
    };
    std::deque<PendingAlert> alerts_;
    std::deque<PendingPanel> panels_;
    SoundPlayer soundPlayer_;
};

}  // namespace zd::controller
