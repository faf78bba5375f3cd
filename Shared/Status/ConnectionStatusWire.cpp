/*
 * Turns status messages into length-prefixed JSON frames and back, and moves those frames over a
 * connection. The templates in the header do the typed part: they pass a message's JSON to
 * frameBody() and sendFrame(), and decode what receiveBody() delivers. Each message names its
 * fields once, for reading and writing alike. Every failure to frame or receive comes out as an
 * absent value, not as an exception.
 */
#include "Shared/Status/ConnectionStatusWire.hpp"

#include "Support/ByteOrder.hpp"
#include "Support/JsonFields.hpp"

namespace zd::shared::ConnectionStatusWire {

// The server builds its instance names from prefixes of its own with the same text, so the two
// must change together.
std::string serviceName(std::string_view pairingID) { return "orvo-state-" + std::string(pairingID); }
std::string perDeviceServiceName(std::string_view pairingID) { return "orvo2-state-" + std::string(pairingID); }

// One list for both directions: Self is const when toJson() writes and mutable when fromJson()
// reads, so the two cannot drift apart.
template <class Self, class Field>
void Request::fields(Self& self, Field&& field) {
    field("version", self.version);
    field("kind", self.kind);
    field("id", self.id);
}

Request Request::fromJson(const Json& j) {
    // The id only fills the constructor until the fields are read. Version and kind are not judged
    // here; that is left to valid().
    Request r = Request(Uuid());
    json::readFields(j, r);
    return r;
}

Json Request::toJson() const {
    return json::writeFields(*this);
}

template <class Self, class Field>
void Reply::fields(Self& self, Field&& field) {
    field("version", self.version);
    field("id", self.id);
    field("observation", self.observation);
}

Reply Reply::fromJson(const Json& j) {
    Reply r = Reply(Uuid(), ConnectionObservation());
    json::readFields(j, r);
    return r;
}

Json Reply::toJson() const {
    return json::writeFields(*this);
}

std::optional<Data> frameBody(const Json& body) {
    const std::string text = json::dumpCompact(body);
    // The limit applies to the body without its 4-byte prefix: 2048 bytes pass, 2049 do not.
    if (text.empty() || text.size() > maximumBody) return std::nullopt;
    return lengthPrefixed(text);
}

// The bytes 00 00 01 00 give 256, while 00 00 08 01 give 2049 and are refused.
std::optional<std::uint32_t> bodyLength(std::span<const std::uint8_t> h) {
    if (h.size() != 4) return std::nullopt;
    const std::uint32_t n = readU32(h.data());
    if (n == 0 || n > maximumBody) return std::nullopt;
    return n;
}

void sendFrame(std::optional<Data> frame, const std::shared_ptr<net::Connection>& connection,
               std::function<void()> completion, bool last) {
    if (!frame) {
        connection->cancel();
        if (completion) completion();
        return;
    }
    // The error is dropped: the completion means that the send is over, not that it succeeded.
    auto done = [completion = std::move(completion)](const std::optional<net::NetError>&) {
        if (completion) completion();
    };
    if (last) {
        connection->sendFinal(std::move(*frame), std::move(done));
    } else {
        connection->send(std::move(*frame), std::move(done));
    }
}

void receiveBody(const std::shared_ptr<net::Connection>& connection,
                 std::function<void(std::optional<Data>)> completion) {
    // Held weakly, so a waiting handler does not itself keep the connection alive.
    std::weak_ptr<net::Connection> weak = connection;
    connection->receive(4, 4, [weak, completion = std::move(completion)](net::Received header) mutable {
        if (header.error || !header.data || header.data->size() != 4) return completion(std::nullopt);
        const auto length = bodyLength(*header.data);
        // Checked before the second read, so a length out of range never causes a body to be read.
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
