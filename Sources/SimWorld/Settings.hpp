#pragma once

// The simulated settings application whose Displays page scripts Universal Control: whether it
// runs, its windows and their element trees (the add-display pop-up, its menu with section
// headers and device rows with their check marks), the knobs that make each failure happen, and
// this Mac's Universal Control preferences. One JSON file ("universal-control").

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Support/Json.hpp"

namespace zd::sim {

// One element of the settings application, as the accessibility interface shows it.
struct SettingsElement {
    static constexpr std::size_t maximumDepth = 64;

    std::string role;
    std::optional<std::string> title;        // optional, as are the four texts below
    std::optional<std::string> identifier;
    std::optional<std::string> description;
    std::optional<std::string> help;
    std::optional<std::string> value;
    // The check mark of a menu row: its text, or else a number (a value of another kind), or else
    // the read's error (the interface's "no value" when nothing is given).
    std::optional<std::string> mark;
    std::optional<double> markNumber;
    std::int32_t markError = -25212;
    std::int32_t pressError = 0;   // optional: what a press answers; non-zero changes nothing
    double toggleDelay = 0;        // optional: seconds until a pressed row's mark changes
    bool unresponsive = false;     // optional: every read times out
    std::vector<SettingsElement> children;
    // A pop-up's menu (at most one), shown among its children while open.
    std::vector<SettingsElement> menu;
    bool menuOpen = false;         // optional

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static SettingsElement fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const SettingsElement&, const SettingsElement&) = default;
};

// A row press that shows later: the row's place in the tree and when it turns on or off.
struct PendingToggle {
    std::vector<std::int32_t> path;  // window, then child indices; -1 steps into a pop-up's menu
    double at = 0;                   // uptime seconds
    bool on = false;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static PendingToggle fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const PendingToggle&, const PendingToggle&) = default;
};

struct UniversalControlState {
    static constexpr const char* service = "universal-control";

    bool running = false;
    std::int32_t pid = 4242;           // optional: the settings application's process while it runs
    std::optional<std::string> page;   // the settings page last opened
    std::int32_t windowsError = 0;     // optional: the error of reading its windows
    std::vector<SettingsElement> windows;
    std::vector<PendingToggle> pending;  // optional
    // The preferences; an absent one is not offered by the system.
    std::optional<bool> supported = true;
    std::optional<bool> enabled = true;
    std::optional<bool> magicEdges = true;
    std::optional<bool> automaticReconnect = true;

    // Not running; one Displays window whose add-display button opens a menu with the mirror
    // section and the keyboard-and-mouse section, and no devices in either.
    static UniversalControlState initial();
    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static UniversalControlState fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const UniversalControlState&, const UniversalControlState&) = default;

    // The element at the path, or null.
    SettingsElement* find(const std::vector<std::int32_t>& path);
    // Applies the pending toggles due by `now`.
    void applyDue(double now);
};

// The Displays window as the settings application shows it, with the device rows given.
SettingsElement displaysWindow(const std::vector<SettingsElement>& mirrorRows,
                               const std::vector<SettingsElement>& keyboardRows);
SettingsElement menuRow(std::string title, std::optional<std::string> mark = std::nullopt);

}  // namespace zd::sim
