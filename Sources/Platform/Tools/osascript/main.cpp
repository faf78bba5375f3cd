// Runs the service-management script with administrator rights:
//   osascript -e <the administrator script> <script path> <action> <user> <input>
// Only that script text is accepted. The script runs as "pkexec --disable-internal-agent /bin/bash
// <script> <action> <user> <input>", an argument list and never a shell string; pkexec is
// "usr/bin/pkexec" under the system root. Under a simulation folder the simulated dialog answers
// (approve, cancel or fail) and an approved script runs as this user, without pkexec.
//
// pkexec ends with 126 or 127 both when it refused and when the script itself ended with them; its
// own report on standard error, which comes before anything the script says, tells them apart.
// Each refusal is printed as a line the caller reads: dismissed, refused, no dialog possible, or
// pkexec missing.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Paths.hpp"
#include "Platform/SystemJobs.hpp"
#include "SimWorld/SimStore.hpp"
#include "SimWorld/SystemJobs.hpp"

namespace {

int report(std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    return 1;
}

struct Ended {
    int status = 1;
    // The start of what the program wrote on standard error, which also went on to ours.
    std::string errorStart;
};

// Runs the program to its end; its standard error is passed on as it comes and its start kept.
Ended runScript(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(errorPipe[0]);
        ::close(errorPipe[1]);
        return {};
    }
    if (pid == 0) {
        ::dup2(errorPipe[1], 2);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(errorPipe[1]);
    Ended ended;
    char buffer[4096];
    for (;;) {
        const auto n = ::read(errorPipe[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (ended.errorStart.size() < 4096) ended.errorStart.append(buffer, static_cast<std::size_t>(n));
        for (ssize_t done = 0; done < n;) {
            const auto w = ::write(2, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            done += w;
        }
    }
    ::close(errorPipe[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    return ended;
}

// pkexec reports a refusal before it runs anything, so its report is the first thing said.
bool saidFirst(const std::string& text, std::string_view words) { return text.starts_with(words); }

}  // namespace

int main(int argc, char** argv) {
    namespace platform = zd::platform;
    if (argc != 7 || std::string(argv[1]) != "-e" || std::string(argv[2]) != platform::administratorScript) {
        std::fputs("osascript: 只支持运行连接服务管理脚本\n", stderr);
        return 1;
    }
    const std::vector<std::string> script{argv[3], argv[4], argv[5], argv[6]};
    const char* simRoot = std::getenv("ZENDRIFT_SIM_ROOT");
    if (simRoot && simRoot[0] == '/') {
        zd::sim::registerBuiltInServices();
        std::string answer;
        try {
            answer = zd::sim::SimStore::fromEnvironment()
                         .modify<zd::sim::AuthorizationState>([](auto& s) { ++s.requests; })
                         .answer;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "osascript: %s\n", e.what());
            return 1;
        }
        if (answer == "cancel") return report(platform::administratorCancelledText);
        if (answer == "fail") {
            std::fputs("execution error: 授权失败 (1)\n", stderr);
            return 1;
        }
        return runScript({"/bin/bash", script[0], script[1], script[2], script[3]}).status;
    }
    // Checked first: a missing pkexec would otherwise end as 127, which reads like its refusal.
    const auto pkexec = zd::systemRoot() / "usr" / "bin" / "pkexec";
    if (::access(pkexec.c_str(), X_OK) != 0) return report(platform::administratorMissingText);
    // No password prompt on a terminal the controller may have been started from: only the
    // desktop's authentication agent asks.
    const auto ended = runScript(
        {pkexec.string(), "--disable-internal-agent", "/bin/bash", script[0], script[1], script[2], script[3]});
    constexpr std::string_view refusal = "Error executing command as another user: ";
    if (ended.status == 126 && saidFirst(ended.errorStart, std::string(refusal) + "Request dismissed"))
        return report(platform::administratorCancelledText);
    if (ended.status == 127) {
        if (saidFirst(ended.errorStart, std::string(refusal) + "Not authorized"))
            return report(platform::administratorRefusedText);
        if (saidFirst(ended.errorStart, std::string(refusal) + "No authentication agent found") ||
            saidFirst(ended.errorStart, "Error getting authority") ||
            saidFirst(ended.errorStart, "Error checking for authorization"))
            return report(platform::administratorUnavailableText);
    }
    return ended.status;
}
