/*
 * Speaks the framed property-list protocol of usbmuxd over a Unix socket. list and connectDevice
 * each open a socket, send one request through requestPacket and wait for one reply through
 * readReply, which checks the header before it reads the body. They part at the end: list parses
 * the entries and lets SocketGuard close the socket, while connectDevice hands the descriptor to
 * its caller as the device's byte stream. Socket and framing failures surface as MuxError, and the
 * guard closes the socket on those paths.
 */
#include "Shared/Links/USBMux.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Support/JsonFields.hpp"
#include "Support/Text.hpp"

namespace zd::shared {

// Both cases share one text, so the argument is ignored.
std::string_view description(MuxErrorCase) {
    return "无法读取 USB 设备。请用数据线连接并解锁 iPad，在访达中完成信任后重试。";
}

std::string USBDevice::label() const {
    constexpr std::size_t shown = 6;
    // Counts graphemes but cuts by bytes: the size of the prefix holding all but the last six
    // graphemes is the offset of the tail. For an ASCII serial of 25 characters the prefix is 19
    // long and the tail starts at byte 19.
    const auto count = text::graphemeCount(id);
    const std::string_view tail = count <= shown
                                      ? std::string_view(id)
                                      : std::string_view(id).substr(text::truncateGraphemes(id, count - shown).size());
    return "USB 设备 · " + std::string(tail);
}

template <class Self, class Field>
void USBDevice::fields(Self& self, Field&& field) {
    field("id", self.id);
    field("deviceID", self.deviceID);
}

USBDevice USBDevice::fromJson(const Json& j) {
    return json::readRecord<USBDevice>(j);
}
Json USBDevice::toJson() const {
    return json::writeFields(*this);
}

namespace USBMux {
namespace {

[[noreturn]] void fail(MuxErrorCase c) {
    throw MuxError(c);
}

// Closes the descriptor it holds unless released.
class SocketGuard {
public:
    explicit SocketGuard(int fd) : fd_(fd) {}
    // Taking the descriptor out of the other guard leaves it with -1, so only one of the two
    // closes it.
    SocketGuard(SocketGuard&& other) noexcept : fd_(other.release()) {}
    SocketGuard(const SocketGuard&) = delete;
    SocketGuard& operator=(const SocketGuard&) = delete;
    ~SocketGuard() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

SocketGuard openSocket(std::string_view path) {
    SocketGuard socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) fail(MuxErrorCase::unavailable);
    // Best effort, as the service itself answers promptly; SIGPIPE is avoided per write instead.
    const timeval timeout{socketTimeoutSeconds, 0};
    (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    (void)::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // Zeroing the whole address supplies the terminating NUL, which the memcpy below does not
    // copy.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path and its terminating NUL must fit.
    if (path.empty() || path.size() >= sizeof address.sun_path || path.find('\0') != std::string_view::npos)
        fail(MuxErrorCase::unavailable);
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        fail(MuxErrorCase::unavailable);
    return socket;
}

void writeAll(int fd, std::span<const std::uint8_t> bytes) {
    // send may take only part of the bytes, so the span shrinks until nothing is left. A send that
    // times out returns an error other than EINTR and ends as unavailable.
    while (!bytes.empty()) {
        const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(MuxErrorCase::unavailable);
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
}

void putU32LE(Data& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint32_t readU32LE(const std::uint8_t* p) {
    // Each byte is widened before its shift; otherwise it would be promoted to a signed int, and a
    // high byte of 0x80 or more would not fit after a shift by 24.
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

PropertyList request(int fd, PropertyList message) {
    writeAll(fd, requestPacket(message));
    return readReply(fd);
}

// A "Result" reply carrying an error number.
bool isErrorResult(const PropertyList& reply) {
    if (plist_read::string(plist_read::member(reply.get(), "MessageType")) != "Result") return false;
    const auto number = plist_read::integer(plist_read::member(reply.get(), "Number"));
    // A missing number does not count as an error here, whereas connectSucceeded demands an
    // explicit 0.
    return number && *number != 0;
}

}  // namespace

std::string normalized(std::string_view id) {
    std::string out;
    out.reserve(id.size());
    for (const char c : id) {
        if (c == '-') continue;
        // Only ASCII a to z change; other bytes pass through and are left for validID to reject.
        out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return out;
}

bool validID(std::string_view id) {
    const auto n = normalized(id);
    // The length is measured without dashes, so 24 digits with a dash among them, 25 characters in
    // all, still pass.
    if (n.size() != 24) return false;
    for (const char c : n)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

Data readExact(int fd, std::size_t count) {
    // Checked before the allocation, because readReply passes a count that comes from the peer's
    // header.
    if (count > maximumReply) fail(MuxErrorCase::invalid);
    Data out(count);
    std::size_t have = 0;
    while (have < count) {
        const auto n = ::read(fd, out.data() + have, count - have);
        if (n < 0 && errno == EINTR) continue;
        // An error, the end of the stream or the receive time-out.
        if (n <= 0) fail(MuxErrorCase::unavailable);
        have += static_cast<std::size_t>(n);
    }
    return out;
}

Data requestPacket(PropertyList& message) {
    message.set("ClientVersionString", clientVersionString);
    message.set("ProgName", progName);
    message.set("kLibUSBMuxVersion", libUSBMuxVersion);
    const auto body = message.toXml();
    // This bound, 1048560 bytes, also guarantees that the total length fits the 32-bit field
    // written below.
    ZD_PRECONDITION(body.size() <= maximumReply - headerSize, "usbmuxd request too large");
    Data packet;
    packet.reserve(headerSize + body.size());
    // The length field counts the header too: a body of 300 bytes is announced as 316, sent as the
    // bytes 3C 01 00 00.
    putU32LE(packet, static_cast<std::uint32_t>(body.size() + headerSize));
    putU32LE(packet, protocolVersion);
    putU32LE(packet, plistMessage);
    putU32LE(packet, tag);
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

std::size_t replyBodyLength(std::span<const std::uint8_t, headerSize> header) {
    const auto length = readU32LE(header.data());
    // The lower bound keeps the subtraction at the end from wrapping: 15 would give a huge length,
    // while 16 gives an empty body.
    if (length < headerSize || length > maximumReply) fail(MuxErrorCase::invalid);
    if (readU32LE(header.data() + 4) != protocolVersion || readU32LE(header.data() + 8) != plistMessage ||
        readU32LE(header.data() + 12) != tag)
        fail(MuxErrorCase::invalid);
    return length - headerSize;
}

// Reads exactly the announced bytes and nothing beyond them. After a successful "Connect" whatever
// follows belongs to the device's stream, and reading ahead would lose it.
PropertyList readReply(int fd) {
    const auto header = readExact(fd, headerSize);
    const auto length = replyBodyLength(std::span<const std::uint8_t, headerSize>(header.data(), headerSize));
    const auto body = readExact(fd, length);
    auto reply = PropertyList::fromXml(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!reply.isDictionary()) fail(MuxErrorCase::invalid);
    return reply;
}

std::vector<USBDevice> devices(const PropertyList& reply) {
    std::vector<USBDevice> out;
    void* list = plist_read::member(reply.get(), "DeviceList");
    const auto count = plist_read::arraySize(list);
    for (std::uint32_t i = 0; i < count; ++i) {
        void* entry = plist_read::arrayItem(list, i);
        void* properties = plist_read::member(entry, "Properties");
        if (!plist_read::isDictionary(properties)) continue;
        // The reader yields an optional, so an entry without a connection type compares unequal
        // and is skipped as well.
        if (plist_read::string(plist_read::member(properties, "ConnectionType")) != "USB") continue;
        const auto serial = plist_read::string(plist_read::member(properties, "SerialNumber"));
        if (!serial || !validID(*serial)) continue;
        const auto number = plist_read::integer(plist_read::member(entry, "DeviceID"));
        if (!number || *number <= 0) continue;
        out.push_back(USBDevice{*serial, *number});
    }
    return out;
}

bool connectSucceeded(const PropertyList& reply) {
    // An absent number compares unequal to 0, so a "Result" without one is no success.
    return plist_read::string(plist_read::member(reply.get(), "MessageType")) == "Result" &&
           plist_read::integer(plist_read::member(reply.get(), "Number")) == 0;
}

std::vector<USBDevice> list(std::string_view socketPath) {
    const auto socket = openSocket(socketPath);
    auto message = PropertyList::dictionary();
    message.set("MessageType", "ListDevices");
    const auto reply = request(socket.get(), std::move(message));
    // The service refused the listing: that is no answer, and never an empty list.
    if (isErrorResult(reply)) fail(MuxErrorCase::invalid);
    return devices(reply);
}

// The guard owns the socket until the device has accepted, so a throw on the way closes it. The
// port is byte-swapped for the request: 51988 (0xCB14) goes out as 5323 (0x14CB).
int connectDevice(std::int64_t deviceID, std::uint16_t port, std::string_view socketPath) {
    auto socket = openSocket(socketPath);
    auto message = PropertyList::dictionary();
    message.set("MessageType", "Connect");
    message.set("DeviceID", static_cast<std::uint64_t>(deviceID));
    // The port in network byte order, read as a host integer.
    message.set("PortNumber", static_cast<std::uint64_t>(static_cast<std::uint16_t>(port >> 8 | port << 8)));
    if (!connectSucceeded(request(socket.get(), std::move(message)))) fail(MuxErrorCase::unavailable);
    // The same socket now carries the device's stream, so the guard must let go of it or its
    // destructor would close what the caller receives. Time-outs set in openSocket stay in force
    // on the descriptor.
    return socket.release();
}

}  // namespace USBMux

}  // namespace zd::shared
