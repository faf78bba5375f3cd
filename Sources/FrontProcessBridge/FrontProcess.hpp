#pragma once

// Which process is in front, and what application a process is. On X11 the front process is the
// _NET_WM_PID of the active window (_NET_ACTIVE_WINDOW, else the top-level window holding the input
// focus), and a window's WM_CLASS class stands for its application's bundle identifier. Without
// an answer from X the simulated front application (service "front-application") answers.
// Every call opens its own connection to $DISPLAY, so any thread may call.

#include <cstdint>
#include <optional>
#include <string>

#include "Support/Json.hpp"

namespace zd::front {

// The simulated front application: its process and bundle identifier, either absent.
struct FrontApplicationState {
    static constexpr const char* service = "front-application";

    std::optional<std::int32_t> pid;
    std::optional<std::string> bundleIdentifier;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static FrontApplicationState fromJson(const Json& j);
    Json toJson() const;
};

// Makes the simulated service known to the simulation store.
void registerFrontApplicationService();

// The front process's pid, −1 when none can be found.
std::int32_t frontProcessID();

// The bundle identifier of the application that process runs, when it has one.
std::optional<std::string> bundleIdentifier(std::int32_t pid);

}  // namespace zd::front
