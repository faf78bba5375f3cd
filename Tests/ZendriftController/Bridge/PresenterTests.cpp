// The QML presenter: alerts wait in line and answer with their button, check box and text; the
// main executor's timers keep running while one is open; the save panel answers with a file.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "Tests/ZendriftController/Bridge/BridgeHarness.hpp"
#include "Support/VirtualRuntime.hpp"
#include "ZendriftController/Bridge/QmlPresenter.hpp"

namespace zd::controller::testing {
namespace {

// The request is taken by value so that it lives in the coroutine's frame, which may outlast the
// caller's full expression. The presenter is only referenced and must outlive the task. The answer
// goes through a shared pointer, so the test can read it after the coroutine has ended.
Awaitable<void> askPresenter(QmlPresenter& presenter, AlertRequest request, std::shared_ptr<AlertResponse> out) {
    auto shown = presenter.alert(std::move(request));
    *out = co_await std::move(shown);
}

// Works like askPresenter for the save panel; an empty optional in the result means no file was
// chosen.
Awaitable<void> askSavePanel(QmlPresenter& presenter, std::shared_ptr<std::optional<std::filesystem::path>> out) {
    SavePanelRequest request;
    request.title = "导出诊断";
    request.fileName = "Orvo诊断.json";
    auto panel = presenter.savePanel(std::move(request));
    *out = co_await std::move(panel);
}

// Two tasks ask at the same time and the presenter shows their alerts one after the other.
// Answering the first completes its task and brings up the second, which uses the features the
// first lacks, so each field is seen both set and null.
TEST(QmlPresenter, AlertsAnswerInTurnWhileTimersRun) {
    qtApplication();
    zd::test::VirtualRuntime rt;
    QmlPresenter presenter;
    QSignalSpy changes(&presenter, &QmlPresenter::alertChanged);

    AlertRequest rename{"重命名这台 iPad", "", {"重命名", "取消"}, std::nullopt, AlertRequest::Style::informational,
                        std::string("客厅 iPad")};
    AlertRequest sleep{"让这台 Mac 进入睡眠？", "先结束随航，再让 Mac 睡眠。", {"睡眠", "取消"}};
    sleep.checkBox = "不再提示";
    sleep.destructiveButton = 0;
    auto first = std::make_shared<AlertResponse>();
    auto second = std::make_shared<AlertResponse>();
    // The lambda hands over a copy of the request, so the local one stays intact.
    auto a = spawn(rt.executor(), rt.op(), [&](Op) { return askPresenter(presenter, rename, first); });
    auto b = spawn(rt.executor(), rt.op(), [&](Op) { return askPresenter(presenter, sleep, second); });
    rt.runReady();
    ASSERT_TRUE(presenter.alertShown());
    EXPECT_EQ(presenter.message(), QStringLiteral("重命名这台 iPad"));
    EXPECT_EQ(presenter.textField().toString(), QStringLiteral("客厅 iPad"));
    EXPECT_TRUE(presenter.checkBox().isNull());
    // The index counts from zero in the order the buttons were given, so the second one is the
    // cancel button; -1 below means that no button is destructive.
    EXPECT_EQ(presenter.cancelButton(), 1);
    EXPECT_EQ(presenter.destructiveButton(), -1);
    // Both requests are in by now, yet only the shown one has signalled; joining the line does
    // not.
    EXPECT_EQ(changes.count(), 1);

    // Time moves on and timers fire while the alert is open.
    bool fired = false;
    // Due at 2 s, and the clock moves 3 s, so it must fire although the first task is still
    // waiting for its answer.
    auto timer = rt.clock()->schedule(rt.executor(), std::chrono::seconds(2), [&] { fired = true; });
    rt.advance(3);
    EXPECT_TRUE(fired);
    EXPECT_FALSE(a.isDone());

    // The tick is passed as true although this alert has no check box, so the response must drop
    // it. The text comes back with its surrounding spaces, untrimmed.
    presenter.answerAlert(0, true, QStringLiteral("  书房 iPad "));
    rt.runReady();
    ASSERT_TRUE(a.isDone());
    EXPECT_EQ(first->button, 0);
    EXPECT_FALSE(first->checked) << "no check box to tick";
    EXPECT_EQ(first->text, "  书房 iPad ");

    // The next one in line shows.
    EXPECT_EQ(presenter.message(), QStringLiteral("让这台 Mac 进入睡眠？"));
    EXPECT_EQ(presenter.checkBox().toString(), QStringLiteral("不再提示"));
    EXPECT_TRUE(presenter.textField().isNull());
    EXPECT_EQ(presenter.destructiveButton(), 0) << "the view keeps Return off it";
    // The alert has two buttons, so index 7 is out of range and is reported as -1. The tick still
    // counts on a dismissal, while the text is dropped because this alert has no field.
    presenter.answerAlert(7, true, QStringLiteral("ignored"));
    rt.runReady();
    ASSERT_TRUE(b.isDone());
    EXPECT_EQ(second->button, -1) << "an index beyond the buttons dismisses";
    EXPECT_TRUE(second->checked);
    EXPECT_TRUE(second->text.empty());
    EXPECT_FALSE(presenter.alertShown());
}

TEST(QmlPresenter, TheSavePanelGivesTheChosenFileOrNothing) {
    qtApplication();
    zd::test::VirtualRuntime rt;
    QmlPresenter presenter;
    auto chosen = std::make_shared<std::optional<std::filesystem::path>>();
    auto a = spawn(rt.executor(), rt.op(), [&](Op) { return askSavePanel(presenter, chosen); });
    rt.runReady();
    ASSERT_TRUE(presenter.savePanelShown());
    EXPECT_EQ(presenter.savePanelFileName(), QStringLiteral("Orvo诊断.json"));
    // A file name with a space and non-ASCII characters checks that the URL is turned back into a
    // plain path, with no percent escapes left in it.
    presenter.answerSavePanel(QUrl::fromLocalFile(QStringLiteral("/tmp/诊断 副本.json")));
    rt.runReady();
    ASSERT_TRUE(a.isDone());
    EXPECT_EQ(*chosen, std::filesystem::path("/tmp/诊断 副本.json"));

    // The result still holds the first path, so the empty check at the end passes only if the
    // cancelled panel overwrites it.
    auto b = spawn(rt.executor(), rt.op(), [&](Op) { return askSavePanel(presenter, chosen); });
    rt.runReady();
    presenter.answerSavePanel(QUrl());
    rt.runReady();
    ASSERT_TRUE(b.isDone());
    EXPECT_FALSE(*chosen);
}

}  // namespace
}  // namespace zd::controller::testing
