#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Support/Base64.hpp"
#include "Support/ByteOrder.hpp"
#include "Support/Error.hpp"

namespace zd::shared {

// The one error of the video wire.
class VideoWireFailure : public Error {
public:
    enum class Kind { invalid, closed };
    explicit VideoWireFailure(Kind kind);
    Kind kind() const { return kind_; }
    static VideoWireFailure invalid() { return VideoWireFailure(Kind::invalid); }
    static VideoWireFailure closed() { return VideoWireFailure(Kind::closed); }
    friend bool operator==(const VideoWireFailure& a, const VideoWireFailure& b) { return a.kind_ == b.kind_; }

private:
    Kind kind_;
};

// Length-prefixed packets: 4-byte big-endian length (1 + payload), 1 kind byte, payload.
namespace VideoWire {

inline constexpr std::int64_t version = 8;
inline constexpr std::uint16_t port = 51991;
inline constexpr std::uint16_t usbPort = 51992;
inline constexpr std::uint32_t maximumPacket = 33'554'432;
inline constexpr std::string_view serviceType = "_zendrift-video._tcp";
inline constexpr std::size_t headerSize = 4;

enum class Kind : std::uint8_t { control = 1, format = 2, frame = 3, cursorShape = 4 };

std::optional<Kind> kindFromRaw(std::uint8_t raw);

// The framed packet; invalid when the payload exceeds maximumPacket - 1 bytes.
Data packet(Kind kind, std::span<const std::uint8_t> payload);
// Writes the 5 header bytes (length and kind) for a payload of the given size into out.
void writeHeader(Kind kind, std::size_t payloadSize, std::uint8_t out[5]);
// The length field of a 4-byte header, 1 … maximumPacket.
std::uint32_t size(std::span<const std::uint8_t> header);

// Bonjour instance names for a pairing record's id.
std::string serviceName(std::string_view pairingID);
std::string perDeviceServiceName(std::string_view pairingID);

}  // namespace VideoWire

}  // namespace zd::shared
