/*
 * Turns a snapshot of application state into a fixed list of menu lines and keeps one QMenu in
 * step with it. The list has the same ids in the same order whatever the state; only texts,
 * visibility, enabling and tooltips vary. This lets the actions be built once from a default state
 * and later be found by id. Once a source is followed, its change signals lead to refresh(), which
 * reads a new state and applies it to the existing actions. Clicks travel the other way: an action
 * hands its line's id to the handler given at construction.
 */
#include "ZendriftController/App/Qt/ControllerMenu.hpp"

#include <QIcon>
#include <QMetaMethod>
#include <QMetaProperty>

#include "ControllerCore/Model/Modes.hpp"
#include "Design/OrvoPlainText.hpp"
#include "ZendriftController/App/Qt/ControllerScenes.hpp"
#include "ZendriftController/Bridge/AppModelBridge.hpp"
#include "ZendriftController/Bridge/Gadgets.hpp"

namespace zd::controller {

namespace RecoveryMenuActions {

bool enabled(core::ControllerShortcut shortcut, bool showSetup) {
    return shortcut == core::ControllerShortcut::stop || !showSetup;
}

QString title(core::ControllerShortcut shortcut) {
    const ShortcutGadget g(shortcut);
    return g.title + QStringLiteral(" · ") + g.keyHint;
}

}  // namespace RecoveryMenuActions

namespace ControllerMenu {

std::vector<ControllerMenuLine> lines(const ControllerMenuState& s) {
    using Kind = ControllerMenuLine::Kind;
    std::vector<ControllerMenuLine> out;
    // Counts each separator as it is pushed, hidden ones included, so the one after the update
    // line is "separator.1" even when no version is offered, and the later two keep their numbers.
    int separators = 0;
    auto separator = [&](bool shown) {
        out.push_back({QStringLiteral("separator.%1").arg(++separators), Kind::separator, {}, shown, false, {}, {}});
    };
    const bool offered = s.offeredVersion.has_value();
    const bool canCheck = s.updaterAvailable && s.canCheckForUpdates;

    // This line and "checkForUpdates" below take turns: exactly one is shown, depending on whether
    // a version is offered, and both are enabled by the same canCheck. Without an offer the text
    // has no version in it, but the line is hidden then.
    out.push_back({QStringLiteral("update"),
                   Kind::command,
                   QStringLiteral("更新到 ") + s.offeredVersion.value_or(QString()) + QStringLiteral("…"),
                   offered,
                   canCheck,
                   {},
                   QStringLiteral("arrow.up.circle.fill")});
    separator(offered);
    out.push_back({QStringLiteral("header"),
                   Kind::text,
                   s.demo ? QStringLiteral("Orvo 助手 · 演示") : QStringLiteral("Orvo 助手 · 本机"),
                   true,
                   false,
                   {},
                   {}});
    out.push_back({QStringLiteral("connection"),
                   Kind::text,
                   s.recoveryActive ? QStringLiteral("正在恢复连接") : s.connectionTitle,
                   true,
                   false,
                   {},
                   {}});
    // A connected sidecar hides the guidance even while a notice is still set.
    out.push_back({QStringLiteral("guidance"),
                   Kind::text,
                   s.ipadGuidanceNotice.value_or(QString()),
                   s.ipadGuidanceNotice.has_value() && !s.sidecarConnected,
                   false,
                   {},
                   {}});
    out.push_back({QStringLiteral("notice"), Kind::text, s.userNotice, !s.userNotice.isEmpty(), false, {}, {}});
    separator(true);
    for (const auto mode : core::allDriftModes) {
        const ModeGadget g(mode);
        out.push_back({QStringLiteral("mode.") + g.mode, Kind::command, g.title, true, s.modeActionsAvailable, {}, {}});
    }
    separator(true);
    for (const auto shortcut : core::allControllerShortcuts)
        out.push_back({QStringLiteral("shortcut.") + ShortcutGadget(shortcut).name,
                       Kind::command,
                       RecoveryMenuActions::title(shortcut),
                       true,
                       RecoveryMenuActions::enabled(shortcut, s.showSetup),
                       {},
                       {}});
    // The tooltip is never empty here: the reason replaces the help text whenever there is one.
    // update() relies on that, because it skips empty tooltips.
    out.push_back({QStringLiteral("checkForUpdates"),
                   Kind::command,
                   QStringLiteral("检查更新…"),
                   !offered,
                   canCheck,
                   s.unavailableReason.isEmpty() ? QString::fromUtf8(checkForUpdatesHelp) : s.unavailableReason,
                   {}});
    out.push_back({QStringLiteral("updateFailure"),
                   Kind::text,
                   QString::fromUtf8(updateFailureText),
                   s.hasLastFailure,
                   false,
                   {},
                   {}});
    out.push_back({QStringLiteral("showMainWindow"), Kind::command, QStringLiteral("显示主界面"), true, true, {}, {}});
    out.push_back({QStringLiteral("quit"), Kind::command, QStringLiteral("退出"), true, true, {}, {}});
    return out;
}

// Copies everything into plain values, so the result does not change when the bridges do; a later
// change needs another call. With no updater set, the shell reports its defaults, which leaves
// both update commands disabled.
ControllerMenuState stateOf(const AppModelBridge& app, const ControllerScenes& shell) {
    ControllerMenuState s;
    s.demo = app.configuration().demo;
    s.connectionTitle = app.connectionTitle();
    s.recoveryActive = app.recovery()->isActive();
    // A null variant means no notice and must stay an empty optional, since lines() decides on
    // has_value() whether the guidance is shown; converting it unconditionally would show a blank
    // line.
    const QVariant guidance = app.ipadGuidanceNotice();
    if (!guidance.isNull()) s.ipadGuidanceNotice = guidance.toString();
    s.sidecarConnected = app.engine()->snapshot().sidecar == QLatin1String("connected");
    s.userNotice = app.userNoticeState().text;
    s.modeActionsAvailable = app.modeActionsAvailable();
    s.showSetup = app.showSetup();
    const auto updater = shell.updaterState();
    s.offeredVersion = updater.offeredVersion;
    s.updaterAvailable = updater.available;
    s.canCheckForUpdates = updater.canCheck;
    s.unavailableReason = updater.unavailableReason;
    s.hasLastFailure = updater.hasLastFailure;
    return s;
}

}  // namespace ControllerMenu

ControllerMenuActions::ControllerMenuActions(Handler triggered, QObject* parent)
    : QObject(parent), menu_(new QMenu), triggered_(std::move(triggered)) {
    menu_->setToolTipsVisible(true);
    // The default state is enough here because ids, kinds and symbols do not depend on the state.
    // Texts, visibility and enabling stay unset until the first update(). Icons are set only in
    // this loop, so a symbol that varied with the state would not be followed.
    for (const auto& line : ControllerMenu::lines({})) {
        QAction* action = nullptr;
        if (line.kind == ControllerMenuLine::Kind::separator) {
            action = menu_->addSeparator();
        } else {
            action = menu_->addAction(QString());
            // Only command lines reach the handler. The id is captured by copy because the line
            // belongs to a temporary list that is gone after the loop, while the action lives on.
            if (line.kind == ControllerMenuLine::Kind::command)
                connect(action, &QAction::triggered, this, [this, id = line.id] {
                    if (triggered_) triggered_(id);
                });
        }
        action->setObjectName(line.id);
        if (!line.symbol.isEmpty())
            action->setIcon(
                QIcon(QStringLiteral(":/qt/qml/Zendrift/Design/symbols/") + line.symbol + QStringLiteral(".svg")));
        actions_[line.id] = action;
    }
}

ControllerMenuActions::~ControllerMenuActions() {
    // The menu was made without a parent, so nothing else in this class frees it. Its actions are
    // its children and go with it.
    delete menu_;
}

// Gives null both for an unknown id and for an action that has been destroyed in the meantime,
// since the map holds guarded pointers.
QAction* ControllerMenuActions::action(const QString& id) const {
    const auto it = actions_.find(id);
    return it == actions_.end() ? nullptr : it->second.data();
}

void ControllerMenuActions::update(const ControllerMenuState& state) {
    for (const auto& line : ControllerMenu::lines(state)) {
        QAction* action = this->action(line.id);
        if (!action) continue;
        // The texts come from outside (names, notices): an '&' stays an '&'.
        const QString text = OrvoPlainText::menu(line.text);
        if (action->text() != text) action->setText(text);
        if (action->isVisible() != line.shown) action->setVisible(line.shown);
        if (action->isEnabled() != line.enabled) action->setEnabled(line.enabled);
        // An empty tooltip leaves the action's current one alone instead of clearing it. A line
        // that has a tooltip in one state therefore needs one in every state, or the old text
        // would remain.
        if (!line.tooltip.isEmpty()) {
            const QString tip = OrvoPlainText::tooltip(line.tooltip);
            if (action->toolTip() != tip) action->setToolTip(tip);
        }
    }
}

// Calling this again replaces the reader but keeps the connections to the earlier source, whose
// signals then run the new reader.
void ControllerMenuActions::follow(QObject* source, std::function<ControllerMenuState()> read) {
    read_ = std::move(read);
    const QMetaObject* meta = source->metaObject();
    for (int i = 0; i < meta->propertyCount(); ++i) {
        const QMetaProperty p = meta->property(i);
        if (!p.hasNotifySignal()) continue;
        // The slot is looked up by its signature as text, so renaming refresh() or taking it out
        // of the slots compiles but leaves the connections unmade at run time.
        const QMetaMethod slot = staticMetaObject.method(staticMetaObject.indexOfSlot("refresh()"));
        // Several properties may share one notify signal. The unique connection keeps that to one
        // refresh per emission: three properties with the same signal give one connection, not
        // three.
        connect(source, p.notifySignal(), this, slot, Qt::UniqueConnection);
    }
    // Fills in the texts at once; otherwise the actions would stay blank until the source's first
    // change.
    refresh();
}

void ControllerMenuActions::refresh() {
    if (read_) update(read_());
}

}  // namespace zd::controller
