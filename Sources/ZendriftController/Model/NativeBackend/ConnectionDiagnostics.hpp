#pragma once

// The system checks the controller needs beside the engine: whether the console session is this
// user's usable session or this user's locked session, and two facts of the connection diagnosis
// (the firewall's block-all setting, an iPad on USB).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ControllerCore/Readiness/ConnectionEnvironment.hpp"
#include "ControllerCore/Readiness/ProcessRunner.hpp"
#include "Platform/ConsoleSession.hpp"
#include "Support/Async.hpp"
#include "Support/Op.hpp"

namespace zd::controller::ConnectionDiagnostics {

inline constexpr double commandTimeout = 4;
inline constexpr std::uint32_t appleVendor = 1452;
// Registry entries nested deeper than this are not searched.
inline constexpr std::size_t maximumRegistryDepth = 64;

const std::vector<std::string>& firewallArguments();
const std::vector<std::string>& registryArguments();

// This user's session, at the console, with its login done.
bool isOwnConsoleSession(const platform::ConsoleSession& session, std::uint32_t user);

// Absent when the session cannot be read; false for another user's session, a locked screen or
// the login screen in front.
std::optional<bool> sessionReady(const std::optional<platform::ConsoleSession>& session, std::uint32_t user);
std::optional<bool> sessionReady();
// This user's console session with its screen locked; false when it cannot be read.
bool ownSessionLocked(const std::optional<platform::ConsoleSession>& session, std::uint32_t user);
bool ownSessionLocked();

// The block-all setting in the firewall tool's output: "disabled" wins over "enabled" (both
// case-sensitive); absent when the output says neither.
std::optional<bool> firewallBlocksAll(std::string_view output);
// Whether the registry tool's XML property list lists an Apple device named iPad, behind hubs too;
// absent when the output is no list of entries.
std::optional<bool> usbIPadPresent(std::string_view output);

// The environment with the firewall and USB facts added; a fact that cannot be read is left as it
// came in. Never fails (cancellation included: the fact stays as it was).
Awaitable<core::ConnectionEnvironment> enrich(Op op, core::ConnectionEnvironment environment,
                                              core::ProcessRunner::Function runner);

}  // namespace zd::controller::ConnectionDiagnostics
