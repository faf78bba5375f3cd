#pragma once

// The iPad side's rules for moving from the shared screen to Sidecar: when to prepare Sidecar on
// the Mac beforehand (a prewarm), which way to take when the user switches, when to retry quickly,
// how to judge a switch that is waited for, and which transports a shared-screen connection uses.
// Pure decisions: the app keeps the state and the clock and passes them in. Times are seconds on
// one clock of the caller's choosing; Mac identifiers compare as exact texts.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Shared/Status/ConnectionObservation.hpp"
#include "Support/Json.hpp"

namespace zd::shared {

struct SharingConnectionPlan {
    bool nativeTrial = false;  // a trial of the iPad's own screen-sharing link alone
    bool useVideo = false;     // go through the Mac's video service
    bool useUSB = false;
    bool autoSidecar = false;  // switch to Sidecar on its own

    // A native trial uses nothing else; otherwise the video service is used when enabled or when
    // there is more than one Mac to tell apart.
    static SharingConnectionPlan make(bool nativeTrial, bool videoEnabled, std::int64_t macCount, bool usb,
                                      bool autoSidecar);

    friend bool operator==(const SharingConnectionPlan&, const SharingConnectionPlan&) = default;
};

class SidecarPrewarmState {
public:
    enum class Kind { connecting, ready, failed, idle };

    // Asked of that Mac at since and not answered yet.
    static SidecarPrewarmState connecting(std::string macID, double since) {
        return SidecarPrewarmState(Kind::connecting, std::move(macID), std::nullopt, since);
    }
    // Reported ready at since, with the fast-path version the Mac supports if it said one.
    static SidecarPrewarmState ready(std::string macID, std::optional<std::int64_t> fastPathVersion, double since) {
        return SidecarPrewarmState(Kind::ready, std::move(macID), fastPathVersion, since);
    }
    static SidecarPrewarmState failed(std::string macID, double at) {
        return SidecarPrewarmState(Kind::failed, std::move(macID), std::nullopt, at);
    }
    static SidecarPrewarmState idle() { return SidecarPrewarmState(Kind::idle, {}, std::nullopt, 0); }

    Kind kind() const { return kind_; }
    // Empty for idle.
    const std::string& macID() const { return macID_; }
    std::optional<std::int64_t> fastPathVersion() const { return fastPathVersion_; }
    // since for connecting and ready, at for failed.
    double time() const { return time_; }

    friend bool operator==(const SidecarPrewarmState&, const SidecarPrewarmState&) = default;

private:
    SidecarPrewarmState(Kind kind, std::string macID, std::optional<std::int64_t> version, double time)
        : kind_(kind), macID_(std::move(macID)), fastPathVersion_(version), time_(time) {}

    Kind kind_;
    std::string macID_;
    std::optional<std::int64_t> fastPathVersion_;
    double time_;
};

enum class SidecarFastPathDecision { useFastPath, waitForPrewarm, useVideoPath };

enum class SidecarHandoffPath { fastPath, videoPath };

}  // namespace zd::shared

template <>
struct zd::json::EnumRaw<zd::shared::SidecarHandoffPath> {
    static constexpr std::array table{
        std::pair{zd::shared::SidecarHandoffPath::fastPath, std::string_view("fast_path")},
        std::pair{zd::shared::SidecarHandoffPath::videoPath, std::string_view("video_handoff")},
    };
};

namespace zd::shared {

std::string_view rawValue(SidecarHandoffPath path);
std::optional<SidecarHandoffPath> sidecarHandoffPathFromRaw(std::string_view raw);
// The path's raw value, an underscore and the detail: "fast_path_connection_failed".
std::string diagnostic(SidecarHandoffPath path, std::string_view detail);

// What the prewarm rule needs to know besides the prewarm state.
struct SidecarPrewarmConditions {
    bool foreground = false;
    bool homeIdle = false;
    bool paired = false;
    std::optional<std::string> selectedMacID;
    std::optional<std::string> ownerID;
    bool savedPasswordAvailable = false;
    bool videoAutoSidecarPlan = false;
    bool manualLAN = false;
};

namespace SidecarFastPathPolicy {

inline constexpr double idleLifetime = 60;    // a ready prewarm is usable this long
inline constexpr double failureBackoff = 15;  // no new prewarm for a Mac this long after one failed
inline constexpr double maxPrewarmWait = 3;   // a younger connecting prewarm is waited for
inline constexpr double quickRetryDelay = 1;
inline constexpr double yieldBackoff = 60;
inline constexpr double acknowledgementTimeout = 4;
inline constexpr std::int64_t maxQuickRetries = 3;  // quick retries for attempts below this

// Only for an unauthenticated attempt below maxQuickRetries that failed for a transport reason.
bool quickRetry(std::string_view reason, bool authenticated, std::int64_t attempt);
bool mayPrewarm(const SidecarPrewarmConditions& conditions, const SidecarPrewarmState& state, double now);
// Only while the Mac says Sidecar is not active and the summary shows it off.
bool observationAllowsPrewarm(std::optional<ObservedConnection> observation, std::optional<bool> macSidecarActive);
SidecarFastPathDecision decide(const SidecarPrewarmState& state, const std::optional<std::string>& selectedMacID,
                               bool transportMatches, double now);
inline SidecarFastPathDecision decide(const SidecarPrewarmState& state, const std::optional<std::string>& selectedMacID,
                                      double now) {
    return decide(state, selectedMacID, true, now);
}

}  // namespace SidecarFastPathPolicy

namespace SidecarFastPathAwaiting {

enum class Resolution { confirmed, failed, wait, expired };

// The longest a switch is waited for.
inline constexpr double lifetime = 120;

// elapsed: seconds since the switch began; one that is negative or not a number has expired.
Resolution resolve(std::string_view awaitingMacID, const std::optional<std::string>& selectedMacID,
                   std::optional<ObservedConnection> observation, double elapsed);
// The same without comparing the Macs.
Resolution resolve(std::optional<ObservedConnection> observation, double elapsed);
// macSidecarActive: the Mac's own reading, absent when unknown.
bool mayRestoreSharedScreen(std::optional<bool> macSidecarActive);

}  // namespace SidecarFastPathAwaiting

}  // namespace zd::shared
