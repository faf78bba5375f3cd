// Stands for the video service as the controller's child. It reads what to do from
// "fake-video.json" beside it: {"mode": "run"} runs until the termination signal, exiting 0 when
// the shared pairing record changes or becomes unreadable, or when its parent changes;
// {"mode": "crash", "signal": N} ends by that signal; {"mode": "exit", "status": N} exits so.
// Every start appends its pid and its open descriptors above 2 as a JSON line to "fake-video.log".
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "Platform/Paths.hpp"
#include "Support/Json.hpp"
#include "Support/SafeFile.hpp"

namespace {

std::string openDescriptors() {
    zd::Json list = zd::Json::array();
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (auto* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            const int fd = std::stoi(name);
            if (fd > 2 && fd != own) list.push_back(fd);
        }
        ::closedir(dir);
    }
    return zd::json::dumpCompact(list);
}

std::optional<std::string> pairingBytes() {
    try {
        return zd::files::readFileIfExists(zd::systemApplicationSupportDirectory() / "Zendrift Wireless" / "pairing.json", 4096);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

int main() {
    const auto folder = zd::executablePath().parent_path();
    zd::Json script = zd::Json::object();
    try {
        if (auto text = zd::files::readFileIfExists(folder / "fake-video.json", 1 << 16)) script = zd::json::parse(*text);
    } catch (const std::exception&) {
    }
    const auto inherited = openDescriptors();
    if (FILE* log = std::fopen((folder / "fake-video.log").c_str(), "a")) {
        std::fprintf(log, "{\"pid\":%d,\"fds\":%s}\n", static_cast<int>(::getpid()), inherited.c_str());
        std::fclose(log);
    }
    std::printf("fake video service %d started\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
    const std::string mode = script.value("mode", "run");
    if (mode == "crash") {
        const int number = script.value("signal", SIGSEGV);
        ::signal(number, SIG_DFL);
        ::raise(number);
        return 1;
    }
    if (mode == "exit") return script.value("status", 1);

    const auto parent = ::getppid();
    const auto started = pairingBytes();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (::getppid() != parent) return 0;
        if (pairingBytes() != started || !started) return 0;
    }
}
