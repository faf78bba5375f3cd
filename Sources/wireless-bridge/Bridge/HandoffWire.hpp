#pragma once

// The handoff control channel between the bridge and the iPad: its message, the framing (a
// 4-byte big-endian length of 1 to 4096, then that many bytes of one compact JSON object), and two
// small utilities of the handoff module for the iPad side.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "Shared/Handoff/HandoffRecords.hpp"
#include "Shared/Handoff/LauncherReadiness.hpp"
#include "Shared/Net/Connection.hpp"
#include "Shared/Pairing/CaseError.hpp"
#include "Support/Json.hpp"
#include "Support/Uuid.hpp"

namespace zd::wireless {

namespace HandoffKind {
// From the iPad: the hello of a connection...
inline constexpr std::string_view control = "control";
inline constexpr std::string_view startup = "startup";
inline constexpr std::string_view data = "data";
// ...and on a control connection.
inline constexpr std::string_view ping = "ping";
inline constexpr std::string_view streaming = "streaming";
inline constexpr std::string_view paused = "paused";
inline constexpr std::string_view wakeHelper = "wakeHelper";
inline constexpr std::string_view abort = "abort";
// From the bridge.
inline constexpr std::string_view ready = "ready";
inline constexpr std::string_view status = "status";
inline constexpr std::string_view pause = "pause";
inline constexpr std::string_view commit = "commit";
inline constexpr std::string_view resume = "resume";
inline constexpr std::string_view helperWakeResult = "helperWakeResult";
}  // namespace HandoffKind

struct HandoffMessage {
    static constexpr std::int64_t currentVersion = 1;

    std::int64_t version = currentVersion;
    Uuid id;
    std::string kind;
    std::optional<shared::HandoffPhase> phase;
    std::optional<std::uint64_t> bytesToIPad;
    std::optional<double> quietSeconds;
    std::optional<std::int64_t> helperWakeVersion;
    std::optional<std::string> reason;
    std::optional<shared::LauncherReadiness> launcher;
    std::optional<std::int64_t> offlineSwitchVersion;

    HandoffMessage() = default;
    // Version 1; the wake version, the readiness and the offline-switch version absent.
    HandoffMessage(Uuid id, std::string kind, std::optional<shared::HandoffPhase> phase = std::nullopt,
                   std::optional<std::uint64_t> bytesToIPad = std::nullopt,
                   std::optional<double> quietSeconds = std::nullopt, std::optional<std::string> reason = std::nullopt);

    // version, id and kind are required; unknown keys are ignored.
    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static HandoffMessage fromJson(const Json& j);
    // Absent optionals are left out, never null.
    Json toJson() const;
    friend bool operator==(const HandoffMessage&, const HandoffMessage&) = default;
};

enum class HandoffWireErrorCase { invalid };
std::string_view description(HandoffWireErrorCase c);

namespace HandoffWire {

using WireError = shared::CaseError<HandoffWireErrorCase>;

inline constexpr std::string_view serviceType = "_zendrift-hf._tcp";
inline constexpr std::uint16_t legacyPort = 51990;
inline constexpr std::size_t maximumLength = 4096;
inline constexpr std::size_t lengthBytes = 4;

// The frame: the length, then the JSON. Throws WireError when the JSON is longer than 4096 bytes.
Data encode(const HandoffMessage& message);
// One message's JSON. Throws WireError for more than 4096 bytes or a version other than 1, and
// DecodeError for anything that is not the message.
HandoffMessage decode(std::span<const std::uint8_t> bytes);

// Sends the frame; the completion gets true once the connection took it, false when the message
// cannot be encoded (nothing is sent) or the send fails. On the connection's queue.
void send(const HandoffMessage& message, shared::net::Connection& connection,
          std::function<void(bool)> completion = {});
// Reads exactly one frame; the completion gets its message, or nothing for a stream that ends or
// fails inside the frame, a length outside 1...4096 (its body is not read) or a body that does not
// decode. The connection is neither closed nor cancelled. On the connection's queue.
void receive(const std::shared_ptr<shared::net::Connection>& connection,
             std::function<void(std::optional<HandoffMessage>)> completion);

}  // namespace HandoffWire

// Where a point of the iPad's view falls in a frame shown aspect-fit and centred in it.
struct FrameGeometry {
    // Nothing for a point in the letterbox bars, sides that are not positive (frame sides below
    // 65536) or a computation that is not a number.
    static std::optional<std::pair<std::uint16_t, std::uint16_t>> remotePoint(double x, double y, double viewWidth,
                                                                              double viewHeight,
                                                                              std::int64_t frameWidth,
                                                                              std::int64_t frameHeight);
};

struct LauncherRecoveryPolicy {
    static constexpr int dataAttemptLimit = 3;
    static bool canDisconnect(bool active, bool controlExists, bool connectionExists) {
        return active || controlExists || connectionExists;
    }
};

}  // namespace zd::wireless
