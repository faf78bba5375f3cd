#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Shared/Handoff/HandoffRecords.hpp"
#include "Support/Date.hpp"
#include "Support/Json.hpp"
#include "Support/Uuid.hpp"

namespace zd::shared {

// The video service's short-lived claim that an iPad session is active under an ownership
// generation, rewritten every second while the session lasts.
struct IPadConnectionLease {
    // The kind of pairing that admitted the iPad.
    enum class Identity { device, legacy };

    static constexpr std::string_view fileName = "ipad-connection-lease.json";

    Uuid id;
    std::string generation;
    Date updatedAt;
    // The writer's system uptime (seconds) when it wrote the lease.
    double uptime = 0;
    bool active = false;
    std::optional<std::string> deviceID;
    std::optional<Identity> identity;

    // Whether the session may act on the Mac now: active, the session's own lease when an id is
    // given, the same generation, and written 0 to 5 s ago by both the reader's wall clock (now) and
    // its uptime. A lease from the future on either clock, or from before a restart, never permits.
    bool permits(const std::optional<Uuid>& sessionID, std::string_view ownershipGeneration, Date now,
                 double readerUptime) const;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static IPadConnectionLease fromJson(const Json& j);
    // Throws EncodeError for a non-finite number.
    Json toJson() const;
    friend bool operator==(const IPadConnectionLease&, const IPadConnectionLease&) = default;
};

}  // namespace zd::shared

template <>
struct zd::json::EnumRaw<zd::shared::IPadConnectionLease::Identity> {
    using I = zd::shared::IPadConnectionLease::Identity;
    static constexpr std::array table{std::pair{I::device, std::string_view("device")},
                                      std::pair{I::legacy, std::string_view("legacy")}};
};

namespace zd::shared {

// The rules of an offline switch: a start-up handoff that the wireless bridge requests under a
// recorded ownership generation, which the controller may begin and connect only while the handoff
// lease stays fresh and eligible.
namespace OfflineSwitchPolicy {

inline constexpr std::int64_t version = 1;
inline constexpr double drainSeconds = 50;

// The connection failures after which the iPad may fall back to an offline switch.
bool permitsFailure(std::string_view code);
bool startupMayBegin(const std::optional<HandoffLease>& lease, Date now);
bool startupMayConnect(const std::optional<HandoffLease>& lease, const Uuid& id, std::string_view generation, Date now);

}  // namespace OfflineSwitchPolicy

// The iPad side's 50-second wait before it hands the Mac over. Times are on the caller's clock.
struct OfflineSwitchDrain {
    double began = 0;
    bool confirmed = false;
    bool cancelled = false;

    explicit OfflineSwitchDrain(double beganAt) : began(beganAt) {}

    // A cancelled drain stays unconfirmed.
    void confirm();
    // Final.
    void cancel();
    // Whole seconds left, rounded up; the full 50 for times that are not finite or run backwards.
    std::int64_t remaining(double now) const;
    bool permitsTransfer(double now) const;

    friend bool operator==(const OfflineSwitchDrain&, const OfflineSwitchDrain&) = default;
};

}  // namespace zd::shared
