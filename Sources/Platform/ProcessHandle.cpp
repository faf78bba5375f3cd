/*
 * Launches a child process and follows it through a pidfd, which keeps naming that one process
 * even if its number is used again. The handle and an asynchronous watcher share one state;
 * whichever looks first after the child has ended records how it ended, and later queries return
 * that record. The child is reaped on that first look, or left as a zombie until its owner calls
 * reap(). The end handler is posted to an executor and runs outside the state's lock.
 */
#include "Platform/ProcessHandle.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include <cerrno>
#include <mutex>

namespace zd::platform {

struct ProcessHandle::State {
    std::mutex mutex;
    int pidfd = -1;
    pid_t pid = -1;
    bool ownGroup = false;
    bool reapByOwner = false;
    bool reaped = false;
    std::optional<End> end;

    // Runs when the last holder, handle or watcher, lets go, so no lock is needed. It does not
    // wait: a child still running is left alone.
    ~State() {
        if (reapByOwner && !reaped) reapLocked();
        if (pidfd >= 0) ::close(pidfd);
    }

    // Learns whether the child has ended, and reaps it unless its owner reaps; returns how it
    // ended, if it has.
    std::optional<End> reapIfEnded() {
        std::lock_guard lock(mutex);
        if (end || pidfd < 0) return end;
        siginfo_t info{};
        // WNOWAIT reads the end but leaves the zombie, which keeps the process number reserved
        // until the owner reaps.
        const int flags = WEXITED | WNOHANG | (reapByOwner ? WNOWAIT : 0);
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, flags) != 0) return std::nullopt;
        if (info.si_pid == 0) return std::nullopt;  // still running
        // An exit with code 3 gives End{false, 3}; a death by SIGKILL gives End{true, 9}.
        end = End{info.si_code != CLD_EXITED, info.si_status};
        if (!reapByOwner) reaped = true;
        return end;
    }

    // Called with the mutex held, or from the destructor. A child that has not ended stays
    // unreaped, and a later call may try again.
    void reapLocked() {
        if (reaped || pidfd < 0) return;
        siginfo_t info{};
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0 &&
            info.si_pid != 0) {
            if (!end) end = End{info.si_code != CLD_EXITED, info.si_status};
            reaped = true;
        }
    }
};

namespace {

int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void watch(std::shared_ptr<ProcessHandle::State> state, std::shared_ptr<asio::posix::stream_descriptor> descriptor,
           asio::any_io_executor main, ProcessHandle::EndHandler onEnd) {
    // A pidfd becomes readable when its process ends. The handler holds the state, so watching
    // goes on after the handle itself is gone.
    descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                           [state, descriptor, main, onEnd](std::error_code error) mutable {
                               if (error) return;  // the executor went away: the process goes on unwatched
                               const auto end = state->reapIfEnded();
                               if (!end) {
                                   // A wait serves one wake-up only, so one that finds no end yet
                                   // has to be armed again.
                                   watch(state, descriptor, main, std::move(onEnd));
                                   return;
                               }
                               if (onEnd) asio::post(main, [onEnd, e = *end] { onEnd(e); });
                           });
}

}  // namespace

std::shared_ptr<ProcessHandle> ProcessHandle::launch(const SpawnOptions& options, asio::any_io_executor main,
                                                     asio::any_io_executor background, EndHandler onEnd,
                                                     Reaping reaping) {
    auto child = ChildProcess::spawn(options);
    // Our unreaped child: its pid cannot be taken by another process before the pidfd holds it.
    const int pidfd = openPidfd(child.pid());
    const pid_t pid = child.pid();
    child.release();
    auto state = std::make_shared<State>();
    state->pidfd = pidfd;
    state->pid = pid;
    state->ownGroup = options.ownProcessGroup || options.ownSession;
    state->reapByOwner = reaping == Reaping::byOwner;
    if (pidfd >= 0 && background) {
        // The stream descriptor closes what it is given, so it gets its own copy; the state closes
        // the original.
        const int watched = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 3);
        if (watched >= 0) {
            auto descriptor = std::make_shared<asio::posix::stream_descriptor>(background, watched);
            watch(state, std::move(descriptor), main ? main : background, std::move(onEnd));
        }
    }
    return std::shared_ptr<ProcessHandle>(new ProcessHandle(pid, std::move(state)));
}

ProcessHandle::~ProcessHandle() = default;

bool ProcessHandle::isRunning() const { return !state_->reapIfEnded(); }

std::optional<ProcessHandle::End> ProcessHandle::end() const { return state_->reapIfEnded(); }

bool ProcessHandle::signal(int number) const {
    if (state_->reapIfEnded()) return false;
    std::lock_guard lock(state_->mutex);
    if (state_->pidfd < 0) return false;
    return ::syscall(SYS_pidfd_send_signal, state_->pidfd, number, nullptr, 0) == 0;
}

bool ProcessHandle::signalGroup(int number) const {
    (void)state_->reapIfEnded();
    std::lock_guard lock(state_->mutex);
    // Once reaped, the number could belong to another group, so the group is no longer signalled.
    // An ended child awaiting its owner's reap still reserves it, and the rest of its group can be
    // reached.
    if (state_->reaped || state_->pidfd < 0) return false;
    if (!state_->ownGroup) return ::syscall(SYS_pidfd_send_signal, state_->pidfd, number, nullptr, 0) == 0;
    // A negative number addresses the whole process group, whose identifier is the child's own
    // number because it leads that group.
    return ::kill(-state_->pid, number) == 0;
}

void ProcessHandle::reap() const {
    std::lock_guard lock(state_->mutex);
    state_->reapLocked();
}

}  // namespace zd::platform
