// One controller per user, the brand read from the bundle, Qt's own texts in Chinese, and the
// built controller program: offscreen with private folders it answers the control tool, a second
// start hands over and ends with 0 while the first shows its window, and SIGTERM ends it with 0
// and its journal flushed, also while it starts; neither says anything on standard error.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>
#include <QTranslator>

#include <asio/io_context.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "ControllerCore/Model/Configuration.hpp"
#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "Support/Json.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/ChildProgram.hpp"
#include "Tests/Fixtures/ControllerProgramFolders.hpp"
#include "Tests/Fixtures/PrivateFolder.hpp"
#include "Tests/Fixtures/ScopedEnv.hpp"
#include "Tests/ZendriftController/App/Qt/AppQtHarness.hpp"
#include "ZendriftController/App/Qt/OrvoBrand.hpp"
#include "ZendriftController/App/Qt/SingleInstance.hpp"
#include "ZendriftController/App/Qt/ZendriftApp.hpp"
#include "ZendriftController/App/Update/UpdateRelaunch.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::controller::testing {
namespace {

TEST(SingleInstance, TheSecondClaimHandsItsMessageToTheFirst) {
    zd::testing::PrivateFolder folder("zdsi");
    const auto root = folder.path() / "storage";
    auto first = SingleInstance::claim(root);
    ASSERT_TRUE(first);
    EXPECT_FALSE(SingleInstance::claim(root));
    // Nobody listens yet: the hand-over gives up at its budget.
    EXPECT_FALSE(SingleInstance::handOver(root, SingleInstance::Message::reopen, 0.1));

    asio::io_context io;
    std::vector<SingleInstance::Message> received;
    first->listen(io, io.get_executor(), [&](SingleInstance::Message m) { received.push_back(m); });
    EXPECT_EQ(std::filesystem::status(root / SingleInstance::socketName).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::thread sender([&] {
        SingleInstance::handOver(root, SingleInstance::Message::reopen);
        SingleInstance::handOver(root, SingleInstance::Message::background);
    });
    while (received.size() < 2) io.run_one_for(std::chrono::seconds(5));
    sender.join();
    EXPECT_EQ(received, (std::vector<SingleInstance::Message>{SingleInstance::Message::reopen,
                                                              SingleInstance::Message::background}));
    first.reset();
    EXPECT_FALSE(std::filesystem::exists(root / SingleInstance::socketName));
    EXPECT_TRUE(SingleInstance::claim(root));

    ::setenv(SingleInstance::backgroundVariable, "1", 1);
    EXPECT_TRUE(SingleInstance::takeBackgroundMark());
    EXPECT_EQ(std::getenv(SingleInstance::backgroundVariable), nullptr);
    EXPECT_FALSE(SingleInstance::takeBackgroundMark());
}

TEST(OrvoBrand, TheNameAndIconFallBackAndAnUndecodableDoubleImageIsDropped) {
    widgetsApplication();
    EXPECT_EQ(brand::displayNameFrom(std::nullopt), QStringLiteral("Orvo Helper"));
    EXPECT_EQ(brand::displayNameFrom(std::string("Orvo 助手")), QStringLiteral("Orvo 助手"));

    // No images: the symbol, in both densities.
    EXPECT_EQ(brand::menuIconFrom(std::nullopt).availableSizes().size(), 2);
    zd::testing::PrivateFolder folder("zdbr");
    const auto images = std::filesystem::path(ZD_SOURCE_DIR) / "Sources/ZendriftController/Resources/Images";
    std::filesystem::copy_file(images / "OrvoMenuTemplate.png", folder.path() / "OrvoMenuTemplate.png");
    files::writeFileAtomic(folder.path() / "OrvoMenuTemplate@2x.png", "not a picture");
    const QIcon single = brand::menuIconFrom(folder.path());
    EXPECT_EQ(single.availableSizes(), (QList<QSize>{QSize(18, 18)}));
    std::filesystem::remove(folder.path() / "OrvoMenuTemplate@2x.png");
    std::filesystem::copy_file(images / "OrvoMenuTemplate@2x.png", folder.path() / "OrvoMenuTemplate@2x.png");
    EXPECT_EQ(brand::menuIconFrom(folder.path()).availableSizes(), (QList<QSize>{QSize(18, 18), QSize(36, 36)}));
}

// The desktop's dialogs the controller opens (the save panel) speak the interface's language.
TEST(QtTranslations, TheFileDialogsOwnTextsAreInChinese) {
    widgetsApplication();
    QTranslator* installed = ZendriftApp::installQtTranslations();
    ASSERT_NE(installed, nullptr) << "Qt's translations are missing (Debian's qt6-translations-l10n)";
    EXPECT_EQ(QCoreApplication::translate("QFileDialog", "All Files (*)"), QStringLiteral("所有文件 (*)"));
    EXPECT_EQ(QCoreApplication::translate("QFileSystemModel", "Date Modified"), QStringLiteral("修改日期"));
    EXPECT_EQ(QCoreApplication::translate("QFileSystemModel", "Computer"), QStringLiteral("计算机"));
    QCoreApplication::removeTranslator(installed);
    delete installed;
}

class ControllerProgram : public ::testing::Test {
protected:
    std::map<std::string, std::string> environment() const { return folders.environment(); }
    std::filesystem::path storage() const { return folders.storage(); }

    zd::testing::ControllerProgramFolders folders{"offscreen"};
};

TEST_F(ControllerProgram, AnswersTheToolHandsOverASecondStartAndEndsOnSigterm) {
    folders.writeFinishedDemo();
    zd::testing::Program controller(ZD_CONTROLLER_PROGRAM, {"--demo"}, environment());
    ASSERT_TRUE(zd::testing::waitUntil([&] { return std::filesystem::exists(storage() / SingleInstance::socketName); }))
        << controller.wait(std::chrono::seconds(1)).err;

    // The tool from outside the bundle, so it starts no controller of its own.
    std::filesystem::create_directories(folders.path() / "bin");
    std::filesystem::create_symlink(ZD_CONTROL_TOOL, folders.path() / "bin" / "zendriftctl");
    zd::testing::Program tool((folders.path() / "bin" / "zendriftctl").string(), {"status"}, environment());
    const auto answer = tool.wait();
    ASSERT_EQ(answer.status, 0) << answer.err;
    const auto reply = json::parse(answer.out);
    EXPECT_EQ(reply["success"], true);
    EXPECT_EQ(reply["demo"], true);

    zd::testing::Program second(ZD_CONTROLLER_PROGRAM, {"--demo"}, environment());
    const auto handedOver = second.wait();
    EXPECT_EQ(handedOver.status, 0);
    EXPECT_EQ(handedOver.err, "") << "a second start says nothing on standard error";

    controller.signal(SIGTERM);
    const auto out = controller.wait();
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.err, "") << "a normal run says nothing on standard error";
    // The journal holds the whole run, flushed before the end.
    const auto lines = folders.journal();
    EXPECT_NE(lines.find("window.lifecycle.ready"), std::string::npos) << lines;
    EXPECT_NE(lines.find("window.reopen"), std::string::npos) << lines;
    EXPECT_NE(lines.find("window.restore"), std::string::npos) << lines;
}

// A SIGTERM that comes while the program still starts ends it as an explicit quit once it has
// started, not by the signal's default action: at its first step (the instance lock just taken)
// and while it builds its model and windows (its journal begun).
TEST_F(ControllerProgram, ASigtermDuringTheStartEndsItInOrder) {
    folders.writeFinishedDemo();
    const auto journalFile = storage() / "diagnostics" / "runtime.jsonl";
    const std::vector<std::pair<std::string, std::function<bool()>>> moments = {
        {"instance lock taken", [&] { return std::filesystem::exists(storage() / SingleInstance::lockName); }},
        {"journal begun", [&] { return std::filesystem::exists(journalFile); }}};
    for (const auto& [moment, reached] : moments) {
        SCOPED_TRACE(moment);
        std::filesystem::remove(storage() / SingleInstance::lockName);
        std::filesystem::remove(journalFile);
        zd::testing::Program controller(ZD_CONTROLLER_PROGRAM, {"--demo"}, environment());
        ASSERT_TRUE(zd::testing::waitUntil(reached)) << controller.wait(std::chrono::seconds(1)).err;
        const bool started = std::filesystem::exists(storage() / SingleInstance::socketName);
        controller.signal(SIGTERM);
        const auto out = controller.wait();
        EXPECT_FALSE(started) << "the start was over before the signal";
        EXPECT_EQ(out.status, 0) << out.err;
        EXPECT_EQ(out.err, "");
        // The journal holds the whole start, flushed before the end.
        EXPECT_NE(folders.journal().find("window.lifecycle.ready"), std::string::npos) << folders.journal();
        EXPECT_FALSE(std::filesystem::exists(storage() / SingleInstance::socketName));
    }
}

TEST_F(ControllerProgram, TheUpdatersRelaunchWaitsForTheOldControllerAndThenHoldsTheLock) {
    folders.writeFinishedDemo();
    zd::testing::Program old(ZD_CONTROLLER_PROGRAM, {"--demo"}, environment());
    ASSERT_TRUE(zd::testing::waitUntil([&] { return std::filesystem::exists(storage() / SingleInstance::socketName); }))
        << old.wait(std::chrono::seconds(1)).err;

    auto relaunchEnvironment = environment();
    relaunchEnvironment[update::UpdateRelaunch::environmentKey] = "1";
    zd::testing::Program relaunched(ZD_CONTROLLER_PROGRAM, {"--demo"}, relaunchEnvironment);
    old.signal(SIGTERM);
    EXPECT_EQ(old.wait().status, 0);
    // The new one took the lock once the old one let go and serves the hand-over socket; it never
    // handed over to the old one.
    EXPECT_TRUE(zd::testing::waitUntil([&] { return std::filesystem::exists(storage() / SingleInstance::socketName); }));
    EXPECT_FALSE(SingleInstance::claim(storage()));
    EXPECT_FALSE(relaunched.finished());
    EXPECT_EQ(folders.journal().find("window.reopen"), std::string::npos);
    relaunched.signal(SIGTERM);
    EXPECT_EQ(relaunched.wait().status, 0);
}

}  // namespace
}  // namespace zd::controller::testing
