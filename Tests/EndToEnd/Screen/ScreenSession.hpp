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
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Shared/Companion/MacConnectionCredential.hpp"
#include "Shared/Net/Connection.hpp"
#include "Shared/Net/ServiceDiscovery.hpp"
#include "SimWorld/Session.hpp"
#include "SimWorld/SimStore.hpp"
#include "Tests/Fixtures/ScopedEnv.hpp"
#include "Tests/Fixtures/ScreenSharingServer.hpp"
#include "Tests/Shared/Net/PrivateAvahi.hpp"
#include "Tests/zendrift-video/ProgramHarness.hpp"
#include "VideoCore/RFBConnection.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::endtoend::testing {

namespace fs = std::filesystem;
using video::testing::countEvents;
using video::testing::eventsIn;
using video::testing::serving;
using video::testing::waitForEvent;
using video::testing::waitForOutput;
using zd::testing::FakeIPad;
using zd::testing::PatternWindow;
using zd::testing::Program;
using zd::testing::ScreenSharingServer;
using Record = FakeIPad::Record;

// The shared pairing and a registry of one iPad beside it: how the suites' iPad starts paired.
inline void writeSharedPairing(const fs::path& pairingFile) {
    const shared::WirelessPairing pairing{shared::testing::registryMacID, Data(32, 0x5A)};
    const auto devices = pairingFile.parent_path() / "devices";
    files::ensureDirectory(devices);
    files::writeFileAtomic(pairingFile, pairing.encoded());
    files::writeFileAtomic(devices / "registry.json",
                           shared::testing::registryWithShared(pairing.id, pairing.key, 1).encoded());
}

constexpr int screenWidth = 320, screenHeight = 240;
// The pattern's four flat quadrants come through at close to 60 dB; a picture shifted by one
// pixel falls below 30 dB, so 40 dB leaves the encoder room and still catches it.
constexpr double minimumPSNR = 40;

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

// What every test of the screen stands on, once the process-wide screen runs: the private
// Avahi daemon and the discovery through it, the authority the session's screen-sharing client
// trusts under the system root, the console session of this user, the calling thread inside the
// screen's namespace and the pattern window on it. enter() skips or fails the test where it must.
struct ScreenWorld {
    void enter(const ScreenSharingServer& server, const fs::path& systemRoot, const fs::path& simRoot) {
        if (server.unavailable()) GTEST_SKIP() << ScreenSharingServer::whyUnavailable;
        ASSERT_TRUE(server.running());
        avahi.emplace();
        if (avahi->unavailable()) GTEST_SKIP() << shared::testing::PrivateAvahi::whyUnavailable;
        ASSERT_TRUE(avahi->running());
        discovery = shared::net::systemServiceDiscovery();
        ASSERT_TRUE(discovery->isAvailable());
        {
            const zd::testing::ScopedEnv root("ZENDRIFT_SYSTEM_ROOT", systemRoot.c_str());
            const auto ca = video::RFBConnection::certificateAuthorityFile();
            fs::create_directories(ca.parent_path());
            fs::copy_file(server.caCertificate(), ca, fs::copy_options::overwrite_existing);
        }
        sim::registerBuiltInServices();
        sim::SimStore(simRoot).write(sim::SessionState::service, sim::SessionState{}.toJson());
        inside.emplace(server.enter());
        window.emplace(server);
        ASSERT_TRUE(window->ready());
    }
    // Before the programs that use the screen have gone, nothing here may go.
    void leave() {
        window.reset();
        inside.reset();
    }

    std::optional<shared::testing::PrivateAvahi> avahi;
    std::shared_ptr<shared::net::ServiceDiscovery> discovery;
    std::optional<ScreenSharingServer::Inside> inside;
    std::optional<PatternWindow> window;
};

inline ScreenSharingServer* makeScreen() {
    return new ScreenSharingServer({.security = ScreenSharingServer::Security::userPassword,
                                    .width = screenWidth,
                                    .height = screenHeight,
                                    .user = localUser()});
}

// The pointer moves, a click and a key press reach the pattern window.
inline void expectInputReachesTheScreen(FakeIPad& ipad, PatternWindow& window, int x, int y) {
    const auto at = [](int px, int py) { return std::to_string(px) + " " + std::to_string(py); };
    ipad.send(point(x, y));
    EXPECT_TRUE(window.waitForLine("motion " + at(x, y)));
    ipad.send(point(x + 10, y + 5, true));
    EXPECT_TRUE(window.waitForLine("button press 1 " + at(x + 10, y + 5)));
    ipad.send(point(x + 10, y + 5, false));
    EXPECT_TRUE(window.waitForLine("button release 1 " + at(x + 10, y + 5)));
    shared::VideoControl key("key");
    key.key = 0x61;
    ipad.send(key);
    EXPECT_TRUE(window.waitForLine("key press 61"));
    EXPECT_TRUE(window.waitForLine("key release 61"));
}

// The iPad's session with the Mac it found at the endpoint, with its device proof where its
// credential is its own.
inline std::unique_ptr<FakeIPad> dialMac(const shared::net::Endpoint& endpoint, const shared::MacConnectionCredential& credential,
                                         FakeIPad::Options options) {
    if (credential.isPerDevice()) options.proof = credential;
    auto ipad = std::make_unique<FakeIPad>(endpoint, credential.clientParameters(shared::net::ServiceClass::interactiveVideo),
                                           std::move(options));
    ipad->connect();
    return ipad;
}

// The iPad's session with the video service it finds through Bonjour for its credential.
inline std::unique_ptr<FakeIPad> findAndDialMac(const std::shared_ptr<shared::net::ServiceDiscovery>& discovery,
                                                const shared::MacConnectionCredential& credential, FakeIPad::Options options) {
    const auto endpoint = FakeIPad::find(discovery, credential, shared::MacConnectionService::video);
    EXPECT_TRUE(endpoint) << "the video service is not advertised";
    return dialMac(endpoint.value_or(shared::net::Endpoint{"127.0.0.1", 1}), credential, std::move(options));
}

// The video log a controller keeps across the service's runs shows its per-iPad listener up
// `runs` times (within the wait's guard).
inline bool videoLogListening(const fs::path& log, std::size_t runs) {
    return zd::testing::waitUntil([&] {
        return countEvents(files::readFileIfExists(log, 1 << 20).value_or(""), "device_listener_ready") >= runs;
    });
}

// The wireless bridge's per-iPad relay listener is up.
inline bool relayListening(Program& bridge) {
    return waitForOutput(bridge, [](const std::string& out) {
        for (const auto& e : eventsIn(out))
            if (e.value("service", "") == "relay" && e.value("event", "") == "device_listener_ready") return true;
        return false;
    });
}

// The iPad's own screen-sharing stream through the bridge's relay (or any stream of the iPad's to
// one of the Mac's listeners): TLS with its credential, the device proof where the credential is
// its own, then what the Mac sends.
class RelayStream {
public:
    // From `from` (a local address) when one is given.
    RelayStream(const shared::net::Endpoint& endpoint, const shared::MacConnectionCredential& credential,
                const std::string& from = {})
        : queue_(std::make_shared<Queue>("fake-ipad-relay")),
          connection_(shared::net::Connection::make(endpoint, parametersFrom(credential, from))) {
        queue_->sync([&] {
            connection_->setStateHandler([this, credential](shared::net::ConnectionState s, const std::optional<shared::net::NetError>&) {
                if (s == shared::net::ConnectionState::ready) {
                    shared::DeviceProofSender::make(credential)->send(connection_, [this](bool sent) {
                        if (!sent) return;
                        {
                            std::lock_guard guard(lock_);
                            proved_ = true;
                        }
                        changed_.notify_all();
                        receive();
                    });
                } else if (s != shared::net::ConnectionState::preparing) {
                    finish();
                }
            });
            connection_->start(*queue_);
        });
    }
    ~RelayStream() {
        connection_->cancel();
        queue_->sync([] {});
    }
    void close() { connection_->cancel(); }
    // Bytes to the Mac's screen-sharing server.
    void send(const std::string& bytes) {
        queue_->sync([&] { connection_->send(Data(bytes.begin(), bytes.end())); });
    }
    // Waits until `count` bytes came, or the stream ended; what came.
    std::string waitForBytes(std::size_t count, double seconds = 20) {
        return waitForBytes([count](const std::string& bytes) { return bytes.size() >= count; }, seconds);
    }
    // Waits until what came satisfies `enough`, or the stream ended; what came.
    std::string waitForBytes(const std::function<bool(const std::string&)>& enough, double seconds = 20) {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, std::chrono::duration<double>(seconds), [&] { return enough(bytes_) || ended_; });
        return bytes_;
    }
    bool ended() {
        std::lock_guard guard(lock_);
        return ended_;
    }
    bool waitForEnd(double seconds = 10) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::duration<double>(seconds), [&] { return ended_; });
    }
    // Until the TLS handshake and, with the iPad's own key, the device proof are behind it; false
    // when the stream ended first.
    bool waitUntilProved(double seconds = 20) {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, std::chrono::duration<double>(seconds), [&] { return proved_ || ended_; });
        return proved_ && !ended_;
    }

private:
    static shared::net::Parameters parametersFrom(const shared::MacConnectionCredential& credential, const std::string& from) {
        auto parameters = credential.clientParameters(shared::net::ServiceClass::bestEffort);
        if (!from.empty()) parameters.requiredLocalEndpoint = shared::net::Endpoint{from, 0};
        return parameters;
    }
    void receive() {
        connection_->receive(1, 65536, [this](shared::net::Received r) {
            if (r.data) {
                std::lock_guard guard(lock_);
                bytes_.append(r.data->begin(), r.data->end());
            }
            changed_.notify_all();
            if (r.isComplete || r.error || !r.data) return finish();
            receive();
        });
    }
    void finish() {
        {
            std::lock_guard guard(lock_);
            ended_ = true;
        }
        changed_.notify_all();
    }

    std::shared_ptr<Queue> queue_;
    std::shared_ptr<shared::net::Connection> connection_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::string bytes_;
    bool proved_ = false;
    bool ended_ = false;
};

// A handoff control hello for a new session, framed.
inline std::string handoffHello() {
    const std::string body = R"({"version":1,"id":")" + Uuid::random().string() + R"(","kind":"control"})";
    std::string frame(4, '\0');
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((body.size() >> (8 * (3 - i))) & 0xFF);
    return frame + body;
}

// One screen for each suite whose fixture derives from this.
template <class Base>
class WithScreen : public Base {
protected:
    static void SetUpTestSuite() { server_ = makeScreen(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static inline ScreenSharingServer* server_ = nullptr;
};

class ScreenSessionTest : public WithScreen<video::testing::VideoProgramTest> {
protected:
    void SetUp() override {
        world.enter(*server_, root.path(), sim.path());
        if (IsSkipped() || HasFatalFailure()) return;
        discovery = world.discovery;
        window_ = &*world.window;
    }
    void TearDown() override {
        ipads.clear();
        video.reset();
        world.leave();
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
    FakeIPad& connect(const shared::net::Endpoint& endpoint, const shared::MacConnectionCredential& credential) {
        ipads.push_back(dialMac(endpoint, credential, account()));
        return *ipads.back();
    }
    void expectInputReachesTheScreen(FakeIPad& ipad, int x, int y) {
        testing::expectInputReachesTheScreen(ipad, *window_, x, y);
    }
    // A fresh pattern window in place of the one the test painted over.
    void repaintPattern() {
        world.window.reset();
        world.window.emplace(*server_);
        window_ = &*world.window;
        ASSERT_TRUE(window_->ready());
    }

    ScreenWorld world;
    std::shared_ptr<shared::net::ServiceDiscovery> discovery;
    PatternWindow* window_ = nullptr;
    std::unique_ptr<Program> video;
    std::vector<std::unique_ptr<FakeIPad>> ipads;
};

}  // namespace zd::endtoend::testing
