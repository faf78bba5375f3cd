/*
 * Drives whole video sessions from the screen to the iPad and back. A window's pixels pass from a
 * screen-sharing server through an RFBConnection and an encoder to a fake iPad, whose decoded luma
 * the tests compare; points and keys travel the other way and show up as lines the window reports.
 * SetUp builds the listener, its handler makes a VideoPeer when a connection comes in, and a test
 * starts that by calling connectIPad. Listener and session share one queue, so tests read the
 * session's counters through a sync on it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "Shared/Net/Listener.hpp"
#include "Shared/Trust/WirelessTransportSecurity.hpp"
#include "SimWorld/Session.hpp"
#include "SimWorld/SimStore.hpp"
#include "Support/Output.hpp"
#include "Support/Runtime.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/FakeIPad.hpp"
#include "Tests/Fixtures/ScopedEnv.hpp"
#include "Tests/Fixtures/ScreenSharingServer.hpp"
#include "Tests/Fixtures/ScriptedVideoPeer.hpp"
#include "VideoCore/InputAcceptanceTarget.hpp"
#include "VideoCore/VideoPeer.hpp"
#include "Tests/Fixtures/Waits.hpp"

// The encoder library keeps a few buffers of every encoder it opened until the process ends.
extern "C" const char* __lsan_default_suppressions() {
    // The leak checker finds this function by its C name, so it has to stay extern "C" and outside
    // the namespaces. The pattern drops only leaks whose stack passes through that library; others
    // still fail the run.
    return "leak:libx265.so\n";
}

namespace zd::video {
namespace {

using zd::testing::FakeIPad;
using zd::testing::PatternWindow;
using zd::testing::ScopedEnv;
using zd::testing::ScreenSharingServer;

constexpr int e2eWidth = 320, e2eHeight = 240;
const std::string e2eIdentity = "c000000000000001";
// The listener and the fake iPad are both given this key under the same identity; the two sides
// have to match for the handshake to succeed.
const Data e2eKey(32, 0x5A);

// One login server for the suite; each test runs a listener, a session per stream and a fake iPad
// inside the server's namespace, with software encoding.
class VideoPeerEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new ScreenSharingServer(
            {.security = ScreenSharingServer::Security::userPassword, .width = e2eWidth, .height = e2eHeight});
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        // After a skip or a failed assertion here the test body does not run, but TearDown still
        // does, so it must cope with members that were never filled.
        if (server_->unavailable()) GTEST_SKIP() << ScreenSharingServer::whyUnavailable;
        ASSERT_TRUE(server_->running());
        // The authority where the connection looks for it, under the test's system root.
        const auto ca = RFBConnection::certificateAuthorityFile();
        std::filesystem::create_directories(ca.parent_path());
        std::filesystem::copy_file(server_->caCertificate(), ca, std::filesystem::copy_options::overwrite_existing);
        sim::registerBuiltInServices();
        sim::SessionState console;
        sim::SimStore(sim_.path()).write(sim::SessionState::service, console.toJson());
        display_.set(server_->display().c_str());
        // On Linux a new thread starts in the namespaces of the thread that creates it, so the
        // namespace is entered before the runtime exists and left only after the runtime is gone.
        inside_.emplace(server_->enter());
        runtime_.emplace();
        queue_ = runtime_->makeQueue("studio.halvek.zendrift.video");
        listener_ = shared::net::Listener::make(
            [] {
                auto p = shared::WirelessTransportSecurity::serverParameters({{e2eIdentity, e2eKey}},
                                                                             shared::net::ServiceClass::interactiveVideo);
                // Port 0 lets the system pick a free port; the real one is known only once the
                // listener runs, which is why SetUp waits for it below.
                p.requiredLocalEndpoint = shared::net::Endpoint{"127.0.0.1", 0};
                return p;
            }());
        // Each accepted connection replaces peer_, so it names the latest session only. services()
        // is also called at this moment, not in SetUp, so a test must change sameAccount before
        // its iPad connects.
        listener_->setNewConnectionHandler([this](std::shared_ptr<shared::net::Connection> c) {
            peer_ = VideoPeer::make(videoPeerStream(c), queue_, std::string("ipad"),
                                    shared::IPadConnectionLease::Identity::device, services());
            peer_->start(false);
        });
        queue_->sync([&] { listener_->start(*queue_); });
        zd::testing::waitUntil([&] { return listener_->port().has_value(); });
        ASSERT_TRUE(listener_->port());
    }
    // The test's world ends as a program's does: the session and the listener on their queue, then
    // the runtime's executors.
    void TearDown() override {
        // The client goes first, while the queue still runs. The session and listener are then
        // stopped on the queue they work on, and their objects are released only after the
        // shutdown.
        ipad_.reset();
        // Empty when SetUp ended before making the queue, as on a skip; then there is no session
        // or listener to stop.
        if (queue_) {
            queue_->sync([&] {
                if (peer_) peer_->close();
                listener_->cancel();
            });
            runtime_->shutdown();
            peer_.reset();
            listener_.reset();
            queue_.reset();
        }
        runtime_.reset();
        inside_.reset();
    }

    VideoPeerServices services() {
        VideoPeerServices s;
        s.makeConnection = [] { return RFBConnection::make(); };
        s.makeEncoder = hardwareEncoders(runtime_->blocking());
        s.sidecar = std::make_shared<zd::testing::ScriptedSidecarRequests>();
        s.checks = {folder_.path() / "mac-control-ownership.json", folder_.path(),
                    [] { return VideoSidecarBridge::sessionUnlocked(); }};
        s.consoleSession = [] { return platform::ConsoleSession::read(); };
        // With sameAccount false the session is told a user name other than the one the iPad logs
        // in with.
        s.account = {sameAccount ? server_->account()->user : std::string("nobody-here"), ""};
        // Nothing in the fixture creates this directory, so the session finds no host keys there.
        s.hostKeyDirectory = (folder_.path() / "no-ssh").string();
        s.acceptanceTarget = [](std::optional<std::int32_t> pid) { return InputAcceptanceTarget::isFrontmost(pid); };
        s.nativePointer = x11PointerSource(server_->display());
        return s;
    }
    // Fills in the server's login over whatever the caller passed and keeps the other options. It
    // reads the listener's port unchecked, so it may be called only after SetUp has succeeded. A
    // second call replaces the first iPad.
    FakeIPad& connectIPad(FakeIPad::Options options = {}) {
        options.username = server_->account()->user;
        options.password = server_->account()->password;
        ipad_ = std::make_unique<FakeIPad>(
            shared::net::Endpoint{"127.0.0.1", *listener_->port()},
            shared::WirelessTransportSecurity::clientParameters(e2eIdentity, e2eKey,
                                                                shared::net::ServiceClass::interactiveVideo),
            options);
        ipad_->connect();
        return *ipad_;
    }
    // Samples the middle of each quarter, at 320 by 240 the points (80, 60), (240, 60), (80, 180)
    // and (240, 180). Each may be off by 24 to allow for lossy encoding: an expected 160 accepts
    // 136 to 184. Without a decoded picture the answer is false, so it can serve as a wait
    // condition.
    static bool pictureIs(const FakeIPad::Record& r, int topLeft, int topRight, int bottomLeft, int bottomRight) {
        if (!r.lastPicture) return false;
        const auto near = [](int a, int b) { return std::abs(a - b) <= 24; };
        return near(r.lumaAt(e2eWidth / 4, e2eHeight / 4), topLeft) &&
               near(r.lumaAt(3 * e2eWidth / 4, e2eHeight / 4), topRight) &&
               near(r.lumaAt(e2eWidth / 4, 3 * e2eHeight / 4), bottomLeft) &&
               near(r.lumaAt(3 * e2eWidth / 4, 3 * e2eHeight / 4), bottomRight);
    }
    // Without down the message is a plain move; true presses the button and false releases it.
    // Coordinates must fit 16 bits, as larger ones wrap in the cast.
    shared::VideoControl point(int x, int y, std::optional<bool> down = std::nullopt) {
        shared::VideoControl m("point");
        m.x = static_cast<std::uint16_t>(x);
        m.y = static_cast<std::uint16_t>(y);
        m.down = down;
        return m;
    }

    static ScreenSharingServer* server_;
    bool sameAccount = true;
    files::TemporaryDirectory root_ = files::TemporaryDirectory::create("zd-peer-root-");
    files::TemporaryDirectory folder_ = files::TemporaryDirectory::create("zd-peer-e2e-");
    files::TemporaryDirectory sim_ = files::TemporaryDirectory::create("zd-peer-sim-");
    // Takes its path from root_ on construction, so the directories must stay declared above these
    // variables; destruction then runs the other way round.
    ScopedEnv systemRoot_{"ZENDRIFT_SYSTEM_ROOT", root_.path().c_str()};
    ScopedEnv simRoot_{"ZENDRIFT_SIM_ROOT", sim_.path().c_str()};
    ScopedEnv software_{"ZENDRIFT_ALLOW_SOFTWARE_ENCODER", "1"};
    // Has no value until SetUp, since the display is known only once the server is found to be
    // available.
    ScopedEnv display_{"DISPLAY", nullptr};
    output::LineCapture lines_;
    std::optional<ScreenSharingServer::Inside> inside_;
    std::optional<Runtime> runtime_;
    std::shared_ptr<Queue> queue_;
    std::shared_ptr<shared::net::Listener> listener_;
    // Assigned by the connection handler on the queue; tests reach its counters there too.
    std::shared_ptr<VideoPeer> peer_;
    std::unique_ptr<FakeIPad> ipad_;
};
ScreenSharingServer* VideoPeerEndToEnd::server_ = nullptr;

// Video-range luma of the pattern's colours, within the tolerance of pictureIs.
constexpr int lumaRed = 70, lumaGreen = 160, lumaBlue = 35, lumaWhite = 235, lumaBlack = 16;

TEST_F(VideoPeerEndToEnd, FramesOfThePatternAfterTheFormat) {
    PatternWindow window(*server_);
    ASSERT_TRUE(window.ready());
    auto& ipad = connectIPad();
    ASSERT_TRUE(ipad.waitFor([](const FakeIPad::Record& r) {
        return pictureIs(r, lumaRed, lumaGreen, lumaBlue, lumaWhite);
    })) << "no picture of the pattern";
    const auto r = ipad.snapshot();
    EXPECT_EQ(r.controls.front().kind, "hello");
    ASSERT_TRUE(r.has("authenticated"));
    const auto authenticated = *r.last("authenticated");
    EXPECT_EQ(authenticated.sidecarRoutingVersion, 1);
    EXPECT_EQ(authenticated.ipadModeVersion, 1);
    EXPECT_FALSE(authenticated.sidecarFastPathVersion);
    // find returns the first position, so the first f must precede the first v. With no f it
    // returns npos, the largest value, and the check fails.
    EXPECT_LT(r.order.find('f'), r.order.find('v'));
    ASSERT_FALSE(r.formats.empty());
    EXPECT_EQ(r.formats.front().width, e2eWidth);
    EXPECT_EQ(r.formats.front().sourceHeight, e2eHeight);
    EXPECT_EQ(r.decodeFailures, 0);

    ASSERT_TRUE(window.fill(0x000000));
    EXPECT_TRUE(ipad.waitFor([](const FakeIPad::Record& r) {
        return pictureIs(r, lumaBlack, lumaBlack, lumaBlack, lumaBlack);
    })) << "the change did not show";
}

// While a frame awaits its ack the session takes the screen and holds it; each ack then lets one
// frame go, until the newest screen has gone too. (The server may have sent the screen between the
// two fills, so the blue one can take a second frame.)
TEST_F(VideoPeerEndToEnd, NothingIsSentWhileAFrameAwaitsItsAck) {
    PatternWindow window(*server_);
    ASSERT_TRUE(window.ready());
    // The iPad sends no acks of its own here, so the test decides when each further frame may go.
    auto& ipad = connectIPad({.acknowledge = false});
    ASSERT_TRUE(ipad.waitFor([](const FakeIPad::Record& r) { return r.pictures >= 1; }));
    const auto captures = [&] { return queue_->sync([&] { return peer_->counters().captures; }); };
    // Read before the fills, so a higher count later proves that the session took the screen again
    // while its first frame was still unacknowledged.
    const auto before = captures();
    ASSERT_TRUE(window.fill(0x00FF00));
    ASSERT_TRUE(window.fill(0x0000FF));
    ASSERT_TRUE(zd::testing::waitUntil([&] { return captures() > before; }));
    EXPECT_EQ(ipad.snapshot().frames, 1);
    const auto blue = [](const FakeIPad::Record& r) { return pictureIs(r, lumaBlue, lumaBlue, lumaBlue, lumaBlue); };
    // Stops as soon as the screen is blue, after four acks at most. If green was captured
    // separately, ack 1 brings green as frame 2 and ack 2 brings blue as frame 3; otherwise ack 1
    // already brings blue.
    for (std::int64_t acked = 1; acked <= 4 && !blue(ipad.snapshot()); ++acked) {
        shared::VideoControl ack("ack");
        ack.sequence = ipad.snapshot().lastFrameNumber;
        ipad.send(ack);
        ASSERT_TRUE(ipad.waitFor([&](const FakeIPad::Record& r) { return r.pictures > acked; }));
        // Exactly one more frame per ack: after the first ack the total is 2, not 3.
        EXPECT_EQ(ipad.snapshot().frames, acked + 1);
    }
    EXPECT_TRUE(blue(ipad.snapshot()));
}

// One server start serves the input, the acceptance check and the cursor sampler: the window in
// front is the input-acceptance application's.
TEST_F(VideoPeerEndToEnd, InputReachesTheFrontWindowAndTheCursorFollowsTheXPointer) {
    // The window carries the class the acceptance check looks for and is active, so the check at
    // the end can find it in front.
    PatternWindow window(*server_, {.windowClass = InputAcceptanceTarget::bundleIdentifier, .active = true});
    ASSERT_TRUE(window.ready());
    auto& ipad = connectIPad();
    ASSERT_TRUE(ipad.waitFor([](const FakeIPad::Record& r) { return r.pictures >= 1; }));
    ipad.send(point(100, 60));
    EXPECT_TRUE(window.waitForLine("motion 100 60"));
    ipad.send(point(120, 70, true));
    EXPECT_TRUE(window.waitForLine("button press 1 120 70"));
    ipad.send(point(120, 70, false));
    EXPECT_TRUE(window.waitForLine("button release 1 120 70"));
    shared::VideoControl key("key");
    // 0x61 is the keysym of a lower-case a. The one message yields both the press and the release
    // awaited below.
    key.key = 0x61;
    ipad.send(key);
    EXPECT_TRUE(window.waitForLine("key press 61"));
    EXPECT_TRUE(window.waitForLine("key release 61"));

    // The Mac's own pointer, for the same account.
    ASSERT_TRUE(window.warpPointer(200, 150));
    EXPECT_TRUE(ipad.waitFor([](const FakeIPad::Record& r) {
        // Compares the newest position only, as earlier ones may stem from the points sent above.
        return !r.cursorPositions.empty() && r.cursorPositions.back() == std::pair{200, 150};
    }));
    EXPECT_GE(queue_->sync([&] { return peer_->counters().nativeCursorUpdates; }), 1);

    // Input that asks for the acceptance check: the front window passes, another process does not.
    auto m = point(50, 50);
    m.acceptanceInput = true;
    m.acceptanceTargetPID = window.pid();
    ipad.send(m);
    EXPECT_TRUE(window.waitForLine("motion 50 50"));
    // Only the process id differs from the message that just passed, so the error must come from
    // the acceptance check.
    m.acceptanceTargetPID = 1;
    ipad.send(m);
    ASSERT_TRUE(ipad.waitFor([](const FakeIPad::Record& r) { return r.has("error"); }));
    EXPECT_EQ(ipad.snapshot().last("error")->reason, "acceptance_target_lost");
}

}  // namespace
}  // namespace zd::video
