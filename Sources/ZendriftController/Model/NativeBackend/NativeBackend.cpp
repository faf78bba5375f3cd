#include "ZendriftController/Model/NativeBackend/NativeBackend.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "ControllerCore/Model/Failure.hpp"
#include "ControllerCore/Readiness/OperationBudget.hpp"
#include "Platform/Paths.hpp"
#include "Platform/ToolTable.hpp"

namespace zd::controller {

namespace {

using core::ControllerFailure;
namespace OperationBudget = core::OperationBudget;

ControllerFailure helperMissing() {
    return ControllerFailure("NATIVE_HELPER_MISSING", "应用内置显示服务缺失",
                             "请使用完整的Orvo 助手.app，勿单独移动可执行文件。");
}

ControllerFailure exitFailed() { return ControllerFailure("NATIVE_EXIT_FAILED", "内置显示服务异常退出", "导出诊断并重试。"); }

ControllerFailure sleepRejected() {
    return ControllerFailure("SLEEP_REJECTED", "macOS 未接受睡眠请求",
                             "请检查当前连接；如画面未恢复，可点击“恢复 Mac 画面”。");
}

bool isExecutableFile(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Writes the closing line on every way out of a step, cancellation included.
class JournalEnd {
public:
    JournalEnd(const JournalSink& journal, std::string event, std::string detail)
        : journal_(journal), event_(std::move(event)), detail_(std::move(detail)) {}
    ~JournalEnd() { journal_(event_, detail_); }
    JournalEnd(const JournalEnd&) = delete;
    JournalEnd& operator=(const JournalEnd&) = delete;

private:
    const JournalSink& journal_;
    std::string event_;
    std::string detail_;
};

}  // namespace

NativeSystem NativeSystem::standard() {
    NativeSystem s;
    s.bundle = [] { return bundleRoot(); };
    return s;
}

NativeBackend::NativeBackend(core::Configuration config, NativeSystem system)
    : config_(std::move(config)), system_(std::move(system)) {}

std::optional<std::filesystem::path> NativeBackend::agentPath() const {
    const auto bundle = system_.bundle ? system_.bundle() : std::nullopt;
    if (!bundle) return std::nullopt;
    return *bundle / agentRelativePath;
}

Awaitable<core::NativeReply> NativeBackend::call(Op op, std::string command, std::vector<std::string> arguments,
                                                 double timeout) {
    OperationBudget::check(op);
    system_.journal("native.begin", command);
    const JournalEnd end(system_.journal, "native.end", command);

    const auto path = agentPath();
    if (!path || !isExecutableFile(*path)) throw helperMissing();

    std::vector<std::string> argv;
    argv.reserve(arguments.size() + 1);
    argv.push_back(command);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto run = system_.runner(op, path->string(), std::move(argv), timeout);
    const core::ProcessResult result = co_await std::move(run);

    // The agent answered, but too late for the operation.
    OperationBudget::check(op);
    auto reply = core::NativeReply::parse(result.output);
    if (result.status != 0) throw exitFailed();
    co_return reply;
}

Awaitable<void> NativeBackend::requestSleep(Op op) {
    auto run = system_.runner(op, std::string(tools::powerManager), {"sleepnow"}, sleepToolTimeout);
    const core::ProcessResult result = co_await std::move(run);
    if (result.status != 0) throw sleepRejected();
}

Awaitable<void> NativeBackend::settle(Op op) {
    system_.journal("settle.begin", "");
    const JournalEnd end(system_.journal, "settle.end", "");
    co_await zd::sleep(op, settleSeconds);
}

}  // namespace zd::controller
