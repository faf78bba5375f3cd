// The menu-bar menu: its lines by state, bound to one QMenu whose actions are updated in place,
// and the "连接" menu's recovery rule.
#include <gtest/gtest.h>

#include <QImage>
#include <QMenu>

#include <filesystem>
#include <map>

#include "Tests/ZendriftController/App/Qt/AppQtHarness.hpp"
#include "ZendriftController/App/Qt/ControllerMenu.hpp"

namespace zd::controller::testing {
namespace {

// Checks the menu in two layers: ControllerMenu::lines turns a plain state into a list of lines,
// and ControllerMenuActions binds such a state to one QMenu. The first test needs no application
// and starts from readyState(), changes a few fields and compares the ids shown or the text,
// tooltip and enabled flag of single lines. The second updates the same actions object twice and
// checks that its QAction objects survive, then triggers some of them to see which ids reach the
// callback.
std::map<QString, ControllerMenuLine> menuLinesById(const ControllerMenuState& state) {
    std::map<QString, ControllerMenuLine> out;
    for (const auto& line : ControllerMenu::lines(state)) out[line.id] = line;
    return out;
}

// Keeps the menu's order and leaves out separators, so the positions used in the expected lists
// count real lines only.
std::vector<QString> shownIds(const ControllerMenuState& state) {
    std::vector<QString> out;
    for (const auto& line : ControllerMenu::lines(state))
        if (line.shown && line.kind != ControllerMenuLine::Kind::separator) out.push_back(line.id);
    return out;
}

// The common starting point: modes available and an update check possible, with no offer, notice
// or failure. Fields not set here keep their defaults.
ControllerMenuState readyState() {
    ControllerMenuState s;
    s.connectionTitle = QStringLiteral("Mac 模式 · 已核验");
    s.modeActionsAvailable = true;
    s.updaterAvailable = true;
    s.canCheckForUpdates = true;
    return s;
}

TEST(ControllerMenu, EveryLineFollowsItsCondition) {
    struct Case {
        const char* name;
        std::function<void(ControllerMenuState&)> change;
        std::vector<QString> shown;
    };
    const std::vector<QString> base{"header",          "connection",       "mode.mac",
                                    "mode.ipad",       "mode.sleep",       "shortcut.restore",
                                    "shortcut.stop",   "shortcut.release", "shortcut.ipadMode",
                                    "checkForUpdates", "showMainWindow",   "quit"};
    // Inserts before position at, counted in the list as passed in. Both helpers take the list by
    // value, so base stays as it is for the next case.
    auto with = [&](std::vector<QString> ids, std::vector<QString> extra, int at) {
        ids.insert(ids.begin() + at, extra.begin(), extra.end());
        return ids;
    };
    auto without = [](std::vector<QString> ids, const QString& id) {
        // The id must be in the list: erasing the end iterator that a failed find returns is
        // undefined.
        ids.erase(std::find(ids.begin(), ids.end(), id));
        return ids;
    };
    const std::vector<Case> cases{
        {"plain", [](auto&) {}, base},
        {"offered update: first, and no check item", [](auto& s) { s.offeredVersion = QStringLiteral("1.5"); },
         without(with(base, {"update"}, 0), "checkForUpdates")},
        {"guidance and notice, in that order",
         [](auto& s) {
             s.ipadGuidanceNotice = QStringLiteral("已切换到 iPad 模式。");
             s.userNotice = QStringLiteral("请先完成当前操作，再恢复连接。");
         },
         with(base, {"guidance", "notice"}, 2)},
        {"guidance hidden while Sidecar is connected",
         [](auto& s) {
             s.ipadGuidanceNotice = QStringLiteral("已切换到 iPad 模式。");
             s.sidecarConnected = true;
         },
         base},
        {"last failure without the update item", [](auto& s) { s.hasLastFailure = true; },
         with(base, {"updateFailure"}, 10)},
        {"last failure with the update item",
         [](auto& s) {
             // The nested calls are read from the inside: "update" goes in at 0 and makes 13 ids,
             // removing "checkForUpdates" leaves 12, and position 10 then falls between
             // "shortcut.ipadMode" and "showMainWindow". In the case before, position 10 of base
             // falls right after "checkForUpdates".
             s.hasLastFailure = true;
             s.offeredVersion = QStringLiteral("1.5");
         },
         with(without(with(base, {"update"}, 0), "checkForUpdates"), {"updateFailure"}, 10)},
    };
    for (const auto& c : cases) {
        auto state = readyState();
        c.change(state);
        EXPECT_EQ(shownIds(state), c.shown) << c.name;
    }

    auto state = readyState();
    auto lines = menuLinesById(state);
    EXPECT_EQ(lines["header"].text, QStringLiteral("Orvo 助手 · 本机"));
    EXPECT_EQ(lines["shortcut.stop"].text, QStringLiteral("停止恢复 · ⌃⌥⌘S"));
    EXPECT_EQ(lines["checkForUpdates"].tooltip, QStringLiteral("检查、下载并验签更新"));
    EXPECT_TRUE(lines["checkForUpdates"].enabled);
    // lines() also returns lines that are not shown, so the first entry of the list need not be
    // the first line a user sees.
    EXPECT_EQ(ControllerMenu::lines(state).front().kind, ControllerMenuLine::Kind::command);

    state.demo = true;
    state.recoveryActive = true;
    state.showSetup = true;
    state.modeActionsAvailable = false;
    state.offeredVersion = QStringLiteral("1.5");
    state.canCheckForUpdates = false;
    state.unavailableReason = QStringLiteral("设计预览不检查更新");
    // The map is built anew because it holds copies of the lines. The connection title from
    // readyState() is still set, and the active recovery takes its place in the text.
    lines = menuLinesById(state);
    EXPECT_EQ(lines["header"].text, QStringLiteral("Orvo 助手 · 演示"));
    EXPECT_EQ(lines["connection"].text, QStringLiteral("正在恢复连接"));
    EXPECT_EQ(lines["update"].text, QStringLiteral("更新到 1.5…"));
    EXPECT_FALSE(lines["update"].enabled);
    // With an update offered this line is hidden, yet it is still in the list and its tooltip
    // gives the reason instead of the usual text.
    EXPECT_EQ(lines["checkForUpdates"].tooltip, QStringLiteral("设计预览不检查更新"));
    for (const char* mode : {"mode.mac", "mode.ipad", "mode.sleep"}) EXPECT_FALSE(lines[mode].enabled) << mode;
    // With the sheet open only the stop stays enabled.
    EXPECT_FALSE(lines["shortcut.restore"].enabled);
    EXPECT_TRUE(lines["shortcut.stop"].enabled);
    EXPECT_FALSE(lines["shortcut.release"].enabled);
    EXPECT_FALSE(lines["shortcut.ipadMode"].enabled);
    EXPECT_TRUE(lines["showMainWindow"].enabled);
    EXPECT_TRUE(lines["quit"].enabled);
}

TEST(ControllerMenu, TheOpenMenuChangesTheSameActionsInPlace) {
    // A QMenu is a widget and needs a QApplication before it is built.
    widgetsApplication();
    std::vector<QString> chosen;
    ControllerMenuActions actions([&](const QString& id) { chosen.push_back(id); });
    auto state = readyState();
    actions.update(state);
    // A copy of the list of action pointers. Comparing it after the second update shows that the
    // same objects stand in the same order, with none added, removed or rebuilt.
    const auto before = actions.menu()->actions();
    QAction* connection = actions.action(QStringLiteral("connection"));
    ASSERT_NE(connection, nullptr);
    EXPECT_FALSE(connection->isEnabled());  // a text line

    // An outside text with markup and '&' reads as written.
    state.connectionTitle = QStringLiteral("<b>客厅</b> & <img src='x'> iPad");
    state.recoveryActive = false;
    state.userNotice = QStringLiteral("已释放");
    actions.update(state);
    EXPECT_EQ(actions.menu()->actions(), before);
    EXPECT_EQ(actions.action(QStringLiteral("connection")), connection);
    // Qt reads a single '&' in an action's text as a mnemonic mark, so it is doubled to be drawn
    // as one; the markup passes through unchanged.
    EXPECT_EQ(connection->text(), QStringLiteral("<b>客厅</b> && <img src='x'> iPad"));
    EXPECT_TRUE(actions.action(QStringLiteral("notice"))->isVisible());

    actions.action(QStringLiteral("mode.ipad"))->trigger();
    actions.action(QStringLiteral("shortcut.restore"))->trigger();
    connection->trigger();  // a text line runs nothing
    EXPECT_EQ(chosen, (std::vector<QString>{QStringLiteral("mode.ipad"), QStringLiteral("shortcut.restore")}));

    // The menu drawn offscreen, for review.
    actions.menu()->adjustSize();
    // grab() renders the widget without showing it, at its current size, hence the adjustSize()
    // before it.
    const QImage picture = actions.menu()->grab().toImage();
    EXPECT_FALSE(picture.isNull());
    const auto out = std::filesystem::path(ZD_UI_SNAPSHOT_DIR) / "ControllerMenu.png";
    std::filesystem::create_directories(out.parent_path());
    picture.save(QString::fromStdString(out.string()));
}

}  // namespace
}  // namespace zd::controller::testing
