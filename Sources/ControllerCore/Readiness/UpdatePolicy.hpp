#pragma once

// The rules the updater follows: whether this build checks for updates at all, how a failed or
// empty check is told to the user, and when a downloaded update must wait before relaunching.
// Pure functions; the mechanics belong to the update framework.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zd::core::UpdatePolicy {

// The only bundle identifier that may check for updates.
inline constexpr std::string_view productionBundleIdentifier = "studio.halvek.zendrift.controller.prototype";
inline constexpr std::string_view designPreviewBundleIdentifier = "studio.halvek.orvo.designpreview";
inline constexpr double automaticCheckInterval = 86'400;  // seconds
// The update framework's code for "no newer version exists".
inline constexpr std::int64_t noUpdateErrorCode = 1001;
// The information-dictionary key (a boolean) that allows a plain-HTTP feed on the local network.
inline constexpr std::string_view localUpdateTestKey = "OrvoLocalUpdateTest";
// The error domains a check can end with: the update framework's own, and the URL-loading one.
inline constexpr std::string_view updaterErrorDomain = "studio.halvek.zendrift.updater";
inline constexpr std::string_view urlLoadingErrorDomain = "NSURLErrorDomain";

class Availability {
public:
    static Availability available() { return Availability(std::nullopt); }
    static Availability unavailable(std::string reason) { return Availability(std::move(reason)); }

    bool isAvailable() const { return !reason_; }
    // Why not, shown as the updater's status; empty when available.
    std::string reason() const { return reason_.value_or(""); }
    friend bool operator==(const Availability&, const Availability&) = default;

private:
    explicit Availability(std::optional<std::string> reason) : reason_(std::move(reason)) {}
    std::optional<std::string> reason_;
};

class CheckOutcome {
public:
    static CheckOutcome noUpdate() { return CheckOutcome(std::nullopt); }
    static CheckOutcome failed(std::string message) { return CheckOutcome(std::move(message)); }

    bool isNoUpdate() const { return !message_; }
    // The message of a failed check; absent for no update.
    const std::optional<std::string>& message() const { return message_; }
    friend bool operator==(const CheckOutcome&, const CheckOutcome&) = default;

private:
    explicit CheckOutcome(std::optional<std::string> message) : message_(std::move(message)) {}
    std::optional<std::string> message_;
};

// Only the production build with a secure feed checks; plain HTTP only for a test feed on a
// 192.168 address when localUpdateTest is set.
Availability availability(bool isolatedDemo, const std::optional<std::string>& bundleIdentifier,
                          const std::optional<std::string>& feedURL, bool localUpdateTest);

CheckOutcome classify(const std::optional<std::string>& errorDomain, std::optional<std::int64_t> errorCode,
                      const std::optional<std::string>& localizedDescription);
std::optional<std::string> failureMessage(const std::optional<std::string>& errorDomain,
                                          std::optional<std::int64_t> errorCode,
                                          const std::optional<std::string>& localizedDescription);

// A downloaded update waits while any of these is under way.
inline bool shouldDeferRelaunch(bool engineBusy, bool recoveryActive, bool setupVisible, bool setupBusy,
                                bool connectionSetupBusy, bool loginItemBusy) {
    return engineBusy || recoveryActive || setupVisible || setupBusy || connectionSetupBusy || loginItemBusy;
}

}  // namespace zd::core::UpdatePolicy
