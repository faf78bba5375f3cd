/*
 * Runs the relay as a child process and judges it from outside: by its output and exit status, the
 * requests a fake usbmuxd records, and the bytes that cross loopback sockets. The fixture builds a
 * temporary system root whose var/run/usbmuxd link leads to the fake, and hands that root to the
 * program through its environment. The relay test plays both ends itself, with one Server as the
 * port the fake connects to and another on 5900 as the Mac's screen sharing.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "Support/Json.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/ChildProgram.hpp"
#include "Tests/Fixtures/FakeUsbmuxd.hpp"
#include "Tests/Fixtures/PrivateNetwork.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string failure = "USB 设备检查失败，请检查数据线和信任。\n";
const std::string serial = "00008103-001A2B3C4D5E6F70";

// A listening TCP socket on 127.0.0.1 (port 0: any).
class Server {
public:
    explicit Server(std::uint16_t port) {
        // Close-on-exec, here and in accept4, keeps the test's own sockets out of the relay it
        // starts; an inherited one would be counted by socketsOf and could hold a connection open
        // after the test closes it.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0)
            throw std::runtime_error("cannot listen");
        // With port 0 the kernel picks the port at bind, so the real number has to be read back.
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Server() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
    // The next connection, within the time.
    int accept(std::chrono::milliseconds limit = 10s) {
        // Polling first bounds the wait: if the relay never connects, the caller gets -1 instead
        // of blocking for good.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return -1;
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Collects up to count bytes and leaves later ones in the socket. A short result means the stream
// ended, the read failed, or ten seconds passed with nothing new.
std::string receiveSome(int fd, std::size_t count) {
    std::string got;
    while (got.size() < count) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) break;
        char buffer[4096];
        const auto n = ::recv(fd, buffer, std::min(sizeof buffer, count - got.size()), 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// The sockets a process holds open.
int socketsOf(pid_t pid) {
    int n = 0;
    std::error_code ec;
    // An unreadable directory gives an empty range, so a process that is gone also counts 0; the
    // relay test's last check, that the program has not finished, tells the two apart.
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code ignored;
        if (fs::read_symlink(entry.path(), ignored).string().starts_with("socket:")) ++n;
    }
    return n;
}

class USBRelayProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root.path() / "var" / "run");
        fs::create_symlink(mux.socketPath(), root.path() / "var" / "run" / "usbmuxd");
    }
    std::map<std::string, std::string> environment() const { return {{"ZENDRIFT_SYSTEM_ROOT", root.path().string()}}; }
    ProgramOutput run(const std::vector<std::string>& args) { return runProgram(ZD_USB_RELAY, args, environment()); }
    std::size_t requestsOf(std::string_view type) const {
        std::size_t n = 0;
        for (const auto& r : mux.requests()) n += r.messageType == type;
        return n;
    }

    // Entered before anything listens, so the fake's threads and the program share it.
    PrivateNetwork network;
    files::TemporaryDirectory root = files::TemporaryDirectory::create("zendrift-test-");
    FakeUsbmuxd mux;
};

TEST_F(USBRelayProgramTest, ListsTheAttachedDevicesAsOneLine) {
    EXPECT_EQ(run({"--list"}).out, "[]\n");
    // Only the first is listed: the second is attached over the network, and the third has a
    // serial of another form.
    mux.setDevices({{serial, 7, "USB"}, {"00008103-0000000000000001", 8, "Network"}, {"abc", 9, "USB"}});
    const auto out = run({"--list"});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.err, "");
    ASSERT_TRUE(out.out.ends_with("\n"));
    // The first newline is also the last character, so the array sits on a single line.
    EXPECT_EQ(out.out.find('\n'), out.out.size() - 1);
    EXPECT_EQ(json::parse(out.out), (Json::array({{{"id", serial}, {"deviceID", 7}}})));
}

TEST_F(USBRelayProgramTest, RefusesEverythingElseWithTheOneSentence) {
    // Without the link even a correct --list fails, which is the last case. Of the two udids, one
    // has 40 characters (10 and 30) and the other ends in G, which is no hex digit.
    fs::remove(root.path() / "var" / "run" / "usbmuxd");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {},
             {"--list", "extra"},
             {"--udid"},
             {"--udid", "0000810300" + std::string(30, 'a')},
             {"--udid", "00008103-001A2B3C4D5E6F7G"},
             {"--help"},
             {"--list"},  // usbmuxd unreachable
         }) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const auto out = run(args);
        EXPECT_EQ(out.status, 1);
        EXPECT_EQ(out.err, failure);
        EXPECT_EQ(out.out, "");
    }
}

TEST_F(USBRelayProgramTest, RelaysForTheDeviceAndLooksAgainEveryTwoSecondsWhileAnythingIsMissing) {
    ZD_REQUIRE_PRIVATE_NETWORK(network);
    Server device(0);
    mux.setConnectTarget(device.port());
    // Dashed and lower case; the device's serial differs only in that.
    Program relay(ZD_USB_RELAY, {"--udid", "00008103-001a2b3c-4d5e6f70"}, environment());

    // No device yet: it keeps listing, and holds nothing between the passes.
    ASSERT_TRUE(zd::testing::waitUntil([&] { return requestsOf("ListDevices") >= 2; }));
    // Wait for the pass under way to end, since during one the relay holds a socket to usbmuxd.
    ASSERT_TRUE(mux.waitIdle());
    EXPECT_EQ(socketsOf(relay.pid()), 0);

    // The device but no screen sharing: each pass reaches the device, then lets it go.
    mux.setDevices({{"00008103001A2B3C4D5E6F70", 3, "USB"}});
    // Nothing listens on 5900 yet, so the relay connects here and closes again without sending a
    // byte.
    const int refused = device.accept();
    ASSERT_GE(refused, 0);
    EXPECT_EQ(receiveSome(refused, 1), "");
    ::close(refused);
    // The device port travels in network byte order.
    EXPECT_EQ(mux.requests().back().portNumber, htons(51988));
    // This is the deviceID set above, so the relay matched the serial despite its dashes and lower
    // case.
    EXPECT_EQ(mux.requests().back().deviceID, 3);

    // Both there: bytes pass both ways.
    Server screen(5900);
    int iPad = device.accept();
    ASSERT_GE(iPad, 0);
    int mac = screen.accept();
    ASSERT_GE(mac, 0);
    ::send(mac, "RFB 003.008\n", 12, MSG_NOSIGNAL);
    EXPECT_EQ(receiveSome(iPad, 12), "RFB 003.008\n");
    ::send(iPad, "client", 6, MSG_NOSIGNAL);
    EXPECT_EQ(receiveSome(mac, 6), "client");

    // The iPad goes: the relay ends, both sides are closed and nothing is held until the next pass.
    ::close(iPad);
    EXPECT_EQ(receiveSome(mac, 1), "");
    ::close(mac);
    // The relay closes its sockets in its own time, so poll for zero instead of checking once.
    ASSERT_TRUE(zd::testing::waitUntil([&] { return socketsOf(relay.pid()) == 0; }));

    // Back again: relayed again.
    iPad = device.accept();
    // Both servers have kept listening, so a later pass of the same process finds the two ends
    // again.
    ASSERT_GE(iPad, 0);
    mac = screen.accept();
    ASSERT_GE(mac, 0);
    ::send(iPad, "again", 5, MSG_NOSIGNAL);
    EXPECT_EQ(receiveSome(mac, 5), "again");
    ::close(iPad);
    ::close(mac);
    EXPECT_FALSE(relay.finished());
}

}  // namespace
}  // namespace zd::testing
