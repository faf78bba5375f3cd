// The paired iPads section's dialogs against the real connection setup over a temporary registry,
// answered by the scripted presenter; and the wireless update notice over the real service script
// with the authorisation answered from the simulation folder.
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>

#include "Tests/Fixtures/ZendriftQmlPlugins.hpp"
#include "Shared/Handoff/HandoffRecords.hpp"
#include "Tests/ZendriftController/Bridge/BridgeHarness.hpp"
#include "Tests/ZendriftController/ConnectionSetup/SetupHarness.hpp"
#include "ZendriftController/Bridge/ConnectionSetupBridge.hpp"
#include "ZendriftController/Views/PairedDevicesSectionController.hpp"

namespace zd::controller::testing {
namespace {

using Presentation = shared::PairingRegistryPresentation;

// The notice's texts load fonts, which only the application's end gives back: it ends after the
// last test of this process.
class SectionApplicationEnd : public ::testing::Environment {
public:
    // Runs once, after every test and fixture has been torn down, so no Qt object of a test
    // outlives the application. With no application made, instance() is null and the delete does
    // nothing.
    void TearDown() override { delete QCoreApplication::instance(); }
};
// The variable exists only to make the registration run during static initialisation, ahead of the
// tests. gtest takes ownership of the environment and deletes it itself.
[[maybe_unused]] auto* const sectionApplicationEnd = ::testing::AddGlobalTestEnvironment(new SectionApplicationEnd);

// Waits in virtual time for the setup's operation to end.
Awaitable<void> sectionUntilIdle(std::shared_ptr<ConnectionSetup> setup, Op op) {
    // An idle setup returns at once, so a caller first runs what is ready to let its operation
    // raise busy. Waiting before that would end too early.
    while (*setup->busy) {
        auto pause = sleep(op, 0.05);
        co_await std::move(pause);
    }
}

// Drives the section's dialogs against a real setup. A test calls usableRegistry() first, since
// bridge and section are null until then; it then queues an answer, opens a dialog and runs the
// runtime.
class PairedDevicesSectionTest : public ServicesTest {
protected:
    // A base constructor finishes before a derived fixture's members are built, so the application
    // already exists when the notice test constructs its QML engine.
    PairedDevicesSectionTest() { qtApplication(); }
    // The section holds a plain pointer to the bridge, so it goes first. A derived fixture's
    // notice and engine are already gone by now, and the notice points at the bridge too.
    ~PairedDevicesSectionTest() override {
        section.reset();
        bridge.reset();
    }

    // A usable registry holding the older shared pairing's record.
    void usableRegistry() {
        writePairing();
        const auto devices = pairingURL().parent_path() / "devices";
        std::filesystem::create_directories(devices);
        // Replaces the mode instead of adding to it: the owner keeps full access, group and others
        // lose theirs.
        std::filesystem::permissions(devices, std::filesystem::perms::owner_all);
        // Starts from an unreadable list so that recover() below has something to replace. The
        // recovered list is empty, which makes the legacy record issued next the only one, at row
        // 0.
        files::writeFileAtomic(devices / "registry.json", "broken");
        auto s = scriptedSystem();
        s.presenter = presenter;
        makeSetup(std::move(s));
        onRegistry([&](auto& registry) { registry.recover(rt.wallNow()); });
        legacyID =
            onRegistry([&](auto& registry) { return registry.issueLegacy(rt.wallNow(), std::nullopt).deviceID; });
        bridge = std::make_unique<ConnectionSetupBridge>(setup, rt.executor(), rt.clock());
        section = std::make_unique<PairedDevicesSectionController>();
        // Only a borrowed pointer is passed; the fixture keeps ownership of the bridge.
        section->setSetup(bridge.get());
        refresh();
    }
    void refresh() {
        setup->refreshPairedDevices();
        rt.runReady();
    }
    // Returns the row by value, so a test can hold it while the list changes under an open dialog.
    // The index must be within the list.
    QVariant row(std::size_t i) const { return bridge->pairedDevices().at(qsizetype(i)); }
    // Reads the list the setup last published, which must not be empty. After a change made behind
    // the setup's back, refresh() has to come first.
    std::string name() const { return (*setup->pairedDevices).at(0).name; }
    // The iPad of the shared pairing holds this Mac: a fresh legacy lease.
    void legacyInUse() {
        shared::IPadConnectionLease lease;
        lease.id = Uuid::random();
        lease.generation = "initial";
        // Both times come from the test runtime's clock, so the lease has age zero at the moment
        // it is written.
        lease.updatedAt = rt.wallNow();
        lease.uptime = rt.now();
        lease.active = true;
        lease.identity = shared::IPadConnectionLease::Identity::legacy;
        shared::HandoffStore(shared::HandoffStore::rootIn(dataHome)).write(lease);
    }
    // The button is an index into the alert's buttons: 0 confirms and 1 is 取消 in these dialogs,
    // while -1 matches no button.
    AlertResponse answer(int button, std::string text = {}) {
        AlertResponse r;
        r.button = button;
        r.text = std::move(text);
        return r;
    }

    std::string legacyID;
    std::unique_ptr<ConnectionSetupBridge> bridge;
    std::unique_ptr<PairedDevicesSectionController> section;
};

TEST_F(PairedDevicesSectionTest, RenamePassesTheNameAsTypedAndTheRegistryJudgesIt) {
    usableRegistry();
    const std::string before = name();
    // The answer is queued before the dialog opens. Spaces and the newline at both ends are
    // dropped while the inner space stays, leaving seven characters.
    presenter->answerAlert(answer(0, "  书房 iPad \n"));
    section->presentRename(row(0));
    rt.runReady();
    ASSERT_EQ(presenter->shownAlerts().size(), 1u);
    const auto& asked = presenter->shownAlerts()[0];
    EXPECT_EQ(asked.message, "重命名这台 iPad");
    EXPECT_EQ(asked.informative, "名称会在“已配对的 iPad”列表中显示；1—40 个字符。");
    EXPECT_EQ(asked.buttons, (std::vector<std::string>{"保存", "取消"}));
    EXPECT_EQ(asked.textField, before) << "filled with the current name";
    EXPECT_EQ(name(), "书房 iPad") << "the registry trimmed what was typed";

    // One case for each rule: blanks that trim to nothing, 41 characters against a limit of 40,
    // and a control character that trimming does not remove. Each must leave the earlier name in
    // place.
    for (const std::string& invalid : std::vector<std::string>{"   ", std::string(41, 'a'), "书房\x01"}) {
        presenter->answerAlert(answer(0, invalid));
        section->presentRename(row(0));
        rt.runReady();
        EXPECT_EQ(name(), "书房 iPad");
        EXPECT_EQ(*setup->notice, "iPad 名称需为 1—40 个字符，且不能包含控制字符。");
    }
}

TEST_F(PairedDevicesSectionTest, RemovalAsksWithThePresentationsTextAndPassesTheLegacyFlag) {
    usableRegistry();
    ASSERT_TRUE(bridge->pairedDevices().at(0).value<PairedDeviceRowGadget>().legacy());
    // Always answers 取消, so it can ask about the same row repeatedly under changed conditions
    // without removing it.
    const auto explanation = [&] {
        presenter->answerAlert(answer(1));
        section->confirmRemoval(row(0));
        rt.runReady();
        return presenter->shownAlerts().back();
    };
    const auto plain = explanation();
    EXPECT_EQ(plain.message, "移除“" + name() + "”？");
    EXPECT_EQ(plain.buttons, (std::vector<std::string>{"移除", "取消"}));
    // The arguments are whether the record is legacy, whether its iPad holds this Mac, and the
    // reason a release is blocked. Each step below changes one of them.
    EXPECT_EQ(plain.informative, Presentation::removalConfirmation(true, false, std::nullopt));
    legacyInUse();
    EXPECT_EQ(explanation().informative, Presentation::removalConfirmation(true, true, std::nullopt));
    setup->ownershipReleaseBlockedReason = [] { return std::optional<std::string>("设置向导仍在进行。"); };
    const auto blocked = explanation().informative;
    EXPECT_EQ(blocked, Presentation::removalConfirmation(true, true, std::string("设置向导仍在进行。")));
    // Guards the check above, which would also pass if the presentation ignored the blocking
    // reason and gave the same text both ways.
    EXPECT_NE(blocked, Presentation::removalConfirmation(true, true, std::nullopt));
    EXPECT_EQ(setup->pairedDevices->size(), 1u) << "cancelled removals removed nothing";

    setup->ownershipReleaseBlockedReason = nullptr;
    // With the lease file and the blocking reason both gone, the confirmed removal meets a device
    // that is not in use.
    std::filesystem::remove(shared::HandoffStore::rootIn(dataHome) / "ipad-connection-lease.json");
    presenter->answerAlert(answer(0));
    section->confirmRemoval(row(0));
    rt.runReady();
    EXPECT_TRUE(setup->pairedDevices->empty());
    EXPECT_EQ(*setup->notice, std::string(Presentation::legacyRemovalNoticeText)) << "removed as the legacy record";
}

TEST_F(PairedDevicesSectionTest, RebuildStartsAnEmptyListAndKeepsTheOldFile) {
    usableRegistry();
    const auto devices = pairingURL().parent_path() / "devices";
    // Damages the list again after a usable one was loaded; the refresh then has to notice it and
    // raise the banner offering recovery.
    files::writeFileAtomic(devices / "registry.json", "broken");
    refresh();
    ASSERT_TRUE(*setup->pairedDeviceBanner);
    ASSERT_TRUE((*setup->pairedDeviceBanner)->offersRecovery());

    presenter->answerAlert(answer(1));
    section->confirmRecovery();
    rt.runReady();
    EXPECT_EQ(files::readFileIfExists(devices / "registry.json", 64), "broken") << "取消 starts nothing";

    presenter->answerAlert(answer(0));
    section->confirmRecovery();
    rt.runReady();
    const auto asked = presenter->shownAlerts().back();
    EXPECT_EQ(asked.message, "重建配对列表？");
    EXPECT_EQ(asked.informative, "将生成新的空列表，所有 iPad 需要重新扫码。原文件会改名保留。");
    EXPECT_EQ(asked.buttons, (std::vector<std::string>{"重建配对列表", "取消"}));
    EXPECT_EQ(*setup->notice, "已重建配对列表。所有 iPad 需要重新扫码，原列表已改名保留。");
    EXPECT_TRUE(setup->pairedDevices->empty());
    EXPECT_FALSE(*setup->pairedDeviceBanner);
    bool kept = false;
    for (const auto& entry : std::filesystem::directory_iterator(devices))
        if (entry.path().filename() != "registry.json" && files::readFileIfExists(entry.path(), 64) == "broken") kept = true;
    EXPECT_TRUE(kept) << "the old list is kept under another name";
}

TEST_F(PairedDevicesSectionTest, CancelledDialogsStartNothingAndTheRowIsTheOneTheDialogWasOpenedFor) {
    usableRegistry();
    const std::string before = name();
    // Text typed before 取消 must be ignored, so the answer carries a name that would have been
    // valid.
    presenter->answerAlert(answer(1, "新名字"));
    section->presentRename(row(0));
    presenter->answerAlert(answer(-1));
    section->confirmRemoval(row(0));
    rt.runReady();
    EXPECT_EQ(name(), before);
    EXPECT_EQ(setup->pairedDevices->size(), 1u);
    EXPECT_EQ(*setup->notice, "");

    // The list changes while the dialog is open: the dialog's row is still the one renamed.
    const QVariant opened = row(0);
    // Puts another device in row 0 while the dialog is up. A rename that looked the row up again
    // by position would address the invented ID instead of the one in the opened row.
    presenter->whileShown = [&] {
        auto rows = *setup->pairedDevices;
        rows[0].deviceID = "0000000000000000";
        rows[0].name = "别的 iPad";
        setup->pairedDevices = rows;
    };
    presenter->answerAlert(answer(0, "书房 iPad"));
    section->presentRename(opened);
    rt.runReady();
    presenter->whileShown = nullptr;
    EXPECT_EQ(presenter->shownAlerts().back().textField, before);
    // Replaces the invented list with what the registry holds, so the next two checks prove that
    // the stored record was renamed.
    refresh();
    EXPECT_EQ(name(), "书房 iPad");
    EXPECT_EQ((*setup->pairedDevices)[0].deviceID, legacyID);
}

// The notice's own QML over the real model.
class WirelessUpdateNoticeTest : public PairedDevicesSectionTest {
protected:
    // Needs the bridge to exist already. It returns void because gtest's fatal assertions require
    // that.
    void makeNotice() {
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Zendrift/Views/WirelessUpdateNotice.qml")));
        // Initial properties are set before creation completes, so the notice's bindings do not
        // start with a missing setup. The caller owns the created item, and a root that is not a
        // QQuickItem gives null.
        notice.reset(qobject_cast<QQuickItem*>(
            component.createWithInitialProperties({{"setup", QVariant::fromValue<QObject*>(bridge.get())}})));
        ASSERT_TRUE(notice) << component.errorString().toStdString();
    }
    // Searches the whole object tree by objectName and gives null when nothing matches.
    QQuickItem* child(const char* name) const { return notice->findChild<QQuickItem*>(QString::fromLatin1(name)); }
    // Emits the signal directly, which works even on a disabled button; the tests therefore check
    // isEnabled separately.
    void press() { QMetaObject::invokeMethod(child("updateButton"), "clicked"); }

    QQmlEngine engine;
    // Declared after the engine so that it is destroyed before it.
    std::unique_ptr<QQuickItem> notice;
};

TEST_F(WirelessUpdateNoticeTest, AFailedUpdateLeavesTheNoticeWithItsLineUntilTheNextAttemptAndSuccessRemovesIt) {
    authorization("approve");
    makeSetup(realSystem());
    bridge = std::make_unique<ConnectionSetupBridge>(setup, rt.executor(), rt.clock());
    makeNotice();
    EXPECT_FALSE(notice->isVisible());
    EXPECT_EQ(notice->implicitHeight(), 0) << "no space while nothing is needed";

    // The wireless bridge installed, then a newer one in the application.
    const auto copy = folder.path() / "copy.json";
    files::writeFileAtomic(copy, shared::WirelessPairing::generate().encoded());
    rt.run(ConnectionSetupTestPeer::manage(*setup, "install-wireless", copy.string()));
    // Different content from the program just installed is what makes the check below report an
    // update.
    files::writeFileAtomic(services() / "zendrift-wireless", "#!/bin/sh\n# newer\nexec sleep 600\n");
    std::filesystem::permissions(services() / "zendrift-wireless", std::filesystem::perms::owner_all);
    setup->checkWirelessUpdate();
    ASSERT_TRUE(notice->isVisible());
    EXPECT_GT(notice->implicitHeight(), 0);
    EXPECT_FALSE(child("failureLine")->isVisible());

    // Set by hand with no operation running, to show that the button follows busy alone and in
    // both directions.
    setup->busy = true;
    EXPECT_FALSE(child("updateButton")->isEnabled());
    setup->busy = false;
    EXPECT_TRUE(child("updateButton")->isEnabled());

    authorization("cancel");
    press();
    // Lets the update start but not finish, so busy is already true when the wait below first
    // looks at it.
    rt.runReady();
    EXPECT_FALSE(child("updateButton")->isEnabled()) << "disabled while the update runs";
    rt.run(sectionUntilIdle(setup, rt.op()));
    EXPECT_TRUE(notice->isVisible());
    EXPECT_TRUE(child("failureLine")->isVisible());
    EXPECT_EQ(child("failureLine")->property("text").toString().toStdString(), "已取消系统授权，服务设置未完成。");

    authorization("approve");
    press();
    rt.runReady();
    EXPECT_FALSE(child("failureLine")->isVisible()) << "a new attempt clears the old line at once";
    rt.run(sectionUntilIdle(setup, rt.op()));
    // The model's flag and the notice are checked separately: the first shows the update
    // succeeded, the second that the QML followed it.
    EXPECT_FALSE(*setup->wirelessUpdateNeeded);
    EXPECT_FALSE(notice->isVisible()) << "gone after a successful update";
    EXPECT_EQ(notice->implicitHeight(), 0);
}

}  // namespace
}  // namespace zd::controller::testing
