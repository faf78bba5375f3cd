// A test process in miniature: starts a child that ignores SIGINT and SIGTERM, and through a script
// a service of its own session that the script leaves behind (out of this process's tree), prints
// "ready <child> <service>" and waits to be ended.
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <string>

extern char** environ;

namespace {
pid_t spawnShell(const char* script) {
    const char* argv[] = {"/bin/sh", "-c", script, nullptr};
    pid_t pid = -1;
    return ::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) == 0 ? pid : -1;
}
}  // namespace

int main() {
    const pid_t child = spawnShell("trap '' INT TERM HUP; exec sleep 300");
    // The script prints its service's number and ends; the service is handed to the system.
    int pipeFds[2];
    if (child < 0 || ::pipe(pipeFds) != 0) return 1;
    if (::fork() == 0) {
        ::dup2(pipeFds[1], 1);
        ::execl("/bin/sh", "sh", "-c",
                "setsid sh -c \"trap '' INT TERM HUP; exec sleep 300\" </dev/null >/dev/null 2>&1 & echo $!",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    char service[32] = {};
    const ssize_t got = ::read(pipeFds[0], service, sizeof service - 1);
    if (got <= 0) return 1;
    std::printf("ready %d %d\n", int(child), std::stoi(service));
    std::fflush(stdout);
    for (;;) ::pause();
}
