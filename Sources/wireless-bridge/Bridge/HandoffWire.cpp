/*
 * Turns handoff messages into length-prefixed JSON frames and back, and maps a point in a view to
 * a pixel of the frame shown in it. Sending encodes first and touches the connection only with a
 * complete frame; receiving reads the length, checks it, and only then asks for the body. The same
 * size limit holds in both directions. Failures in the asynchronous calls reach the caller through
 * the completion, while encode and decode throw.
 */
#include "wireless-bridge/Bridge/HandoffWire.hpp"

#include <cmath>

#include "Support/ByteOrder.hpp"
#include "Support/JsonFields.hpp"

namespace zd::wireless {

using shared::net::Connection;

HandoffMessage::HandoffMessage(Uuid id_, std::string kind_, std::optional<shared::HandoffPhase> phase_,
                               std::optional<std::uint64_t> bytesToIPad_, std::optional<double> quietSeconds_,
                               std::optional<std::string> reason_)
    : id(id_),
      kind(std::move(kind_)),
      phase(phase_),
      bytesToIPad(bytesToIPad_),
      quietSeconds(quietSeconds_),
      reason(std::move(reason_)) {}

// The one list of keys for both reading and writing: a member added to the struct but not here is
// neither sent nor read.
template <class Self, class Field>
void HandoffMessage::fields(Self& self, Field&& field) {
    field("version", self.version);
    field("id", self.id);
    field("kind", self.kind);
    field("phase", self.phase);
    field("bytesToIPad", self.bytesToIPad);
    field("quietSeconds", self.quietSeconds);
    field("helperWakeVersion", self.helperWakeVersion);
    field("reason", self.reason);
    field("launcher", self.launcher);
    field("offlineSwitchVersion", self.offlineSwitchVersion);
}

HandoffMessage HandoffMessage::fromJson(const Json& j) {
    HandoffMessage r = HandoffMessage();
    json::readFields(j, r);
    return r;
}

Json HandoffMessage::toJson() const {
    return json::writeFields(*this);
}

std::string_view description(HandoffWireErrorCase) { return "交接消息无效。"; }

namespace HandoffWire {

Data encode(const HandoffMessage& message) {
    std::string text;
    try {
        text = json::dumpCompact(message.toJson());
    } catch (const EncodeError&) {
        // Turned into a WireError because that is the only type send() catches.
        throw WireError(HandoffWireErrorCase::invalid);
    }
    // The limit covers the JSON alone, so the largest frame is 4096 + 4 = 4100 bytes.
    if (text.size() > maximumLength) throw WireError(HandoffWireErrorCase::invalid);
    return lengthPrefixed(text);
}

HandoffMessage decode(std::span<const std::uint8_t> bytes) {
    // Checked before parsing, so an oversized body costs no JSON work.
    if (bytes.size() > maximumLength) throw WireError(HandoffWireErrorCase::invalid);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto message = json::decodeText<HandoffMessage>(text);
    if (message.version != HandoffMessage::currentVersion) throw WireError(HandoffWireErrorCase::invalid);
    return message;
}

// An encoding failure runs the completion before this returns; otherwise it runs when the
// connection reports the send. Callers must cope with both.
void send(const HandoffMessage& message, Connection& connection, std::function<void(bool)> completion) {
    Data frame;
    try {
        frame = encode(message);
    } catch (const WireError&) {
        if (completion) completion(false);
        return;
    }
    connection.send(std::move(frame), [completion = std::move(completion)](const std::optional<shared::net::NetError>& e) {
        if (completion) completion(!e);
    });
}

namespace {

// Exactly `count` bytes, or nothing when the connection reports an error or ends first.
void readExactly(const std::shared_ptr<Connection>& connection, std::size_t count,
                 std::function<void(std::optional<Data>)> completion) {
    // Minimum and maximum are both the count, so bytes of the next frame stay in the connection.
    // The size is still compared, since a stream that ends can deliver less.
    connection->receive(count, count, [count, completion = std::move(completion)](shared::net::Received r) {
        if (r.error || !r.data || r.data->size() != count) {
            completion(std::nullopt);
            return;
        }
        completion(std::move(r.data));
    });
}

}  // namespace

void receive(const std::shared_ptr<Connection>& connection,
             std::function<void(std::optional<HandoffMessage>)> completion) {
    // The waiting header read does not own the connection. If its owner drops it first, the
    // completion gets nothing.
    std::weak_ptr<Connection> weak = connection;
    // The lambda is mutable so that the completion can be moved on into the body read.
    readExactly(connection, lengthBytes, [weak, completion = std::move(completion)](std::optional<Data> header) mutable {
        auto c = weak.lock();
        if (!header || !c) {
            completion(std::nullopt);
            return;
        }
        const std::uint32_t length = readU32(header->data());
        // The length comes from the other side, so it is bounded before a read is sized by it.
        // Bytes 00 00 01 00 ask for 256; zero is refused because no JSON object is empty.
        if (length == 0 || length > maximumLength) {
            completion(std::nullopt);
            return;
        }
        readExactly(c, length, [completion = std::move(completion)](std::optional<Data> body) {
            if (!body) {
                completion(std::nullopt);
                return;
            }
            try {
                completion(decode(*body));
            } catch (const std::exception&) {
                completion(std::nullopt);
            }
        });
    });
}

}  // namespace HandoffWire

std::optional<std::pair<std::uint16_t, std::uint16_t>> FrameGeometry::remotePoint(double x, double y,
                                                                                  double viewWidth,
                                                                                  double viewHeight,
                                                                                  std::int64_t frameWidth,
                                                                                  std::int64_t frameHeight) {
    // Written as negations so that a NaN side is refused too. Frame sides below 65536 keep each
    // result within 16 bits.
    if (!(viewWidth > 0) || !(viewHeight > 0) || frameWidth <= 0 || frameWidth >= 65536 || frameHeight <= 0 ||
        frameHeight >= 65536)
        return std::nullopt;
    const double fw = static_cast<double>(frameWidth), fh = static_cast<double>(frameHeight);
    // The smaller ratio fits the whole frame. A 2000x1000 frame in a 1000x800 view gets scale 0.5
    // and bars of (800 - 500) / 2 = 150 above and below, so the point (500, 400) becomes (1000,
    // 500).
    const double scale = std::min(viewWidth / fw, viewHeight / fh);
    const double fx = (x - (viewWidth - scale * fw) / 2) / scale;
    if (!(fx >= 0 && fx < fw)) return std::nullopt;
    const double fy = (y - (viewHeight - scale * fh) / 2) / scale;
    if (!(fy >= 0 && fy < fh)) return std::nullopt;
    // Truncation after the range check keeps the result at most one below the side: 1999.9 of 2000
    // gives 1999.
    return std::pair{static_cast<std::uint16_t>(fx), static_cast<std::uint16_t>(fy)};
}

}  // namespace zd::wireless
