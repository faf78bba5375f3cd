#pragma once

// The control command-line tool: one command line becomes one control request in the spool of the
// controller's storage root; the controller's response is awaited and printed. It never reaches
// the controller any other way.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ControllerCore/Readiness/ProcessRunner.hpp"
#include "Support/Async.hpp"
#include "Support/Op.hpp"

namespace zd::ctl {

class ControlCLI {
public:
    // The response is looked for at once and then after each pause: this many looks in all.
    static constexpr int responseChecks = 480;
    static constexpr double responsePollInterval = 0.25;
    static constexpr double controllerStartTimeout = 5;

    // What one run reads of the world beyond the storage root.
    struct Settings {
        // The process arguments, the program path first.
        std::vector<std::string> arguments;
        // Absent: the process's own, asked for when a relative program path needs it.
        std::optional<std::filesystem::path> currentDirectory;
        core::ProcessRunner::Function runner = core::ProcessRunner::function();
        double pollInterval = responsePollInterval;
        int checks = responseChecks;
    };

    // Everything the tool prints on standard output, and its exit status.
    struct Outcome {
        std::string output;
        int exitCode = 1;
    };

    // One whole run, on op's clock; nothing is printed. Files are only ever made in the storage
    // root's "requests" folder (and the two spool folders created).
    static Awaitable<Outcome> run(Op op, Settings settings);

    // The program: runs with this process's arguments, prints the outcome and ends the process
    // with its exit status. Never returns.
    static Awaitable<void> main();

    // The application bundle the program path lies in ("bundle/Contents/MacOS/tool"), without
    // resolving links; absent when there is none.
    static std::optional<std::filesystem::path> enclosingBundle(const std::filesystem::path& programPath,
                                                                const std::filesystem::path& currentDirectory);
};

}  // namespace zd::ctl
