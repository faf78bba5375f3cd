// A scripted stand-in for the native display agent. It reads "fake-agent.json" beside the path it
// was started as (argv[0], so a link in a test bundle finds the test's script), appends its
// argument list to "fake-agent.log" there, and then does what the script gives its command word
// (or "*"): an object, or a list of objects taken in turn by the command's runs (the last one
// repeats). Each object may hold
//   "touch":     a file to create beside the script first (to show this run has started)
//   "awaitFile": a file to wait for there, at most 10 s; without it the run exits 3 unanswered
//   "delay":     seconds to wait first
//   "noise":     lines for standard output before the reply
//   "stderr":    lines for standard error
//   "reply":     an object written as the reply line "ZENDRIFT_NATIVE " + compact JSON
//   "replyLine": a line written as it stands instead
//   "exit":      the exit status (0 when absent)
// A command the script does not name gets a failure reply and exit status 1.
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Support/Json.hpp"
#include "Support/SafeFile.hpp"

namespace {

// Appends this run to the log under a lock and returns how many runs of the same command came
// before it.
std::size_t logRun(const std::filesystem::path& folder, const std::vector<std::string>& args) {
    const auto path = folder / "fake-agent.log";
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    ::flock(fd, LOCK_EX);
    std::size_t before = 0;
    const auto text = zd::files::readFileIfExists(path, 1 << 20).value_or("");
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        try {
            const auto line = zd::json::parse(std::string_view(text).substr(start, end - start));
            if (line.is_array() && line.size() > 1 && line[1] == args[1]) ++before;
        } catch (...) {
        }
        start = end + 1;
    }
    zd::Json record = zd::Json::array();
    for (const auto& a : args) record.push_back(a);
    const auto line = zd::json::dumpCompact(record) + "\n";
    (void)!::write(fd, line.data(), line.size());
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return before;
}

void writeLines(FILE* stream, const zd::Json& step, const char* key) {
    if (auto it = step.find(key); it != step.end() && it->is_array())
        for (const auto& line : *it) std::fprintf(stream, "%s\n", line.get<std::string>().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (args.size() < 2) return 2;
    const auto folder = std::filesystem::path(args[0]).parent_path();
    const auto before = logRun(folder, args);

    zd::Json script = zd::Json::object();
    if (const auto text = zd::files::readFileIfExists(folder / "fake-agent.json", 1 << 20)) script = zd::json::parse(*text);
    zd::Json step;
    if (auto it = script.find(args[1]); it != script.end()) {
        step = *it;
    } else if (auto any = script.find("*"); any != script.end()) {
        step = *any;
    } else {
        std::puts(R"(ZENDRIFT_NATIVE {"code":"FAKE_UNSCRIPTED","success":false,"version":1})");
        return 1;
    }
    if (step.is_array()) step = step.empty() ? zd::Json::object() : step[std::min(before, step.size() - 1)];

    if (auto it = step.find("touch"); it != step.end())
        zd::files::writeFileAtomic(folder / it->get<std::string>(), "");
    if (auto it = step.find("awaitFile"); it != step.end()) {
        const auto awaited = folder / it->get<std::string>();
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!std::filesystem::exists(awaited)) {
            if (std::chrono::steady_clock::now() > limit) return 3;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (auto it = step.find("delay"); it != step.end())
        std::this_thread::sleep_for(std::chrono::duration<double>(it->get<double>()));
    writeLines(stdout, step, "noise");
    writeLines(stderr, step, "stderr");
    if (auto it = step.find("reply"); it != step.end()) {
        std::printf("ZENDRIFT_NATIVE %s\n", zd::json::dumpCompact(*it).c_str());
    } else if (auto line = step.find("replyLine"); line != step.end()) {
        std::printf("%s\n", line->get<std::string>().c_str());
    }
    std::fflush(stdout);
    return step.value("exit", 0);
}
