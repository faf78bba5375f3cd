#pragma once

// The native display agent: one command per process, one reply line per command.
//
// Everything runs on the calling thread. Waits go through the run loop in short slices so that
// work the platform finishes on other threads (a Sidecar completion) is seen; tests hand in a run
// loop with a virtual clock.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "SimWorld/DisplayServices.hpp"
#include "Support/Json.hpp"

namespace zd::native {

class RunLoop {
public:
    virtual ~RunLoop() = default;
    // Monotonic seconds.
    virtual double now() = 0;
    // Lets the loop process events for this long.
    virtual void runFor(double seconds) = 0;
};

// The run loop of the program: it only waits, since the platform's work arrives on its own threads.
class SystemRunLoop final : public RunLoop {
public:
    double now() override;
    void runFor(double seconds) override;
};

struct AgentContext {
    sim::DisplayServices& platform;
    RunLoop& loop;
    // Each call writes one whole line and flushes it.
    std::function<void(const std::string&)> writeOut;
    std::function<void(const std::string&)> writeErr;
    std::filesystem::path agentDirectory;
    uid_t realUser = 0;
    pid_t pid = 0;
    // The single-instance lock of virtual-serve, held from then on (-1 before).
    int agentLock = -1;
};

// The command line, checked before anything of the platform is touched.
enum class CommandKind {
    virtualServe,
    virtualStatus,
    virtualRecover,
    virtualStop,
    devices,
    connectedDevices,
    inspect,
    layout,
    connect,
    disconnect,
    bad,
};

struct ParsedCommand {
    CommandKind kind = CommandKind::bad;
    std::string width, height;  // virtual-serve
    std::string device;         // inspect, layout, connect, disconnect
    bool withSpare = true;
};

// args[0] is the program name.
ParsedCommand parseCommandLine(const std::vector<std::string>& args);

// Runs one command: writes its reply (for virtual-serve also the closing failure) and returns the
// exit status, 0 after a success reply and 1 after a failure reply.
int runAgent(const std::vector<std::string>& args, AgentContext& context);

// Helpers the commands share.
void pump(AgentContext& context, double seconds);
void reply(AgentContext& context, const Json& object);
void logWarning(AgentContext& context, const std::string& text);

// The agent's own spare display: vendor, model and serial number.
inline constexpr std::uint32_t spareVendor = 0x5A4452;
inline constexpr std::uint32_t spareModel = 3;
std::uint32_t spareSerial(uid_t realUser);
bool isSpareDisplay(const sim::OnlineDisplay& display, uid_t realUser);

// The online displays (at most 63; "DISPLAY_QUERY_FAILED" otherwise).
std::vector<sim::OnlineDisplay> onlineDisplays(AgentContext& context);
Json displayEntries(const std::vector<sim::OnlineDisplay>& displays);
Json displays(AgentContext& context);
// The spare display's identifier, 0 when none is online; two of them are "VIRTUAL_AMBIGUOUS".
std::uint32_t virtualID(AgentContext& context);

}  // namespace zd::native
