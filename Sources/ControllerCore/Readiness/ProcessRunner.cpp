/*
 * Runs a program as a coroutine: it prepares an output file, launches the child, then suspends
 * until the child's end, the time limit or a cancellation wakes it. A child still running at that
 * point gets SIGTERM and, after a short grace, its group gets SIGKILL. The child is then reaped,
 * and the outcome is a thrown cancellation, a thrown time-out or a result read back from the file.
 * Two wakeups carry events from the process callback, the timer and the stop token to the
 * coroutine.
 */
#include "ControllerCore/Readiness/ProcessRunner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <cerrno>

#include "ControllerCore/Model/Failure.hpp"
#include "ControllerCore/Readiness/OperationBudget.hpp"
#include "Platform/ChildProcess.hpp"
#include "Platform/ProcessHandle.hpp"
#include "Platform/ToolTable.hpp"
#include "Support/Cancellation.hpp"
#include "Support/Clock.hpp"
#include "Support/SafeFile.hpp"
#include "Support/Text.hpp"

namespace zd::core {

namespace {

// Real time whatever clock the operation runs on: the child runs in it.
double monotonicNow() { return systemClock()->uptime(); }

ControllerFailure timeoutBeforeStart() {
    return ControllerFailure(FailureCode::timeout, "操作等待超时", "检查设备后重试。");
}
ControllerFailure timeoutWhileRunning() {
    return ControllerFailure(FailureCode::timeout, "操作等待超时", "检查应用是否被授权弹窗阻塞；处理弹窗后重试。");
}

std::string readOutput(int fd) {
    // Output past the limit is dropped without an error: of 300,000 bytes, the first 262,144 are
    // kept. The cut may split a UTF-8 sequence, which the lossy decoding at the end absorbs.
    std::string bytes(ProcessRunner::outputLimit, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // Reads at explicit offsets, so it does not matter where writing left the file position.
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

// Resumes when the wakeup fires or `seconds` of real time have passed, whichever comes first.
Awaitable<void> waitAtMost(std::shared_ptr<Wakeup> wakeup, double seconds) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, durationFromSeconds(seconds));
    timer.async_wait([wakeup](const asio::error_code& error) {
        // A cancelled timer completes with an error and must not fire the wakeup. A timer that
        // expires does fire it, so afterwards the wakeup alone does not tell which event came.
        if (!error) wakeup->fire();
    });
    co_await waitFor(wakeup);
    timer.cancel();
}

}  // namespace

namespace ProcessRunner {

Awaitable<ProcessResult> run(Op op, std::string executable, std::vector<std::string> arguments, double timeout) {
    const double limit = OperationBudget::timeout(op, timeout);
    // Taken before the folder and file are made, so preparation uses up the limit: with a limit of
    // 3 s and 0.2 s of preparation, the wait below gets 2.8 s.
    const double deadline = monotonicNow() + limit;
    const auto program = tools::resolve(executable);

    // Removed with its file on every path out of here.
    auto folder = files::TemporaryDirectory::create("zendrift-process-");
    const auto outputPath = folder.path() / "output";
    const int out = ::open(outputPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) throw FileError(FileError::Kind::io, outputPath, "无法创建子进程的输出文件", errno);
    // Declared after the folder, hence destroyed before it: the descriptor is closed before the
    // directory is removed.
    struct CloseOnExit {
        int fd;
        ~CloseOnExit() { ::close(fd); }
    } closeOut{out};

    op.throwIfCancelled();
    if (monotonicNow() >= deadline) throw timeoutBeforeStart();

    SpawnOptions options;
    options.executable = program;
    options.arguments = std::move(arguments);
    // Both streams share one file. Nothing reads while the child runs, so a pipe could fill up and
    // block it.
    options.standardOutput = out;
    options.standardError = out;
    // Watched through its pidfd on this coroutine's executor, and reaped here once its group has
    // been dealt with.
    auto executor = co_await asio::this_coro::executor;
    // Kept apart from `settled`, which the timer and a cancellation fire too; the `hasFired` test
    // after the first wait has to mean that the child ended.
    auto ended = Wakeup::make();
    // The end, the limit or the cancellation, whichever comes first.
    auto settled = Wakeup::make();
    const auto child = platform::ProcessHandle::launch(
        options, executor, executor,
        [ended, settled](platform::ProcessHandle::End) {
            ended->fire();
            settled->fire();
        },
        platform::ProcessHandle::Reaping::byOwner);
    {
        // Runs at once if the stop was already requested, so a cancellation during launch still
        // wakes the wait.
        std::stop_callback onCancel(op.stopToken(), [settled] { settled->fire(); });
        co_await waitAtMost(settled, deadline - monotonicNow());
    }
    bool timedOut = false;
    if (!ended->hasFired()) {
        timedOut = !op.isCancelled();
        child->signalGroup(SIGTERM);
        co_await waitAtMost(ended, ProcessRunner::terminationGrace);
        // Whatever the leader did, nothing of its group outlives the run.
        child->signalGroup(SIGKILL);
        co_await waitFor(ended);
    }
    // Until it is reaped, the leader keeps its process id from being reused, so this has to follow
    // the last group signal.
    child->reap();
    const int status = child->end()->status;

    // Cancellation wins over both the time-out and a finished result.
    if (op.isCancelled()) throw Cancelled();
    if (timedOut) throw timeoutWhileRunning();
    ProcessResult result{readOutput(out), status};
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
