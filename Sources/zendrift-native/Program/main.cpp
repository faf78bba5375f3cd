// zendrift-native: the native display agent. One command per run, one reply line on standard
// output (see Agent/Agent.hpp).
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "zendrift-native/Agent/Agent.hpp"
#include "zendrift-native/Agent/Trust.hpp"
#include "Platform/CodeIdentity.hpp"
#include "Platform/Paths.hpp"
#include "SimWorld/SimStore.hpp"
#include "Support/Runtime.hpp"

#ifndef ZD_SIGNING_TEAM
#define ZD_SIGNING_TEAM ""
#endif

// The agent's signature: the fixed signing identifier, and the team of a release build (none for
// a development build, which is then trusted only by copies of exactly the same build).
ZD_CODE_SIGNATURE(ZD_AGENT_SIGNING_IDENTIFIER, ZD_SIGNING_TEAM);

namespace {

void writeWhole(int fd, const std::string& line) {
    std::string_view rest(line);
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zd;
    std::vector<std::string> args(argv, argv + argc);
    // The platform's later work runs on the runtime's network thread while the agent waits.
    Runtime runtime;
    sim::QueueScheduler timers(runtime.makeQueue("studio.halvek.zendrift.native-platform"));
    sim::DisplayServices platform(sim::SimStore::fromEnvironment(), timers);
    native::SystemRunLoop loop;
    native::AgentContext context{
        platform,
        loop,
        [](const std::string& line) { writeWhole(STDOUT_FILENO, line); },
        [](const std::string& line) { writeWhole(STDERR_FILENO, line); },
        userApplicationSupportDirectory() / "Zendrift Controller" / "native-display",
        ::getuid(),
        ::getpid(),
    };
    const int status = native::runAgent(args, context);
    runtime.shutdown();
    return status;
}
