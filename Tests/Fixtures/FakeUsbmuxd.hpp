#pragma once

// Test peers of the usbmuxd client: a loopback TCP echo server and a fake usbmuxd on a temporary
// Unix socket that lists scripted devices, connects "Connect" requests to a loopback port and can
// answer with any raw bytes.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Support/Base64.hpp"
#include "Support/SafeFile.hpp"

namespace zd::testing {

// Echoes every byte back on each connection to 127.0.0.1:port().
class LoopbackEchoServer {
public:
    LoopbackEchoServer();
    ~LoopbackEchoServer();
    LoopbackEchoServer(const LoopbackEchoServer&) = delete;
    LoopbackEchoServer& operator=(const LoopbackEchoServer&) = delete;

    std::uint16_t port() const { return port_; }

private:
    void run();
    int listener_ = -1;
    int stop_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A framed usbmuxd message: the 16-byte little-endian header (fields overridable) and the body.
struct MuxHeader {
    std::optional<std::uint32_t> length;  // body size + 16 when absent
    std::uint32_t version = 1;
    std::uint32_t type = 8;
    std::uint32_t tag = 1;
};
Data muxPacket(std::string_view body, const MuxHeader& header = {});

class FakeUsbmuxd {
public:
    struct Device {
        std::string serial;
        std::int64_t deviceID = 0;
        std::string connectionType = "USB";
    };
    // What the fake read from one client.
    struct Request {
        std::string messageType;
        std::optional<std::int64_t> deviceID;
        std::optional<std::int64_t> portNumber;
        std::string progName;
        std::string clientVersion;
        std::optional<std::int64_t> libUSBMuxVersion;
        std::string header;  // "length version type tag", as sent
    };

    FakeUsbmuxd();
    ~FakeUsbmuxd();
    FakeUsbmuxd(const FakeUsbmuxd&) = delete;
    FakeUsbmuxd& operator=(const FakeUsbmuxd&) = delete;

    std::string socketPath() const { return socketPath_.string(); }

    void setDevices(std::vector<Device> devices);
    // "Connect" to a listed device goes to this loopback port.
    void setConnectTarget(std::uint16_t port);
    // "Connect" to that device port (as the device sees it) goes to this loopback port instead.
    void setConnectTarget(std::uint16_t devicePort, std::uint16_t port);
    // The "Number" of a "Connect" reply; none leaves the key out.
    void setConnectNumber(std::optional<std::int64_t> number);
    // Answers the next request with exactly these bytes instead (once per call, in order).
    void queueRawReply(Data bytes);

    // Waits until every accepted client was answered and has closed its end; false when a client
    // kept its socket open for 2 s after the answer.
    bool waitIdle();
    std::vector<Request> requests() const;
    // How many "Connect" requests asked for this device port (as the device sees it).
    std::size_t connectsTo(std::uint16_t devicePort) const;

private:
    void run();
    void serve(int client);

    files::TemporaryDirectory folder_;
    std::filesystem::path socketPath_;
    int listener_ = -1;
    int stop_ = -1;
    std::thread thread_;
    std::vector<std::thread> relays_;

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::vector<Device> devices_;
    std::uint16_t connectTarget_ = 0;
    std::map<std::uint16_t, std::uint16_t> portTargets_;
    std::optional<std::int64_t> connectNumber_ = 0;
    std::deque<Data> rawReplies_;
    std::vector<Request> requests_;
    int busy_ = 0;
    bool clientsClosed_ = true;
};

// The descriptors open in this process, each with what it refers to ("socket:[1234]", a path).
std::map<int, std::string> openDescriptors();
// Those open now that were not open at `before`, or that refer to something else now: what was
// opened since and is still open. A descriptor closed meanwhile, by any thread, does not count,
// so the threads of an earlier test that are still letting theirs go change nothing.
std::vector<std::string> openedSince(const std::map<int, std::string>& before);

}  // namespace zd::testing
