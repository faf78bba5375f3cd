#pragma once

// What "导出诊断" writes: the controller's state at one moment, for a person or a support
// conversation to read. Nothing in the system reads it back.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ControllerCore/Model/ConnectionSnapshot.hpp"
#include "ControllerCore/Model/Event.hpp"
#include "ControllerCore/Model/Failure.hpp"
#include "ControllerCore/Readiness/ConnectionEnvironment.hpp"
#include "ControllerCore/Recovery/WakeRecoveryStatus.hpp"
#include "Support/Date.hpp"
#include "Support/Json.hpp"

namespace zd::controller {

struct DiagnosticsReport {
    Date generatedAt;
    // The bundle's short version, "unknown" without one.
    std::string applicationVersion;
    std::string system;
    bool demo = false;
    // The title of the engine's phase.
    std::string state;
    core::ConnectionSnapshot snapshot;
    std::optional<core::ControllerFailure> failure;
    // Oldest first.
    std::vector<core::Event> events;
    core::WakeRecoveryStatus wakeRecovery;
    std::optional<core::ConnectionReport> connectionReport;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    // Absent values leave their keys out; every nested record is written as in the control response.
    Json toJson() const;
    // One pretty-printed object with sorted keys.
    std::string encoded() const;
};

}  // namespace zd::controller
