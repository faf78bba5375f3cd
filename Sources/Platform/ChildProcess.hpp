#pragma once

// Starting other programs: no shell, an explicit argument list, chosen standard streams, every
// other descriptor closed, and usually a process group of its own so that stopping it reaches
// whatever it started too. The exit is learnt through a pidfd, without polling.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Support/Error.hpp"

namespace zd {

// The program could not be started: missing, not executable, or the system refused.
class LaunchError : public Error {
public:
    LaunchError(const std::filesystem::path& executable, int errorNumber);
    int errorNumber() const { return errorNumber_; }

private:
    int errorNumber_;
};

struct SpawnOptions {
    std::filesystem::path executable;
    std::vector<std::string> arguments;  // without the program name
    // -1: the null device.
    int standardInput = -1;
    int standardOutput = -1;
    int standardError = -1;
    // Its own process group (stopping signals reach its children too).
    bool ownProcessGroup = true;
    // Its own session, detached from ours entirely (implies its own group).
    bool ownSession = false;
};

class ChildProcess {
public:
    enum class Wait { exited, timedOut, interrupted };

    // Throws LaunchError.
    static ChildProcess spawn(const SpawnOptions& options);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    // A child that was never reaped is killed with its group and reaped.
    ~ChildProcess();

    pid_t pid() const { return pid_; }

    // Waits up to `seconds` (negative: no limit) for the child to end, or for `interruptFd` to become
    // readable when one is given.
    Wait waitForExit(double seconds, int interruptFd = -1) const;
    bool hasExited() const { return waitForExit(0) == Wait::exited; }

    // Sends the signal to the child's whole group when it has one, else to the child. Safe until reaped.
    void signal(int signalNumber) const;

    // Waits for the end and reaps: the exit status, or the signal number for a child ended by one.
    int reap();
    bool isReaped() const { return reaped_; }

    // Lets the child run on without us: the handle no longer signals, waits for or kills it. For a
    // program that starts something in a session of its own and then ends (until this process
    // ends, a released child that has exited stays a zombie).
    void release();

private:
    ChildProcess(pid_t pid, int pidfd, bool ownGroup) : pid_(pid), pidfd_(pidfd), ownGroup_(ownGroup) {}

    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool ownGroup_ = false;
    bool reaped_ = false;
};

// Ignores SIGPIPE for the whole process: writes to a closed peer then fail with EPIPE instead of
// ending the program.
void ignoreBrokenPipes();

}  // namespace zd
