// A simulated iPad pairs with the running controller through the picture of its code, and the
// control tool of the bundle switches the modes of the simulated world under the application's
// dashboard.
#include <gtest/gtest.h>

#include <QImage>

#include <csignal>
#include <thread>

#include "Platform/SystemJobs.hpp"
#include "Shared/Links/BridgeStatus.hpp"
#include "Shared/Pairing/PairingRegistryStore.hpp"
#include "Tests/Fixtures/QRScan.hpp"
#include "Tests/EndToEnd/Pairing/EndToEndWorld.hpp"
#include "Tests/Fixtures/ScreenGrab.hpp"
#include "Tests/Fixtures/FakeIPad.hpp"
#include "Tests/Fixtures/FileChecks.hpp"
#include "Tests/Fixtures/WindowManagerDisplay.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::testing {
namespace {

// Every folder under `root` 0700 and every file 0600.
void expectPrivateTree(const std::filesystem::path& root) {
    EXPECT_EQ(modeOf(root), 0700u) << root;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        EXPECT_EQ(modeOf(e.path()), e.is_directory() ? 0700u : 0600u) << e.path();
    }
}

// The application's code view, drawn offscreen over a connection setup that shows what the
// controller's pairing window was given, saved for review as `name`.png; the picture's path.
std::filesystem::path renderCodeView(const Json& shown, const std::string& name) {
    const Json fixture{{"connectionSetup",
                        {{"qrPicture", shown["picture"]},
                         {"invitation", {{"macName", shown["macName"]}, {"expiresIn", shown["expiresIn"]}}}}}};
    const auto dir = std::filesystem::path(ZD_BINARY_DIR) / "ui-snapshots" / "EndToEnd";
    std::filesystem::create_directories(dir);
    const auto picture = dir / (name + ".png");
    Program tool(ZD_VIEWS_SNAPSHOT,
                 {"--qml", ZD_PAIRING_CODE_VIEW, "--size", "440x590", "--fixture", fixture.dump(), "--out", picture.string()},
                 {{"QT_QPA_PLATFORM", "offscreen"}, {"QT_QUICK_BACKEND", "software"}});
    const auto drawn = tool.wait(std::chrono::seconds(60));
    EXPECT_EQ(drawn.status, 0) << drawn.out << drawn.err;
    return picture;
}

class EndToEndPairing : public EndToEndWorld {
protected:
    // Until the device listener of every service in the bridge's status satisfies `done`.
    bool waitForBridge(const std::function<bool(const shared::BridgeStatus::Listener&)>& done) {
        return zd::testing::waitUntil([&] {
            const auto text = files::readFileIfExists(registryFolder() / shared::BridgeStatusStore::fileName, 1 << 16);
            if (!text) return false;
            const auto status = shared::BridgeStatus::decode(*text);
            bool all = !status.services.empty();
            for (const auto& [name, service] : status.services) all = all && done(service.device);
            return all;
        });
    }
};

TEST_F(EndToEndPairing, TheScannedCodePairsTheIPadWhichOutlivesAKilledControllerUntilItIsRemoved) {
    if (!enterWorld()) GTEST_SKIP() << reason;
    startController({{"ZD_HEADLESS_PAIRING", folder.path().string()}});
    const auto shown = waitForLine("\"pairingShown\"", {}, std::chrono::seconds(90));
    ASSERT_TRUE(shown) << controller->readLines(0);
    // The service script installed the shared record and started the bridge, which made the
    // registry: the code is a per-iPad one.
    EXPECT_TRUE(std::filesystem::exists(wirelessSupport() / "pairing.json"));
    const auto jobs = store.get<sim::SystemJobsState>().jobs;
    ASSERT_EQ(jobs.count("studio.halvek.zendrift.wireless-bridge"), 1u);

    // What the person sees: the code view drawn by the application's view, and read from that.
    const auto text = zd::testing::scanQRCode(renderCodeView(*shown, "pairing-code"));
    ASSERT_EQ(text.rfind("orvo-pair-v2:", 0), 0u) << text;
    const auto paired = FakeIPad::pair(text, "客厅 iPad");
    ASSERT_TRUE(paired.invitation.deviceID) << "a credential of its own";
    EXPECT_EQ(paired.invitation.host, platform::shortHostName() + ".local");
    EXPECT_EQ(paired.invitation.macName, (*shown)["macName"].get<std::string>()) << "the name the view showed";
    EXPECT_EQ(paired.confirmation, shared::PairingPersistenceConfirmation::confirmed);
    ASSERT_EQ(paired.catalog.macs().size(), 1u);
    EXPECT_EQ(paired.catalog.selected()->tlsIdentity(), *paired.invitation.deviceID);

    // The controller shows it among the paired iPads, confirmed.
    const auto deviceID = *paired.invitation.deviceID;
    const auto listed = waitForLine("\"pairing\"", [&](const Json& line) {
        for (const auto& d : line["pairedDevices"])
            if (d["deviceID"] == deviceID) return line["confirmed"] == true;
        return false;
    });
    ASSERT_TRUE(listed) << controller->readLines(0);
    EXPECT_EQ((*listed)["code"], false) << "the code is used once";
    for (const auto& d : (*listed)["pairedDevices"]) {
        if (d["deviceID"] == deviceID) {
            EXPECT_EQ(d["name"], "客厅 iPad");
        }
    }

    // On disk: the registry holds it, privately.
    const shared::PairingRegistryStore registry(registryFolder());
    const auto stored = registry.load();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->devices.size(), 1u);
    EXPECT_EQ(stored->devices[0].deviceID, deviceID);
    EXPECT_EQ(stored->devices[0].name, "客厅 iPad");
    expectPrivateTree(registryFolder());
    // The bridge listens for it with its own key.
    EXPECT_TRUE(waitForBridge([](const shared::BridgeStatus::Listener& l) { return l.state == "ready" && l.credentials == 1; }))
        << files::readFileIfExists(registryFolder() / shared::BridgeStatusStore::fileName, 1 << 16).value_or("");

    // Killed outright, the controller loses nothing: the registry is as it was, the bridge it
    // installed runs on, and the next controller lists the iPad again.
    const auto before = sha256Of(registryFolder() / "registry.json");
    controller->signal(SIGKILL);
    EXPECT_EQ(controller->wait().status, 128 + SIGKILL);
    controller.reset();
    EXPECT_EQ(sha256Of(registryFolder() / "registry.json"), before);
    expectPrivateTree(registryFolder());
    const auto bridge = store.get<sim::SystemJobsState>().jobs.at("studio.halvek.zendrift.wireless-bridge");
    EXPECT_EQ(::kill(static_cast<pid_t>(bridge.pid), 0), 0) << "the wireless bridge ended with the controller";
    seen = 0;
    startController();
    EXPECT_TRUE(waitForLine("\"pairing\"", [&](const Json& line) {
        for (const auto& d : line["pairedDevices"])
            if (d["deviceID"] == deviceID) return true;
        return false;
    })) << controller->readLines(0);

    // Removed in the paired-devices view: gone from the list and the registry, and the bridge's
    // listener for it with it; the shared record stays.
    const auto record = sha256Of(wirelessSupport() / "pairing.json");
    controller->signal(SIGUSR1);
    const auto removed = waitForLine("\"removed\"");
    ASSERT_TRUE(removed) << controller->readLines(0);
    EXPECT_TRUE((*removed)["pairedDevices"].empty()) << removed->dump();
    const auto after = registry.load();
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->devices.empty());
    expectPrivateTree(registryFolder());
    EXPECT_TRUE(waitForBridge([](const shared::BridgeStatus::Listener& l) { return l.credentials == 0 && l.state != "ready"; }))
        << files::readFileIfExists(registryFolder() / shared::BridgeStatusStore::fileName, 1 << 16).value_or("");
    EXPECT_EQ(sha256Of(wirelessSupport() / "pairing.json"), record);

    stopController();
    EXPECT_EQ(stopped.status, 0) << stopped.err;
}

// The application itself is the controller here, its main window on a display with a window
// manager, so that the dashboard a person sees can be looked at after each switch.
class EndToEndModes : public EndToEndWorld {
protected:
    ~EndToEndModes() override {
        if (app) {
            app->signal(SIGTERM);
            app->wait(std::chrono::seconds(20));
        }
    }
    std::map<std::string, std::string> onDisplay() const {
        auto env = environment();
        env["QT_QPA_PLATFORM"] = "xcb";
        env["QT_QUICK_BACKEND"] = "software";
        env["DISPLAY"] = display->display();
        return env;
    }
    ProgramOutput toolOnDisplay(const std::vector<std::string>& arguments) { return controlTool(arguments, onDisplay()); }
    // The screen once it has stopped changing, saved for review under `name`.
    QImage dashboard(const std::string& name) {
        QImage last = grabScreen(display->display());
        for (int i = 0; i < 100; ++i) {
            const QImage next = grabScreen(display->display());
            if (next == last) break;
            last = next;
        }
        const auto dir = std::filesystem::path(ZD_BINARY_DIR) / "ui-snapshots" / "EndToEnd";
        std::filesystem::create_directories(dir);
        EXPECT_TRUE(last.save(QString::fromStdString((dir / (name + ".png")).string()))) << name;
        return last;
    }

    std::unique_ptr<WindowManagerDisplay> display;
    std::unique_ptr<Program> app;
};

Json reply(const ProgramOutput& out) {
    try {
        return json::parse(out.out);
    } catch (const std::exception&) {
        ADD_FAILURE() << "not a reply: " << out.out << out.err;
        return Json::object();
    }
}

TEST_F(EndToEndModes, TheToolSwitchesTheSimulatedWorldAndTheDashboardShowsIt) {
    if (!enterWorld()) GTEST_SKIP() << reason;
    display = std::make_unique<WindowManagerDisplay>();
    if (display->unavailable()) GTEST_SKIP() << WindowManagerDisplay::whyUnavailable;
    ASSERT_TRUE(display->running());
    const auto program = std::filesystem::path(ZD_BUNDLE_DIR) / "Contents" / "MacOS" / "zendrift-controller";
    app = std::make_unique<Program>(program.string(), std::vector<std::string>{}, onDisplay());

    // Its first answer: the controller is up (the tool opened the application, which found it
    // running and handed over).
    auto out = toolOnDisplay({"status"});
    auto r = reply(out);
    ASSERT_EQ(out.status, 0) << out.out << out.err << app->wait(std::chrono::seconds(1)).err;
    EXPECT_EQ(r["demo"], false);

    out = toolOnDisplay({"mac"});
    r = reply(out);
    EXPECT_EQ(out.status, 0) << out.out << out.err;
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(r["snapshot"]["sidecar"], "connected");
    EXPECT_TRUE(targetConnected());
    const auto inMacMode = r["snapshot"];
    out = toolOnDisplay({"status"});
    r = reply(out);
    EXPECT_EQ(out.status, 0) << out.out << out.err;
    EXPECT_EQ(r["snapshot"]["sidecar"], "connected");
    EXPECT_EQ(r["snapshot"]["universal"], inMacMode["universal"]) << r.dump();
    const QImage inMac = dashboard("dashboard-mac");

    out = toolOnDisplay({"ipad"});
    r = reply(out);
    EXPECT_EQ(out.status, 0) << out.out << out.err;
    EXPECT_EQ(r["snapshot"]["universal"], "connected");
    EXPECT_FALSE(targetConnected());
    out = toolOnDisplay({"status"});
    r = reply(out);
    EXPECT_EQ(r["snapshot"]["sidecar"], "disconnected");
    EXPECT_EQ(r["snapshot"]["universal"], "connected");
    const QImage inIPad = dashboard("dashboard-ipad");
    EXPECT_NE(inMac, inIPad) << "the dashboard did not change with the mode";

    // Sleep wants its confirmation; with it the simulated Mac is asked to sleep once.
    out = toolOnDisplay({"sleep"});
    EXPECT_NE(out.status, 0) << out.out << out.err;
    EXPECT_EQ(store.get<sim::PowerState>().sleepRequests, 0);
    out = toolOnDisplay({"sleep", "--confirm-sleep"});
    r = reply(out);
    EXPECT_EQ(out.status, 0) << out.out << out.err;
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(store.get<sim::PowerState>().sleepRequests, 1);
    dashboard("dashboard-sleep");

    app->signal(SIGTERM);
    const auto ended = app->wait(std::chrono::seconds(20));
    EXPECT_EQ(ended.status, 0) << ended.err;
    app.reset();
}

}  // namespace
}  // namespace zd::testing
