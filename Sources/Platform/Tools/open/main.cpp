// Starts the controller of an application bundle and returns at once:
//   open [-g] [-j] <bundle>.app
// The controller runs in a session of its own, with the null device as its standard streams and
// no other descriptor of ours, so nobody who waits for our output or our process group waits for
// it. "-g" (stay in the background) and "-j" (start hidden) are how every start here behaves anyway;
// "-g" also sets ZENDRIFT_OPENED_IN_BACKGROUND=1 in the controller's environment, so that a start by
// the login item or a tool can be told from one by the user.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ChildProcess.hpp"
#include "Platform/Paths.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> bundles;
    bool background = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "-g") background = true;
        if (word == "-g" || word == "-j") continue;
        if (word.starts_with("-")) {
            std::fprintf(stderr, "open: 不支持的选项“%s”\n", argv[i]);
            return 1;
        }
        bundles.emplace_back(word);
    }
    if (bundles.size() != 1) {
        std::fputs("用法：open [-g] 应用程序.app\n", stderr);
        return 1;
    }

    const auto program = zd::controllerExecutable(bundles.front());
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "open: 找不到控制器程序“%s”\n", program.c_str());
        return 1;
    }
    if (::access(program.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "open: 控制器程序“%s”不可执行\n", program.c_str());
        return 1;
    }
    if (background)
        ::setenv("ZENDRIFT_OPENED_IN_BACKGROUND", "1", 1);
    else
        ::unsetenv("ZENDRIFT_OPENED_IN_BACKGROUND");
    try {
        zd::SpawnOptions options;
        options.executable = program;
        options.ownSession = true;
        zd::ChildProcess::spawn(options).release();
    } catch (const zd::LaunchError& e) {
        std::fprintf(stderr, "open: %s\n", e.what());
        return 1;
    }
    return 0;
}
