#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "Platform/SystemJobs.hpp"
#include "Platform/ToolTable.hpp"
#include "Shared/Exchange/PairingExchangeClient.hpp"
#include "Shared/Exchange/PairingFiles.hpp"
#include "Shared/Pairing/PairingRegistryStore.hpp"
#include "Tests/Fixtures/QRScan.hpp"
#include "Tests/Fixtures/FakePairingWindow.hpp"
#include "Tests/Fixtures/PrivateHosts.hpp"
#include "Tests/ZendriftController/ConnectionSetup/PairingHarness.hpp"
#include "Tests/Fixtures/Waits.hpp"
#include "ZendriftController/Model/ConnectionSetup/SetupStatus.hpp"

namespace zd::controller::testing {

namespace {

using Peer = ConnectionSetupTestPeer;
constexpr std::string_view redeemedNotice =
    "配对码已使用，但尚未收到 iPad 的保存确认。若 iPad 显示已保存，可在原有效期内重试发送确认；保持此窗口打开，已有配对保留。";

// What zbarimg reads from the image, on a white quiet zone of four modules.
std::string scannedText(const QRImage& image, const std::filesystem::path& file) {
    const int margin = 4 * QRImage::moduleScale;
    const int side = image.size + 2 * margin;
    std::ofstream out(file, std::ios::binary);
    out << "P5\n" << side << " " << side << "\n255\n";
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const int ix = x - margin, iy = y - margin;
            const bool inside = ix >= 0 && iy >= 0 && ix < image.size && iy < image.size;
            out.put(static_cast<char>(inside ? image.pixels[static_cast<std::size_t>(iy * image.size + ix)] : 255));
        }
    out.close();
    return zd::testing::scanQRCode(file);
}


TEST_F(PairingTest, WithoutARecordTheCodeWaitsForTheRegistryInVirtualTimeAndCarriesTheHost) {
    scriptTools();
    makeScripted();
    setup->account = "  Test User\n";
    prepare();
    ASSERT_TRUE(setup->invitation->has_value()) << *setup->notice;
    const auto& ticket = **setup->invitation;
    EXPECT_EQ(ticket.host, "mac-mini.local");
    EXPECT_EQ(ticket.macName, "Studio Mac");
    EXPECT_EQ(ticket.account, "Test User");
    EXPECT_FALSE(ticket.perDevice.has_value());
    // The clocks may have moved on while the listener started.
    EXPECT_GT(ticket.expiresAt.since(rt.wallNow()), 0);
    EXPECT_LE(ticket.expiresAt.since(rt.wallNow()), 600);
    EXPECT_EQ(*setup->notice, "");
    EXPECT_TRUE(*setup->pairingExists);
    EXPECT_FALSE(*setup->busy);
    EXPECT_TRUE(temporaryCopies().empty());
    // The record was new: the script ran, the job was asked before and after, and the registry
    // that never became ready held the code back for its five seconds.
    EXPECT_EQ(runner.count(scriptTool), 1u);
    const auto jobs = timesOf(jobTool);
    ASSERT_EQ(jobs.size(), 2u);
    const auto host = timesOf(hostTool);
    ASSERT_EQ(host.size(), 1u);
    EXPECT_GE(host[0] - jobs[1], 5.0);
    EXPECT_LT(host[0] - jobs[1], 5.3);

    ASSERT_TRUE(setup->qrImage->has_value());
    EXPECT_EQ((*setup->qrImage)->size % QRImage::moduleScale, 0);
    EXPECT_EQ(scannedText(**setup->qrImage, folder.path() / "code.pgm"), ticket.qrText());
}

TEST_F(PairingTest, AnExistingRecordWithItsJobRunningInstallsNothing) {
    scriptTools();
    writePairing();
    makeScripted();
    prepare();
    EXPECT_TRUE(setup->invitation->has_value()) << *setup->notice;
    EXPECT_EQ(runner.count(scriptTool), 0u);
    EXPECT_EQ(runner.count(jobTool), 2u);
    EXPECT_TRUE(*setup->wirelessRunning);

    // A repair reinstalls all the same.
    prepare(true);
    EXPECT_EQ(runner.count(scriptTool), 1u);
    EXPECT_TRUE(setup->invitation->has_value());
}

TEST_F(PairingTest, TheGateLeavesTheCodeAloneAndASecondCallWaits) {
    runner.answer(probeTool, {{"", 1}});
    makeScripted();
    prepare();
    EXPECT_EQ(*setup->notice, "未检测到屏幕共享。请开启屏幕共享并检查是否允许当前账户访问，然后重新检查。");
    EXPECT_EQ(runner.count(jobTool), 0u);

    setup->busy = true;
    prepare();
    EXPECT_EQ(runner.count(probeTool), 1u);
}

TEST_F(PairingTest, EveryFailureEndsWithoutCodeAndKeepsWhatWasInstalled) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string notice;
    };
    const std::string prefix = "设置未完成：";
    const std::vector<Case> cases = {
        {"empty account", [this] { setup->account = " \n"; }, prefix + SetupError::text(SetupError::Case::account)},
        {"64-byte account", [this] { setup->account = std::string(64, 'a'); },
         prefix + SetupError::text(SetupError::Case::account)},
        {"NUL in account", [this] { setup->account = std::string("a\0b", 3); },
         prefix + SetupError::text(SetupError::Case::account)},
        {"invalid record", [this] { files::writeFileAtomic(pairingURL(), "{\"id\":\"x\",\"key\":\"\"}"); }, ""},
        {"cancelled authorisation",
         [this] { runner.answer(scriptTool, {{"execution error: User canceled. (-128)", 1}}); },
         prefix + "已取消系统授权，服务设置未完成。"},
        {"job not running",
         [this] {
             runner.answer(jobTool, {{"", 113}});
             runner.answer(jobTool, {{"", 113}});
         },
         prefix + SetupError::text(SetupError::Case::service)},
        {"registry blocked",
         [this] {
             std::filesystem::create_directories(pairingURL().parent_path() / "devices");
             files::writeFileAtomic(pairingURL().parent_path() / "devices" / "registry.json", "not json");
         },
         prefix + "已配对 iPad 列表不可用，请先在“已配对的 iPad”中重建配对列表。"},
        {"host tool fails", [this] { runner.answer(hostTool, {{"mac-mini", 1}}); },
         prefix + SetupError::text(SetupError::Case::host)},
        {"host empty", [this] { runner.answer(hostTool, {{"", 0}}); }, prefix + SetupError::text(SetupError::Case::host)},
        {"host is an error text", [this] { runner.answer(hostTool, {{"LocalHostName: not set", 0}}); },
         prefix + SetupError::text(SetupError::Case::host)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runner = ScriptedRunner();
        std::filesystem::remove_all(pairingURL().parent_path());
        std::filesystem::create_directories(pairingURL().parent_path());
        // A code from before, which every failure ends.
        scriptTools();
        writePairing();
        makeScripted();
        prepare();
        ASSERT_TRUE(setup->invitation->has_value());
        setup->showPairing();
        runner = ScriptedRunner();
        // Answers the case arranges come first; then everything would succeed.
        std::filesystem::remove(pairingURL());
        c.arrange();
        scriptTools();
        prepare();
        if (!c.notice.empty()) EXPECT_EQ(*setup->notice, c.notice);
        else EXPECT_EQ(setup->notice->rfind(prefix, 0), 0u) << *setup->notice;
        expectNoCode();
        EXPECT_EQ(windows.back()->closed, 1);
    }
}

TEST_F(PairingTest, AFailedFirstInstallationLeavesNoIPadThatWasNeverPaired) {
    // The script takes the new record, but the job does not run afterwards; by the time the job
    // is asked again a listener set starting with the record has imported it, as the wireless
    // bridge's does.
    scriptTools();
    runner.answer(jobTool, {{"", 113}});
    runner.answer(jobTool, {{"", 113}});
    const auto devices = pairingURL().parent_path() / "devices";
    std::filesystem::create_directories(devices);
    std::filesystem::permissions(devices, std::filesystem::perms::owner_all);
    auto imported = std::make_shared<bool>(false);
    auto s = scriptedSystem();
    s.runner = [this, devices, imported](Op op, std::string tool, std::vector<std::string> args, double t) {
        if (tool == jobTool && !*imported && std::filesystem::exists(pairingURL())) {
            shared::PairingRegistryStore(devices).migrateIfAbsent(pairingURL(), rt.wallNow());
            *imported = true;
        }
        return installingRun(runner.function(), pairingURL(), std::move(op), std::move(tool), std::move(args), t);
    };
    makeSetup(pairingSystem(std::move(s)));
    prepare();
    EXPECT_EQ(*setup->notice, "设置未完成：" + SetupError::text(SetupError::Case::service));
    expectNoCode();
    ASSERT_TRUE(*imported) << "the script installed the record";
    // The record stays installed; the registry holds no iPad for it.
    EXPECT_TRUE(std::filesystem::exists(pairingURL()));
    const auto stored = shared::PairingRegistryStore(devices).load();
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->devices.empty()) << stored->devices.front().name;
    runToEnd(setup->refresh());
    EXPECT_TRUE(setup->pairedDevices->empty());
}

TEST_F(PairingTest, TheLoginAccountOfTheStartupTrust) {
    makeScripted();
    EXPECT_EQ(Peer::startupLoginAccount(*setup, "tester"), "tester");
    EXPECT_EQ(Peer::startupLoginAccount(*setup, "TEST user"), "tester");
    EXPECT_EQ(Peer::startupLoginAccount(*setup, "someone"), std::nullopt);

    // 63 bytes pass; a long name is cut by characters.
    scriptTools();
    writePairing();
    setup->account = std::string(21, 'x') + "名字名字名字名字名字名字名字";
    ASSERT_EQ(setup->account->size(), 63u);
    macName = std::string(99, 'm') + "名字";
    prepare();
    ASSERT_TRUE(setup->invitation->has_value()) << *setup->notice;
    EXPECT_EQ((*setup->invitation)->macName, std::string(99, 'm') + "名");
}

TEST_F(PairingTest, TheWindowExpiryAndTheListenerEvents) {
    scriptTools();
    writePairing();
    makeScripted();
    setup->showPairing();
    EXPECT_TRUE(windows.empty());
    prepare();
    setup->showPairing();
    setup->showPairing();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0]->shown, 2);

    // Expiry keeps the window and stops the listener.
    rt.advance(600);
    EXPECT_TRUE(*setup->pairingExpired);
    EXPECT_FALSE(setup->invitation->has_value());
    EXPECT_FALSE(Peer::hasPairingIssuer(*setup));
    EXPECT_EQ(*setup->notice, "配对码已过期。已有配对保留，点击重新生成后再扫码。");
    EXPECT_EQ(windows[0]->closed, 0);

    // A new code closes the old window; the close it reports ends nothing of the new code.
    prepare();
    EXPECT_EQ(windows[0]->closed, 1);
    EXPECT_FALSE(*setup->pairingExpired);
    setup->showPairing();
    ASSERT_EQ(windows.size(), 2u);
    windows[0]->closeByPerson();
    EXPECT_TRUE(setup->invitation->has_value());

    // A late event of the replaced listener changes nothing; the current one's does.
    const auto current = Peer::issuerGeneration(*setup);
    Peer::redeemedBy(*setup, current - 1);
    EXPECT_FALSE(*setup->pairingConsumed);
    Peer::issuerStopped(*setup, current - 1, shared::PairingExchangeStopReason::listenerFailed);
    EXPECT_TRUE(setup->invitation->has_value());

    // A listener that fails while its code is shown ends the code.
    Peer::issuerStopped(*setup, current, shared::PairingExchangeStopReason::listenerFailed);
    EXPECT_FALSE(setup->invitation->has_value());
    EXPECT_TRUE(*setup->pairingExpired);
    EXPECT_EQ(*setup->notice, std::string(description(shared::PairingExchangeErrorCase::unavailable)));

    // Closing the window by hand ends everything.
    windows[1]->closeByPerson();
    EXPECT_FALSE(*setup->pairingExpired);
    EXPECT_EQ(windows[1]->closed, 1);
    setup->hidePairing();
    EXPECT_EQ(windows[1]->closed, 1);
}

TEST_F(PairingTest, ExportWritesAPrivateTicketFile) {
    scriptTools();
    writePairing();
    makeScripted();
    prepare();
    ASSERT_TRUE(setup->invitation->has_value());
    const auto ticket = **setup->invitation;
    const auto file = folder.path() / "我的Mac.zendrift-pair";

    rt.run(setup->exportPairing());
    EXPECT_FALSE(std::filesystem::exists(file));
    ASSERT_EQ(presenter->shownPanels().size(), 1u);
    EXPECT_EQ(presenter->shownPanels()[0].fileName, "我的Mac.zendrift-pair");
    EXPECT_EQ(presenter->shownPanels()[0].message, ConnectionSetup::pairingExportMessage);
    EXPECT_TRUE(setup->invitation->has_value());

    presenter->answerSavePanel(file);
    rt.run(setup->exportPairing());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(shared::PairingTicket::decode(files::readFile(file, 8192), rt.wallNow()), ticket);
    EXPECT_EQ(*setup->notice, "");

    // Into a folder that does not exist: no file, and the reason.
    presenter->answerSavePanel(folder.path() / "missing" / "x.zendrift-pair");
    rt.run(setup->exportPairing());
    EXPECT_EQ(setup->notice->rfind("配对文件未保存：", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "missing"));

    // After expiry: no panel, and the code ends as expired.
    rt.clock()->setWall(ticket.expiresAt);
    rt.run(setup->exportPairing());
    EXPECT_EQ(presenter->shownPanels().size(), 3u);
    EXPECT_TRUE(*setup->pairingExpired);
    EXPECT_FALSE(Peer::hasPairingIssuer(*setup));
}

// The real tools and a real iPad end on loopback: the script installs the record through the
// administrator-rights shim, the job tool's shim reports the job, and the exchange client redeems
// the code it scanned.
class PairingRedemptionTest : public PairingTest {
protected:
    PairingRedemptionTest() {
        authorization("approve");
        installService("zendrift-wireless", std::filesystem::path(ZD_FAKE_RELAY_DIR) / "zendrift-wireless");
    }
    void makeReal() {
        auto s = realSystem();
        auto real = s.runner;
        auto scripted = runner.function();
        // No screen-sharing server here, and the host name is the one the private hosts file
        // knows: only the probe and the host name are scripted.
        s.runner = [real, scripted](Op op, std::string tool, std::vector<std::string> args, double t) {
            return tool == probeTool || tool == hostTool ? scripted(std::move(op), std::move(tool), std::move(args), t)
                                                         : real(std::move(op), std::move(tool), std::move(args), t);
        };
        makeSetup(pairingSystem(std::move(s)));
        realTools = true;
        runner.answer(probeTool, {{"", 0}});
        runner.answer(hostTool, {{"mac-mini", 0}});
    }
    void SetUp() override {
        if (!hosts.ready()) GTEST_SKIP() << hosts.whyNot();
    }
    // The iPad: scans the code and redeems it; holding the connection, it can confirm on it.
    std::shared_ptr<shared::PairingExchangeClient> redeem(std::optional<shared::PairingInvitation>& received,
                                                          bool perDevice, bool hold) {
        const auto scanned = scannedText(**setup->qrImage, folder.path() / "scan.pgm");
        EXPECT_EQ(scanned, (*setup->invitation)->qrText());
        const auto ticket = shared::PairingTicket::decodeQR(scanned, rt.wallNow());
        shared::PairingExchangeClient::RequestBuilder builder;
        if (perDevice) builder = [](const Data&) { return shared::PairingRedemptionRequest("iPad"); };
        auto client = shared::PairingExchangeClient::make(ticket, hold, builder, *clientQueue, *requestQueue);
        bool done = false;
        std::exception_ptr error;
        client->start([&](std::optional<shared::PairingInvitation> invitation, std::exception_ptr e) {
            received = std::move(invitation);
            error = e;
            done = true;
        });
        zd::testing::requireUntil(rt, [&] { return done; });
        if (error) std::rethrow_exception(error);
        return client;
    }
    shared::PairingPersistenceConfirmation confirm(const std::shared_ptr<shared::PairingExchangeClient>& client) {
        std::optional<shared::PairingPersistenceConfirmation> answer;
        client->confirmPersistence([&](shared::PairingPersistenceConfirmation c) { answer = c; });
        zd::testing::requireUntil(rt, [&] { return answer.has_value(); });
        rt.runReady();
        return *answer;
    }

    // The iPad reaches the Mac by the name in the ticket, as it would over the local network.
    zd::testing::PrivateHosts hosts{folder.path() / "hosts", {"mac-mini.local"}};
    std::shared_ptr<Queue> clientQueue = rt.makeQueue("studio.halvek.zendrift.test-ipad");
    std::shared_ptr<Queue> requestQueue = rt.makeQueue("studio.halvek.zendrift.test-ipad-request");
};

TEST_F(PairingRedemptionTest, TheSharedRecordGoesToTheIPadWithoutARegistry) {
    makeReal();
    auto preparing = spawn(rt.executor(), rt.op(), [this](Op) { return setup->preparePairing(false); });
    // Once the wireless service runs the new record, the model gives a registry its time and goes on
    // with the shared record: its virtual seconds pass here whenever it has nothing else to do.
    const zd::testing::WaitTurn waitingForARegistry = [&] {
        if (modelTurn()) return true;
        if (*setup->wirelessRunning) rt.advance(ConnectionSetup::registryWaitInterval);
        return false;
    };
    zd::testing::requireUntil([&] { return preparing.isDone(); }, waitingForARegistry);
    preparing.get();
    ASSERT_TRUE(setup->qrImage->has_value()) << *setup->notice;
    EXPECT_TRUE(*setup->wirelessRunning);
    const auto installed = setupStatus::sharedPairingRecord(pairingURL());
    ASSERT_TRUE(installed);
    EXPECT_TRUE(temporaryCopies().empty());

    // It leaves without confirming: the code is used, its listener stays for a later receipt.
    std::optional<shared::PairingInvitation> received;
    auto client = redeem(received, false, false);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->pairing, *installed);
    EXPECT_EQ(received->host, "mac-mini.local");
    zd::testing::requireUntil(rt, [&] { return *setup->pairingConsumed; });
    EXPECT_FALSE(setup->invitation->has_value());
    EXPECT_FALSE(setup->qrImage->has_value());
    EXPECT_FALSE(*setup->pairingConfirmed);
    EXPECT_EQ(*setup->notice, redeemedNotice);
    EXPECT_TRUE(Peer::hasPairingIssuer(*setup));

    // Its receipt, sent over a new connection, confirms the record.
    std::optional<shared::PairingPersistenceReceipt> receipt;
    bool answered = false;
    client->persistenceReceipt([&](std::optional<shared::PairingPersistenceReceipt> r) {
        receipt = std::move(r);
        answered = true;
    });
    zd::testing::requireUntil(rt, [&] { return answered; });
    ASSERT_TRUE(receipt);
    auto retry = spawn(rt.executor(), rt.op(), [this, receipt](Op op) { return receipt->retry(op, *clientQueue); });
    zd::testing::requireUntil(rt, [&] { return retry.isDone() && *setup->pairingConfirmed; });
    EXPECT_EQ(retry.get(), shared::PairingPersistenceConfirmation::confirmed);
    EXPECT_EQ(*setup->notice, "iPad 已确认保存配对。继续完成连接设置，即可开始使用。");
    EXPECT_EQ(defaults->string(ConnectionSetup::receiptFingerprintKey), Peer::fingerprint(*setup));
}

TEST_F(PairingRedemptionTest, EachIPadGetsItsOwnCredentialFromAReadyRegistry) {
    const auto pairing = writePairing();
    const shared::PairingRegistryStore registry(pairingURL().parent_path() / "devices");
    std::filesystem::create_directories(registry.directory());
    std::filesystem::permissions(registry.directory(), std::filesystem::perms::owner_all);
    registry.save(shared::PairingRegistry(pairing.id));
    makeReal();
    prepare();
    ASSERT_TRUE(setup->qrImage->has_value()) << *setup->notice;
    EXPECT_EQ((*setup->invitation)->perDevice, 1);

    std::optional<shared::PairingInvitation> received;
    auto client = redeem(received, true, true);
    ASSERT_TRUE(received && received->deviceID);
    EXPECT_NE(received->pairing, pairing);
    const auto stored = registry.load();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->devices.size(), 1u);
    EXPECT_EQ(stored->devices[0].deviceID, *received->deviceID);

    // The shared record changed before the iPad's receipt came: it is not taken for the new one.
    files::writeFileAtomic(pairingURL(), shared::WirelessPairing::generate().encoded());
    confirm(client);
    zd::testing::requireUntil(rt, [&] { return *setup->pairingConsumed && !setup->notice->empty() && *setup->notice != redeemedNotice; });
    EXPECT_FALSE(setup->invitation->has_value());
    EXPECT_EQ(*setup->notice, "本机配对已变更，请重新打开配对码核对；未将旧回执用于新配对。");
    EXPECT_FALSE(*setup->pairingConfirmed);
    EXPECT_FALSE(defaults->string(ConnectionSetup::receiptFingerprintKey));
}

}  // namespace
}  // namespace zd::controller::testing
