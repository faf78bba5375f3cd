#pragma once

// Where a two-ended benchmark's threads run among the CPUs it was given (taskset), the candidate's
// and the baseline's alike, so that no round depends on where the scheduler happened to put them.
// Ends that take turns (a handshake, a query and its answer) share the first CPU: on this kind of
// virtual machine a wake-up that crosses to another CPU costs about as much as the work, and
// whether the scheduler stacked both ends on one CPU (as it often does with a woken thread) made
// such rows flip between runs. Ends that work at once (a bulk transfer) get one CPU each.

#include <pthread.h>
#include <sched.h>

#include <cstddef>
#include <stdexcept>
#include <vector>

namespace zd::bench {

// The CPUs the process was given, as the first caller (not yet pinned) finds them.
inline const std::vector<int>& allowedCpus() {
    static const std::vector<int> cpus = [] {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) throw std::runtime_error("sched_getaffinity");
        std::vector<int> out;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) out.push_back(cpu);
        return out;
    }();
    return cpus;
}

// Pins the calling thread to the n-th of them (modulo their count).
inline void runOnAllowedCpu(std::size_t n) {
    const auto& cpus = allowedCpus();
    if (cpus.empty()) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus[n % cpus.size()], &one);
    if (::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) != 0)
        throw std::runtime_error("pthread_setaffinity_np");
}

struct Placement {
    std::size_t client, server;
};
inline constexpr Placement takingTurns{0, 0};
inline constexpr Placement workingAtOnce{0, 1};

}  // namespace zd::bench
