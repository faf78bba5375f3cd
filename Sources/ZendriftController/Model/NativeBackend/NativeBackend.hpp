#pragma once

// The transition engine's backend on the real system: every native step is one run of the native
// display agent in the application bundle, one process per command.
//
// Main executor only; agent processes are awaited off it, so calls made by different tasks run at
// the same time as separate agents. Callers keep the backend alive while they await it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ControllerCore/Model/Configuration.hpp"
#include "ControllerCore/Model/NativeReply.hpp"
#include "ControllerCore/Readiness/ProcessRunner.hpp"
#include "Support/Async.hpp"
#include "Support/Op.hpp"
#include "ZendriftController/Model/Journal.hpp"

namespace zd::controller {

// What the backend reaches of the system. Tests replace parts of it.
struct NativeSystem {
    // Runs every one-shot program: the agent's commands, the power manager, the readers.
    core::ProcessRunner::Function runner = core::ProcessRunner::function();
    // The application bundle the agent lives in, looked up afresh on every call.
    std::function<std::optional<std::filesystem::path>()> bundle;
    JournalSink journal = runtimeJournal();

    // The platform's own: the standard runner, this program's bundle, the runtime journal.
    static NativeSystem standard();
};

class NativeBackend {
public:
    // Upper bounds of the agent's commands; the operation's budget may clip them.
    static constexpr double agentTimeout = 32;
    static constexpr double quickTimeout = 2;  // "virtual-status", "virtual-recover"
    static constexpr double stopTimeout = 8;   // "virtual-stop"
    static constexpr double sleepToolTimeout = 8;
    static constexpr double settleSeconds = 1;
    static constexpr std::string_view agentRelativePath = "Contents/MacOS/zendrift-native";

    explicit NativeBackend(core::Configuration config, NativeSystem system = NativeSystem::standard());
    NativeBackend(const NativeBackend&) = delete;
    NativeBackend& operator=(const NativeBackend&) = delete;

    const core::Configuration& config() const { return config_; }

    // Runs one agent command and decodes its reply line. The reply's own failure comes before
    // the exit status; a success reply with a non-zero exit is "NATIVE_EXIT_FAILED". Journals
    // "native.begin" and exactly one "native.end" with the command word (never the arguments),
    // except when the budget is already spent, which fails before anything is started.
    Awaitable<core::NativeReply> call(Op op, std::string command, std::vector<std::string> arguments, double timeout);

    // Asks the power manager to sleep the Mac: "SLEEP_REJECTED" for a non-zero exit; the runner's
    // failures (a missing tool among them) pass unchanged.
    Awaitable<void> requestSleep(Op op);
    // The pause between a link change and the next look, journaled from start to end even when
    // it is cancelled. It makes no budget check of its own.
    Awaitable<void> settle(Op op);

    // The agent's executable in the bundle; absent outside a bundle.
    std::optional<std::filesystem::path> agentPath() const;

private:
    core::Configuration config_;
    NativeSystem system_;
};

}  // namespace zd::controller
