/*
 * Provides the fixture that wires a VideoPeer to scripted doubles and drives it step by step from
 * a test. The constructor prepares the files and services, startPeer or authenticate brings the
 * peer up, and the helpers then play the iPad, the screen-sharing server or the controller.
 * Helpers that deliver something usually run the ready work before returning, so a test can check
 * the result on its next line. What the peer sent is read back from the stream's recorded packets
 * and controls.
 */
#pragma once

// A video session over the scripted stream, screen-sharing connection, encoders and controller
// requests, in virtual time; the ownership and controller files in a private folder and the
// console session simulated.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Shared/Handoff/HandoffRecords.hpp"
#include "Shared/Handoff/MacControlOwnership.hpp"
#include "SimWorld/Session.hpp"
#include "SimWorld/SimStore.hpp"
#include "Support/Output.hpp"
#include "Support/VirtualRuntime.hpp"
#include "Tests/Fixtures/PrivateFolder.hpp"
#include "Tests/Fixtures/ScopedEnv.hpp"
#include "Tests/Fixtures/ScriptedRFBConnection.hpp"
#include "Tests/Fixtures/ScriptedVideoPeer.hpp"
#include "VideoCore/PictureConversion.hpp"
#include "VideoCore/RFBLiveness.hpp"
#include "VideoCore/VideoPeer.hpp"

namespace zd::video {

inline constexpr const char* peerGeneration = "11112222-3333-4444-5555-666677778888";
inline constexpr const char* peerTarget = "AAAABBBB-CCCC-DDDD-EEEE-FFFF00001111";

// All setup and teardown sit in the constructor and destructor rather than in SetUp and TearDown,
// so a PeerScene built by hand inside a test gets them too.
class PeerTest : public ::testing::Test {
public:
    PeerTest() : sim_("ZENDRIFT_SIM_ROOT", simFolder.path().c_str()) {
        sim::registerBuiltInServices();
        setConsole([](sim::SessionState&) {});
        writeOwnership(peerGeneration);
        std::filesystem::create_directories(folder.path() / "ssh");
        std::ofstream(folder.path() / "ssh" / "ssh_host_ed25519_key.pub")
            << "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl root@mac\n";
        // Hands out the fixture's own connection on every call, so a test can script it through
        // the rfb member.
        services.makeConnection = [this] { return rfb; };
        services.makeEncoder = encoders.factory();
        services.sidecar = sidecar;
        services.checks = {ownershipFile(), folder.path(), [] { return VideoSidecarBridge::sessionUnlocked(); }};
        services.consoleSession = [] { return platform::ConsoleSession::read(); };
        services.account = {"tester", "Test Person"};
        services.hostKeyDirectory = (folder.path() / "ssh").string();
        // Reads frontPID at the time of the call, so a test may change it after the peer exists. A
        // request without a process ID is refused.
        services.acceptanceTarget = [this](std::optional<std::int32_t> pid) { return pid && *pid == frontPID; };
        services.nativePointer = pointer;
    }
    // The peer is closed first and the ready work run while the members it uses still exist; only
    // then are the scripted requests emptied.
    ~PeerTest() override {
        if (peer) peer->close();
        rt.runReady();
        // An unanswered request holds its session, as a running tool does.
        sidecar->entries.clear();
        sidecar->releases.clear();
        sidecar->ipadModes.clear();
        sidecar->targetQueries.clear();
        // The liveness record is reached through shared() and is not a member of this fixture, so
        // this connection's entry has to be dropped explicitly.
        RFBLiveness::shared().forget(*rfb);
    }

    // Each call starts from a fresh state owned by the effective user, so changes from earlier
    // calls do not add up. The parameter is a plain function pointer, so a lambda passed here
    // cannot capture anything.
    void setConsole(void (*change)(sim::SessionState&)) {
        sim::SessionState state;
        state.user = static_cast<std::uint32_t>(::geteuid());
        change(state);
        sim::SimStore(simFolder.path()).write(sim::SessionState::service, state.toJson());
    }
    std::filesystem::path ownershipFile() const { return folder.path() / "mac-control-ownership.json"; }
    void writeOwnership(const std::string& generation, bool released = false) {
        auto o = shared::MacControlOwnership::initial(rt.wallNow());
        o.generation = generation;
        o.released = released;
        if (released) o.releasedFromGeneration = "initial";
        shared::MacControlOwnershipStore(ownershipFile()).save(o);
    }
    // The age in seconds back-dates the record: 6 gives an update time six seconds before the
    // current virtual time, which the tests use as a stale status. Leaving out the offline version
    // leaves that field unset.
    void writeStatus(bool sessionReady = true, double age = 0, std::optional<std::int64_t> offline = std::nullopt) {
        shared::HandoffControllerStatus status;
        status.instance = controllerInstance;
        status.updatedAt = rt.wallNow().adding(-age);
        status.sessionReady = sessionReady;
        status.displayReady = true;
        status.offlineSwitchVersion = offline;
        shared::HandoffStore(folder.path()).write(status);
    }
    std::optional<shared::IPadConnectionLease> lease() const {
        return shared::HandoffStore(folder.path()).read<shared::IPadConnectionLease>();
    }

    // The services are passed in here, so a test that alters them should do so before this call.
    // Calling it ahead of startPeer is fine, because startPeer keeps an existing peer.
    std::shared_ptr<VideoPeer> makePeer() {
        peer = VideoPeer::make(stream, queue, std::string("ipad-device"), shared::IPadConnectionLease::Identity::device,
                               services);
        peer->onClosed = [this] { ++closes; };
        peer->onTakeover = [this] { ++takeovers; };
        return peer;
    }
    // Started over a ready stream: "hello" sent and the connection asked to connect.
    void startPeer() {
        if (!peer) makePeer();
        peer->start(true);
        rt.runReady();
    }
    void fromIPad(const shared::VideoControl& message) {
        stream->deliver(message);
        rt.runReady();
    }
    // The two flags are set only when true; otherwise the fields stay absent rather than being
    // sent as false.
    static shared::VideoControl login(const std::string& user = "tester", bool controlOnly = false,
                                      bool passive = false) {
        shared::VideoControl m("authenticate");
        m.username = user;
        m.password = "secret";
        if (controlOnly) m.releaseOnly = true;
        if (passive) m.passivePrewarm = true;
        return m;
    }
    // Through the credential request to the connected state.
    void authenticate(const std::string& user = "tester", bool controlOnly = false, bool passive = false) {
        // The order matters: the peer must be started and hold a credential request before the
        // login arrives to answer it, and the connection reports itself connected only after that.
        startPeer();
        rfb->requestCredential();
        rt.runReady();
        fromIPad(login(user, controlOnly, passive));
        rfb->becomeConnected();
        rt.runReady();
    }
    // The luma a picture of a grey framebuffer has (what the scripted encoder records).
    static std::uint8_t greyLuma(std::uint8_t grey) {
        // All four bytes are equal, so the channel order cannot affect the result. The picture is
        // a single pixel with a stride of 4, and its chroma is discarded.
        const std::uint8_t pixel[4] = {grey, grey, grey, grey};
        std::uint8_t luma = 0, cb = 0, cr = 0;
        convertToI420({pixel, 1, 1, 4}, &luma, 1, &cb, 1, &cr, 1);
        return luma;
    }
    // One framebuffer update of the size, every pixel the given bytes.
    void update(int width, int height, std::uint8_t value = 0x40) {
        // The buffer lives until the function returns, so it outlasts the ready work run below. A
        // size of 0 × 0 gives an empty buffer, which the unsupported size case relies on.
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4, value);
        rfb->deliverUpdate({static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), pixels.data(),
                            static_cast<std::size_t>(width) * 4},
                           {0, 0, width, height});
        rt.runReady();
    }
    // Lets time pass with the iPad's heartbeat arriving, so the channel stays open.
    void pass(double seconds) {
        const double end = rt.now() + seconds;
        // Steps are at most two seconds, each preceded by a heartbeat. For 5 seconds the loop
        // advances 2 and 2, and the last advance covers the remaining 1.
        while (rt.now() + 2 < end) {
            stream->deliver(shared::VideoControl("pong"));
            rt.advance(2);
        }
        stream->deliver(shared::VideoControl("pong"));
        rt.advance(end - rt.now());
    }
    // Searches from the newest packet backwards. The number is the first eight bytes of the
    // payload, high half first; 0 means that no frame has been sent.
    std::uint64_t lastFrameNumber() const {
        for (auto it = stream->packets().rbegin(); it != stream->packets().rend(); ++it)
            if (it->kind == shared::VideoWire::Kind::frame) return (std::uint64_t(readU32(it->payload.data())) << 32) | readU32(it->payload.data() + 4);
        return 0;
    }
    // With a newer picture waiting, the next frame may already have been encoded and sent when
    // this returns.
    void ack(std::uint64_t sequence) {
        shared::VideoControl m("ack");
        m.sequence = sequence;
        fromIPad(m);
    }
    // A full session of the test account that has sent one frame and had it acknowledged.
    void sharing() {
        authenticate();
        update(64, 48);
        ack(lastFrameNumber());
    }
    std::optional<shared::VideoControl> lastControl(const std::string& kind) const {
        std::optional<shared::VideoControl> out;
        // Later matches overwrite earlier ones, so the newest control of the kind is returned, or
        // none.
        for (const auto& c : stream->controls())
            if (c.kind == kind) out = c;
        return out;
    }
    bool lineStarting(const std::string& prefix) const {
        for (const auto& l : lines.lines())
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }

    testing::PrivateFolder simFolder{"zd-peer-sim"};
    testing::PrivateFolder folder{"zd-peer"};
    test::VirtualRuntime rt;
    // Members are built in the order declared: the queue must exist before the stream, which takes
    // it in its initialiser.
    std::shared_ptr<Queue> queue = rt.makeQueue("studio.halvek.zendrift.video");
    std::shared_ptr<testing::ScriptedVideoStream> stream = std::make_shared<testing::ScriptedVideoStream>(queue);
    std::shared_ptr<testing::ScriptedRFBConnection> rfb = testing::ScriptedRFBConnection::make();
    testing::ScriptedEncoders encoders;
    std::shared_ptr<testing::ScriptedSidecarRequests> sidecar = std::make_shared<testing::ScriptedSidecarRequests>();
    std::shared_ptr<testing::ScriptedPointerSource> pointer = std::make_shared<testing::ScriptedPointerSource>();
    Uuid controllerInstance = Uuid::random();
    std::int32_t frontPID = 4242;
    VideoPeerServices services;
    std::shared_ptr<VideoPeer> peer;
    int closes = 0;
    int takeovers = 0;
    output::LineCapture lines;

private:
    // Its initialiser reads the path of simFolder, which therefore has to be declared earlier.
    testing::ScopedEnv sim_;
};

// One more session world inside a test, for tables and side-by-side cases.
class PeerScene final : public PeerTest {
    // GoogleTest leaves this function pure virtual, so the empty body is what allows a scene to be
    // created as a local object.
    void TestBody() override {}
};

}  // namespace zd::video
