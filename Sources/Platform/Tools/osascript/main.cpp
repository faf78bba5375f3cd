// Runs the service-management script with administrator rights:
//   osascript -e <the administrator script> <script path> <action> <user> <input>
// Only that script text is accepted. The script runs as "pkexec /bin/bash <script> <action> <user>
// <input>", an argument list and never a shell string. Under a simulation folder the simulated
// dialog answers (approve, cancel or fail) and an approved script runs as this user, without pkexec.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Platform/SystemJobs.hpp"
#include "SimWorld/SimStore.hpp"
#include "SimWorld/SystemJobs.hpp"

namespace {

int cancelled() {
    std::fprintf(stderr, "%s\n", std::string(zd::platform::administratorCancelledText).c_str());
    return 1;
}

int runScript(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7 || std::string(argv[1]) != "-e" || std::string(argv[2]) != zd::platform::administratorScript) {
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
        if (answer == "cancel") return cancelled();
        if (answer == "fail") {
            std::fputs("execution error: 授权失败 (1)\n", stderr);
            return 1;
        }
        return runScript({"/bin/bash", script[0], script[1], script[2], script[3]});
    }
    const int status = runScript({"/usr/bin/pkexec", "/bin/bash", script[0], script[1], script[2], script[3]});
    // pkexec: 126 when the dialog was dismissed, 127 when not authorised.
    if (status == 126 || status == 127) return cancelled();
    return status;
}
