#pragma once

// The simulated display world: the online displays with their arrangement and mirroring, the
// virtual displays that processes own, the display-configuration transaction and the Sidecar
// manager with its devices. One JSON file ("display-world") shared by the native agent, the
// controller's tests and zendrift-sim; the knobs in it make each platform failure happen.
//
// Keys marked "optional" may be left out of a hand-written state (zendrift-sim set replaces whole
// arrays): an absent one takes the value written beside it. Everything is written back in full.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Support/Json.hpp"

namespace zd::sim {

// A CoreGraphics error number; 0 is success.
using DisplayError = std::int32_t;
inline constexpr DisplayError displayErrorFailure = 1000;
inline constexpr DisplayError displayErrorIllegalArgument = 1001;

// Most displays the world holds.
inline constexpr std::size_t maximumDisplays = 64;

struct VirtualDisplayMode {
    std::uint32_t width = 0;   // points
    std::uint32_t height = 0;
    double refreshRate = 0;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static VirtualDisplayMode fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const VirtualDisplayMode&, const VirtualDisplayMode&) = default;
};

// What a process asked for when it created a virtual display. The display exists while its owner
// runs: ownership is the pid together with the start time, and a zombie has ended.
struct VirtualDisplayInfo {
    std::string name;
    pid_t ownerPid = 0;
    std::uint64_t ownerStartTicks = 0;
    std::uint32_t maxPixelsWide = 0;
    std::uint32_t maxPixelsHigh = 0;
    double widthMillimeters = 0;
    double heightMillimeters = 0;
    bool hiDPI = false;
    std::vector<VirtualDisplayMode> modes;  // empty until settings are applied

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static VirtualDisplayInfo fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const VirtualDisplayInfo&, const VirtualDisplayInfo&) = default;
};

struct DisplayEntry {
    std::uint32_t id = 0;
    // Bounds in the global display space, in points. A mirroring display sits at its source's origin.
    double x = 0, y = 0, width = 0, height = 0;
    std::uint32_t mirrors = 0;  // the display this one mirrors, 0 for none
    std::uint32_t vendor = 0, model = 0, serial = 0;
    bool online = true;  // optional, true: an offline display exists but is not listed
    bool active = true;  // optional, true: drawing (not mirrored away or switched off)
    bool asleep = false; // optional, false: its panel is asleep
    std::optional<VirtualDisplayInfo> virtualDisplay;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static DisplayEntry fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const DisplayEntry&, const DisplayEntry&) = default;
};

// Knobs of the private virtual-display classes.
struct VirtualDisplayKnobs {
    std::vector<std::string> missingClasses;  // optional, []: class names not found at run time
    bool createFails = false;                 // optional: the display is not created
    bool modeFails = false;                   // optional: no mode object
    bool settingsFail = false;                // optional: applying the settings is refused

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static VirtualDisplayKnobs fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const VirtualDisplayKnobs&, const VirtualDisplayKnobs&) = default;
};

// Knobs of the display-configuration transaction, and what the last completed one asked for.
struct ConfigurationKnobs {
    DisplayError beginError = 0;     // optional: each step's error number, 0 for success
    DisplayError mirrorError = 0;    // optional
    DisplayError originError = 0;    // optional
    DisplayError completeError = 0;  // optional
    bool applies = true;             // optional: false completes without changing anything
    double applyDelay = 0;           // optional, seconds until a completed change shows
    std::int32_t lastOption = 0;     // optional: the option of the last completed transaction
    std::uint32_t completed = 0;     // optional: how many transactions were completed

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static ConfigurationKnobs fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const ConfigurationKnobs&, const ConfigurationKnobs&) = default;
};

// How the Sidecar framework reports an identifier.
enum class IdentifierKind { uuid, string, number };
// What configForDevice: gives for a connected device.
enum class ConfigKind { present, absent, unreadable };

struct SidecarDevice {
    std::string identifier;                               // the UUID text (any case for kind string)
    IdentifierKind identifierKind = IdentifierKind::uuid;  // optional
    std::optional<std::string> model;                     // absent: "model" gives nothing
    std::optional<std::string> name;                      // absent: "name" gives nothing
    bool listed = true;                                    // optional: among "devices"
    bool connected = false;                                // optional: among "connectedDevices"
    std::uint32_t displayID = 0;                           // optional: its Sidecar display while connected
    ConfigKind config = ConfigKind::present;               // optional
    double displayWidth = 1180, displayHeight = 820;       // optional: points of its Sidecar display
    std::vector<std::string> missingMethods;               // optional: of "model", "identifier", "name"

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static SidecarDevice fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const SidecarDevice&, const SidecarDevice&) = default;
};

struct SidecarError {
    std::string description;
    std::string domain;
    std::int64_t code = 0;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static SidecarError fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const SidecarError&, const SidecarError&) = default;
};

enum class CompletionOutcome { success, error, never };

// How one connect or disconnect request ends.
struct ConnectionBehaviour {
    CompletionOutcome outcome = CompletionOutcome::success;  // optional
    double delay = 0.05;          // optional, seconds until the completion runs
    bool appliesState = true;     // optional: the connection state reaches the goal
    double stateDelay = 0;        // optional, seconds after the completion until it does
    std::optional<SidecarError> error;  // the completion's error for outcome "error"

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static ConnectionBehaviour fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const ConnectionBehaviour&, const ConnectionBehaviour&) = default;
};

// An exception that a method of the framework raises (name and reason as the system gives them).
struct RaisedException {
    std::optional<std::string> name;
    std::optional<std::string> reason;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static RaisedException fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const RaisedException&, const RaisedException&) = default;
};

struct SidecarKnobs {
    bool framework = true;                     // optional: the framework binary loads
    bool manager = true;                       // optional: "sharedManager" gives a manager
    // optional: methods not offered: "sharedManager", "devices", "connectedDevices",
    // "configForDevice:", "connectToDevice:completion:", "disconnectFromDevice:completion:"
    std::vector<std::string> missingMethods;
    std::vector<std::string> unreadableLists;  // optional: "devices"/"connectedDevices" give no array
    std::map<std::string, RaisedException> raises;  // optional: method name → exception
    std::vector<SidecarDevice> devices;        // optional, []
    ConnectionBehaviour connect;               // optional
    ConnectionBehaviour disconnect;            // optional

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static SidecarKnobs fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const SidecarKnobs&, const SidecarKnobs&) = default;
};

struct DisplayWorldState {
    static constexpr const char* service = "display-world";

    std::vector<DisplayEntry> displays;  // in the order the online list gives them
    std::uint32_t nextDisplayID = 2;     // optional: identifiers are never reused
    DisplayError queryError = 0;         // optional: the online display query fails with it
    bool orphansLinger = false;          // optional: virtual displays outlive their owners
    VirtualDisplayKnobs virtualDisplay;  // optional
    ConfigurationKnobs configuration;    // optional
    SidecarKnobs sidecar;                // optional

    // One built-in screen at the origin, Sidecar with no devices.
    static DisplayWorldState initial();
    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static DisplayWorldState fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const DisplayWorldState&, const DisplayWorldState&) = default;

    DisplayEntry* find(std::uint32_t id);
    const DisplayEntry* find(std::uint32_t id) const;
    SidecarDevice* findDevice(std::string_view identifier);

    // Adds a display to the right of the arranged ones (at the origin when it is the first one) and
    // returns its new identifier; 0 when the world is full.
    std::uint32_t addDisplay(DisplayEntry entry);
    void removeDisplay(std::uint32_t id);
    // Drops the virtual displays whose owners have ended (unless they linger); true if any went.
    bool pruneOrphans();
    // Puts every mirroring display at its source's origin and, when no arranged display is at the
    // origin any more, moves the arrangement so the first one is: the display at the origin is main.
    void normalize();
    // The main display: the first online display at the origin that mirrors none; 0 for none.
    std::uint32_t mainDisplay() const;
};

}  // namespace zd::sim

namespace zd::json {
template <>
struct EnumRaw<sim::IdentifierKind> {
    static constexpr std::array<std::pair<sim::IdentifierKind, std::string_view>, 3> table{{
        {sim::IdentifierKind::uuid, "uuid"},
        {sim::IdentifierKind::string, "string"},
        {sim::IdentifierKind::number, "number"},
    }};
};
template <>
struct EnumRaw<sim::ConfigKind> {
    static constexpr std::array<std::pair<sim::ConfigKind, std::string_view>, 3> table{{
        {sim::ConfigKind::present, "present"},
        {sim::ConfigKind::absent, "absent"},
        {sim::ConfigKind::unreadable, "unreadable"},
    }};
};
template <>
struct EnumRaw<sim::CompletionOutcome> {
    static constexpr std::array<std::pair<sim::CompletionOutcome, std::string_view>, 3> table{{
        {sim::CompletionOutcome::success, "success"},
        {sim::CompletionOutcome::error, "error"},
        {sim::CompletionOutcome::never, "never"},
    }};
};
}  // namespace zd::json
