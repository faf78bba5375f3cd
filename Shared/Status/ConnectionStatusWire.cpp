#include "Shared/Status/ConnectionStatusWire.hpp"

#include "Support/ByteOrder.hpp"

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
    return lengthPrefixed(text);
}

std::optional<std::uint32_t> bodyLength(std::span<const std::uint8_t> h) {
    if (h.size() != 4) return std::nullopt;
    const std::uint32_t n = readU32(h.data());
    if (n == 0 || n > maximumBody) return std::nullopt;
    return n;
}

void sendFrame(std::optional<Data> frame, const std::shared_ptr<net::Connection>& connection,
               std::function<void()> completion) {
    if (!frame) {
        connection->cancel();
        if (completion) completion();
        return;
    }
    connection->send(std::move(*frame), [completion = std::move(completion)](const std::optional<net::NetError>&) {
        if (completion) completion();
    });
}

void receiveBody(const std::shared_ptr<net::Connection>& connection,
                 std::function<void(std::optional<Data>)> completion) {
    std::weak_ptr<net::Connection> weak = connection;
    connection->receive(4, 4, [weak, completion = std::move(completion)](net::Received header) mutable {
        if (header.error || !header.data || header.data->size() != 4) return completion(std::nullopt);
        const auto length = bodyLength(*header.data);
        if (!length) return completion(std::nullopt);
        auto c = weak.lock();
        if (!c) return completion(std::nullopt);
        c->receive(*length, *length, [length = *length, completion = std::move(completion)](net::Received body) {
            if (body.error || !body.data || body.data->size() != length) return completion(std::nullopt);
            completion(std::move(*body.data));
        });
    });
}

}  // namespace zd::shared::ConnectionStatusWire
