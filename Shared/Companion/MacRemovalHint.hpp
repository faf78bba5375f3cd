#pragma once

// Whether to tell the user that a Mac may have removed this iPad from its pairing registry, and
// which later events withdraw that hint. Pure values.

#include <optional>
#include <string>
#include <string_view>

namespace zd::shared {

// Something that happened about one Mac after the hint was shown.
struct MacRemovalHintEvent {
    enum class Kind { userInitiated, internalRetry, success, removed };

    Kind kind;
    std::string macID;

    static MacRemovalHintEvent userInitiated(std::string macID) { return {Kind::userInitiated, std::move(macID)}; }
    static MacRemovalHintEvent internalRetry(std::string macID) { return {Kind::internalRetry, std::move(macID)}; }
    static MacRemovalHintEvent success(std::string macID) { return {Kind::success, std::move(macID)}; }
    static MacRemovalHintEvent removed(std::string macID) { return {Kind::removed, std::move(macID)}; }

    friend bool operator==(const MacRemovalHintEvent&, const MacRemovalHintEvent&) = default;
};

struct MacRemovalHint {
    // The hint itself.
    static constexpr std::string_view text = "这台 Mac 可能已移除此 iPad。可以重新扫码，或者移除这台 Mac。";

    bool unknownIdentity = false;          // the Mac did not recognise the identity the iPad presented
    bool perDevice = false;                // the iPad uses an identity of its own for this Mac
    bool statusRecentlyAvailable = false;  // the Mac's status service answered recently; not used

    bool showsHint() const { return unknownIdentity && perDevice; }
    // The hint when it is shown.
    std::optional<std::string> message() const {
        if (!showsHint()) return std::nullopt;
        return std::string(text);
    }

    // Any user action withdraws the hint; a success or removal only for the hinted Mac.
    static bool shouldClear(std::string_view hintMacID, const MacRemovalHintEvent& event);

    friend bool operator==(const MacRemovalHint&, const MacRemovalHint&) = default;
};

}  // namespace zd::shared
