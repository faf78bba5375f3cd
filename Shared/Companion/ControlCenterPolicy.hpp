#pragma once

// The companion app's two one-tap commands in the iPad's Control Center (Mac mode, iPad mode): the
// inbox a command is parked in until the app takes it, and what the command means in the present
// situation.

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Shared/Companion/HomeConnection.hpp"
#include "Shared/Status/ConnectionObservation.hpp"
#include "Support/Date.hpp"
#include "Support/Json.hpp"

namespace zd::shared {

enum class ControlCenterMode { mac, ipad };

}  // namespace zd::shared

template <>
struct zd::json::EnumRaw<zd::shared::ControlCenterMode> {
    static constexpr std::array table{
        std::pair{zd::shared::ControlCenterMode::mac, std::string_view("mac")},
        std::pair{zd::shared::ControlCenterMode::ipad, std::string_view("ipad")},
    };
};

namespace zd::shared {

std::string_view rawValue(ControlCenterMode mode);
std::optional<ControlCenterMode> controlCenterModeFromRaw(std::string_view raw);

// Holds the last command posted and not yet taken. Any thread may post or take.
class ControlCenterCommandInbox {
public:
    // A command older than this when taken is dropped.
    static constexpr double lifetime = 30;

    ControlCenterCommandInbox() = default;
    ControlCenterCommandInbox(const ControlCenterCommandInbox&) = delete;
    ControlCenterCommandInbox& operator=(const ControlCenterCommandInbox&) = delete;

    // Replaces whatever was posted before.
    void post(ControlCenterMode mode, Date at);
    // Empties the inbox and returns the command when it is at most 30 s old (a command dated
    // after now counts as fresh).
    std::optional<ControlCenterMode> take(Date now);

private:
    std::mutex lock_;
    std::optional<std::pair<ControlCenterMode, Date>> latest_;
};

class ControlCenterModeOutcome {
public:
    enum class Kind { alreadyInMode, blocked, connectMac, enterSidecarFromFrame, enterIPadMode, needsPairing };

    // The requested mode is already in force; the text says so.
    static ControlCenterModeOutcome alreadyInMode(std::string text) {
        return ControlCenterModeOutcome(Kind::alreadyInMode, std::move(text));
    }
    // The request cannot be carried out now; the text tells the user why.
    static ControlCenterModeOutcome blocked(std::string text) {
        return ControlCenterModeOutcome(Kind::blocked, std::move(text));
    }
    static ControlCenterModeOutcome of(Kind kind);

    Kind kind() const { return kind_; }
    // The text of alreadyInMode and blocked; empty for the actions.
    const std::string& text() const { return text_; }

    friend bool operator==(const ControlCenterModeOutcome&, const ControlCenterModeOutcome&) = default;

private:
    ControlCenterModeOutcome(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

// What the app knows when a command is taken. Identifiers compare as exact texts.
struct ControlCenterSituation {
    ControlCenterMode mode = ControlCenterMode::mac;             // the requested mode
    std::optional<std::string> targetID;                         // the Mac the app would use
    std::optional<std::string> macName;                          // that Mac's name for the user
    bool catalogFailed = false;                                  // reading the catalogue of known Macs failed
    HomeConnectionAction action = HomeConnectionAction::choose;  // what the home screen offers now
    bool hasFrame = false;                                       // the shared screen shows the Mac
    bool canEnterSidecar = false;                                // the shared screen may be switched to Sidecar
    bool enteringSidecar = false;                                // a switch to Sidecar is under way
    bool localSession = false;                                   // the app holds its own shared-screen session
    bool busy = false;                                           // another operation is in progress
    std::optional<ObservedConnection> observation;               // the latest summary, when one is known
    std::optional<std::string> ownerID;                          // the Mac that holds this iPad
    bool manualLAN = false;                                      // the target was typed in as a LAN address
    bool macPreparationBlocksStart = false;                      // the Mac is still setting up or switching
};

namespace ControlCenterModePolicy {
ControlCenterModeOutcome resolve(const ControlCenterSituation& situation);
}  // namespace ControlCenterModePolicy

}  // namespace zd::shared
