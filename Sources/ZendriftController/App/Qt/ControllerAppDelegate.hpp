#pragma once

// The application's delegate: the main window hides instead of closing, Ctrl+W (with any other
// modifiers) hides it from whichever window has the focus, a quit that was not asked for
// explicitly is refused and hides it, and it comes back — or a new one is made — when the program
// is reopened or turns active while it is minimised. Window events go to the journal under
// "window."; the activation policy (regular while the main window shows, accessory while it is
// hidden) is journalled state only.

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QWindow>

#include <functional>
#include <optional>
#include <string>

#include "ZendriftController/App/ExplicitTermination.hpp"
#include "ZendriftController/Model/Journal.hpp"

namespace zd::controller {

class ControllerAppDelegate : public QObject, public ControllerAppDelegateFlags {
    Q_OBJECT
    Q_PROPERTY(QString activationPolicy READ activationPolicy NOTIFY activationPolicyChanged)

public:
    static constexpr const char* mainWindowPrefix = "controller-AppWindow";

    explicit ControllerAppDelegate(JournalSink journal, QObject* parent = nullptr);
    ~ControllerAppDelegate() override;

    // Launch: starts the updates, installs the application-wide key and quit filter.
    void finishLaunching();

    // The registered main window while it lives, else the first window named with the prefix.
    QWindow* mainWindow() const;
    // Makes the window the main window.
    void registerWindow(QWindow* window);
    // Shows the main window, or asks for a new one; false only when there is neither.
    Q_INVOKABLE bool showMainWindow(bool activate);
    Q_INVOKABLE void hideMainWindow();
    // A second start asked for the window; true when the program handled it.
    bool handleReopen(bool hasVisibleWindows);
    // The program turned active: a minimised main window comes back.
    void applicationWillBecomeActive();

    // The one way to end the program: quits when explicitTerminationRequested is set, otherwise
    // refuses and hides the main window.
    Q_INVOKABLE void terminate();
    // The explicit routes set the shared flag first; never cleared.
    static void requestExplicitTermination() { explicitTerminationRequested = true; }
    bool allowMainWindowClose() const { return allowMainWindowClose_; }

    QString activationPolicy() const { return activationPolicy_; }

    // Opens a new main window; the window registers itself when it is made.
    void setCreateMainWindow(std::function<void()> create) { createMainWindow_ = std::move(create); }
    std::function<void()> startUpdates;
    // Ends the program once the termination was allowed (the application's exit by default).
    std::function<void()> exit;

    bool eventFilter(QObject* watched, QEvent* event) override;

Q_SIGNALS:
    void activationPolicyChanged();
    void mainWindowChanged();

private:
    void setActivationPolicy(const QString& policy);
    void hideSteps(QWindow* window);
    void mainWindowDestroyed();
    void journal(std::string_view event, const std::string& detail) { journal_(event, detail); }

    JournalSink journal_;
    QPointer<QWindow> controllerWindow_;
    // Where the main window was when it was hidden.
    std::optional<QPoint> hiddenAt_;
    std::function<void()> createMainWindow_;
    bool allowMainWindowClose_ = false;
    bool openingMainWindow_ = false;
    bool hideRecreatedWindow_ = false;
    bool filterInstalled_ = false;
    QString activationPolicy_ = QStringLiteral("regular");
};

}  // namespace zd::controller
