#pragma once

// The status exchange: one request, one reply, each a 4-byte big-endian length and a compact JSON
// body of 1 to 2048 bytes, on a TLS pre-shared-key connection of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Shared/Net/Connection.hpp"
#include "Shared/Status/ConnectionObservation.hpp"
#include "Support/Base64.hpp"
#include "Support/Json.hpp"
#include "Support/Uuid.hpp"

namespace zd::shared::ConnectionStatusWire {

inline constexpr std::string_view serviceType = "_orvo-state._tcp";
inline constexpr std::uint16_t port = 51994;
inline constexpr std::int64_t requestVersion = 1;
inline constexpr std::string_view requestKind = "status";
inline constexpr std::int64_t replyVersion = 1;
inline constexpr std::size_t maximumBody = 2048;

std::string serviceName(std::string_view pairingID);
std::string perDeviceServiceName(std::string_view pairingID);

struct Request {
    std::int64_t version = requestVersion;
    std::string kind{requestKind};
    Uuid id;

    explicit Request(Uuid id) : id(id) {}
    Request(std::int64_t version, std::string kind, Uuid id) : version(version), kind(std::move(kind)), id(id) {}
    bool valid() const { return version == requestVersion && kind == requestKind; }

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static Request fromJson(const Json& j);
    Json toJson() const;
};

struct Reply {
    std::int64_t version = replyVersion;
    Uuid id;
    ConnectionObservation observation;

    Reply(Uuid id, ConnectionObservation observation) : id(id), observation(std::move(observation)) {}
    Reply(std::int64_t version, Uuid id, ConnectionObservation observation)
        : version(version), id(id), observation(std::move(observation)) {}

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static Reply fromJson(const Json& j);
    Json toJson() const;
};

// The whole frame; absent when the record cannot be encoded or its body exceeds 2048 bytes, in
// which case nothing may be sent.
template <class Message>
std::optional<Data> frame(const Message& message);
std::optional<Data> frameBody(const Json& body);

// The body length of a 4-byte length field; absent for 0 or above 2048 (the body is then not read).
std::optional<std::uint32_t> bodyLength(std::span<const std::uint8_t> header);

// The body decoded as the record; absent on any failure.
template <class Message>
std::optional<Message> decodeBody(std::span<const std::uint8_t> body) {
    try {
        return Message::fromJson(json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size())));
    } catch (const DecodeError&) {
        return std::nullopt;
    }
}

template <class Message>
std::optional<Data> frame(const Message& message) {
    Json body;
    try {
        body = message.toJson();
    } catch (const EncodeError&) {
        return std::nullopt;
    }
    return frameBody(body);
}

// Frames and sends the message on a started connection, on its queue. A message that cannot be
// framed cancels the connection and sends nothing. The completion runs exactly once: when the
// send was processed, or at once when nothing could be sent.
template <class Message>
void send(const Message& message, const std::shared_ptr<net::Connection>& connection,
          std::function<void()> completion = [] {});
// The same for the last message of the connection: the stream ends right after it (TLS
// close_notify and a TCP half-close), in the same send.
template <class Message>
void sendLast(const Message& message, const std::shared_ptr<net::Connection>& connection,
              std::function<void()> completion);
void sendFrame(std::optional<Data> frame, const std::shared_ptr<net::Connection>& connection,
               std::function<void()> completion, bool last = false);

// Reads exactly one frame and decodes it; the completion gets nothing on any failure. Never closes
// the connection and never reads past the frame.
void receiveBody(const std::shared_ptr<net::Connection>& connection, std::function<void(std::optional<Data>)> completion);
template <class Message>
void receive(const std::shared_ptr<net::Connection>& connection, std::function<void(std::optional<Message>)> completion) {
    receiveBody(connection, [completion = std::move(completion)](std::optional<Data> body) {
        completion(body ? decodeBody<Message>(*body) : std::nullopt);
    });
}

template <class Message>
void send(const Message& message, const std::shared_ptr<net::Connection>& connection,
          std::function<void()> completion) {
    sendFrame(frame(message), connection, std::move(completion));
}

template <class Message>
void sendLast(const Message& message, const std::shared_ptr<net::Connection>& connection,
              std::function<void()> completion) {
    sendFrame(frame(message), connection, std::move(completion), true);
}

}  // namespace zd::shared::ConnectionStatusWire
