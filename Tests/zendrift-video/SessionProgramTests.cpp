// The program's sessions end to end: fake iPads over TLS on loopback and over the fake usbmuxd,
// the screen-sharing test server behind the sessions, all in the server's network namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <optional>

#include "Shared/Net/Listener.hpp"
#include "Tests/Fixtures/FakeUsbmuxd.hpp"
#include "Tests/Fixtures/ProcessChecks.hpp"
#include "Tests/Fixtures/ScopedEnv.hpp"
#include "Tests/Fixtures/ScreenSharingServer.hpp"
#include "Tests/Fixtures/ScriptedControlTool.hpp"
#include "Tests/zendrift-video/ProgramHarness.hpp"
#include "VideoCore/RFBConnection.hpp"
#include "VideoCore/VideoPeer.hpp"

// The encoder library keeps a few buffers of every encoder it opened until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace zd::video::testing {
namespace {

using namespace std::chrono_literals;
using zd::testing::FakeUsbmuxd;
using zd::testing::ScreenSharingServer;
using Record = FakeIPad::Record;

constexpr std::uint16_t legacyPort = 51991, devicePort = 52091;
const std::string serial = "00008103-001A2B3C4D5E6F70";

bool has(const std::string& kind, const Record& r) { return r.has(kind); }
bool sharing(const Record& r) { return r.pictures > 0; }
bool authenticated(const Record& r) { return r.has("authenticated"); }

class VideoSessionTest : public VideoProgramTest {
protected:
    static void SetUpTestSuite() {
        server_ = new ScreenSharingServer({.security = ScreenSharingServer::Security::userPassword, .width = 320, .height = 240});
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (server_->unavailable()) GTEST_SKIP() << ScreenSharingServer::whyUnavailable;
        ASSERT_TRUE(server_->running());
        // The authority the session's screen-sharing client trusts, under the test's system root.
        const zd::testing::ScopedEnv systemRoot("ZENDRIFT_SYSTEM_ROOT", root.path().c_str());
        const auto ca = RFBConnection::certificateAuthorityFile();
        fs::create_directories(ca.parent_path());
        fs::copy_file(server_->caCertificate(), ca, fs::copy_options::overwrite_existing);
        inside_.emplace(server_->enter());
    }
    void TearDown() override {
        ipads.clear();
        video.reset();
        inside_.reset();
    }
    std::map<std::string, std::string> sessionEnvironment() const {
        auto env = environment();
        env["DISPLAY"] = server_->display();
        return env;
    }
    // Until its listeners are up (the per-iPad one only with per-iPad keys).
    void startService(bool perIPad = true) {
        video = std::make_unique<Program>(ZD_VIDEO_SERVICE, std::vector<std::string>{}, sessionEnvironment());
        ASSERT_TRUE(perIPad ? serving(*video) : waitForEvent(*video, "listener_ready")) << video->readLines(0);
    }
    FakeIPad& connect(std::uint16_t port, const shared::MacConnectionCredential& credential, FakeIPad::Options options = {}) {
        options.username = server_->account()->user;
        options.password = server_->account()->password;
        ipads.push_back(dial(port, credential, std::move(options)));
        return *ipads.back();
    }
    static FakeIPad::Options controlOnly() { return {.releaseOnly = true, .passivePrewarm = true}; }

    static ScreenSharingServer* server_;
    std::optional<ScreenSharingServer::Inside> inside_;
    std::unique_ptr<Program> video;
    std::vector<std::unique_ptr<FakeIPad>> ipads;
};

ScreenSharingServer* VideoSessionTest::server_ = nullptr;

TEST_F(VideoSessionTest, AnIPadGetsASessionThroughEitherListener) {
    writeRegistry(registry(2));
    startService();
    // The per-iPad listener with the iPad's key and its device proof.
    auto& device = connect(devicePort, deviceCredential(2));
    ASSERT_TRUE(device.waitFor(sharing)) << video->readLines(0);
    const auto first = device.snapshot();
    ASSERT_FALSE(first.controls.empty());
    EXPECT_EQ(first.controls.front().kind, "hello");
    EXPECT_TRUE(has("credentials", first));
    EXPECT_TRUE(waitForEvent(*video, "device_admitted"));
    device.close();

    // The shared pairing's listener, once the first session has gone.
    auto& legacy = connect(legacyPort, sharedCredential());
    ASSERT_TRUE(legacy.waitFor(sharing)) << video->readLines(0);
    EXPECT_EQ(legacy.snapshot().controls.front().kind, "hello");
    EXPECT_FALSE(video->finished());
}

TEST_F(VideoSessionTest, ASecondIPadIsRefusedUnlessTheSessionGivesWay) {
    writeRegistry(registry(2));
    startService();
    auto& first = connect(devicePort, deviceCredential(1));
    ASSERT_TRUE(first.waitFor(sharing));
    const auto eventsBefore = eventsIn(video->readLines(0)).size();

    // A full session does not give way: the newcomer is cut off before any message, silently.
    auto& refused = connect(legacyPort, sharedCredential());
    ASSERT_TRUE(refused.waitFor([](const Record& r) { return r.closed; }));
    EXPECT_TRUE(refused.snapshot().controls.empty());
    EXPECT_FALSE(first.snapshot().closed);
    auto& refusedDevice = connect(devicePort, deviceCredential(2));
    ASSERT_TRUE(refusedDevice.waitFor([](const Record& r) { return r.closed; }));
    EXPECT_TRUE(refusedDevice.snapshot().controls.empty());
    // What the refusals reported the service wrote on its queue before the first session's end.
    first.close();
    ASSERT_TRUE(waitForOutput(*video, [](const std::string& out) { return out.find("video time=") != std::string::npos; }));
    const auto out = video->readLines(0);
    const auto events = eventsIn(out.substr(0, out.find("video time=")));
    ASSERT_GE(events.size(), eventsBefore);
    for (std::size_t i = eventsBefore; i < events.size(); ++i)
        EXPECT_EQ(events[i]["event"], "device_admitted") << events[i].dump();

    // A control-only session gives way to the next iPad, which then gets the slot.
    auto& yielding = connect(devicePort, deviceCredential(1), controlOnly());
    ASSERT_TRUE(yielding.waitFor(authenticated));
    auto& next = connect(legacyPort, sharedCredential());
    ASSERT_TRUE(next.waitFor(sharing)) << video->readLines(0);
    ASSERT_TRUE(yielding.waitFor([](const Record& r) { return r.closed; }));
    EXPECT_TRUE(has("prewarmYield", yielding.snapshot()));
    EXPECT_TRUE(waitForOutput(*video, [](const std::string& out) { return out.find("video prewarm=yielded") != std::string::npos; }));
}

TEST_F(VideoSessionTest, RevokingTheIPadClosesItsSession) {
    writeRegistry(registry(2));
    startService();
    auto& ipad = connect(devicePort, deviceCredential(1));
    ASSERT_TRUE(ipad.waitFor(sharing));
    // iPad 1 removed, iPad 2 kept.
    auto kept = registry(2);
    kept.devices.erase(kept.devices.begin());
    writeRegistry(kept);
    ASSERT_TRUE(ipad.waitFor([](const Record& r) { return r.closed; }, 10)) << video->readLines(0);
    ASSERT_TRUE(waitForEvent(*video, "devices_revoked"));
    // The per-iPad listener comes back with the key left.
    ASSERT_TRUE(waitForEvent(*video, "device_listener_ready", 2));
    for (const auto& e : eventsIn(video->readLines(0))) {
        if (e["event"] == "devices_revoked") {
            EXPECT_EQ(e["count"], 1);
        }
    }

    // The slot is free again for an iPad still paired.
    auto& other = connect(devicePort, deviceCredential(2));
    ASSERT_TRUE(other.waitFor(sharing)) << video->readLines(0);
}

// Quitting in the middle of a session: the service lets go of the session, its screen-sharing
// connection and its encoder in its order, and ends by the signal with nothing on standard error,
// where the sanitizers report.
TEST_F(VideoSessionTest, EndsBySIGTERMInTheMiddleOfASession) {
    writeRegistry(registry(2));
    startService();
    auto& ipad = connect(devicePort, deviceCredential(1));
    ASSERT_TRUE(ipad.waitFor(sharing)) << video->readLines(0);
    video->signal(SIGTERM);
    const auto out = video->wait();
    EXPECT_EQ(out.status, 128 + SIGTERM);
    EXPECT_EQ(withoutSymbolizerNotices(out.err), "");
    EXPECT_TRUE(ipad.waitFor([](const Record& r) { return r.closed; }));
}

// A session of the Mac's own account asks the controller through the control tool of the bundle it
// runs from: here a tool that does not answer. Quitting meanwhile stops the tool's group and ends
// the service by the signal, cleanly.
class VideoToolSessionTest : public VideoSessionTest {
protected:
    static void SetUpTestSuite() {
        server_ = new ScreenSharingServer({.security = ScreenSharingServer::Security::userPassword,
                                           .width = 320,
                                           .height = 240,
                                           .user = LocalAccount::current().shortName});
    }
    // The service from the scripted tool's bundle tree.
    void startServiceBesideTheTool() {
        fs::copy_file(ZD_VIDEO_SERVICE, tool.helper(), fs::copy_options::overwrite_existing);
        fs::permissions(tool.helper(), fs::perms::owner_all);
        video = std::make_unique<Program>(tool.helper().string(), std::vector<std::string>{}, sessionEnvironment());
        ASSERT_TRUE(serving(*video)) << video->readLines(0);
    }

    zd::testing::ScriptedTool tool;
};

TEST_F(VideoToolSessionTest, EndsBySIGTERMInTheMiddleOfAToolRun) {
    writeRegistry(registry(2));
    tool.mode("hang");
    startServiceBesideTheTool();
    auto& ipad = connect(devicePort, deviceCredential(1));
    ASSERT_TRUE(ipad.waitFor(sharing)) << video->readLines(0);
    ipad.send(shared::VideoControl("sidecarTargets"));
    ASSERT_TRUE(zd::testing::waitUntil([&] { return tool.pid() > 1; })) << video->readLines(0);
    const pid_t group = tool.pid();
    video->signal(SIGTERM);
    const auto out = video->wait();
    EXPECT_EQ(out.status, 128 + SIGTERM);
    EXPECT_EQ(withoutSymbolizerNotices(out.err), "");
    EXPECT_TRUE(zd::testing::waitUntil([&] { return zd::testing::liveMembersOf(group) == 0; }))
        << "a process of the tool's group is left";
}

class VideoUSBSessionTest : public VideoSessionTest {
protected:
    void SetUp() override {
        VideoSessionTest::SetUp();
        if (IsSkipped()) return;
        mux.emplace();
        fs::create_directories(muxSocket().parent_path());
        fs::create_symlink(mux->socketPath(), muxSocket());
        mux->setDevices({{serial, 5, "USB"}});
    }
    void TearDown() override {
        video.reset();
        usb.clear();
        mux.reset();
        VideoSessionTest::TearDown();
    }
    // The iPad listening on its USB port with the credential.
    USBIPad& ipadOn(std::uint16_t iPadPort, const shared::MacConnectionCredential& credential) {
        FakeIPad::Options options{.username = server_->account()->user, .password = server_->account()->password};
        usb.push_back(std::make_unique<USBIPad>(credential, options));
        mux->setConnectTarget(iPadPort, usb.back()->port());
        return *usb.back();
    }
    std::size_t dialsTo(std::uint16_t iPadPort) const { return mux->connectsTo(iPadPort); }

    std::optional<FakeUsbmuxd> mux;
    std::vector<std::unique_ptr<USBIPad>> usb;
};

TEST_F(VideoUSBSessionTest, TheBoundIPadGetsASessionOverUSBUntilTheBindingChanges) {
    writeRegistry(registry(1));
    auto& ipad = ipadOn(52092, deviceCredential(1));
    ipadOn(51992, sharedCredential());
    // Dashes and lower case name the same iPad.
    bindUSB("00008103-001a2b3c4d5e6f70");
    startService();
    const auto session = ipad.latest();
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->waitFor(sharing)) << video->readLines(0);
    EXPECT_EQ(session->snapshot().controls.front().kind, "hello");
    // The per-iPad credential went first, through the per-iPad pipe.
    EXPECT_EQ(dialsTo(51992), 0u);

    // Another iPad bound: the USB session ends within the tick.
    bindUSB("00008103-0000000000000001");
    ASSERT_TRUE(session->waitFor([](const Record& r) { return r.closed; }, 5));
    EXPECT_FALSE(video->finished());
}

TEST_F(VideoUSBSessionTest, TheSharedPairingsCredentialGoesThroughItsOwnPipe) {
    // A registry of the shared pairing alone.
    writeRegistry(registry(0));
    auto& ipad = ipadOn(51992, sharedCredential());
    bindUSB(serial);
    startService(false);
    const auto session = ipad.latest();
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->waitFor(sharing)) << video->readLines(0);
    EXPECT_EQ(dialsTo(52092), 0u);
    EXPECT_EQ(countEvents(video->readLines(0), "usb_credentials_exhausted"), 0u);
}

}  // namespace
}  // namespace zd::video::testing
