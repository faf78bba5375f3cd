#include "Platform/SessionBus.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace zd {

void keepSessionBusFromAutolaunching() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return;
    // The user's bus in the runtime folder, which the library looks for before it autolaunches.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        struct stat st {};
        const std::string socket = std::string(runtime) + "/bus";
        if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid()) return;
    }
    // An address of no transport: the D-Bus libraries refuse it without starting anything.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
}

}  // namespace zd
