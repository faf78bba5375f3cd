#include "ControllerCore/Readiness/ProcessRunner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include "ControllerCore/Model/Failure.hpp"
#include "ControllerCore/Readiness/OperationBudget.hpp"
#include "Platform/ChildProcess.hpp"
#include "Platform/ToolTable.hpp"
#include "Support/Cancellation.hpp"
#include "Support/Clock.hpp"
#include "Support/SafeFile.hpp"
#include "Support/Text.hpp"

namespace zd::core {

namespace {

// The worker thread keeps real time whatever clock the operation runs on.
double monotonicNow() { return systemClock()->uptime(); }

ControllerFailure timeoutBeforeStart() { return ControllerFailure("TIMEOUT", "操作等待超时", "检查设备后重试。"); }
ControllerFailure timeoutWhileRunning() {
    return ControllerFailure("TIMEOUT", "操作等待超时", "检查应用是否被授权弹窗阻塞；处理弹窗后重试。");
}

// Shared by the calling operation and the worker thread; the eventfd wakes the worker at once
// when cancellation arrives.
struct RunState {
    std::mutex mutex;
    bool cancelled = false;
    int cancelFd = -1;
    std::optional<ProcessResult> result;
    std::exception_ptr error;

    RunState() : cancelFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~RunState() {
        if (cancelFd >= 0) ::close(cancelFd);
    }
    void requestCancel() {
        std::lock_guard lock(mutex);
        cancelled = true;
        const std::uint64_t one = 1;
        if (cancelFd >= 0) (void)!::write(cancelFd, &one, sizeof one);
    }
    bool isCancelled() {
        std::lock_guard lock(mutex);
        return cancelled;
    }
};

std::string readOutput(int fd) {
    std::string bytes(ProcessRunner::outputLimit, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(filled));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError(FileError::Kind::io, "output", "无法读取子进程的输出", errno);
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);
    return text::trimWhiteSpace(text::lossyUtf8(bytes));
}

ProcessResult work(RunState& state, const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                   double deadline) {
    // Removed with its file on every path out of here.
    auto folder = files::TemporaryDirectory::create("zendrift-process-");
    const auto outputPath = folder.path() / "output";
    const int out = ::open(outputPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) throw FileError(FileError::Kind::io, outputPath, "无法创建子进程的输出文件", errno);
    struct CloseOnExit {
        int fd;
        ~CloseOnExit() { ::close(fd); }
    } closeOut{out};

    if (state.isCancelled()) throw Cancelled();
    if (monotonicNow() >= deadline) throw timeoutBeforeStart();

    SpawnOptions options;
    options.executable = executable;
    options.arguments = arguments;
    options.standardOutput = out;
    options.standardError = out;
    auto child = ChildProcess::spawn(options);

    bool timedOut = false;
    while (true) {
        const double left = deadline - monotonicNow();
        if (state.isCancelled() || left <= 0) {
            timedOut = !state.isCancelled();
            child.signal(SIGTERM);
            child.waitForExit(ProcessRunner::terminationGrace);
            // Whatever the leader did, nothing of its group outlives the run.
            child.signal(SIGKILL);
            break;
        }
        if (child.waitForExit(left, state.cancelFd) == ChildProcess::Wait::exited) break;
    }
    const int status = child.reap();

    if (state.isCancelled()) throw Cancelled();
    if (timedOut) throw timeoutWhileRunning();
    return ProcessResult{readOutput(out), status};
}

}  // namespace

namespace ProcessRunner {

Awaitable<ProcessResult> run(Op op, std::string executable, std::vector<std::string> arguments, double timeout) {
    const double limit = OperationBudget::timeout(op, timeout);
    const double deadline = monotonicNow() + limit;
    const auto program = tools::resolve(executable);

    auto state = std::make_shared<RunState>();
    auto done = Wakeup::make();
    auto registration = op.cancellation().onCancel([state] { state->requestCancel(); });

    // Joined when this frame ends, so no worker outlives the run (after waking us it only unwinds).
    struct Joiner {
        std::thread thread;
        ~Joiner() {
            if (thread.joinable()) thread.join();
        }
    } worker{std::thread([state, done, program, arguments = std::move(arguments), deadline] {
        try {
            auto result = work(*state, program, arguments, deadline);
            std::lock_guard lock(state->mutex);
            state->result = std::move(result);
        } catch (...) {
            std::lock_guard lock(state->mutex);
            state->error = std::current_exception();
        }
        done->fire();
    })};

    co_await waitFor(done);
    registration.reset();

    std::unique_lock lock(state->mutex);
    if (state->error) std::rethrow_exception(state->error);
    ProcessResult result = std::move(*state->result);
    lock.unlock();
    OperationBudget::check(op);
    co_return result;
}

Function function() {
    return [](Op op, std::string executable, std::vector<std::string> arguments, double timeout) {
        return run(std::move(op), std::move(executable), std::move(arguments), timeout);
    };
}

}  // namespace ProcessRunner
}  // namespace zd::core
