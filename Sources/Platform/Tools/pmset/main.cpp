// Puts the machine to sleep:
//   pmset sleepnow
// Under a simulation folder the request is only counted in the simulated power service, which
// also chooses the exit status; otherwise the machine is suspended through systemd.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Platform/ChildProcess.hpp"
#include "SimWorld/Power.hpp"
#include "SimWorld/SimStore.hpp"

namespace {

// A simulation is asked for explicitly, or its power service was written: then the machine itself
// is never suspended.
bool simulated(const zd::sim::SimStore& store) {
    const char* root = std::getenv("ZENDRIFT_SIM_ROOT");
    return (root && root[0] == '/') || store.read(zd::sim::PowerState::service).has_value();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || std::string(argv[1]) != "sleepnow") {
        std::fputs("用法：pmset sleepnow\n", stderr);
        return 1;
    }
    zd::sim::registerBuiltInServices();
    try {
        const auto store = zd::sim::SimStore::fromEnvironment();
        if (simulated(store)) {
            const auto state = store.modify<zd::sim::PowerState>([](zd::sim::PowerState& s) { ++s.sleepRequests; });
            if (state.sleepExitStatus == 0) std::puts("Sleeping now...");
            return state.sleepExitStatus;
        }
        zd::SpawnOptions options;
        options.executable = "/usr/bin/systemctl";
        options.arguments = {"suspend"};
        options.standardOutput = 1;
        options.standardError = 2;
        auto child = zd::ChildProcess::spawn(options);
        const int status = child.reap();
        if (status == 0) std::puts("Sleeping now...");
        return status == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pmset: %s\n", e.what());
        return 1;
    }
}
