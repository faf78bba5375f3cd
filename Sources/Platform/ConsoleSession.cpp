/*
 * Builds one snapshot of the console session from either of two sources. A session stored in the
 * simulation is tried first and settles the answer, even when it is marked unreadable or cannot be
 * parsed; logind is asked only when none is stored. The logind path finds the seat's active
 * session, then queries that session's object for its properties, over a bus connection opened for
 * this one call. An empty optional means the state is unknown, while a default ConsoleSession
 * means that nobody is in front.
 */
#include "Platform/ConsoleSession.hpp"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <memory>

#include "SimWorld/Session.hpp"
#include "SimWorld/SimStore.hpp"

namespace zd::platform {

namespace {

constexpr const char* login1 = "org.freedesktop.login1";
constexpr const char* seatPath = "/org/freedesktop/login1/seat/seat0";
constexpr const char* seatInterface = "org.freedesktop.login1.Seat";
constexpr const char* sessionInterface = "org.freedesktop.login1.Session";
// The checks are made on the main thread: a logind that does not answer must not hold it.
constexpr std::uint64_t callTimeoutMicroseconds = 500'000;

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

// One property of an object; null on any failure.
Message property(sd_bus* bus, const char* path, const char* interface, const char* name, const char* type) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int rc = sd_bus_get_property(bus, login1, path, interface, name, &error, &reply, type);
    // The return code alone decides the outcome, so the error's details are released on both
    // paths.
    sd_bus_error_free(&error);
    if (rc < 0) return nullptr;
    return Message(reply);
}

std::optional<bool> boolean(sd_bus* bus, const char* path, const char* interface, const char* name) {
    auto m = property(bus, path, interface, name, "b");
    // sd-bus stores a D-Bus boolean as an int; reading "b" into a bool would write past it.
    int value = 0;
    if (!m || sd_bus_message_read(m.get(), "b", &value) < 0) return std::nullopt;
    return value != 0;
}

std::optional<std::string> text(sd_bus* bus, const char* path, const char* interface, const char* name) {
    auto m = property(bus, path, interface, name, "s");
    const char* value = nullptr;
    if (!m || sd_bus_message_read(m.get(), "s", &value) < 0 || !value) return std::nullopt;
    // Copied, because the characters belong to the message, which is released on return.
    return std::string(value);
}

}  // namespace

std::optional<ConsoleSession> ConsoleSession::readLogind() {
    sd_bus* raw = nullptr;
    if (sd_bus_open_system(&raw) < 0) return std::nullopt;
    Bus bus(raw);
    // The limit counts for each property call by itself, so it has to be set before the first one.
    sd_bus_set_method_call_timeout(bus.get(), callTimeoutMicroseconds);

    // The property is a pair of session id and object path; the path is what the later queries
    // address.
    auto active = property(bus.get(), seatPath, seatInterface, "ActiveSession", "(so)");
    const char* id = nullptr;
    const char* path = nullptr;
    if (!active || sd_bus_message_read(active.get(), "(so)", &id, &path) < 0 || !path) return std::nullopt;
    // A seat with nobody's session in front.
    if (std::string_view(path) == "/" || !id || id[0] == '\0') return ConsoleSession{};
    const std::string session = path;

    auto user = property(bus.get(), session.c_str(), sessionInterface, "User", "(uo)");
    std::uint32_t uid = 0;
    const char* userPath = nullptr;
    if (!user || sd_bus_message_read(user.get(), "(uo)", &uid, &userPath) < 0) return std::nullopt;
    const auto onConsole = boolean(bus.get(), session.c_str(), sessionInterface, "Active");
    const auto state = text(bus.get(), session.c_str(), sessionInterface, "State");
    const auto locked = boolean(bus.get(), session.c_str(), sessionInterface, "LockedHint");
    const auto kind = text(bus.get(), session.c_str(), sessionInterface, "Class");
    // One missing property discards the whole snapshot, so a caller does not take a default for an
    // answer.
    if (!onConsole || !state || !locked || !kind) return std::nullopt;

    ConsoleSession s;
    s.user = uid;
    s.onConsole = *onConsole;
    s.state = *state;
    // In the "closing" state this is false, although the session may still be the active one.
    s.loginDone = *state == "active" || *state == "online";
    s.locked = *locked;
    // A greeter that has been switched away from does not count as being in front.
    s.greeterInFront = *kind == "greeter" && *onConsole;
    return s;
}

std::optional<ConsoleSession> ConsoleSession::read() {
    sim::registerBuiltInServices();
    try {
        const auto store = sim::SimStore::fromEnvironment();
        if (const auto stored = store.read(sim::SessionState::service)) {
            const auto simulated = sim::SessionState::fromJson(*stored);
            if (!simulated.readable) return std::nullopt;
            ConsoleSession s;
            // A simulated session without a user is taken to belong to the user running this
            // program.
            s.user = simulated.user.value_or(static_cast<std::uint32_t>(::getuid()));
            s.onConsole = simulated.onConsole;
            s.loginDone = simulated.loginDone;
            s.locked = simulated.locked;
            s.greeterInFront = simulated.greeterInFront;
            return s;
        }
    } catch (const std::exception&) {
        // A broken simulated session tells nothing.
        return std::nullopt;
    }
    return readLogind();
}

}  // namespace zd::platform
