// Prints a system job the way the controller reads it:
//   launchctl print system/<label>
// From the simulated job service when one was written (a job runs while its process lives), else
// from systemd's view of the job's unit.
#include <signal.h>

#include <cstdio>
#include <string>

#include "Platform/SystemJobs.hpp"
#include "SimWorld/SimStore.hpp"
#include "SimWorld/SystemJobs.hpp"

namespace {

bool processLives(long long pid) {
    if (pid <= 0) return false;
    // The job processes are started detached, so they never linger here as zombies.
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string domain = "system/";
    if (argc != 3 || std::string(argv[1]) != "print" || std::string(argv[2]).rfind(domain, 0) != 0 ||
        std::string(argv[2]).size() == domain.size()) {
        std::fputs("用法：launchctl print system/<label>\n", stderr);
        return 64;
    }
    const std::string target = argv[2];
    const std::string label = target.substr(domain.size());
    zd::sim::registerBuiltInServices();
    try {
        const auto store = zd::sim::SimStore::fromEnvironment();
        if (store.read(zd::sim::SystemJobsState::service)) {
            const auto state = store.get<zd::sim::SystemJobsState>();
            const auto job = state.jobs.find(label);
            if (job == state.jobs.end()) {
                std::fprintf(stderr, "Could not find service \"%s\" in domain for system\n", label.c_str());
                return 113;
            }
            const bool running = processLives(job->second.pid);
            std::fputs(zd::platform::jobListing(target, running, job->second.pid).c_str(), stdout);
            return 0;
        }
        const auto unit = zd::platform::systemJobUnit(label);
        const auto shown = zd::platform::capture(
            {"systemctl", "show", "--no-pager", "-p", "LoadState,ActiveState,SubState,MainPID", unit});
        const auto state = shown.status == 0 ? zd::platform::parseUnitState(shown.output) : std::nullopt;
        if (!state || shown.output.find("LoadState=not-found") != std::string::npos) {
            std::fprintf(stderr, "Could not find service \"%s\" in domain for system\n", label.c_str());
            return 113;
        }
        std::fputs(zd::platform::jobListing(target, state->active, state->mainPID).c_str(), stdout);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "launchctl: %s\n", e.what());
        return 1;
    }
}
