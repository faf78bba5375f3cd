/*
 * Launches a child through posix_spawn and keeps a handle for signalling it, waiting for it and
 * collecting its status. Spawning sets up the child's streams, signal state and group first, then
 * pairs the new pid with a pidfd. Waiting polls that pidfd and leaves the child unreaped; reaping
 * is a separate step. The reaped flag ties the methods together: once it is set, neither
 * signalling nor the destructor touches the pid, which the kernel may by then have given to
 * another process.
 */
#include "Platform/ChildProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

extern char** environ;

namespace zd {

namespace {

int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::string describeLaunch(const std::filesystem::path& executable, int e) {
    return "无法启动程序“" + executable.string() + "”：" + std::strerror(e);
}

}  // namespace

LaunchError::LaunchError(const std::filesystem::path& executable, int e)
    : Error(describeLaunch(executable, e)), errorNumber_(e) {}

ChildProcess ChildProcess::spawn(const SpawnOptions& o) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);

    // One null descriptor serves whichever streams were left negative. The child's copies on 0 to
    // 2 stay open across exec, as dup2 does not carry over close-on-exec.
    int nullFd = -1;
    if (o.standardInput < 0 || o.standardOutput < 0 || o.standardError < 0) {
        nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (nullFd < 0) {
            const int e = errno;
            posix_spawn_file_actions_destroy(&actions);
            posix_spawnattr_destroy(&attributes);
            throw LaunchError(o.executable, e);
        }
    }
    posix_spawn_file_actions_adddup2(&actions, o.standardInput >= 0 ? o.standardInput : nullFd, 0);
    posix_spawn_file_actions_adddup2(&actions, o.standardOutput >= 0 ? o.standardOutput : nullFd, 1);
    posix_spawn_file_actions_adddup2(&actions, o.standardError >= 0 ? o.standardError : nullFd, 2);
    // Nothing of ours beyond the three streams reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // Blocked and ignored signals survive exec. Without this reset the child would inherit our
    // mask, and also the ignored SIGPIPE that ignoreBrokenPipes sets.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    const bool ownGroup = o.ownProcessGroup || o.ownSession;
    // A new session already makes the child a group leader, so the two flags are alternatives.
    if (o.ownSession) {
        flags |= POSIX_SPAWN_SETSID;
    } else if (o.ownProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    posix_spawnattr_setflags(&attributes, flags);

    std::vector<std::string> argvStorage;
    argvStorage.push_back(o.executable.string());
    argvStorage.insert(argvStorage.end(), o.arguments.begin(), o.arguments.end());
    std::vector<char*> argv;
    // Pointers are taken only once argvStorage is complete, since growing it could move the
    // strings.
    for (auto& a : argvStorage) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, o.executable.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (nullFd >= 0) ::close(nullFd);
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0) throw LaunchError(o.executable, rc);

    const int pidfd = openPidfd(pid);
    return ChildProcess(pid, pidfd, ownGroup);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), pidfd_(other.pidfd_), ownGroup_(other.ownGroup_), reaped_(other.reaped_) {
    other.pid_ = -1;
    other.pidfd_ = -1;
    // Marking the source as reaped keeps its destructor from killing the child that now belongs to
    // this handle.
    other.reaped_ = true;
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
        signal(SIGKILL);
        reap();
    }
    if (pidfd_ >= 0) ::close(pidfd_);
}

ChildProcess::Wait ChildProcess::waitForExit(double seconds, int interruptFd) const {
    if (reaped_) return Wait::exited;
    pollfd fds[2] = {{pidfd_, POLLIN, 0}, {interruptFd, POLLIN, 0}};
    const nfds_t count = interruptFd >= 0 ? 2 : 1;
    int timeoutMs = -1;
    // Rounding up keeps a short wait from becoming a mere look: 0.0004 s gives 1 ms, not 0. The
    // cap of 2.0e6 s gives 2,000,000,000 ms, which still fits an int.
    if (seconds >= 0) timeoutMs = static_cast<int>(std::ceil(std::min(seconds, 2.0e6) * 1000.0));
    if (pidfd_ < 0) {
        // No pidfd (very old kernel): look without waiting.
        siginfo_t info{};
        // WNOWAIT leaves the ended child for reap to collect. With WNOHANG and no ended child,
        // si_pid stays 0 and the comparison fails.
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)
            return Wait::exited;
        ::poll(fds + 1, count - 1, timeoutMs);
        return Wait::timedOut;
    }
    while (true) {
        const int n = ::poll(fds, count, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Wait::timedOut;
        // The child's end is tested first, so it wins when the interrupt descriptor is ready too.
        if (fds[0].revents) return Wait::exited;
        return Wait::interrupted;
    }
}

void ChildProcess::signal(int signalNumber) const {
    if (pid_ <= 0 || reaped_) return;
    // Until it is reaped the child's pid (and so its group id) cannot be reused.
    if (ownGroup_) {
        ::kill(-pid_, signalNumber);
    } else {
        ::kill(pid_, signalNumber);
    }
}

int ChildProcess::reap() {
    ZD_PRECONDITION(!reaped_, "child reaped twice");
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        // Any failure but an interrupted call ends the handle's claim on the pid, and the caller
        // gets -1.
        if (errno != EINTR) {
            reaped_ = true;
            return -1;
        }
    }
    reaped_ = true;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return WTERMSIG(status);
    return status;
}

void ChildProcess::release() {
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
    // Nothing is reaped here; the flag only turns off signal and the destructor's kill. From now
    // on waitForExit answers exited at once and reap fails its precondition.
    reaped_ = true;
}

void ignoreBrokenPipes() {
    struct sigaction action{};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace zd
