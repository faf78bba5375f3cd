#pragma once

// The menu-bar menu as a pure presenter: from the published state it gives every line in order
// (text, kind, shown, enabled, tooltip), and ControllerMenuActions binds those lines to the
// QActions of one QMenu that is built once and updated in place, so an open menu changes under
// the pointer without closing. RecoveryMenuActions holds the four recovery items both menus share.

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "ControllerCore/Engine/RecoveryCommandGate.hpp"

namespace zd::controller {

namespace RecoveryMenuActions {
// "stop" always, the other three while no sheet is shown.
bool enabled(core::ControllerShortcut shortcut, bool showSetup);
// The shortcut's title, " · " and its key hint.
QString title(core::ControllerShortcut shortcut);
}  // namespace RecoveryMenuActions

// What the menu reads.
struct ControllerMenuState {
    bool demo = false;
    QString connectionTitle;
    bool recoveryActive = false;
    std::optional<QString> ipadGuidanceNotice;
    bool sidecarConnected = false;
    QString userNotice;
    bool modeActionsAvailable = false;
    bool showSetup = false;
    // The updater: the version the reminder offers, availability, its reason and its last failure.
    std::optional<QString> offeredVersion;
    bool updaterAvailable = false;
    bool canCheckForUpdates = false;
    QString unavailableReason;
    bool hasLastFailure = false;
};

struct ControllerMenuLine {
    enum class Kind { command, text, separator };
    // "update", "header", "connection", "guidance", "notice", "mode.mac", …, "shortcut.restore",
    // …, "checkForUpdates", "updateFailure", "showMainWindow", "quit", "separator.N".
    QString id;
    Kind kind = Kind::text;
    QString text;
    bool shown = true;
    bool enabled = true;
    QString tooltip;
    // A symbol of the design's set, or empty.
    QString symbol;
    friend bool operator==(const ControllerMenuLine&, const ControllerMenuLine&) = default;
};

class AppModelBridge;
class ControllerScenes;

namespace ControllerMenu {
inline constexpr const char* checkForUpdatesHelp = "检查、下载并验签更新";
// The state as the model's, the engine's and the recovery's adapters and the shell give it now.
ControllerMenuState stateOf(const AppModelBridge& app, const ControllerScenes& shell);
inline constexpr const char* updateFailureText = "最近一次检查更新失败，详见设置";
// Every line of the menu, top to bottom, shown or not.
std::vector<ControllerMenuLine> lines(const ControllerMenuState& state);
}  // namespace ControllerMenu

// One QMenu whose actions follow the lines. Text lines are disabled actions; outside texts keep
// their '&' (menus would read it as a mnemonic).
class ControllerMenuActions : public QObject {
    Q_OBJECT

public:
    using Handler = std::function<void(const QString& id)>;
    ControllerMenuActions(Handler triggered, QObject* parent = nullptr);
    ~ControllerMenuActions() override;

    QMenu* menu() const { return menu_; }
    // Updates the same actions in place.
    void update(const ControllerMenuState& state);
    // Updates from read() whenever one of the object's values announces a change.
    void follow(QObject* source, std::function<ControllerMenuState()> read);
    QAction* action(const QString& id) const;

public Q_SLOTS:
    void refresh();

private:
    QMenu* menu_;
    std::map<QString, QPointer<QAction>> actions_;
    Handler triggered_;
    std::function<ControllerMenuState()> read_;
};

}  // namespace zd::controller
