#pragma once

// Rules around the companion app's guided first connection to a freshly paired Mac: the one-shot
// holder of the typed account password, whether the flow may start, and where its presentations
// are anchored on the home screen. Pure values; nothing here reads a clock or does input or output.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Support/Json.hpp"

namespace zd::shared {

enum class FirstConnectPasswordClearReason {
    submitted,
    userStopped,
    pairingFailed,
    authenticationFailed,
    switchedMac,
    backgrounded,
    connectionFailed,
};

enum class FirstConnectRoute { wirelessVideo, usb, nativeSharing, manualLAN, other };

}  // namespace zd::shared

template <>
struct zd::json::EnumRaw<zd::shared::FirstConnectPasswordClearReason> {
    using R = zd::shared::FirstConnectPasswordClearReason;
    static constexpr std::array table{
        std::pair{R::submitted, std::string_view("submitted")},
        std::pair{R::userStopped, std::string_view("userStopped")},
        std::pair{R::pairingFailed, std::string_view("pairingFailed")},
        std::pair{R::authenticationFailed, std::string_view("authenticationFailed")},
        std::pair{R::switchedMac, std::string_view("switchedMac")},
        std::pair{R::backgrounded, std::string_view("backgrounded")},
        std::pair{R::connectionFailed, std::string_view("connectionFailed")},
    };
};

template <>
struct zd::json::EnumRaw<zd::shared::FirstConnectRoute> {
    using R = zd::shared::FirstConnectRoute;
    static constexpr std::array table{
        std::pair{R::wirelessVideo, std::string_view("wirelessVideo")},
        std::pair{R::usb, std::string_view("usb")},
        std::pair{R::nativeSharing, std::string_view("nativeSharing")},
        std::pair{R::manualLAN, std::string_view("manualLAN")},
        std::pair{R::other, std::string_view("other")},
    };
};

namespace zd::shared {

inline constexpr std::array allFirstConnectPasswordClearReasons{
    FirstConnectPasswordClearReason::submitted,     FirstConnectPasswordClearReason::userStopped,
    FirstConnectPasswordClearReason::pairingFailed, FirstConnectPasswordClearReason::authenticationFailed,
    FirstConnectPasswordClearReason::switchedMac,   FirstConnectPasswordClearReason::backgrounded,
    FirstConnectPasswordClearReason::connectionFailed,
};

std::string_view rawValue(FirstConnectPasswordClearReason r);
std::optional<FirstConnectPasswordClearReason> firstConnectPasswordClearReasonFromRaw(std::string_view raw);
std::string_view rawValue(FirstConnectRoute r);
std::optional<FirstConnectRoute> firstConnectRouteFromRaw(std::string_view raw);

// The Mac account password typed for one Mac, kept in memory until the connection asks for it and
// handed out at most once. It never leaves the holder except through take().
class FirstConnectPendingPassword {
public:
    FirstConnectPendingPassword() = default;

    const std::optional<std::string>& macID() const { return macID_; }
    // Why the holder was last emptied; absent while a password is staged.
    std::optional<FirstConnectPasswordClearReason> lastClearReason() const { return lastClearReason_; }
    bool isArmed() const { return password_.has_value(); }

    // An empty Mac identifier changes nothing; an empty password is staged like any other.
    void stage(std::string password, std::string_view macID);
    // The staged password for this Mac, once. Asked for another Mac, the password is dropped.
    std::optional<std::string> take(std::string_view macID);
    void clear(FirstConnectPasswordClearReason reason);

    friend bool operator==(const FirstConnectPendingPassword&, const FirstConnectPendingPassword&) = default;

private:
    void empty(FirstConnectPasswordClearReason reason);

    std::optional<std::string> macID_;
    std::optional<FirstConnectPasswordClearReason> lastClearReason_;
    std::optional<std::string> password_;
};

struct FirstConnectContext {
    bool hasSavedMacs = false;  // the catalogue already holds a Mac
    bool catalogReadSucceeded = false;
    FirstConnectRoute route = FirstConnectRoute::other;
    bool macPreparationBlocksStart = false;

    friend bool operator==(const FirstConnectContext&, const FirstConnectContext&) = default;
};

// Whether the guided flow may start; unsupportedRoute carries the route.
class FirstConnectEligibility {
public:
    enum class Kind { unsupportedRoute, eligible, existingMacs, catalogUnavailable, macPreparing };

    static FirstConnectEligibility unsupportedRoute(FirstConnectRoute route) {
        return FirstConnectEligibility(Kind::unsupportedRoute, route);
    }
    static FirstConnectEligibility of(Kind kind);

    Kind kind() const { return kind_; }
    // The route of unsupportedRoute; absent otherwise.
    std::optional<FirstConnectRoute> route() const { return route_; }
    bool isEligible() const { return kind_ == Kind::eligible; }

    friend bool operator==(const FirstConnectEligibility&, const FirstConnectEligibility&) = default;

private:
    FirstConnectEligibility(Kind kind, std::optional<FirstConnectRoute> route) : kind_(kind), route_(route) {}
    Kind kind_;
    std::optional<FirstConnectRoute> route_;
};

// The home-screen controls that start adding a Mac.
enum class FirstConnectAddMacEntry { emptySeat, scanButton, plusButton, other };

// The home-screen elements a presentation can be anchored to.
enum class FirstConnectTransitionSource {
    emptyMacSeat,
    addMacButton,
    addMacPlusButton,
    stageMac,
    stageIPad,
    firstConnectStatusBar,
};

namespace FirstConnectPolicy {
// Only the very first Mac, with a readable catalogue, over the wireless video route, once the Mac
// is not being prepared.
FirstConnectEligibility evaluate(const FirstConnectContext& context);
inline bool isEligible(const FirstConnectContext& context) { return evaluate(context).isEligible(); }
}  // namespace FirstConnectPolicy

namespace FirstConnectPresentationRules {
std::optional<FirstConnectTransitionSource> addMacSource(FirstConnectAddMacEntry entry);
// Where the picker of Sidecar targets opens from.
std::optional<FirstConnectTransitionSource> sidecarTargetSource(bool hasFrame, bool showsDevices,
                                                                bool firstConnectTrackVisible);
// Where the request for the Mac account opens from when it is asked again.
std::optional<FirstConnectTransitionSource> credentialRetrySource(bool isFirstConnectRetry, bool homeStageVisible);
bool showsFirstConnectStatusBar(bool hasFrame, bool showsDevices, bool firstConnectTrackVisible);
}  // namespace FirstConnectPresentationRules

}  // namespace zd::shared
