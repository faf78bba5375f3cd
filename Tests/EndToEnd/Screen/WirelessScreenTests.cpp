// Over Wi-Fi: the iPad finds the Mac's video service and the wireless bridge through Bonjour,
// proves itself, sees the screen and drives it; and what a killed service leaves behind.
#include <signal.h>

#include "Shared/Companion/MacConnectionCredential.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/EndToEnd/Screen/ScreenSession.hpp"
#include "Tests/Fixtures/EventLines.hpp"
#include "Tests/Fixtures/KeylessPeers.hpp"

// The encoder library keeps a few buffers of every encoder it opened until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace zd::endtoend::testing {
namespace {

using shared::MacConnectionCredential;
using shared::MacConnectionService;

class WirelessScreen : public ScreenSessionTest {
protected:
    void TearDown() override {
        if (bridge) {
            bridge->signal(SIGTERM);
            bridge->wait();
        }
        bridge.reset();
        ScreenSessionTest::TearDown();
    }
    void startBridge() {
        bridge = std::make_unique<Program>(ZD_WIRELESS_BRIDGE, std::vector<std::string>{pairingURL().string()}, environment());
        ASSERT_TRUE(relayListening(*bridge)) << bridge->readLines(0);
    }
    // The bytes of every file the programs keep on disk, by path.
    std::map<fs::path, std::string> filesOnDisk() const {
        std::map<fs::path, std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(wireless()))
            if (entry.is_regular_file() && entry.path().filename() != "bridge-status.json")
                out[entry.path()] = files::readFile(entry.path(), 1 << 20);
        return out;
    }

    // The video service has written the closing line of `count` sessions (bounded wait).
    bool sessionsEnded(std::size_t count) {
        return waitForOutput(*video, [count](const std::string& out) {
            std::size_t ended = 0;
            for (auto at = out.find("video time="); at != std::string::npos; at = out.find("video time=", at + 1)) ++ended;
            return ended >= count;
        });
    }

    std::unique_ptr<Program> bridge;
};

TEST_F(WirelessScreen, TheIPadFindsTheVideoServiceThroughBonjourSeesThePatternAndDrivesTheScreen) {
    writeRegistry(registry(2));
    startVideo();
    struct Case {
        const char* what;
        MacConnectionCredential credential;
        shared::net::Port port;
    };
    const Case cases[] = {
        {"the iPad's own key, with its device proof", deviceCredential(2), 52091},
        {"the shared pairing's key", sharedCredential(), 51991},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto endpoint = FakeIPad::find(discovery, c.credential, MacConnectionService::video);
        ASSERT_TRUE(endpoint) << "not advertised: " << *c.credential.serviceName(MacConnectionService::video);
        EXPECT_EQ(endpoint->port, c.port);
        auto& ipad = connect(*endpoint, c.credential);
        ASSERT_TRUE(ipad.waitFor(showsPattern)) << "PSNR "
                                                << (ipad.snapshot().lastPicture ? patternPSNR(*ipad.snapshot().lastPicture) : 0)
                                                << "\n" << video->readLines(0);
        const auto r = ipad.snapshot();
        RecordProperty(std::string("psnr_port_") + std::to_string(c.port), std::to_string(patternPSNR(*r.lastPicture)));
        EXPECT_EQ(r.controls.front().kind, "hello");
        EXPECT_TRUE(r.has("authenticated"));
        ASSERT_FALSE(r.formats.empty());
        EXPECT_EQ(r.formats.front().width, screenWidth);
        EXPECT_EQ(r.decodeFailures, 0);
        expectInputReachesTheScreen(ipad, 100 + 20 * static_cast<int>(&c - cases), 60);

        // A change on the screen reaches the iPad.
        ASSERT_TRUE(window_->fill(0x000000));
        EXPECT_TRUE(ipad.waitFor([](const Record& r) { return r.lastPicture && r.lumaAt(160, 120) < 30; }));
        ASSERT_TRUE(window_->fill(PatternWindow::white));
        EXPECT_TRUE(ipad.waitFor([](const Record& r) { return r.lastPicture && r.lumaAt(160, 120) > 220; }));
        repaintPattern();
        ipad.close();
        // The session's closing line, before the next one may start.
        ASSERT_TRUE(sessionsEnded(static_cast<std::size_t>(&c - cases + 1)));
    }
    EXPECT_GE(countEvents(video->readLines(0), "device_admitted"), 1u);
}

TEST_F(WirelessScreen, AnIPadWithoutTheKeyOrTheProofGetsNothing) {
    writeRegistry(registry(1));
    startVideo();
    const auto endpoint = FakeIPad::find(discovery, deviceCredential(1), MacConnectionService::video);
    ASSERT_TRUE(endpoint);
    struct Case {
        const char* what;
        MacConnectionCredential credential;
        bool proof;
    };
    const Case cases[] = {
        {"a device ID and key the registry never held", deviceCredential(5), true},
        {"the right key without the device proof", deviceCredential(1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto options = account();
        if (c.proof) options.proof = c.credential;
        ipads.push_back(std::make_unique<FakeIPad>(
            *endpoint, c.credential.clientParameters(shared::net::ServiceClass::interactiveVideo), options));
        ipads.back()->connect();
        ASSERT_TRUE(ipads.back()->waitFor(closed));
        EXPECT_TRUE(ipads.back()->snapshot().controls.empty());
        EXPECT_EQ(ipads.back()->snapshot().frames, 0);
    }
    EXPECT_EQ(countEvents(video->readLines(0), "device_admitted"), 0u);
}

TEST_F(WirelessScreen, TheIPadsOwnScreenSharingGoesThroughTheBridgeUntilTheBridgeIsKilled) {
    writeRegistry(registry(1));
    startBridge();
    const auto credential = deviceCredential(1);
    const auto endpoint = FakeIPad::find(discovery, credential, MacConnectionService::relay);
    ASSERT_TRUE(endpoint) << bridge->readLines(0);
    RelayStream relay(*endpoint, credential);
    // x11vnc's greeting, through the relay.
    EXPECT_EQ(relay.waitForBytes(12).substr(0, 12), "RFB 003.008\n") << bridge->readLines(0);
    const auto before = filesOnDisk();

    // Killed mid-relay: the stream ends, the listener is gone and nothing on disk is lost.
    bridge->signal(SIGKILL);
    bridge->wait();
    bridge.reset();
    EXPECT_TRUE(relay.waitForEnd());
    RelayStream refused(*endpoint, credential);
    EXPECT_TRUE(refused.waitForEnd());
    EXPECT_EQ(refused.waitForBytes(1), "");
    EXPECT_EQ(filesOnDisk(), before);
    const auto status = files::readFileIfExists(devices() / "bridge-status.json", 65536);
    if (status) {
        EXPECT_NO_THROW((void)json::parse(*status));
    }

    // The bridge started again (as its job is) serves again.
    startBridge();
    const auto again = FakeIPad::find(discovery, credential, MacConnectionService::relay);
    ASSERT_TRUE(again);
    RelayStream next(*again, credential);
    EXPECT_EQ(next.waitForBytes(12).substr(0, 12), "RFB 003.008\n");
}

TEST_F(WirelessScreen, ConnectionsWithoutAKeyNeverKeepThePairedIPadOut) {
    writeRegistry(registry(1));
    startVideo();
    startBridge();
    // More silent peers of another address on each of the programs' ports than any of their
    // limits: the relays' two, the proof's eight, the shared-pairing handoff's four, the pools' own.
    const std::size_t many = 20;
    std::vector<std::unique_ptr<zd::testing::KeylessPeers>> silent;
    for (const std::uint16_t port : {51989, 52089, 51990, 52090, 51991, 52091}) {
        silent.push_back(std::make_unique<zd::testing::KeylessPeers>(
            "127.0.0.3", zd::testing::KeylessPeers::Target{"127.0.0.1", port},
            zd::testing::KeylessPeers::Plan{zd::testing::KeylessPeers::Kind::hold, many}));
        ASSERT_TRUE(silent.back()->waitUntilConnected(many));
    }
    // The per-device listeners refused theirs past their places.
    const auto gaveWay = [](const std::string& out, const std::string& service) {
        std::size_t n = 0;
        for (const auto& e : eventsIn(out))
            if (e.value("service", "") == service && e.value("reason", "") == "capacity") n += zd::testing::refusalsIn(e);
        return n;
    };
    ASSERT_TRUE(waitForOutput(*bridge, [&](const std::string& out) {
        return gaveWay(out, "relay") >= 1 && gaveWay(out, "handoff") >= 1;
    })) << bridge->readLines(0);
    ASSERT_TRUE(waitForOutput(*video, [&](const std::string& out) { return gaveWay(out, "video") >= 1; }));

    const auto at = [](shared::net::Port port) { return shared::net::Endpoint{"127.0.0.1", port}; };
    struct Case {
        const char* what;
        MacConnectionCredential credential;
        shared::net::Port relay, handoff, video;
    };
    const Case cases[] = {
        {"the iPad's own key, with its device proof", deviceCredential(1), 52089, 52090, 52091},
        {"the shared pairing's key", sharedCredential(), 51989, 51990, 51991},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Its relay: x11vnc's greeting comes through. (The screen-sharing server takes one client
        // at a time, so the relay goes before the video session comes.)
        {
            RelayStream relay(at(c.relay), c.credential);
            EXPECT_EQ(relay.waitForBytes(12).substr(0, 12), "RFB 003.008\n") << bridge->readLines(0);
            relay.close();
            ASSERT_TRUE(waitForOutput(*bridge, [&](const std::string& out) {
                return countEvents(out, "wireless_stream_ended") + countEvents(out, "stream_eof") >=
                       static_cast<std::size_t>(&c - cases + 1);
            })) << bridge->readLines(0);
        }

        // Its handoff session: the bridge answers the hello.
        RelayStream handoff(at(c.handoff), c.credential);
        ASSERT_TRUE(handoff.waitUntilProved()) << bridge->readLines(0);
        handoff.send(handoffHello());
        EXPECT_GE(handoff.waitForBytes(5).size(), 5u) << bridge->readLines(0);
        handoff.close();
        ASSERT_TRUE(waitForOutput(*bridge, [&](const std::string& out) {
            return countEvents(out, "handoff.control_closed") >= static_cast<std::size_t>(&c - cases + 1);
        }));

        // Its video session.
        auto& ipad = connect(at(c.video), c.credential);
        EXPECT_TRUE(ipad.waitFor([](const Record& r) { return r.has("authenticated"); })) << video->readLines(0);
        ipad.close();
        ASSERT_TRUE(sessionsEnded(static_cast<std::size_t>(&c - cases + 1)));
    }
    EXPECT_EQ(countEvents(bridge->readLines(0), "relay_capacity_reached"), 0u);
    EXPECT_EQ(countEvents(bridge->readLines(0), "handoff.control_ready"), 2u);
}

TEST_F(WirelessScreen, KillingTheVideoServiceMidSessionClosesItAndLosesNothingOnDisk) {
    writeRegistry(registry(1));
    startVideo();
    const auto credential = deviceCredential(1);
    const auto endpoint = FakeIPad::find(discovery, credential, MacConnectionService::video);
    ASSERT_TRUE(endpoint);
    auto& ipad = connect(*endpoint, credential);
    ASSERT_TRUE(ipad.waitFor(showsPattern)) << video->readLines(0);
    const auto before = filesOnDisk();

    video->signal(SIGKILL);
    video->wait();
    ASSERT_TRUE(ipad.waitFor(closed));
    EXPECT_EQ(filesOnDisk(), before);
    // Its listener went with it.
    auto& refused = connect(*endpoint, credential);
    ASSERT_TRUE(refused.waitFor(closed));
    EXPECT_EQ(refused.snapshot().frames, 0);

    // Started again, as the controller's restart does, it serves the iPad again.
    startVideo();
    const auto again = FakeIPad::find(discovery, credential, MacConnectionService::video);
    ASSERT_TRUE(again);
    auto& next = connect(*again, credential);
    EXPECT_TRUE(next.waitFor(showsPattern)) << video->readLines(0);
}

}  // namespace
}  // namespace zd::endtoend::testing
