#pragma once

// Starts the controller application in the background for the user at the console, when the iPad
// asks through the handoff channel, but only a copy on disk that carries the controller's code
// signature and lies where nobody else could have swapped it. The answer is one short word.
//
// Requests run one after another on the wake queue ("studio.halvek.orvo.helper-wake", a strand of
// the program's pool for blocking work, since the checks read files and /proc); at most one attempt
// passes every 4 s, whatever its outcome.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/ConsoleSession.hpp"
#include "Support/Queue.hpp"

namespace zd::wireless {

namespace HelperWakeResult {
inline constexpr std::string_view noConsoleSession = "noConsoleSession";
inline constexpr std::string_view pending = "pending";
inline constexpr std::string_view alreadyRunning = "alreadyRunning";
inline constexpr std::string_view requested = "requested";
inline constexpr std::string_view unavailable = "unavailable";
}  // namespace HelperWakeResult

class HelperWake {
public:
    using Completion = std::function<void(std::string result)>;
    // The opener's exit status, or none when it could not be started.
    using OpenCompletion = std::function<void(std::optional<int> status)>;

    static constexpr double minimumInterval = 4;
    static constexpr std::string_view queueLabel = "studio.halvek.orvo.helper-wake";
    static constexpr std::string_view bundleName = "Orvo 助手.app";
    static constexpr std::string_view signingIdentifier = "studio.halvek.zendrift.controller.prototype";

    struct Settings {
        // Where the requests run and the opener's end is watched; required.
        std::shared_ptr<Queue> queue;
        std::function<std::optional<platform::ConsoleSession>()> consoleSession = platform::ConsoleSession::read;
        std::function<uid_t()> effectiveUser;
        // Seconds of system uptime; the queue's clock when empty.
        std::function<double()> uptime;
        // The user's home and the root of the system folders; this process's when empty.
        std::filesystem::path home;
        std::filesystem::path systemRoot;
        // The team the controller must be signed by; the build's when absent (empty: an ad hoc
        // signature, as development builds carry).
        std::optional<std::string> team;
        // Runs the application opener on the bundle, answering from any thread; the tool table's
        // opener with "-g" and "-j", its end seen on the wake queue, when empty.
        std::function<void(const std::filesystem::path& bundle, OpenCompletion)> open;
        // The processes running a program; /proc's when empty.
        std::function<bool(const std::filesystem::path& program)> isRunning;
    };

    explicit HelperWake(Settings settings);
    HelperWake(const HelperWake&) = delete;
    HelperWake& operator=(const HelperWake&) = delete;

    // Returns at once; the completion gets the result exactly once, on the wake queue or, for what
    // a given opener decides, where it answers. The wake outlives the work of its queue.
    void request(Completion completion);

    // The candidate bundle that passes the checks, if any (on the wake queue).
    std::optional<std::filesystem::path> verifiedCandidate() const;

private:
    void handle(const Completion& completion);
    bool passes(const std::filesystem::path& bundle) const;
    bool safeLocation(const std::filesystem::path& bundle) const;

    Settings settings_;
    double lastAttempt_ = -std::numeric_limits<double>::infinity();
};

}  // namespace zd::wireless
