/*
 * Runs two small servers on background threads for tests of a usbmuxd client: a loopback TCP echo,
 * and a Unix-socket peer that reads one framed property-list request per connection and answers
 * it. The accept thread serves clients one after another; a successful connect request leaves that
 * thread and continues in a relay thread that copies bytes to a loopback port. Scripted answers,
 * recorded requests and the idle state are shared with the test under one mutex. Each server has
 * an eventfd that its destructor signals, and the threads are joined before the descriptors they
 * use are closed. Separate helpers list this process's descriptors, so that a test can find leaked
 * ones.
 */
#include "Tests/Fixtures/FakeUsbmuxd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <plist/plist.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "Support/PropertyList.hpp"

namespace zd::testing {
namespace {

using zd::PropertyList;
namespace rd = zd::plist_read;

// Reads errno, so it must directly follow the call it judges; another call in between could
// replace the reason in the message.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// One send may take only part of the data, so the loop advances until nothing is left.
// MSG_NOSIGNAL turns a vanished peer into a false result; without it SIGPIPE could end the whole
// test process.
bool sendAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const auto w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// False also when the peer ends the stream before n bytes came. With n equal to 0 it returns true
// without touching the socket, which is what a request with an empty body needs.
bool recvAll(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const auto r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Little-endian whatever the host's order: the bytes 44, 1, 0, 0 give 44 + 256 = 300.
std::uint32_t u32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

int makeStopEvent() {
    const int fd = ::eventfd(0, EFD_CLOEXEC);
    check(fd >= 0, "eventfd");
    return fd;
}

// Nobody reads the counter back, so the event stays readable after this one write and wakes every
// thread that polls it, the accept loop and all relays alike.
void signalStop(int fd) {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
}

// Copies both ways until either side ends or stop fires, then closes both.
void copyBothWays(int a, int b, int stop) {
    std::uint8_t buffer[65536];
    for (;;) {
        pollfd p[3]{{a, POLLIN, 0}, {b, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(p, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Stop is looked at before the data, so bytes still waiting in either socket are dropped
        // at shutdown.
        if (p[2].revents) break;
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
            if (!p[i].revents) continue;
            const auto r = ::recv(p[i].fd, buffer, sizeof buffer, 0);
            // 1 - i picks the opposite socket: what came from a goes to b and the reverse. A
            // hang-up also sets revents; recv then returns 0 or an error, which ends the copying.
            if (r <= 0 || !sendAll(p[1 - i].fd, buffer, static_cast<std::size_t>(r))) done = true;
        }
        if (done) break;
    }
    ::close(a);
    ::close(b);
}

// Returns -1 instead of throwing, because a refused connection is an outcome the caller turns into
// a reply.
int connectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void putU32(Data& out, std::uint32_t v) {
    for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

}  // namespace

// The default length counts the header too: a 5-byte body gives 21. An overridden length changes
// only that field, never the bytes that follow, so a test can build a packet whose header does not
// match its body.
Data muxPacket(std::string_view body, const MuxHeader& header) {
    Data out;
    putU32(out, header.length.value_or(static_cast<std::uint32_t>(body.size() + 16)));
    putU32(out, header.version);
    putU32(out, header.type);
    putU32(out, header.tag);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::map<int, std::string> openDescriptors() {
    std::map<int, std::string> open;
    // The listing's own descriptor, which is gone once it returns.
    const std::string listing = "/proc/" + std::to_string(::getpid()) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        auto target = std::filesystem::read_symlink(entry.path(), error).string();
        // Closed between the listing and the look.
        if (error || target == listing) continue;
        open[std::stoi(entry.path().filename().string())] = std::move(target);
    }
    return open;
}

// Comparing the target as well as the number catches reuse: if descriptor 7 was a file before and
// is a socket now, it is listed.
std::vector<std::string> openedSince(const std::map<int, std::string>& before) {
    std::vector<std::string> opened;
    for (const auto& [fd, target] : openDescriptors()) {
        const auto was = before.find(fd);
        if (was == before.end() || was->second != target) opened.push_back(std::to_string(fd) + " " + target);
    }
    return opened;
}

// Port 0 in the zeroed address lets the kernel choose a free port, which getsockname then reads
// back. The socket listens before the thread starts, so a client may connect as soon as the
// constructor returns.
LoopbackEchoServer::LoopbackEchoServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(listener_ >= 0, "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0, "bind");
    check(::listen(listener_, 16) == 0, "listen");
    socklen_t length = sizeof address;
    check(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0, "getsockname");
    port_ = ntohs(address.sin_port);
    stop_ = makeStopEvent();
    thread_ = std::thread([this] { run(); });
}

LoopbackEchoServer::~LoopbackEchoServer() {
    signalStop(stop_);
    thread_.join();
    ::close(listener_);
    ::close(stop_);
}

void LoopbackEchoServer::run() {
    std::vector<pollfd> fds{{stop_, POLLIN, 0}, {listener_, POLLIN, 0}};
    std::uint8_t buffer[65536];
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) break;
        if (fds[1].revents & POLLIN) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // The new entry starts with no events, so the loop below passes over it until the next
            // poll has looked at it.
            if (client >= 0) fds.push_back({client, POLLIN, 0});
        }
        for (std::size_t i = 2; i < fds.size();) {
            bool closed = false;
            if (fds[i].revents) {
                const auto r = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                closed = r <= 0 || !sendAll(fds[i].fd, buffer, static_cast<std::size_t>(r));
            }
            if (closed) {
                ::close(fds[i].fd);
                // Erasing moves the next client into slot i, so i advances only when the entry
                // stays.
                fds.erase(fds.begin() + static_cast<long>(i));
            } else {
                fds[i].revents = 0;
                ++i;
            }
        }
    }
    for (std::size_t i = 2; i < fds.size(); ++i) ::close(fds[i].fd);
}

FakeUsbmuxd::FakeUsbmuxd() : folder_(files::TemporaryDirectory::create("fake-usbmuxd-")) {
    socketPath_ = folder_.path() / "usbmuxd";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(listener_ >= 0, "socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto path = socketPath_.string();
    // The strict limit leaves room for the terminating zero, which the zeroed address already
    // holds after the copied path.
    if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path);
    std::memcpy(address.sun_path, path.data(), path.size());
    check(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0, "bind");
    check(::listen(listener_, 16) == 0, "listen");
    stop_ = makeStopEvent();
    thread_ = std::thread([this] { run(); });
}

// The accept thread is joined first because it alone appends to relays_; after that the list can
// be walked without a lock. The relays poll stop_ too, so it is closed last.
FakeUsbmuxd::~FakeUsbmuxd() {
    signalStop(stop_);
    thread_.join();
    for (auto& relay : relays_) relay.join();
    ::close(listener_);
    ::close(stop_);
}

void FakeUsbmuxd::setDevices(std::vector<Device> devices) {
    std::lock_guard lock(mutex_);
    devices_ = std::move(devices);
}

void FakeUsbmuxd::setConnectTarget(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    connectTarget_ = port;
}

void FakeUsbmuxd::setConnectTarget(std::uint16_t devicePort, std::uint16_t port) {
    std::lock_guard lock(mutex_);
    portTargets_[devicePort] = port;
}

void FakeUsbmuxd::setConnectNumber(std::optional<std::int64_t> number) {
    std::lock_guard lock(mutex_);
    connectNumber_ = number;
}

void FakeUsbmuxd::queueRawReply(Data bytes) {
    std::lock_guard lock(mutex_);
    rawReplies_.push_back(std::move(bytes));
}

// Reading the flag also resets it, so each call reports on the clients finished since the previous
// call. A connection handed to a relay stops counting as busy once serve returns, even while its
// bytes still flow.
bool FakeUsbmuxd::waitIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return busy_ == 0; });
    const bool closed = clientsClosed_;
    clientsClosed_ = true;
    return closed;
}

std::vector<FakeUsbmuxd::Request> FakeUsbmuxd::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// The recorded number is kept as it was sent, in network byte order, so the argument is swapped to
// match: on a little-endian host port 80 is compared as 20480. The lock is taken inside
// requests(); holding it here as well would deadlock.
std::size_t FakeUsbmuxd::connectsTo(std::uint16_t devicePort) const {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r.messageType == "Connect" && r.portNumber == htons(devicePort);
    return n;
}

void FakeUsbmuxd::run() {
    for (;;) {
        pollfd p[2]{{stop_, POLLIN, 0}, {listener_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[0].revents) return;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        {
            std::lock_guard lock(mutex_);
            // Raised before the request is read and lowered only after serve returns, so waitIdle
            // cannot wake between an answer and the client's close.
            ++busy_;
        }
        serve(client);
        {
            std::lock_guard lock(mutex_);
            --busy_;
        }
        idle_.notify_all();
    }
}

// Owns the client descriptor: each path either closes it through finish or passes it to a relay.
void FakeUsbmuxd::serve(int client) {
    // Reads one request, answers it, then waits (at most 2 s) for the client to close its end.
    auto finish = [&](bool waitForClose) {
        // Stays true for a request dropped unanswered, so a malformed one does not make waitIdle
        // return false.
        bool closed = true;
        if (waitForClose) {
            // The client sees the end of the answer, however short it was.
            ::shutdown(client, SHUT_WR);
            pollfd p{client, POLLIN, 0};
            std::uint8_t byte;
            // A reset (the client closed with our answer unread) is a close too.
            closed = ::poll(&p, 1, 2000) == 1 && ::recv(client, &byte, 1, 0) <= 0;
        }
        ::close(client);
        std::lock_guard lock(mutex_);
        if (!closed) clientsClosed_ = false;
    };

    std::uint8_t header[16];
    if (!recvAll(client, header, sizeof header)) return finish(false);
    const auto length = u32(header);
    // The lower bound keeps length - 16 from wrapping around to a huge size; the upper one caps
    // the allocation at 1 MiB.
    if (length < 16 || length > (1u << 20)) return finish(false);
    std::string body(length - 16, '\0');
    if (!recvAll(client, reinterpret_cast<std::uint8_t*>(body.data()), body.size())) return finish(false);

    Request request;
    request.header = std::to_string(length) + " " + std::to_string(u32(header + 4)) + " " +
                     std::to_string(u32(header + 8)) + " " + std::to_string(u32(header + 12));
    PropertyList message;
    try {
        message = PropertyList::fromXml(body);
    } catch (const zd::PropertyListError&) {
        // A body that does not parse is dropped before it is recorded, so it never shows up in
        // requests().
        return finish(false);
    }
    request.messageType = rd::string(rd::member(message.get(), "MessageType")).value_or("");
    request.deviceID = rd::integer(rd::member(message.get(), "DeviceID"));
    request.portNumber = rd::integer(rd::member(message.get(), "PortNumber"));
    request.progName = rd::string(rd::member(message.get(), "ProgName")).value_or("");
    request.clientVersion = rd::string(rd::member(message.get(), "ClientVersionString")).value_or("");
    request.libUSBMuxVersion = rd::integer(rd::member(message.get(), "kLibUSBMuxVersion"));

    std::optional<Data> raw;
    std::vector<Device> devices;
    std::uint16_t target = 0;
    std::optional<std::int64_t> number;
    {
        std::lock_guard lock(mutex_);
        // Recorded before any answer goes out, so a client that has its reply can count on finding
        // its request here. The settings are copied under the same lock, and the slow socket work
        // below runs without it.
        requests_.push_back(request);
        if (!rawReplies_.empty()) {
            raw = std::move(rawReplies_.front());
            rawReplies_.pop_front();
        }
        devices = devices_;
        target = connectTarget_;
        if (request.portNumber) {
            // The port travels in network byte order.
            const auto port = ntohs(static_cast<std::uint16_t>(*request.portNumber));
            if (const auto found = portTargets_.find(port); found != portTargets_.end()) target = found->second;
        }
        number = connectNumber_;
    }
    if (raw) {
        (void)sendAll(client, raw->data(), raw->size());
        return finish(true);
    }

    auto reply = PropertyList::dictionary();
    if (request.messageType == "ListDevices") {
        // Each set or append call hands the node to its container, so nothing is freed here; the
        // whole tree goes with reply.
        plist_t list = plist_new_array();
        for (const auto& d : devices) {
            plist_t entry = plist_new_dict();
            plist_t properties = plist_new_dict();
            plist_dict_set_item(properties, "ConnectionType", plist_new_string(d.connectionType.c_str()));
            plist_dict_set_item(properties, "SerialNumber", plist_new_string(d.serial.c_str()));
            plist_dict_set_item(properties, "DeviceID", plist_new_uint(static_cast<std::uint64_t>(d.deviceID)));
            plist_dict_set_item(entry, "DeviceID", plist_new_uint(static_cast<std::uint64_t>(d.deviceID)));
            plist_dict_set_item(entry, "MessageType", plist_new_string("Attached"));
            plist_dict_set_item(entry, "Properties", properties);
            plist_array_append_item(list, entry);
        }
        plist_dict_set_item(reply.get(), "DeviceList", list);
        const auto packet = muxPacket(reply.toXml());
        (void)sendAll(client, packet.data(), packet.size());
        return finish(true);
    }

    // "Connect": a known device with result 0 gets a stream to the loopback target.
    bool known = false;
    for (const auto& d : devices) known = known || (request.deviceID && *request.deviceID == d.deviceID);
    int upstream = -1;
    // The target is dialled before the reply is written, so that a failed connection can still be
    // reported in it. An absent number does not equal 0 and opens no stream.
    if (number == 0 && known) upstream = connectLoopback(target);
    std::optional<std::int64_t> result = number;
    // An unknown device gets 3 whatever number is scripted. For a known one, a scripted 5 is sent
    // as 5, no number leaves the key out, and 0 becomes 3 when the target refuses.
    if (!known || (number == 0 && upstream < 0)) result = 3;
    reply.set("MessageType", "Result");
    if (result) reply.set("Number", static_cast<std::uint64_t>(*result));
    const auto packet = muxPacket(reply.toXml());
    const bool sent = sendAll(client, packet.data(), packet.size());
    if (upstream < 0 || !sent) {
        if (upstream >= 0) ::close(upstream);
        return finish(true);
    }
    // Both descriptors now belong to the relay, which closes them, so finish must not run here.
    // They are captured by value because this call returns while the relay is still copying.
    relays_.emplace_back([client, upstream, stop = stop_] { copyBothWays(client, upstream, stop); });
}

}  // namespace zd::testing
