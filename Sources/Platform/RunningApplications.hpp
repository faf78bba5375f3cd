#pragma once

// Which processes run a given program, from /proc: the lookup that tells whether an application is
// already running from one place on disk.

#include <sys/types.h>

#include <filesystem>
#include <vector>

namespace zd::platform::RunningApplications {

// The live processes (zombies left out) whose executable, with links resolved, is that program.
// A process whose file was deleted or replaced since it started does not count.
std::vector<pid_t> running(const std::filesystem::path& program);

}  // namespace zd::platform::RunningApplications
