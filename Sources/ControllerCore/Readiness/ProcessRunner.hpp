#pragma once

// The one way the controller and the command-line tool run a short-lived program to completion:
// merged output, a time limit that never overruns by more than a fixed grace, no child left
// behind, the operation's cancellation and deadline obeyed, and the caller's thread never blocked.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Support/Async.hpp"
#include "Support/Op.hpp"

namespace zd::core {

struct ProcessResult {
    // Standard output and standard error together, decoded and trimmed.
    std::string output;
    // The exit status, or the signal number for a child ended by a signal.
    std::int32_t status = 0;
};

namespace ProcessRunner {

inline constexpr double terminationGrace = 0.15;
inline constexpr std::size_t outputLimit = 262'144;

// Runs the program (a logical system tool path is mapped through the tool table) with the
// arguments, no shell, standard input from the null device. A non-zero exit is a normal result.
// Throws Cancelled, the budget's failures, "TIMEOUT", LaunchError or FileError.
Awaitable<ProcessResult> run(Op op, std::string executable, std::vector<std::string> arguments, double timeout);

// The shape of run, for code that takes a runner as a parameter.
using Function = std::function<Awaitable<ProcessResult>(Op, std::string, std::vector<std::string>, double)>;
Function function();

}  // namespace ProcessRunner
}  // namespace zd::core
