#pragma once

// Who is at the console: the active session of seat0 as logind reports it, or the simulated
// session once the simulation folder holds one.

#include <cstdint>
#include <optional>
#include <string>

namespace zd::platform {

struct ConsoleSession {
    // The session's user; absent when nobody's session is active on the seat.
    std::optional<std::uint32_t> user;
    // The session is the one in front on the seat.
    bool onConsole = false;
    // logind's state of the session ("active", "online", "closing"); empty for a simulated one.
    std::string state;
    // The login has finished and the session is not being closed.
    bool loginDone = false;
    // The session's screen is locked (logind's LockedHint).
    bool locked = false;
    // A greeter (the login screen) is the active session on the seat.
    bool greeterInFront = false;

    // The simulated session when the simulation folder has one, else logind's. Absent when it
    // cannot be read: no system bus, no seat0, a failed query, or a simulated unreadable session.
    static std::optional<ConsoleSession> read();
    // logind only, over the system bus ($DBUS_SYSTEM_BUS_ADDRESS when set).
    static std::optional<ConsoleSession> readLogind();

    friend bool operator==(const ConsoleSession&, const ConsoleSession&) = default;
};

}  // namespace zd::platform
