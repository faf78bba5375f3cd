#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Support/Json.hpp"
#include "Support/Output.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/PrivateNetwork.hpp"
#include "Tests/Shared/Pairing/RegistryStoreFixture.hpp"
#include "Tests/Fixtures/ChildProgram.hpp"
#include "Tests/Fixtures/EventLines.hpp"
#include "Tests/Fixtures/FolderWrites.hpp"
#include "Tests/Fixtures/Waits.hpp"
#include "Tests/wireless-bridge/Harness.hpp"
#include "Shared/Links/BridgeStatus.hpp"
#include "Shared/Links/PerDeviceWire.hpp"
#include "wireless-bridge/Bridge/BridgeStatusReporter.hpp"
#include "wireless-bridge/Bridge/HandoffWire.hpp"
#include "wireless-bridge/Bridge/RelayCoordinator.hpp"

namespace zd::wireless::testing {
namespace {

namespace fs = std::filesystem;
using zd::testing::Program;
using zd::testing::ProgramOutput;
using shared::testing::RegistryFolder;

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each line one compact JSON object, keys in ascending order, with `event` and an ISO `time`.
void expectEventLines(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        const auto ordered = nlohmann::ordered_json::parse(line);
        ASSERT_TRUE(ordered.is_object());
        std::vector<std::string> keys;
        for (const auto& [key, value] : ordered.items()) keys.push_back(key);
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
        ASSERT_TRUE(ordered.contains("event") && ordered.contains("time"));
        const auto time = ordered["time"].get<std::string>();
        EXPECT_EQ(time.size(), 20u);
        EXPECT_EQ(time.back(), 'Z');
    }
}

// A private home for the program.
std::map<std::string, std::string> environmentIn(const fs::path& home) {
    return {{"HOME", home.string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"ZENDRIFT_SIM_ROOT", (home / "sim").string()},
            // No discovery daemon: advertising fails quietly instead of reaching the host's.
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string()}};
}

class ProgramTest : public ::testing::Test {
protected:
    std::map<std::string, std::string> environment() const { return environmentIn(home.path()); }
    ProgramOutput run(const std::vector<std::string>& args) { return zd::testing::runProgram(ZD_WIRELESS_BRIDGE, args, environment()); }

    files::TemporaryDirectory home = files::TemporaryDirectory::create("zendrift-test-");
    RegistryFolder folder;
};

TEST_F(ProgramTest, RefusesWhatItCannotStartFrom) {
    const fs::path oversized = folder.root() / "oversized.json";
    {
        // Valid content padded past 4096 bytes.
        auto text = RegistryFolder::pairing().encoded();
        text.insert(text.size() - 1, std::string(4097 - text.size(), ' '));
        std::ofstream(oversized) << text;
        ASSERT_EQ(fs::file_size(oversized), 4097u);
    }
    const fs::path invalid = folder.root() / "invalid.json";
    std::ofstream(invalid) << R"({"id":"0123456789ABCDEF","key":"AAAA"})";

    struct Case {
        std::vector<std::string> args;
        int status;
        bool usage;
    };
    const std::string usage = "Usage: zendrift-wireless pairing.json\n";
    for (const auto& c : {Case{{}, 2, true}, Case{{folder.pairingURL().string(), "extra"}, 2, true},
                          Case{{(folder.root() / "missing.json").string()}, 78, false},
                          Case{{oversized.string()}, 78, false}, Case{{invalid.string()}, 78, false}}) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto out = run(c.args);
        EXPECT_EQ(out.status, c.status);
        if (c.usage) {
            EXPECT_EQ(out.err, usage);
            EXPECT_EQ(out.out, "");
        } else {
            const auto lines = linesOf(out.out);
            ASSERT_EQ(lines.size(), 1u);
            expectEventLines(lines);
            const auto event = json::parse(lines[0]);
            EXPECT_EQ(event.size(), 2u);
            EXPECT_EQ(event["event"], "pairing_configuration_invalid");
            EXPECT_EQ(out.err, "");
        }
    }
    // Nothing was created beside the records.
    EXPECT_FALSE(fs::exists(folder.devices() / "bridge-status.json"));
}

TEST_F(ProgramTest, ServesFromAValidRecordAndStartsWithItsListenerSetsEvents) {
    zd::testing::PrivateNetwork network;
    ZD_REQUIRE_PRIVATE_NETWORK(network);
    // A relative path resolves against the working folder.
    const auto cwd = fs::current_path();
    fs::current_path(folder.root());
    Program bridge(ZD_WIRELESS_BRIDGE, {"pairing.json"}, environment());
    fs::current_path(cwd);

    const auto lines = linesOf(bridge.readLines(3));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_FALSE(bridge.finished());
    expectEventLines(lines);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto event = json::parse(lines[i]);
        EXPECT_TRUE(event["service"] == "relay" || event["service"] == "handoff") << lines[i];
    }
    // The first listener-set event brings the first status write.
    const auto statusFile = folder.devices() / "bridge-status.json";
    zd::testing::waitUntil([&] { return fs::exists(statusFile); });
    ASSERT_TRUE(fs::exists(statusFile));
    const auto status = json::parse(files::readFile(statusFile, 8192));
    EXPECT_EQ(status["pid"], bridge.pid());
    EXPECT_EQ(status["bridgeRevision"], 4);
    EXPECT_TRUE(status["services"].contains("relay"));
    EXPECT_TRUE(status["services"].contains("handoff"));
    EXPECT_FALSE(bridge.finished());
    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.wait().status, 128 + SIGTERM);
}

// A plain TCP peer that connects to the port, sends `bytes` (when any) and hangs up; with
// `untilRefused`, only once the listener has hung up on it.
void knockAt(std::uint16_t port, std::string_view bytes, bool untilRefused = false) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << port;
    if (!bytes.empty()) EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    if (untilRefused) {
        const auto guard = std::chrono::duration_cast<std::chrono::microseconds>(zd::testing::waitGuard);
        const timeval limit{static_cast<time_t>(guard.count() / 1'000'000), 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buffer[512];
        ssize_t got;
        while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        }
        // An end or a reset from the listener, not the guard.
        EXPECT_TRUE(got == 0 || errno == ECONNRESET) << port << ": " << std::strerror(errno);
    }
    ::close(fd);
}

// Whether the status file shows both services' listeners ready with these device keys.
bool statusShows(const fs::path& file, int deviceKeys) {
    const auto text = files::readFileIfExists(file, 8192);
    if (!text) return false;
    const auto status = shared::BridgeStatus::decode(*text);
    if (status.services.size() != 2) return false;
    for (const auto& [name, service] : status.services) {
        if (service.legacy.state != "ready" || service.device.state != "ready") return false;
        if (service.device.credentials != deviceKeys || service.device.expected != deviceKeys) return false;
    }
    return true;
}

// Peers without a key, knocking at every port of the bridge for longer than the status writes
// gather changes, write no file; a change of the registry still does.
TEST_F(ProgramTest, PeersWithoutAKeyWriteNoFile) {
    zd::testing::PrivateNetwork network;
    ZD_REQUIRE_PRIVATE_NETWORK(network);
    const auto pairing = RegistryFolder::pairing();
    folder.writeRegistry(shared::testing::registryWithShared(pairing.id, pairing.key, 2));
    Program bridge(ZD_WIRELESS_BRIDGE, {folder.pairingURL().string()}, environment());
    const auto statusFile = folder.devices() / "bridge-status.json";
    ASSERT_TRUE(zd::testing::waitUntil([&] { return statusShows(statusFile, 2) || bridge.finished(); }));
    ASSERT_FALSE(bridge.finished());

    zd::testing::FolderWrites writes(folder.devices());
    const auto rejected = [&] {
        std::size_t n = 0;
        // Whole lines only: the bridge may be in the middle of one.
        const auto out = bridge.written().out;
        for (const auto& line : linesOf(out.substr(0, out.rfind('\n') + 1)))
            n += zd::testing::refusalsIn(json::parse(line));
        return n;
    };
    const auto since = std::chrono::steady_clock::now();
    const auto gathering = std::chrono::duration<double>(2 * BridgeStatusReporter::coalescingDelay);
    std::size_t knocks = 0, refusedAtProof = 0;
    while (knocks < 40 || std::chrono::steady_clock::now() - since < gathering) {
        // The bridge has refused each before the next one comes.
        for (const auto port : {shared::PerDeviceWire::relayPort, shared::PerDeviceWire::handoffPort})
            knockAt(port, "GET / HTTP/1.1\r\n\r\n", true);
        refusedAtProof += 2;
        knockAt(RelayCoordinator::legacyPort, "");
        knockAt(HandoffWire::legacyPort, "\x16\x03\x01");
        knocks += 4;
    }
    // Every refusal is told, the last ones a second after they came.
    ASSERT_TRUE(zd::testing::waitUntil([&] { return rejected() == refusedAtProof; })) << rejected();
    EXPECT_EQ(writes.created(), 0u);
    EXPECT_EQ(writes.movedIn("bridge-status.json"), 0u);
    EXPECT_EQ(bridge.written().err, "");

    // A paired iPad more is a change the file shows.
    folder.writeRegistry(shared::testing::registryWithShared(pairing.id, pairing.key, 3));
    ASSERT_TRUE(zd::testing::waitUntil([&] { return statusShows(statusFile, 3); }));
    EXPECT_GE(writes.movedIn("bridge-status.json"), 1u);
    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.wait().status, 128 + SIGTERM);
}

// Quitting in the middle of a relay: the bridge lets go of it and of everything else in order, and
// ends by the signal with nothing on standard error, where the sanitizers report.
class ProgramRelayTest : public BridgeNetworkTest {
protected:
    files::TemporaryDirectory home = files::TemporaryDirectory::create("zendrift-test-");
    RegistryFolder folder;
};

TEST_F(ProgramRelayTest, EndsBySIGTERMInTheMiddleOfARelay) {
    listenForScreenSharing();
    folder.writeRegistry(shared::testing::registryWithShared(shared::testing::registryMacID,
                                                             RegistryFolder::pairing().key, 2));
    Program bridge(ZD_WIRELESS_BRIDGE, {folder.pairingURL().string()}, environmentIn(home.path()));
    for (std::size_t lines = 1; lines < 40; ++lines) {
        const auto& out = bridge.readLines(lines);
        if (out.find("\"listener_ready\"") != std::string::npos || bridge.finished()) break;
    }
    ASSERT_FALSE(bridge.finished());

    auto ipad = Connection::make(shared::net::Endpoint{"127.0.0.1", RelayCoordinator::legacyPort},
                                 WTS::parameters(RegistryFolder::pairing(), shared::net::ServiceClass::bestEffort));
    ipad->start(*queue);
    zd::testing::requireUntil(rt, [&] { return ipad->state() == ConnectionState::ready && screenSide.size() == 1; });
    send(ipad, bytesOf("hello"));
    ASSERT_EQ(receive(screenSide[0], 5), bytesOf("hello"));

    bridge.signal(SIGTERM);
    const auto out = bridge.wait();
    EXPECT_EQ(out.status, 128 + SIGTERM);
    EXPECT_EQ(out.err, "");
    // The relay's far side is closed.
    EXPECT_TRUE(receive(screenSide[0], 1).empty());
    ipad->cancel();
}

// Standard output redirected into a pipe that a thread drains.
class StandardOutputPipe {
public:
    StandardOutputPipe() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
        ::dup2(p[1], STDOUT_FILENO);
        ::close(p[1]);
        reader_ = std::thread([this, fd = p[0]] {
            char buffer[65536];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text_.append(buffer, static_cast<std::size_t>(n));
            ::close(fd);
        });
    }
    // Restores standard output and returns everything written meanwhile.
    std::string finish() {
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        reader_.join();
        return text_;
    }

private:
    int saved_ = -1;
    std::thread reader_;
    std::string text_;
};

TEST(EventLineTest, LinesFromSeveralThreadsNeverInterleave) {
    constexpr int threads = 4, perThread = 120;
    StandardOutputPipe pipe;
    {
        std::vector<std::jthread> writers;
        for (int t = 0; t < threads; ++t)
            writers.emplace_back([t] {
                // Longer than the pipe's atomic write size, so only the sink's own care keeps lines whole.
                const std::string filler(6000, static_cast<char>('a' + t));
                for (int i = 0; i < perThread; ++i)
                    output::writeEvent("handoff.traffic", {{"thread", t}, {"n", i}, {"filler", filler}, {"path", "a/b"}});
            });
    }
    const auto lines = linesOf(pipe.finish());
    ASSERT_EQ(lines.size(), std::size_t(threads * perThread));
    std::map<int, int> next;
    for (const auto& line : lines) {
        const auto e = json::parse(line);
        const int t = e["thread"];
        EXPECT_EQ(e["n"], next[t]++);
        EXPECT_EQ(e["filler"].get<std::string>(), std::string(6000, static_cast<char>('a' + t)));
        EXPECT_NE(line.find(R"("a\/b")"), std::string::npos);
    }
}

}  // namespace
}  // namespace zd::wireless::testing
