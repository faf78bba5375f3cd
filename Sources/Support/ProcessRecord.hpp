#pragma once

// The kernel's record of a running process, read from /proc. A process is named by its pid and its
// start time together: a pid alone may already belong to another process.

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace zd {

struct ProcessRecord {
    pid_t pid = 0;           // the process (thread group) the record describes
    char state = '?';        // 'R', 'S', …; 'Z' for a zombie
    std::uint64_t startTicks = 0;  // clock ticks since boot
    uid_t realUser = 0;
    uid_t effectiveUser = 0;

    bool isZombie() const { return state == 'Z' || state == 'X'; }
};

// The record of pid, or absent with an errno-style reason in *error (ESRCH when there is no such
// process). A thread identifier yields the record of its process, whose pid then differs.
std::optional<ProcessRecord> readProcessRecord(pid_t pid, int* error = nullptr);

// True while the process that started at startTicks still runs under pid; a zombie has ended.
bool processIsRunning(pid_t pid, std::uint64_t startTicks);

// The kernel's clock ticks per second (the unit of startTicks).
long clockTicksPerSecond();

}  // namespace zd
