// The controller killed in the middle of a session: the video service it runs as its child ends
// itself and closes the session, the controller's status listeners go with it, the wireless
// bridge (a system job of its own) relays on, nothing on disk changes, and the next controller
// starts the video service again for the iPad.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "Platform/UserDefaults.hpp"
#include "Shared/Links/PerDeviceWire.hpp"
#include "Shared/Status/ConnectionStatusWire.hpp"
#include "Tests/EndToEnd/Screen/ControllerHost.hpp"
#include "Tests/Fixtures/FileChecks.hpp"
#include "Tests/Fixtures/ProcessChecks.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::endtoend::testing {
namespace {

namespace ports = shared::PerDeviceWire;
// The shared pairing's listeners beside the per-iPad ones.
constexpr std::uint16_t legacyVideo = shared::VideoWire::port, legacyRelay = shared::MacConnectionCredential::legacyRelayPort,
                        legacyStatus = shared::ConnectionStatusWire::port;

// Something accepts TCP connections on the loopback port.
bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

pid_t parentOf(pid_t pid) {
    const auto stat = files::readFileIfExists("/proc/" + std::to_string(pid) + "/stat", 4096).value_or("");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent;
}

class ControllerKilled : public ControllerHost {
protected:
    void SetUp() override {
        ControllerHost::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The user left the video service on; the service script's job runs the bridge.
        UserDefaults(userDefaultsFile()).set("hardwareVideoServiceEnabled", true);
        bridge.emplace(ZD_WIRELESS_BRIDGE, std::vector<std::string>{pairingURL().string()},
                       std::map<std::string, std::string>{});
        ASSERT_TRUE(relayListening(*bridge)) << bridge->readLines(0);
    }
    void TearDown() override {
        ipads.clear();
        relays.clear();
        bridge.reset();
        stopHost();
        // A service that outlived its controller.
        for (const pid_t pid : services)
            if (!zd::testing::goneOrZombie(pid)) ::kill(pid, SIGKILL);
        ControllerHost::TearDown();
    }

    // The video service the controller started, once it listens for the paired iPad (the log the
    // controller keeps across runs shows `runs` starts); its process.
    pid_t videoService(std::size_t runs) {
        const auto log = storageRoot() / "video" / "service.log";
        EXPECT_TRUE(videoLogListening(log, runs)) << files::readFileIfExists(log, 1 << 20).value_or("") << host->readLines(0);
        const auto recovery = json::parse(files::readFileIfExists(storageRoot() / "video" / "recovery.json", 4096).value_or("{}"));
        EXPECT_EQ(recovery.value("phase", ""), "running") << recovery.dump();
        const pid_t pid = recovery.value("pid", 0);
        if (pid > 0) services.push_back(pid);
        return pid;
    }
    FakeIPad& sessionOfIPad() {
        ipads.push_back(findAndDialMac(world.discovery, shared::testing::deviceCredential(1), account()));
        return *ipads.back();
    }
    RelayStream& relayOfIPad() {
        const auto credential = shared::testing::deviceCredential(1);
        const auto endpoint = FakeIPad::find(world.discovery, credential, shared::MacConnectionService::relay);
        EXPECT_TRUE(endpoint) << "the relay is not advertised";
        relays.push_back(std::make_unique<RelayStream>(endpoint.value_or(shared::net::Endpoint{"127.0.0.1", 1}), credential));
        return *relays.back();
    }
    // Bytes and permission bits of the pairing record, the registry and the configuration (the
    // bridge's status, rewritten as it works, aside).
    std::map<fs::path, std::string> filesOnDisk() const {
        std::map<fs::path, std::string> out;
        const auto note = [&](const fs::path& p) {
            out[p] = std::to_string(zd::testing::modeOf(p)) + " " +
                     (fs::is_regular_file(p) ? zd::testing::sha256Of(p) : std::string("folder"));
        };
        note(pairingURL().parent_path());
        for (const auto& entry : fs::recursive_directory_iterator(pairingURL().parent_path()))
            if (entry.path().filename() != "bridge-status.json") note(entry.path());
        note(storageRoot() / "configuration.json");
        return out;
    }

    std::optional<Program> bridge;
    std::vector<pid_t> services;
    std::vector<std::unique_ptr<FakeIPad>> ipads;
    std::vector<std::unique_ptr<RelayStream>> relays;
};

TEST_F(ControllerKilled, TheVideoSessionEndsTheBridgeRelaysOnAndTheNextControllerServesTheIPadAgain) {
    startHost();
    const pid_t first = videoService(1);
    ASSERT_GT(first, 0);
    EXPECT_EQ(parentOf(first), host->pid()) << "the video service is the controller's child";
    auto& ipad = sessionOfIPad();
    ASSERT_TRUE(ipad.waitFor(showsPattern));
    auto& relay = relayOfIPad();
    ASSERT_EQ(relay.waitForBytes(12).substr(0, 12), "RFB 003.008\n");
    for (const auto port : {legacyStatus, ports::statusPort}) {
        EXPECT_TRUE(zd::testing::waitUntil([&] { return accepts(port); })) << "status port " << port;
    }
    const auto before = filesOnDisk();

    host->signal(SIGKILL);
    EXPECT_EQ(host->wait().status, 128 + SIGKILL);
    // Its parent gone, the service closes the session and ends.
    EXPECT_TRUE(ipad.waitFor(closed));
    EXPECT_TRUE(zd::testing::waitUntil([&] { return zd::testing::goneOrZombie(first); })) << "the video service outlived its controller";
    for (const auto port : {legacyVideo, ports::videoPort, legacyStatus, ports::statusPort}) {
        EXPECT_FALSE(accepts(port)) << "port " << port << " still listens";
    }
    EXPECT_EQ(filesOnDisk(), before);
    // The bridge is nobody's child: the iPad's own screen sharing through it carries on both ways,
    // and it takes new streams.
    EXPECT_FALSE(bridge->finished());
    EXPECT_FALSE(relay.ended());
    relay.send("RFB 003.008\n");
    EXPECT_GT(relay.waitForBytes(13).size(), 12u) << "the server's security types";
    EXPECT_FALSE(relay.ended());
    // The server serves one handshake at a time: this one ends before the next begins.
    relays.clear();
    for (const auto port : {legacyRelay, ports::relayPort}) {
        EXPECT_TRUE(accepts(port)) << "relay port " << port;
    }
    EXPECT_EQ(relayOfIPad().waitForBytes(12).substr(0, 12), "RFB 003.008\n");
    relays.clear();

    // The next controller starts the service again, as the user left it on.
    startHost();
    const pid_t second = videoService(2);
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);
    auto& again = sessionOfIPad();
    EXPECT_TRUE(again.waitFor(showsPattern));
    EXPECT_TRUE(zd::testing::waitUntil([&] { return accepts(ports::statusPort); }));
}

}  // namespace
}  // namespace zd::endtoend::testing
