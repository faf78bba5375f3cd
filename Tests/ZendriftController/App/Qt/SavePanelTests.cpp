// The save panel's file list over a folder and a text file: every size, type and date it shows
// fits its column, whatever the texts' language makes of their length.
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QFileDialog>
#include <QHeaderView>
#include <QTreeView>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "Design/OrvoTextStyles.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/PrivateFolder.hpp"
#include "Tests/Fixtures/QtWaits.hpp"
#include "Tests/Fixtures/ScopedEnv.hpp"
#include "Tests/ZendriftController/App/Qt/AppQtHarness.hpp"
#include "ZendriftController/App/Qt/SavePanelDialog.hpp"
#include "ZendriftController/Bridge/QmlPresenter.hpp"

namespace zd::controller::testing {
namespace {

TEST(SavePanel, EverySizeTypeAndDateOfTheFileListFitsItsColumn) {
    widgetsApplication();
    OrvoTextStyles::installApplicationFont();
    zd::testing::PrivateFolder home("zdsp");
    const zd::testing::ScopedEnv homeEnv("HOME", home.path().c_str());
    const zd::testing::ScopedEnv config("XDG_CONFIG_HOME", (home.path() / ".config").c_str());
    std::filesystem::create_directories(home.path() / "资料");
    files::writeFileAtomic(home.path() / "说明.txt", "第一行\n");
    files::writeFileAtomic(home.path() / "记录.json", "{}\n");

    QmlPresenter presenter;
    SavePanelDialog panels(presenter);
    asio::io_context context;
    SavePanelRequest request;
    request.title = "存储";
    request.fileName = "Orvo诊断.json";
    asio::co_spawn(context, presenter.savePanel(request), asio::detached);
    context.poll();

    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(zd::testing::qtWaitUntil([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if ((dialog = qobject_cast<QFileDialog*>(w)) && dialog->isVisible()) return true;
        return false;
    })) << "no file dialog";
    auto* list = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
    ASSERT_TRUE(list);
    const auto* model = list->model();
    ASSERT_TRUE(zd::testing::qtWaitUntil([&] { return model->rowCount(list->rootIndex()) == 3; }))
        << model->rowCount(list->rootIndex()) << " rows";
    // The widest cell of the column as the list draws it, margins included.
    const auto needed = [&](int column) { return static_cast<const QAbstractItemView*>(list)->sizeHintForColumn(column); };
    const auto has = [&](int column) { return list->header()->sectionSize(column); };
    // The list takes the widths of what it has just read on a later turn.
    ASSERT_TRUE(zd::testing::qtWaitUntil([&] { return has(1) >= needed(1) && has(2) >= needed(2) && has(3) >= needed(3); }))
        << "widths " << has(1) << ", " << has(2) << ", " << has(3) << " for texts of " << needed(1) << ", " << needed(2)
        << ", " << needed(3);
    // The name keeps the rest of the list's width.
    EXPECT_GE(has(0), needed(0));

    dialog->reject();
    context.restart();
    context.poll();
    EXPECT_FALSE(presenter.savePanelShown());
}

}  // namespace
}  // namespace zd::controller::testing
