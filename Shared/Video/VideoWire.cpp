/*
 * Frames the video channel's packets and checks their lengths and kinds. For sending, packet joins
 * header and payload in one buffer, while writeHeader leaves the payload to the caller. For
 * receiving, size tells how many bytes follow the length field, the first of them being the kind
 * that kindFromRaw checks.
 */
#include "Shared/Video/VideoWire.hpp"

namespace zd::shared {

namespace {
const char* describe(VideoWireFailure::Kind k) {
    return k == VideoWireFailure::Kind::invalid ? "视频数据无效" : "视频通道已关闭";
}
}  // namespace

VideoWireFailure::VideoWireFailure(Kind kind) : Error(describe(kind)), kind_(kind) {}

namespace VideoWire {

std::optional<Kind> kindFromRaw(std::uint8_t raw) {
    if (raw >= 1 && raw <= 4) return static_cast<Kind>(raw);
    return std::nullopt;
}

void writeHeader(Kind kind, std::size_t payloadSize, std::uint8_t out[5]) {
    // Leaves room for the kind byte and runs before the narrowing cast, so the length cannot be
    // truncated.
    if (payloadSize > maximumPacket - 1) throw VideoWireFailure::invalid();
    // A 10-byte payload gets length 11 and makes a packet of 15 bytes.
    const auto length = static_cast<std::uint32_t>(payloadSize + 1);
    out[0] = static_cast<std::uint8_t>(length >> 24);
    out[1] = static_cast<std::uint8_t>(length >> 16);
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    out[4] = static_cast<std::uint8_t>(kind);
}

Data packet(Kind kind, std::span<const std::uint8_t> payload) {
    std::uint8_t header[5];
    writeHeader(kind, payload.size(), header);
    Data out;
    out.reserve(5 + payload.size());
    out.insert(out.end(), header, header + 5);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::uint32_t size(std::span<const std::uint8_t> header) {
    // Expects the four length bytes alone, without the kind byte that writeHeader puts after them.
    if (header.size() != headerSize) throw VideoWireFailure::invalid();
    const std::uint32_t v = readU32(header.data());
    if (v < 1 || v > maximumPacket) throw VideoWireFailure::invalid();
    return v;
}

std::string serviceName(std::string_view pairingID) { return "zendrift-video-" + std::string(pairingID); }
std::string perDeviceServiceName(std::string_view pairingID) { return "orvo2-video-" + std::string(pairingID); }

}  // namespace VideoWire
}  // namespace zd::shared
