// zendriftctl from exec to its request written, against a small C program that writes the same
// file into the same spool: the difference is the tool's start-up. The request's arrival is seen
// through inotify; the tool, which then waits for a response, is killed uncounted.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Support/SafeFile.hpp"
#include "bench/BaselineRatio.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class Spool {
public:
    Spool() {
        // Outside the bundle, so the tool starts no controller.
        fs::create_directories(folder_.path() / "bin");
        fs::create_symlink(ZD_CTL_PATH, tool());
        zd::files::ensureDirectory(root() / "requests");
        environment_ = "XDG_DATA_HOME=" + (folder_.path() / "data").string();
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).rfind("XDG_DATA_HOME=", 0) != 0) env_.push_back(*e);
        env_.push_back(environment_.data());
        env_.push_back(nullptr);
        watch_ = ::inotify_init1(IN_CLOEXEC);
        if (watch_ < 0 || ::inotify_add_watch(watch_, (root() / "requests").c_str(), IN_MOVED_TO) < 0)
            throw std::runtime_error("inotify");
    }
    ~Spool() { ::close(watch_); }

    fs::path tool() const { return folder_.path() / "bin" / "zendriftctl"; }
    fs::path root() const { return folder_.path() / "data" / "Zendrift Controller"; }

    // Seconds from the spawn to the request's rename into the spool.
    double run(std::vector<std::string> arguments, bool kill) {
        std::vector<char*> argv;
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        const auto start = Clock::now();
        pid_t pid = 0;
        if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), env_.data()) != 0)
            throw std::runtime_error("spawn");
        alignas(inotify_event) char buffer[4096];
        if (::read(watch_, buffer, sizeof buffer) <= 0) throw std::runtime_error("inotify read");
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (kill) ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        for (const auto& e : fs::directory_iterator(root() / "requests")) fs::remove(e.path());
        return seconds;
    }

private:
    zd::files::TemporaryDirectory folder_ = zd::files::TemporaryDirectory::create("bench-ctl-");
    std::string environment_;
    std::vector<char*> env_;
    int watch_ = -1;
};

constexpr int warmUpRuns = 3;

void ControlToolRequestWritten(benchmark::State& state) {
    Spool spool;
    for (int i = 0; i < warmUpRuns; ++i) spool.run({spool.tool().string(), "status"}, true);
    for (auto _ : state) state.SetIterationTime(spool.run({spool.tool().string(), "status"}, true));
}

void BareRequestWriter(benchmark::State& state) {
    Spool spool;
    for (int i = 0; i < warmUpRuns; ++i) spool.run({ZD_REQUEST_WRITER_PATH, spool.root().string()}, false);
    for (auto _ : state) state.SetIterationTime(spool.run({ZD_REQUEST_WRITER_PATH, spool.root().string()}, false));
}

BENCHMARK(ControlToolRequestWritten)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BareRequestWriter)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

ZD_BENCHMARK_MAIN_WITH_RATIOS({{"ControlToolRequestWritten", "BareRequestWriter"}})
