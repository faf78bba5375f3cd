#pragma once

// The facts gathered about the Mac and the target iPad before connecting, what they allow for a
// mode, and the checklist the "diagnose" command returns.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ControllerCore/Model/Modes.hpp"
#include "ControllerCore/Model/UniversalControlBasics.hpp"
#include "Support/Date.hpp"
#include "Support/Json.hpp"

namespace zd::core {

// Every fact is true, false or absent (not known); absent is never read as false.
struct ConnectionEnvironment {
    Date checkedAt;
    std::optional<bool> sessionReady;
    std::optional<bool> wifiOn;
    std::optional<bool> bluetoothOn;
    std::optional<bool> sidecarDiscovered;
    std::optional<bool> sidecarConnected;
    std::optional<bool> accessibility;
    UniversalControlBasics basics;
    std::optional<bool> usbIPadPresent;
    std::optional<bool> firewallBlocksAll;
    // Why the Sidecar facts could not be read, shown in the checklist.
    std::optional<std::string> discoveryError;

    // Nothing known, stamped with the given moment (the basics too).
    explicit ConnectionEnvironment(Date checkedAt = Date::now());

    // Whether the controller may go ahead with the mode, or what it waits for. In iPad mode a
    // Universal Control or accessibility check that fails throws its ControllerFailure.
    WakeReadiness readiness(DriftMode mode) const;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static ConnectionEnvironment fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const ConnectionEnvironment&, const ConnectionEnvironment&) = default;
};

// One row of the checklist; rows are identified by id.
struct ConnectionCondition {
    enum class State { passed, attention, unknown };

    std::string id;
    std::string title;
    State state = State::unknown;
    std::string detail;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static ConnectionCondition fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const ConnectionCondition&, const ConnectionCondition&) = default;
};

struct ConnectionReport {
    ConnectionEnvironment environment;
    std::vector<ConnectionCondition> conditions;

    // The twelve rows, always all and in their fixed order.
    explicit ConnectionReport(ConnectionEnvironment environment);
    // A report as it was made; its rows are kept, not recomputed.
    ConnectionReport(ConnectionEnvironment environment, std::vector<ConnectionCondition> conditions);

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static ConnectionReport fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const ConnectionReport&, const ConnectionReport&) = default;
};

}  // namespace zd::core

template <>
struct zd::json::EnumRaw<zd::core::ConnectionCondition::State> {
    using State = zd::core::ConnectionCondition::State;
    static constexpr std::array table{std::pair{State::passed, std::string_view("passed")},
                                      std::pair{State::attention, std::string_view("attention")},
                                      std::pair{State::unknown, std::string_view("unknown")}};
};
