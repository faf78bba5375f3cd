#pragma once

// A long-lived child process: watched through its pidfd, it is reaped as soon as it ends and its
// end is reported on the main executor. Unlike ChildProcess it may outlive its handle and its
// owner: dropping the handle leaves the process running, and a process started in a session of
// its own goes on after this program ends. It is signalled only through its pidfd, so a process
// that later got the same pid is never hit.

#include <sys/types.h>

#include <asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "Platform/ChildProcess.hpp"

namespace zd::platform {

class ProcessHandle {
public:
    struct End {
        bool signalled = false;  // ended by a signal, whose number is `status`
        int status = 0;          // the exit status otherwise
        friend bool operator==(const End&, const End&) = default;
    };
    using EndHandler = std::function<void(End)>;
    struct State;
    // Whether the end reaps the child at once, or leaves that to reap(), so that its process group
    // can still be signalled safely after it ended (a run that must leave nothing of its group).
    enum class Reaping { whenEnded, byOwner };

    // Starts the program (no descriptor of ours above 2 reaches it); throws LaunchError. The pidfd
    // is waited on on `background`; the handler runs on `main`. Without executors nothing is
    // watched and the end is learnt (and the child reaped) when isRunning() or end() is asked.
    static std::shared_ptr<ProcessHandle> launch(const SpawnOptions& options, asio::any_io_executor main = {},
                                                 asio::any_io_executor background = {}, EndHandler onEnd = {},
                                                 Reaping reaping = Reaping::whenEnded);

    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;
    ~ProcessHandle();

    pid_t pid() const { return pid_; }
    bool isRunning() const;
    // How it ended; absent while it runs.
    std::optional<End> end() const;
    // Sends the signal through the pidfd; false when the process has already ended.
    bool signal(int number) const;
    // Sends the signal to the process group the child leads (to the child alone when it has none),
    // as long as the child is not reaped, so the group's number cannot belong to anyone else yet.
    bool signalGroup(int number) const;
    // Reaping::byOwner: reaps the child once it has ended (at once when it already has).
    void reap() const;

private:
    ProcessHandle(pid_t pid, std::shared_ptr<State> state) : pid_(pid), state_(std::move(state)) {}

    pid_t pid_;
    std::shared_ptr<State> state_;
};

}  // namespace zd::platform
