/*
 * Carries one command through a file exchange: parse the line, validate the request, open the two
 * spool folders, start the enclosing application bundle if there is one, write the request, then
 * poll for a response of the same file name. Errors derived from std::exception become a printed
 * failure with exit status 1, while cancellation passes through to the caller. The run only
 * returns its text and status; printing and ending the process are left to the program entry.
 */
#include "zendriftctl/ControlCLI.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "ControllerCore/Model/Failure.hpp"
#include "ControllerCore/Storage/ControlRecords.hpp"
#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "Platform/ProcessInfo.hpp"
#include "Platform/ToolTable.hpp"
#include "Support/Cancellation.hpp"
#include "Support/Json.hpp"
#include "Support/SafeFile.hpp"
#include "zendriftctl/CommandLine.hpp"

namespace zd::ctl {

namespace fs = std::filesystem;
using core::ControllerFailure;

namespace {

ControllerFailure appStartFailed() {
    return ControllerFailure(FailureCode::appStartFailed);
}

ControllerFailure responseTimeout() {
    return ControllerFailure(FailureCode::responseTimeout);
}

// A ControllerFailure as it is; any other error in the tool's own words.
ControllerFailure asFailure(const std::exception& error) {
    if (const auto* failure = dynamic_cast<const ControllerFailure*>(&error)) return *failure;
    return ControllerFailure(FailureCode::cliFailed, error.what(), "检查控制器与文件权限。");
}

// Failures go out as one compact JSON line, unlike responses, which are printed in the indented
// form.
ControlCLI::Outcome failed(const ControllerFailure& failure) {
    return {json::dumpCompact(failure.toJson()) + "\n", 1};
}

// The two spool files of one request; whatever happens after the request is written, both go.
struct Spool {
    files::Directory requests;
    files::Directory responses;
    std::string name;

    void cleanUp() const noexcept {
        // Each removal has its own try, so a request file that is already gone does not keep the
        // response file from being removed.
        for (const auto* folder : {&requests, &responses}) {
            try {
                folder->remove(name);
            } catch (...) {
                // Missing or not removable: nothing more the tool can do about it.
            }
        }
    }
};

// Absent while there is no response yet.
Awaitable<std::optional<ControlCLI::Outcome>> awaitResponse(Op op, const Spool& spool, double interval, int checks) {
    // With the default settings this is 480 looks with a 0.25 s pause after each, so about 120 s
    // pass before giving up.
    for (int check = 0; check < checks; ++check) {
        if (spool.responses.entry(spool.name)) {
            // A response that cannot be read or decoded throws out of the loop; it is not retried,
            // and the exchange reports it as a failure.
            const auto response = json::decodeText<core::ControlResponse>(
                spool.responses.read(spool.name, core::ControllerStorage::maxRecordBytes));
            co_return ControlCLI::Outcome{json::dumpPretty(response.toJson()) + "\n", response.success ? 0 : 1};
        }
        co_await sleep(op, interval);
    }
    co_return std::nullopt;
}

// From the written request to the printed outcome; every way out removes both spool files.
Awaitable<ControlCLI::Outcome> exchange(Op op, std::shared_ptr<Spool> spool, double interval, int checks) {
    std::optional<ControlCLI::Outcome> outcome;
    std::exception_ptr error;
    try {
        // The callee holds only a reference to the spool; the shared pointer in this coroutine's
        // frame keeps it alive across the pauses.
        auto response = co_await awaitResponse(op, *spool, interval, checks);
        outcome = std::move(response);
    } catch (...) {
        // Kept instead of handled here, so that the one cleanUp below runs after a response, a
        // timeout, an error or a cancellation alike.
        error = std::current_exception();
    }
    spool->cleanUp();
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const Cancelled&) {
            // Caught ahead of the general case so that a cancelled run is not reported as a failed
            // command.
            throw;
        } catch (const std::exception& e) {
            co_return failed(asFailure(e));
        }
    }
    if (!outcome) co_return failed(responseTimeout());
    co_return std::move(*outcome);
}

}  // namespace

std::optional<fs::path> ControlCLI::enclosingBundle(const fs::path& programPath, const fs::path& currentDirectory) {
    // Normalizing first keeps "." and ".." from counting as levels.
    // "/Applications/X.app/Contents/MacOS/tool" loses three components and gives
    // "/Applications/X.app"; a shorter path such as "/tool" stops at "/", which has no extension.
    fs::path path = (programPath.is_absolute() ? programPath : currentDirectory / programPath).lexically_normal();
    for (int i = 0; i < 3; ++i) path = path.parent_path();
    if (path.extension() != ".app") return std::nullopt;
    return path;
}

Awaitable<ControlCLI::Outcome> ControlCLI::run(Op op, Settings settings) {
    std::vector<std::string> words;
    // An empty argument list gives no words and so ends as help, which is why the program path can
    // be taken from the front further down.
    if (!settings.arguments.empty()) words.assign(settings.arguments.begin() + 1, settings.arguments.end());
    const auto line = CommandLine::parse(std::move(words));
    switch (line.kind) {
        case CommandLine::Kind::help: co_return Outcome{usageText(), 0};
        case CommandLine::Kind::usageError: co_return Outcome{usageText(), 2};
        case CommandLine::Kind::malformedValue: co_return Outcome{"", 2};
        case CommandLine::Kind::request: break;
    }

    std::shared_ptr<Spool> spool;
    try {
        const auto request = line.request(op.wall());
        // Validation comes before the folders are touched, so a rejected request leaves nothing on
        // disk.
        request.validate(op.wall());

        const fs::path root = core::ControllerStorage::root();
        const fs::path requestsPath = core::ControlSpool::requestsFolder(root);
        const fs::path responsesPath = core::ControlSpool::responsesFolder(root);
        // Both folders are prepared before they are opened as directories below.
        core::ControllerStorage::prepare(requestsPath);
        core::ControllerStorage::prepare(responsesPath);
        // Held from here on: every later file operation is relative to these two folders.
        spool =
            std::make_shared<Spool>(Spool{files::Directory::open(requestsPath), files::Directory::open(responsesPath),
                                          core::ControlSpool::fileName(request.id)});

        const fs::path program = settings.arguments.front();
        fs::path currentDirectory;
        if (!program.is_absolute())
            currentDirectory = settings.currentDirectory ? *settings.currentDirectory : fs::current_path();
        // Outside a bundle nothing is started; the request is still written and waits for a
        // controller that is already running.
        if (const auto bundle = enclosingBundle(program, currentDirectory)) {
            std::vector<std::string> arguments{"-g", bundle->string()};
            const auto started = co_await settings.runner(op, std::string(tools::applicationOpener),
                                                          std::move(arguments), controllerStartTimeout);
            if (started.status != 0) throw appStartFailed();
        }

        // The write comes last, so an error in any earlier step, including a failed application
        // start, leaves no request behind.
        spool->requests.writeAtomic(spool->name, json::dumpPretty(json::encode(request)));
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception& e) {
        co_return failed(asFailure(e));
    }

    auto outcome = co_await exchange(op, spool, settings.pollInterval, settings.checks);
    co_return outcome;
}

Awaitable<void> ControlCLI::main() {
    Settings settings;
    settings.arguments = processArguments();
    const auto outcome = co_await run(Op(), std::move(settings));
    std::fwrite(outcome.output.data(), 1, outcome.output.size(), stdout);
    std::fflush(stdout);
    // Ends the process from inside the coroutine, so control does not return to whoever awaited
    // it.
    std::exit(outcome.exitCode);
}

}  // namespace zd::ctl
