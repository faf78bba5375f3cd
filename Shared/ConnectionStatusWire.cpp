/*
 * Turns the status exchange's messages into JSON and back, and frames them for a byte stream. A
 * frame is a four-byte length followed by that many bytes of compact JSON. Writing and reading
 * apply the same bounds, 1 to maximumBody, so bodyLength() accepts the header of a frame built
 * here.
 */
#include "Shared/ConnectionStatusWire.hpp"

namespace zd::shared::ConnectionStatusWire {

std::string serviceName(std::string_view pairingID) { return "orvo-state-" + std::string(pairingID); }
std::string perDeviceServiceName(std::string_view pairingID) { return "orvo2-state-" + std::string(pairingID); }

Request Request::fromJson(const Json& j) {
    return Request(json::req<std::int64_t>(j, "version"), json::req<std::string>(j, "kind"), json::req<Uuid>(j, "id"));
}

Json Request::toJson() const {
    Json o = Json::object();
    json::put(o, "version", version);
    json::put(o, "kind", kind);
    json::put(o, "id", id);
    return o;
}

Reply Reply::fromJson(const Json& j) {
    return Reply(json::req<std::int64_t>(j, "version"), json::req<Uuid>(j, "id"),
                 json::req<ConnectionObservation>(j, "observation"));
}

Json Reply::toJson() const {
    Json o = Json::object();
    json::put(o, "version", version);
    json::put(o, "id", id);
    o["observation"] = observation.toJson();
    return o;
}

std::optional<Data> frameBody(const Json& body) {
    const std::string text = json::dumpCompact(body);
    if (text.empty() || text.size() > maximumBody) return std::nullopt;
    const auto n = static_cast<std::uint32_t>(text.size());
    // Most significant byte first: a length of 300 would give 0, 0, 1, 44.
    Data out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
             static_cast<std::uint8_t>(n)};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// Takes exactly the four header bytes, and refuses zero or an excessive length before a caller
// acts on it. Each shifted byte is widened first, which keeps the top one out of a signed int's
// sign bit.
std::optional<std::uint32_t> bodyLength(std::span<const std::uint8_t> h) {
    if (h.size() != 4) return std::nullopt;
    const std::uint32_t n = std::uint32_t(h[0]) << 24 | std::uint32_t(h[1]) << 16 | std::uint32_t(h[2]) << 8 | h[3];
    if (n == 0 || n > maximumBody) return std::nullopt;
    return n;
}

}  // namespace zd::shared::ConnectionStatusWire
