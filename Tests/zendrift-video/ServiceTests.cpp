// The service in this process on a queue driven in virtual time, over real loopback sockets in a
// network namespace of its own (the service's ports are fixed): the admission's limits and the USB
// credential trial, whose retries and time-outs are timing rules.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "Shared/Handoff/HandoffRecords.hpp"
#include "Shared/Handoff/MacControlOwnership.hpp"
#include "SimWorld/Session.hpp"
#include "SimWorld/SimStore.hpp"
#include "Support/Output.hpp"
#include "Support/VirtualRuntime.hpp"
#include "Tests/Fixtures/FakeUsbmuxd.hpp"
#include "Tests/Fixtures/PrivateNetwork.hpp"
#include "Tests/Fixtures/ScopedEnv.hpp"
#include "Tests/Fixtures/ScriptedRFBConnection.hpp"
#include "Tests/Fixtures/ScriptedVideoPeer.hpp"
#include "Tests/zendrift-video/ProgramHarness.hpp"
#include "zendrift-video/Service/VideoService.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::video::testing {
namespace {

using namespace std::chrono_literals;

// A TCP client of a loopback port that never starts a TLS handshake.
class SilentClient {
public:
    explicit SilentClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~SilentClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    // The service closed its end.
    bool closedByPeer() const {
        char byte;
        const auto n = ::recv(fd_, &byte, 1, 0);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

class VideoServiceTest : public VideoProgramTest {
protected:
    void SetUp() override { ZD_REQUIRE_PRIVATE_NETWORK(network); }
    void TearDown() override {
        if (service) queue->sync([&] {
                if (service->listenerSet()) service->listenerSet()->stop();
            });
        rt.runReady();
        service.reset();
        rt.runReady();
    }

    // What the service holds, read on its queue.
    template <class F>
    auto onQueue(F read) -> decltype(read()) {
        return queue->sync(read);
    }
    std::size_t registered(const std::string& identity) {
        return onQueue([&] { return service->listenerSet()->connections().count(identity); });
    }
    std::size_t pending() {
        return onQueue([&] { return service->pendingLegacyStreams(); });
    }
    std::size_t tokens() {
        return onQueue([&] { return service->legacyTokenCount(); });
    }
    void startService(std::function<VideoPeerServices()> peerServices = nullptr) {
        if (!peerServices)
            peerServices = [this] { return VideoPeerServices::standard("/nowhere/zendrift-video", rt.executors(), rt.op()); };
        auto paths = VideoServicePaths{pairingURL(), devices(), jobFile(), muxSocket()};
        service = VideoService::make({
            .queue = queue,
            .paths = paths,
            .peerServices = std::move(peerServices),
            .parentProcess = [] { return pid_t{1}; },
            .exit = [this](int status) { exits.push_back(status); },
            .discovery = nullptr,
        });
        ASSERT_TRUE(queue->sync([&] { return service->start(); }));
        zd::testing::requireUntil(rt, [&] {
            return onQueue([&] {
                return service->listenerSet()->legacyListenerIsReady() || service->listenerSet()->deviceListenerIsReady();
            });
        });
    }
    std::size_t exhaustedEvents() const {
        std::size_t n = 0;
        for (const auto& line : lines.lines()) n += line.find("\"usb_credentials_exhausted\"") != std::string::npos;
        return n;
    }
    Json lastExhausted() const {
        Json found;
        for (const auto& line : lines.lines())
            if (line.find("\"usb_credentials_exhausted\"") != std::string::npos) found = json::parse(line);
        return found;
    }

    zd::testing::PrivateNetwork network;
    test::VirtualRuntime rt;
    std::shared_ptr<Queue> queue = rt.makeQueue(std::string(videoQueueLabel));
    std::shared_ptr<VideoService> service;
    std::vector<int> exits;
    output::LineCapture lines;
};

TEST_F(VideoServiceTest, LegacyStreamsThatNeverFinishTheirHandshakeDropOutAtTheAdmissionsLimits) {
    writeRegistry(registry(0));
    startService();
    const auto macID = pairing().id;
    std::vector<std::unique_ptr<SilentClient>> clients;
    for (int i = 0; i < 9; ++i) {
        clients.push_back(std::make_unique<SilentClient>(51991));
        ASSERT_TRUE(clients.back()->connected());
        // One at a time, so the order of arrival is the order of connection.
        if (i < 8) zd::testing::requireUntil(rt, [&] { return registered(macID) == std::size_t(i + 1); });
        else zd::testing::requireUntil(rt, [&] { return clients[0]->closedByPeer() && tokens() == 8; });
    }
    // The ninth evicted the oldest: eight wait, each under its token.
    EXPECT_EQ(pending(), 8u);
    EXPECT_EQ(tokens(), 8u);
    EXPECT_EQ(registered(macID), 8u);
    for (std::size_t i = 1; i < clients.size(); ++i) EXPECT_FALSE(clients[i]->closedByPeer()) << i;

    // Five seconds without a handshake: every one of them is gone, and its token with it.
    rt.advance(4.9);
    EXPECT_EQ(pending(), 8u);
    rt.advance(0.2);
    zd::testing::requireUntil(rt, [&] {
        for (const auto& c : clients)
            if (!c->closedByPeer()) return false;
        return true;
    });
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(tokens(), 0u);
    EXPECT_EQ(registered(macID), 0u);
    EXPECT_TRUE(exits.empty());
}

// A session whose screen sharing, control tool and controller files the test plays: it hands its
// paused screen-sharing connection over when the iPad leaves for Sidecar.
class VideoServiceHandoverTest : public VideoServiceTest {
protected:
    static constexpr const char* generation = "11112222-3333-4444-5555-666677778888";

    VideoServiceHandoverTest() {
        sim::registerBuiltInServices();
        sim::SessionState console;
        console.user = static_cast<std::uint32_t>(::geteuid());
        sim::SimStore(sim.path()).write(sim::SessionState::service, console.toJson());
        auto ownership = shared::MacControlOwnership::initial(rt.wallNow());
        ownership.generation = generation;
        shared::MacControlOwnershipStore(controller() / "mac-control-ownership.json").save(ownership);
    }
    fs::path controller() const { return home.path() / "controller"; }
    void writeStatus() {
        shared::HandoffControllerStatus status;
        status.instance = Uuid::random();
        status.updatedAt = rt.wallNow();
        status.sessionReady = true;
        status.displayReady = true;
        shared::HandoffStore(controller()).write(status);
    }
    VideoPeerServices services() {
        VideoPeerServices s;
        s.makeConnection = [this] { return rfb; };
        s.makeEncoder = hardwareEncoders(rt.executors().blocking);
        s.sidecar = sidecar;
        s.checks = {controller() / "mac-control-ownership.json", controller(),
                    [] { return VideoSidecarBridge::sessionUnlocked(); }};
        s.consoleSession = [] { return platform::ConsoleSession::read(); };
        s.account = {"tester", "Test Person"};
        s.hostKeyDirectory = (controller() / "no-ssh").string();
        s.acceptanceTarget = [](std::optional<std::int32_t>) { return false; };
        s.nativePointer = std::make_shared<zd::testing::ScriptedPointerSource>();
        return s;
    }
    bool ipadHas(const FakeIPad& fake, const std::string& kind) { return fake.snapshot().has(kind); }
        // iPad 1 through a session of one acknowledged frame into Sidecar; it leaves, and its session
        // stays behind paused.
    void handOver() {
        writeRegistry(registry(2));
        startService([this] { return services(); });
        ipad.emplace(shared::net::Endpoint{"127.0.0.1", 52091},
                      deviceCredential(1).clientParameters(shared::net::ServiceClass::interactiveVideo),
                      FakeIPad::Options{.username = "tester", .password = "secret", .proof = deviceCredential(1)});
        ipad->connect();
        zd::testing::requireUntil(rt, [&] { return rfb->connects > 0; });
        rfb->requestCredential();
        zd::testing::requireUntil(rt, [&] { return rfb->credentialAnswer.has_value(); });
        rfb->becomeConnected();
        zd::testing::requireUntil(rt, [&] { return ipadHas(*ipad, "authenticated"); });
        // One frame, acknowledged.
        std::vector<std::uint8_t> pixels(64 * 48 * 4, 0x40);
        rfb->deliverUpdate({64, 48, pixels.data(), 64 * 4}, {0, 0, 64, 48});
        zd::testing::requireUntil(rt, [&] { return ipad->snapshot().pictures > 0 && onQueue([&] { return service->peer()->counters().frames; }) > 0; });

        shared::VideoControl enter("enterSidecar");
        enter.sidecarTargetID = "AAAABBBB-CCCC-DDDD-EEEE-FFFF00001111";
        ipad->send(enter);
        zd::testing::requireUntil(rt, [&] { return onQueue([&] { return !sidecar->entries.empty(); }); });
        // The controller switched; the answered request lets go of its session.
        onQueue([&] {
            auto entry = std::move(sidecar->entries.back());
            sidecar->entries.clear();
            entry.completion({true, "none"});
            return true;
        });
        zd::testing::requireUntil(rt, [&] { return ipadHas(*ipad, "sidecarStarted"); });

        // The iPad leaves for Sidecar: the screen-sharing connection stays, paused, under its identity.
        writeStatus();
        ipad->close();
        zd::testing::requireUntil(rt, [&] { return onQueue([&] { return !service->peer() && service->sidecarSessions().sessions().size() == 1; }); });
        EXPECT_EQ(rfb->disconnects, 0);
        EXPECT_EQ(registered(shared::testing::deviceIDFor(1)), 1u);
    }

    std::optional<FakeIPad> ipad;

    zd::testing::ScopedEnv simRoot{"ZENDRIFT_SIM_ROOT", sim.path().c_str()};
    zd::testing::ScopedEnv software{"ZENDRIFT_ALLOW_SOFTWARE_ENCODER", "1"};
    std::shared_ptr<zd::testing::ScriptedRFBConnection> rfb = zd::testing::ScriptedRFBConnection::make();
    std::shared_ptr<zd::testing::ScriptedSidecarRequests> sidecar = std::make_shared<zd::testing::ScriptedSidecarRequests>();
};

TEST_F(VideoServiceHandoverTest, RevokingTheIPadEndsItsPausedSidecarSession) {
    handOver();
    // iPad 1 removed from the registry: its paused session ends as revoked and lets the registration go.
    auto kept = registry(2);
    kept.devices.erase(kept.devices.begin());
    writeRegistry(kept);
    zd::testing::requireUntil(rt, [&] { return onQueue([&] { return service->sidecarSessions().sessions().empty(); }); });
    const auto all = lines.lines();
    EXPECT_NE(std::find(all.begin(), all.end(), "video handoff-session=ended reason=revoked"), all.end());
    EXPECT_EQ(rfb->disconnects, 1);
    EXPECT_EQ(registered(shared::testing::deviceIDFor(1)), 0u);
}

TEST_F(VideoServiceHandoverTest, ANewPairingKeyEndsThePausedSessionsAndTheProgram) {
    handOver();
    auto next = pairing();
    next.key[0] ^= 1;
    writePairing(next);
    rt.advance(2);
    rt.runReady();
    EXPECT_EQ(exits, std::vector<int>{0});
    const auto all = lines.lines();
    EXPECT_NE(std::find(all.begin(), all.end(), "video handoff-session=ended reason=exit"), all.end());
    EXPECT_TRUE(onQueue([&] { return service->sidecarSessions().sessions().empty(); }));
    EXPECT_EQ(rfb->disconnects, 1);
}

class VideoServiceUSBTest : public VideoServiceTest {
protected:
    void SetUp() override {
        VideoServiceTest::SetUp();
        if (IsSkipped()) return;
        mux.emplace();
        fs::create_directories(muxSocket().parent_path());
        fs::create_symlink(mux->socketPath(), muxSocket());
        mux->setDevices({{"00008103-001A2B3C4D5E6F70", 5, "USB"}, {"00008103-0000000000000001", 6, "USB"}});
    }
    void TearDown() override {
        VideoServiceTest::TearDown();
        ipads.clear();
        mux.reset();
    }
    // The iPad on that port knows only this credential.
    void ipadOn(std::uint16_t iPadPort, const shared::MacConnectionCredential& credential) {
        ipads.push_back(std::make_unique<USBIPad>(credential, FakeIPad::Options{}));
        mux->setConnectTarget(iPadPort, ipads.back()->port());
    }
    std::string dials() const {
        std::string out;
        for (const auto& r : mux->requests())
            if (r.messageType == "Connect") out += ntohs(static_cast<std::uint16_t>(*r.portNumber)) == 51992 ? 'l' : 'd';
        return out;
    }
    // Lets the ticks run until that many dials were made and each one's outcome reached the trial;
    // virtual time stands still while a dial is under way.
    void dialUntil(std::size_t count) {
        const auto dialling = [&] { return onQueue([&] { return service->usbAttemptWaiting(); }); };
        const bool dialled = zd::testing::waitUntil([&] { return !dialling() && dials().size() >= count; },
                                                    [&] {
                                                        if (dialling()) return rt.runReady() > 0;
                                                        rt.advance(1);
                                                        return true;
                                                    });
        ASSERT_TRUE(dialled) << dials();
    }
    // The per-iPad credentials of iPads 1 and 2 and the shared one, against iPads that know none of
    // them or are not there at all.
    void fallBack(bool perIPadPort, bool sharedPort, const std::string& expected) {
        writeRegistry(registry(2));
        if (perIPadPort) ipadOn(52092, deviceCredential(9));
        if (sharedPort) ipadOn(51992, deviceCredential(8));
        bindUSB("00008103-001A2B3C4D5E6F70");
        startService();
        dialUntil(expected.size());
        EXPECT_EQ(dials(), expected);
        EXPECT_EQ(exhaustedEvents(), 0u);
        // The next round starts over with the per-iPad credentials.
        dialUntil(expected.size() + 1);
        EXPECT_EQ(dials().substr(expected.size(), 1), "d");
    }

    std::optional<zd::testing::FakeUsbmuxd> mux;
    std::vector<std::unique_ptr<USBIPad>> ipads;
};

TEST_F(VideoServiceUSBTest, AnExhaustedTrialIsReportedOncePerBindingAndCredentialSet) {
    // Two per-iPad credentials, no shared one; the iPad knows neither.
    writeRegistry(shared::testing::registryWith(2));
    ipadOn(52092, deviceCredential(9));
    bindUSB("00008103-001A2B3C4D5E6F70");
    startService();
    dialUntil(2);
    EXPECT_EQ(dials(), "dd");
    ASSERT_EQ(exhaustedEvents(), 1u);
    EXPECT_EQ(lastExhausted()["count"], 2);
    EXPECT_FALSE(lastExhausted().contains("service"));

    // The trial comes round again every 3 s, quietly.
    dialUntil(6);
    EXPECT_EQ(dials(), "dddddd");
    EXPECT_EQ(exhaustedEvents(), 1u);

    // Another credential set is reported anew, at once.
    writeRegistry(shared::testing::registryWith(3));
    dialUntil(9);
    EXPECT_EQ(exhaustedEvents(), 2u);
    EXPECT_EQ(lastExhausted()["count"], 3);

    // So is another binding.
    bindUSB("00008103-0000000000000001");
    dialUntil(12);
    EXPECT_EQ(exhaustedEvents(), 3u);
    EXPECT_TRUE(exits.empty());
}

// Both per-iPad identities rejected, then the shared one, also rejected: the trial ends quietly.
TEST_F(VideoServiceUSBTest, RejectedPerIPadIdentitiesFallBackToTheSharedOne) { fallBack(true, true, "ddl"); }

// A plain failure skips the other per-iPad credential; a plain failure of the shared one ends it.
TEST_F(VideoServiceUSBTest, AFailedPerIPadDialFallsBackToTheSharedOne) { fallBack(false, false, "dl"); }

}  // namespace
}  // namespace zd::video::testing
