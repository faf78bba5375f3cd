#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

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

// The process's children not yet reaped: those any of its threads started, and those handed to it
// as a subreaper when their parent went.
inline std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code gone;
    const auto tasks = "/proc/" + std::to_string(pid) + "/task";
    for (std::filesystem::directory_iterator it(tasks, gone), end; !gone && it != end; it.increment(gone)) {
        std::ifstream list(it->path() / "children");
        for (pid_t child = 0; list >> child;) children.push_back(child);
    }
    return children;
}

// The process's children, theirs, and so on.
inline std::set<pid_t> descendantsOf(pid_t pid) {
    std::set<pid_t> found;
    std::vector<pid_t> next{pid};
    while (!next.empty()) {
        const pid_t at = next.back();
        next.pop_back();
        for (const pid_t child : childrenOf(at))
            if (found.insert(child).second) next.push_back(child);
    }
    return found;
}

// The threads of the process that block or ignore SIGTERM or SIGINT, each as
// "<pid> <name>, thread <tid> <name>: SigBlk 0000000000004002"; empty when none does. A blocked
// mask or an ignored disposition is what every thread and program it starts inherits.
inline std::vector<std::string> endingSignalsHeld(pid_t pid) {
    const auto proc = std::filesystem::path("/proc") / std::to_string(pid);
    const auto name = [](const std::filesystem::path& at) {
        std::ifstream in(at / "comm");
        std::string comm;
        std::getline(in, comm);
        return comm;
    };
    constexpr std::uint64_t ending = (std::uint64_t(1) << (SIGTERM - 1)) | (std::uint64_t(1) << (SIGINT - 1));
    std::vector<std::string> held;
    std::error_code gone;
    for (std::filesystem::directory_iterator it(proc / "task", gone), end; !gone && it != end; it.increment(gone)) {
        std::ifstream status(it->path() / "status");
        for (std::string line; std::getline(status, line);) {
            const auto field = line.substr(0, line.find(':'));
            if (field != "SigBlk" && field != "SigIgn") continue;
            const auto mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
            if (mask & ending)
                held.push_back(std::to_string(pid) + " " + name(proc) + ", thread " + it->path().filename().string() + " " +
                               name(it->path()) + ": " + line);
        }
    }
    return held;
}

}  // namespace zd::testing
