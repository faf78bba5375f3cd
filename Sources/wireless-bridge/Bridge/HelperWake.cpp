/*
 * Answers a request to start the controller application: it checks who is asking and how recently,
 * looks for an installed copy with the expected signature and location, and runs the opener on it.
 * Every request is handled on the one queue, which is what protects the time of the last attempt
 * without a lock. The clock, folders, opener and process check come from the settings, with the
 * system's own filled in where they are empty.
 */
#include "wireless-bridge/Bridge/HelperWake.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/ChildProcess.hpp"
#include "Platform/CodeIdentity.hpp"
#include "Platform/Paths.hpp"
#include "Platform/ProcessHandle.hpp"
#include "Platform/RunningApplications.hpp"
#include "Platform/ToolTable.hpp"
#include "Support/Error.hpp"
#include "Support/SafeFile.hpp"

#ifndef ZD_SIGNING_TEAM
#define ZD_SIGNING_TEAM ""
#endif

namespace zd::wireless {

namespace fs = std::filesystem;

namespace {

// The tool table's opener, in the background and hidden, with our environment and streams; its
// end is watched through its pidfd on the queue, whose watch keeps the handle until then.
void openWithTool(const fs::path& bundle, const asio::any_io_executor& queue, HelperWake::OpenCompletion done) {
    SpawnOptions options;
    options.executable = tools::resolve(tools::applicationOpener);
    options.arguments = {"-g", "-j", bundle.string()};
    options.standardInput = STDIN_FILENO;
    options.standardOutput = STDOUT_FILENO;
    options.standardError = STDERR_FILENO;
    try {
        (void)platform::ProcessHandle::launch(options, queue, queue,
                                              [done](platform::ProcessHandle::End end) { done(end.status); });
    } catch (const LaunchError&) {
        // A launch that fails answers here, before this function returns.
        done(std::nullopt);
    }
}

}  // namespace

// Fills the empty settings once, so later code calls them unchecked; only consoleSession may still
// be empty. The queue is checked first because the default clock and opener are built from it.
HelperWake::HelperWake(Settings settings) : settings_(std::move(settings)) {
    ZD_PRECONDITION(settings_.queue != nullptr, "the wake-up runs on a queue of the program");
    if (!settings_.effectiveUser) settings_.effectiveUser = [] { return ::geteuid(); };
    if (!settings_.uptime) settings_.uptime = [queue = settings_.queue] { return queue->clock()->uptime(); };
    if (settings_.home.empty()) settings_.home = files::homeDirectory();
    if (settings_.systemRoot.empty()) settings_.systemRoot = systemRoot();
    if (!settings_.team) settings_.team = ZD_SIGNING_TEAM;
    if (!settings_.open)
        settings_.open = [queue = settings_.queue->executor()](const fs::path& bundle, OpenCompletion done) {
            openWithTool(bundle, queue, std::move(done));
        };
    if (!settings_.isRunning)
        settings_.isRunning = [](const fs::path& program) { return !platform::RunningApplications::running(program).empty(); };
}

void HelperWake::request(Completion completion) {
    settings_.queue->async([this, completion = std::move(completion)] { handle(completion); });
}

// The cheap refusals come first: user and console session, then the interval, and only then the
// checks that read the disk. Each path answers once and returns.
void HelperWake::handle(const Completion& completion) {
    const uid_t user = settings_.effectiveUser();
    // Root is refused even if it owns the console session.
    if (user == 0) {
        completion(std::string(HelperWakeResult::noConsoleSession));
        return;
    }
    const auto session = settings_.consoleSession ? settings_.consoleSession() : std::nullopt;
    if (!session || !session->user || *session->user != user) {
        completion(std::string(HelperWakeResult::noConsoleSession));
        return;
    }
    const double now = settings_.uptime();
    // The initial value of minus infinity lets the first request through. After an attempt at
    // 100.0 s, one at 103.9 s is pending and one at 104.0 s goes ahead.
    if (now - lastAttempt_ < minimumInterval) {
        completion(std::string(HelperWakeResult::pending));
        return;
    }
    // Stamped before the outcome is known, so a failed search uses up the interval too. A pending
    // answer does not reach this line and so does not extend the wait.
    lastAttempt_ = now;

    const auto candidate = verifiedCandidate();
    if (!candidate) {
        completion(std::string(HelperWakeResult::unavailable));
        return;
    }
    if (settings_.isRunning(controllerExecutable(*candidate))) {
        completion(std::string(HelperWakeResult::alreadyRunning));
        return;
    }
    // Only exit status 0 counts as requested; that tells of the opener's success, not that the
    // controller is up. No status at all also compares unequal to 0.
    settings_.open(*candidate, [completion](std::optional<int> status) {
        completion(std::string(status == 0 ? HelperWakeResult::requested : HelperWakeResult::unavailable));
    });
}

std::optional<fs::path> HelperWake::verifiedCandidate() const {
    // The user's own copy wins over the system-wide one; a copy that fails the checks does not
    // stop the search.
    for (const auto& folder : {settings_.home / "Applications", settings_.systemRoot / "Applications"}) {
        const fs::path candidate = folder / std::string(bundleName);
        if (passes(candidate)) return candidate;
    }
    return std::nullopt;
}

// Identifier, team and location must all match, and whatever cannot be opened or read counts as a
// failure.
bool HelperWake::passes(const fs::path& bundle) const {
    const fs::path program = controllerExecutable(bundle);
    const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const auto signature = code::readImageSignature(fd);
    ::close(fd);
    if (!signature || !signature->identifier || *signature->identifier != signingIdentifier) return false;
    if (signature->team.value_or("") != *settings_.team) return false;
    return safeLocation(bundle);
}

// Stands in for the maker's anchor: nobody but root and the user could have put the bundle there.
bool HelperWake::safeLocation(const fs::path& bundle) const {
    std::error_code ec;
    // Links are resolved first, so the walk below covers the real folders and not those of a link
    // pointing to them.
    fs::path at = fs::canonical(bundle, ec);
    if (ec) return false;
    const uid_t user = settings_.effectiveUser();
    // Walks from the bundle up to the root, since write access to any parent is enough to replace
    // what lies below. For /home/u/Applications/X.app that is five folders, "/" included.
    for (;;) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        if (st.st_uid != 0 && st.st_uid != user) return false;
        // Mode 0755 passes, while 0775 fails for its group write bit, whatever the group.
        if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
        if (at == at.root_path()) return true;
        at = at.parent_path();
    }
}

}  // namespace zd::wireless
