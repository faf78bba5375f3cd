#pragma once

// The screen session as a user meets it: the video service and the relay bridges run from the
// bundle over a temporary system root with an iPad already paired; the iPad's own code finds
// them through a private Avahi daemon or reaches them through the fake usbmuxd; the Xvfb and
// x11vnc test screen, whose test account is the local user the programs run as, sits behind
// them, with the pattern window on it. Everything runs inside the screen's network namespace.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "Shared/Net/ServiceDiscovery.hpp"
#include "SimWorld/Session.hpp"
#include "SimWorld/SimStore.hpp"
#include "Tests/Fixtures/ScopedEnv.hpp"
#include "Tests/Fixtures/ScreenSharingServer.hpp"
#include "Tests/Shared/Net/PrivateAvahi.hpp"
#include "Tests/zendrift-video/ProgramHarness.hpp"
#include "VideoCore/RFBConnection.hpp"

namespace zd::endtoend::testing {

namespace fs = std::filesystem;
using video::testing::countEvents;
using video::testing::eventsIn;
using zd::testing::FakeIPad;
using zd::testing::PatternWindow;
using zd::testing::Program;
using zd::testing::ScreenSharingServer;
using Record = FakeIPad::Record;

constexpr int screenWidth = 320, screenHeight = 240;
// The pattern's four flat quadrants survive the encoder with room to spare; edges and the
// encoder's rounding cost a few dB, a wrong or shifted picture costs far more than the margin.
constexpr double minimumPSNR = 30;

inline std::string localUser() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry && entry->pw_name ? entry->pw_name : "root";
}

// Video-range luma (BT.709, as the encoder signals it) of an 0xRRGGBB colour.
inline double lumaOf(unsigned rgb) {
    const double r = ((rgb >> 16) & 0xFF) / 255.0, g = ((rgb >> 8) & 0xFF) / 255.0, b = (rgb & 0xFF) / 255.0;
    return 16 + 219 * (0.2126 * r + 0.7152 * g + 0.0722 * b);
}

// The luma PSNR of a decoded picture against the pattern window's quadrants on the whole screen.
inline double patternPSNR(const shared::VideoImageBuffer& picture) {
    if (picture.width < screenWidth || picture.height < screenHeight) return 0;
    const double quadrant[2][2] = {{lumaOf(PatternWindow::red), lumaOf(PatternWindow::green)},
                                   {lumaOf(PatternWindow::blue), lumaOf(PatternWindow::white)}};
    double sum = 0;
    for (int y = 0; y < screenHeight; ++y)
        for (int x = 0; x < screenWidth; ++x) {
            const double want = quadrant[y >= screenHeight / 2][x >= screenWidth / 2];
            const double got = picture.luma[static_cast<std::size_t>(y) * picture.lumaBytesPerRow + x];
            sum += (got - want) * (got - want);
        }
    const double mse = sum / (screenWidth * screenHeight);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

inline bool showsPattern(const Record& r) {
    return r.lastPicture && patternPSNR(*r.lastPicture) >= minimumPSNR;
}
inline bool closed(const Record& r) { return r.closed; }

inline shared::VideoControl point(int x, int y, std::optional<bool> down = std::nullopt) {
    shared::VideoControl m("point");
    m.x = static_cast<std::uint16_t>(x);
    m.y = static_cast<std::uint16_t>(y);
    m.down = down;
    return m;
}

class ScreenSessionTest : public video::testing::VideoProgramTest {
protected:
    static void SetUpTestSuite() {
        server_ = new ScreenSharingServer({.security = ScreenSharingServer::Security::userPassword,
                                           .width = screenWidth,
                                           .height = screenHeight,
                                           .user = localUser()});
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (server_->unavailable()) GTEST_SKIP() << ScreenSharingServer::whyUnavailable;
        ASSERT_TRUE(server_->running());
        avahi_.emplace();
        if (avahi_->unavailable()) GTEST_SKIP() << shared::testing::PrivateAvahi::whyUnavailable;
        ASSERT_TRUE(avahi_->running());
        discovery = shared::net::systemServiceDiscovery();
        ASSERT_TRUE(discovery->isAvailable());
        // The authority the session's screen-sharing client trusts, under the test's system root.
        {
            const zd::testing::ScopedEnv systemRoot("ZENDRIFT_SYSTEM_ROOT", root.path().c_str());
            const auto ca = video::RFBConnection::certificateAuthorityFile();
            fs::create_directories(ca.parent_path());
            fs::copy_file(server_->caCertificate(), ca, fs::copy_options::overwrite_existing);
        }
        // The console session is this user's, unlocked.
        sim::registerBuiltInServices();
        sim::SimStore(sim.path()).write(sim::SessionState::service, sim::SessionState{}.toJson());
        inside_.emplace(server_->enter());
        window_.emplace(*server_);
        ASSERT_TRUE(window_->ready());
    }
    void TearDown() override {
        ipads.clear();
        video.reset();
        window_.reset();
        inside_.reset();
    }

    std::map<std::string, std::string> environment() const {
        auto env = VideoProgramTest::environment();
        env["DISPLAY"] = server_->display();
        if (const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) env["DBUS_SYSTEM_BUS_ADDRESS"] = bus;
        return env;
    }
    // The video service from the bundle, until its listeners are up (the shared pairing's only
    // when the registry holds it).
    void startVideo(bool sharedPairing = true) {
        video = std::make_unique<Program>(ZD_VIDEO_SERVICE, std::vector<std::string>{}, environment());
        ASSERT_TRUE(sharedPairing ? serving(*video) : waitForEvent(*video, "device_listener_ready")) << video->readLines(0);
    }
    FakeIPad::Options account() const { return {.username = server_->account()->user, .password = server_->account()->password}; }
    // The iPad's session with the Mac it found at the endpoint, with its device proof where its
    // credential is its own.
    FakeIPad& connect(const shared::net::Endpoint& endpoint, const shared::MacConnectionCredential& credential) {
        auto options = account();
        if (credential.isPerDevice()) options.proof = credential;
        ipads.push_back(std::make_unique<FakeIPad>(
            endpoint, credential.clientParameters(shared::net::ServiceClass::interactiveVideo), std::move(options)));
        ipads.back()->connect();
        return *ipads.back();
    }
    // The pointer moves, a click and a key press reach the pattern window.
    void expectInputReachesTheScreen(FakeIPad& ipad, int x, int y) {
        ipad.send(point(x, y));
        EXPECT_TRUE(window_->waitForLine("motion " + std::to_string(x) + " " + std::to_string(y)));
        ipad.send(point(x + 10, y + 5, true));
        EXPECT_TRUE(window_->waitForLine("button press 1 " + std::to_string(x + 10) + " " + std::to_string(y + 5)));
        ipad.send(point(x + 10, y + 5, false));
        EXPECT_TRUE(window_->waitForLine("button release 1 " + std::to_string(x + 10) + " " + std::to_string(y + 5)));
        shared::VideoControl key("key");
        key.key = 0x61;
        ipad.send(key);
        EXPECT_TRUE(window_->waitForLine("key press 61"));
        EXPECT_TRUE(window_->waitForLine("key release 61"));
    }

    static ScreenSharingServer* server_;
    std::optional<shared::testing::PrivateAvahi> avahi_;
    std::shared_ptr<shared::net::ServiceDiscovery> discovery;
    std::optional<ScreenSharingServer::Inside> inside_;
    std::optional<PatternWindow> window_;
    std::unique_ptr<Program> video;
    std::vector<std::unique_ptr<FakeIPad>> ipads;
};

inline ScreenSharingServer* ScreenSessionTest::server_ = nullptr;

}  // namespace zd::endtoend::testing
