// Over the cable: the video service dials the bound iPad through the fake usbmuxd with the
// registry's credentials in turn, and the USB relay carries the iPad's own screen sharing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "Tests/EndToEnd/Screen/ScreenSession.hpp"
#include "Tests/Fixtures/FakeUsbmuxd.hpp"

namespace zd::endtoend::testing {
namespace {

using namespace std::chrono_literals;
using shared::MacConnectionCredential;
using video::testing::USBIPad;
using zd::testing::FakeUsbmuxd;

const std::string serial = "00008103-001A2B3C4D5E6F70";
constexpr std::uint16_t deviceVideoPort = 52092, sharedVideoPort = 51992, rfbPort = 51988;

// A plain TCP port on the iPad (its screen-sharing client's end of the USB relay).
class PlainPort {
public:
    PlainPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "cannot listen";
        port_ = ntohs(address.sin_port);
    }
    ~PlainPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
    // The first `count` bytes of the next connection, within the time.
    std::string firstBytes(std::size_t count, std::chrono::milliseconds limit = 20s) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return "";
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        std::string got;
        char buffer[64];
        pollfd q{c, POLLIN, 0};
        while (got.size() < count && ::poll(&q, 1, static_cast<int>(limit.count())) == 1) {
            const auto n = ::recv(c, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(c);
        return got;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

class USBScreen : public ScreenSessionTest {
protected:
    void SetUp() override {
        ScreenSessionTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        mux.emplace();
        fs::create_directories(muxSocket().parent_path());
        fs::create_symlink(mux->socketPath(), muxSocket());
        mux->setDevices({{serial, 5, "USB"}});
        bindUSB(serial);
    }
    void TearDown() override {
        video.reset();
        relay.reset();
        usb.clear();
        mux.reset();
        ScreenSessionTest::TearDown();
    }
    // The iPad's listener on its video port with the credential it holds.
    USBIPad& ipadOn(std::uint16_t port, const MacConnectionCredential& credential) {
        usb.push_back(std::make_unique<USBIPad>(credential, account()));
        mux->setConnectTarget(port, usb.back()->port());
        return *usb.back();
    }
    std::size_t dialsTo(std::uint16_t port) const { return mux->connectsTo(port); }
    void startRelay() {
        relay = std::make_unique<Program>(ZD_USB_RELAY, std::vector<std::string>{"--udid", serial}, environment());
    }

    std::optional<FakeUsbmuxd> mux;
    std::vector<std::unique_ptr<USBIPad>> usb;
    std::unique_ptr<Program> relay;
};

TEST_F(USBScreen, TheBoundIPadSeesAndDrivesTheScreenOverTheCable) {
    writeRegistry(registry(1));
    auto& ipad = ipadOn(deviceVideoPort, deviceCredential(1));
    ipadOn(sharedVideoPort, sharedCredential());
    startVideo();

    const auto session = ipad.latest();
    ASSERT_TRUE(session) << video->readLines(0);
    ASSERT_TRUE(session->waitFor(showsPattern)) << video->readLines(0);
    EXPECT_EQ(session->snapshot().decodeFailures, 0);
    EXPECT_EQ(dialsTo(sharedVideoPort), 0u);
    expectInputReachesTheScreen(*session, 80, 90);

    // The iPad's own screen sharing reaches the Mac's server through the USB relay.
    PlainPort rfb;
    mux->setConnectTarget(rfbPort, rfb.port());
    startRelay();
    EXPECT_EQ(rfb.firstBytes(12), "RFB 003.008\n");
    EXPECT_FALSE(relay->finished());
    EXPECT_FALSE(video->finished());
}

// Which key the iPad holds decides which pipe and which credential win; a key it does not hold
// moves the trial on, and the shared pairing's key comes last.
TEST_F(USBScreen, TheCredentialsAreTriedInTurnUntilTheIPadAcceptsOne) {
    struct Case {
        const char* what;
        int devices;
        // The key behind the iPad's per-iPad port (0: the port is closed), and whether the
        // shared pairing's key is behind its own port.
        int held;
        bool sharedHeld;
        std::uint16_t sessionPort;
    };
    const Case cases[] = {
        {"the second iPad's key: both per-iPad keys are offered", 2, 2, false, deviceVideoPort},
        {"no per-iPad key it knows: the shared pairing's key", 2, 7, true, sharedVideoPort},
        {"no per-iPad port at all: the shared pairing's key", 1, 0, true, sharedVideoPort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        video.reset();
        usb.clear();
        writeRegistry(registry(c.devices));
        USBIPad* perIPad = c.held ? &ipadOn(deviceVideoPort, deviceCredential(c.held)) : nullptr;
        if (!c.held) mux->setConnectTarget(deviceVideoPort, 1);
        USBIPad* legacy = c.sharedHeld ? &ipadOn(sharedVideoPort, sharedCredential()) : nullptr;
        const auto sharedDialsBefore = dialsTo(sharedVideoPort);
        startVideo();
        USBIPad* winner = c.sessionPort == deviceVideoPort ? perIPad : legacy;
        ASSERT_TRUE(winner);
        const auto session = winner->latest();
        ASSERT_TRUE(session) << video->readLines(0);
        ASSERT_TRUE(session->waitFor(showsPattern)) << video->readLines(0);
        if (c.sessionPort == deviceVideoPort) {
            EXPECT_EQ(dialsTo(sharedVideoPort), sharedDialsBefore);
        }
        EXPECT_EQ(countEvents(video->readLines(0), "usb_credentials_exhausted"), 0u);
    }
}

TEST_F(USBScreen, AnIPadThatRejectsEveryKeyIsReportedOnceAndTheWiFiStaysServed) {
    // Per-iPad keys only: no shared pairing to fall back on.
    auto registry = shared::testing::registryWith(2);
    writeRegistry(registry);
    ipadOn(deviceVideoPort, deviceCredential(7));
    startVideo(false);
    ASSERT_TRUE(waitForEvent(*video, "usb_credentials_exhausted")) << video->readLines(0);
    for (const auto& e : eventsIn(video->readLines(0)))
        if (e["event"] == "usb_credentials_exhausted") {
            EXPECT_EQ(e["count"], 2);
        }
    // Trials repeat every 3 s without a second report.
    const auto dials = dialsTo(deviceVideoPort);
    ASSERT_TRUE(waitForOutput(*video, [&](const std::string&) { return dialsTo(deviceVideoPort) >= dials + 2; }));
    EXPECT_EQ(countEvents(video->readLines(0), "usb_credentials_exhausted"), 1u);

    // Meanwhile an iPad on Wi-Fi gets the screen.
    const auto endpoint = FakeIPad::find(discovery, deviceCredential(1), shared::MacConnectionService::video);
    ASSERT_TRUE(endpoint);
    auto& ipad = connect(*endpoint, deviceCredential(1));
    EXPECT_TRUE(ipad.waitFor(showsPattern)) << video->readLines(0);
}

}  // namespace
}  // namespace zd::endtoend::testing
