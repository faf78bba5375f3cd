#pragma once

// The client of the system's USB multiplexing service (usbmuxd): it lists the iPads attached by
// USB and opens a byte stream to a TCP port on one of them. Every call is blocking, opens its own
// socket and keeps no state.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Pairing/CaseError.hpp"
#include "Support/Base64.hpp"
#include "Support/Json.hpp"
#include "Support/PropertyList.hpp"

namespace zd::shared {

enum class MuxErrorCase { invalid, unavailable };
std::string_view description(MuxErrorCase c);

// One iPad that usbmuxd reports as attached by USB.
struct USBDevice {
    // The serial number exactly as usbmuxd reports it (not normalised).
    std::string id;
    // usbmuxd's number for this attachment.
    std::int64_t deviceID = 0;

    // "USB 设备 · " and the last six characters of the serial number.
    std::string label() const;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static USBDevice fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const USBDevice&, const USBDevice&) = default;
};

namespace USBMux {

using MuxError = CaseError<MuxErrorCase>;

inline constexpr std::string_view defaultSocketPath = "/var/run/usbmuxd";
// The iPad port the USB relay program dials.
inline constexpr std::uint16_t defaultPort = 51988;
inline constexpr std::size_t headerSize = 16;
// The largest reply, header included, and the largest single read.
inline constexpr std::size_t maximumReply = 1'048'576;
inline constexpr int socketTimeoutSeconds = 3;
inline constexpr std::uint32_t protocolVersion = 1;
inline constexpr std::uint32_t plistMessage = 8;
inline constexpr std::uint32_t tag = 1;
inline constexpr std::string_view clientVersionString = "Zendrift USB 0.2";
inline constexpr std::string_view progName = "zendrift-usb";
inline constexpr std::uint64_t libUSBMuxVersion = 3;

// Removes every "-" and upper-cases the rest.
std::string normalized(std::string_view id);
// 24 hexadecimal digits once normalised.
bool validID(std::string_view id);

// The USB-attached devices. Throws MuxError or PropertyListError. The socket path is injectable so
// tests can run a fake service.
std::vector<USBDevice> list(std::string_view socketPath = defaultSocketPath);
// A descriptor carrying the raw TCP stream to `port` on the device; the caller owns and closes it.
// On every failure the socket is already closed.
int connectDevice(std::int64_t deviceID, std::uint16_t port = defaultPort,
                  std::string_view socketPath = defaultSocketPath);

// Exactly `count` bytes (at most maximumReply) or a MuxError.
Data readExact(int fd, std::size_t count);
// The entries of a "ListDevices" reply that are USB attachments with a valid serial number and a
// positive device number, in reply order; every other entry is skipped.
std::vector<USBDevice> devices(const PropertyList& reply);

// The pieces of one exchange.
// The framed request: the common keys are added to (and replace those of) the dictionary.
Data requestPacket(PropertyList& request);
// The body length a reply header announces; a bad header is `invalid`.
std::size_t replyBodyLength(std::span<const std::uint8_t, headerSize> header);
// Reads one reply from the descriptor: it must be a dictionary.
PropertyList readReply(int fd);
// A "Connect" reply that reports success ("MessageType" "Result" and "Number" 0).
bool connectSucceeded(const PropertyList& reply);

}  // namespace USBMux

}  // namespace zd::shared
