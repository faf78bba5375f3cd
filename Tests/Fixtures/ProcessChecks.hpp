#pragma once

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "Support/SafeFile.hpp"

namespace zd::testing {

// The process has ended: gone, or a zombie nobody has reaped yet. A leader that ended before its
// other threads shows as a zombie too, but until they have ended its files stay open.
inline bool goneOrZombie(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    const auto proc = "/proc/" + std::to_string(pid);
    const auto stat = files::readFileIfExists(proc + "/stat", 4096);
    if (!stat) return true;
    const auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z') return false;
    std::error_code gone;
    std::size_t threads = 0;
    for (std::filesystem::directory_iterator it(proc + "/task", gone), end; !gone && it != end; it.increment(gone)) ++threads;
    return threads <= 1;
}

// Processes of the group that still run (an ended one waiting to be reaped by whoever inherited it
// does not count).
inline int liveMembersOf(pid_t group) {
    int live = 0;
    std::error_code gone;
    for (std::filesystem::directory_iterator it("/proc", gone), end; !gone && it != end; it.increment(gone)) {
        std::ifstream in(it->path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0, pgrp = 0;
        rest >> state >> parent >> pgrp;
        if (pgrp == group && state != 'Z' && state != 'X') ++live;
    }
    return live;
}

}  // namespace zd::testing
