#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>

#include "Support/SafeFile.hpp"

namespace zd::testing {

// The process has ended: gone, or a zombie nobody has reaped yet.
inline bool goneOrZombie(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    const auto stat = files::readFileIfExists("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!stat) return true;
    const auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

}  // namespace zd::testing
