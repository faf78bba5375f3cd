// The controller's start-up and idle cost. Its baseline (BareQmlWindow.cpp) loads the same main
// window, dashboard and menu bar, from the same QML module, over fixed data and without the
// program; both are started from their built programs the same way on a private display with a
// window manager, with the software scene graph:
//   - time to first frame: from the start of the process to its first frame, as the scene graph's
//     render-loop timing reports it on standard error, and the time on a core it took;
//   - idle: wake-ups of all its threads per second (and of its main thread alone), their
//     preemptions apart, and their share of a core over a quiet window, once the process has settled with its window
//     shown, and once the window manager's close button has hidden the window.
// Each start is a new process; the controller runs the demo with private folders and a finished
// set-up. The idle figures read on their own: their floor is the model's 0.5 s heartbeat, a timer
// of the main thread (2 a second); the baseline's show what Qt alone costs. In the sanitised
// build the controller's own code runs several times slower than Qt's: quote the release build.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "Platform/ChildProcess.hpp"
#include "Tests/Fixtures/ControllerProgramFolders.hpp"
#include "Tests/Fixtures/ProgramWindows.hpp"
#include "Tests/Fixtures/WindowManagerDisplay.hpp"
#include "bench/BaselineRatio.hpp"

namespace {

using namespace zd;
using Clock = std::chrono::steady_clock;

constexpr const char* firstFrameMark = "Frame rendered with";
constexpr double settleSeconds = 3.0;
constexpr double idleSeconds = 10.0;

// The display, the private folders and the environment every started program inherits.
struct Scene {
    Scene() {
        if (display.unavailable() || !display.running()) return;
        for (const auto& [name, value] : folders.environment()) ::setenv(name.c_str(), value.c_str(), 1);
        ::setenv("QT_LOGGING_RULES", "qt.scenegraph.time.renderloop.debug=true", 1);
        // The main window shows the dashboard and no sheet.
        folders.writeFinishedDemo();
        ready = true;
    }

    zd::testing::WindowManagerDisplay display;
    zd::testing::ControllerProgramFolders folders{"xcb"};
    bool ready = false;
};

Scene& scene() {
    static Scene s;
    return s;
}

// Context switches and time on a core of every thread of the process so far.
struct Usage {
    double switches = 0, mainSwitches = 0, preemptions = 0, cpuSeconds = 0;
};
Usage usageOf(pid_t pid) {
    Usage total;
    std::error_code ignored;
    const auto mainTask = std::to_string(pid);
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + mainTask + "/task", ignored)) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            // A wake-up is a thread that blocked and was woken: one voluntary switch. An
            // involuntary one is a running thread the scheduler set aside for another: the load
            // on the pinned cores, counted apart.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                const double n = std::stod(line.substr(line.find(':') + 1));
                total.switches += n;
                if (task.path().filename() == mainTask) total.mainSwitches += n;
            } else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                total.preemptions += std::stod(line.substr(line.find(':') + 1));
            }
        // Nanoseconds on a core, to the nanosecond (the tick counts of stat are 10 ms coarse).
        std::ifstream schedstat(task.path() / "schedstat");
        double ns = 0;
        if (schedstat >> ns) total.cpuSeconds += ns / 1e9;
    }
    return total;
}

// One started program, its standard error read for the first frame.
class Started {
public:
    explicit Started(const std::string& program) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        began_ = Clock::now();
        try {
            child_.emplace(ChildProcess::spawn({.executable = program, .arguments = {}, .standardError = fds[1]}));
        } catch (const std::exception&) {
            ::close(fds[0]);
            ::close(fds[1]);
            return;
        }
        ::close(fds[1]);
        errors_ = fds[0];
        ::fcntl(errors_, F_SETFL, O_NONBLOCK);
    }
    ~Started() {
        if (child_ && !child_->isReaped()) {
            // SIGTERM is the controller's explicit quit; it lets go of its lock on the way out.
            child_->signal(SIGTERM);
            while (child_->waitForExit(0.05) != ChildProcess::Wait::exited) {
                drain();
                if (Clock::now() - began_ > std::chrono::seconds(60)) child_->signal(SIGKILL);
            }
            child_->reap();
        }
        if (errors_ >= 0) ::close(errors_);
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    pid_t pid() const { return child_ ? child_->pid() : -1; }

    // Seconds from the start to the first frame; none when it did not come in time.
    std::optional<double> firstFrame() {
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < end && errors_ >= 0) {
            if (text_.find(firstFrameMark) != std::string::npos) break;
            pollfd p{errors_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0 && !drain()) break;
        }
        const auto at = Clock::now();
        if (text_.find(firstFrameMark) == std::string::npos) return std::nullopt;
        return std::chrono::duration<double>(at - began_).count();
    }
    // Reads what is there, so the pipe never fills; false at its end.
    bool drain() {
        char buffer[8192];
        for (;;) {
            const auto n = ::read(errors_, buffer, sizeof buffer);
            if (n > 0) {
                text_.append(buffer, std::size_t(n));
                continue;
            }
            return n < 0;
        }
    }
    // Waits the given seconds while reading its output.
    void idle(double seconds) {
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < end) {
            pollfd p{errors_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) drain();
        }
    }
    const std::string& errors() const { return text_; }

private:
    std::optional<ChildProcess> child_;
    int errors_ = -1;
    Clock::time_point began_;
    std::string text_;
};

bool sceneReady(benchmark::State& state) {
    if (scene().ready) return true;
    state.SkipWithError(zd::testing::WindowManagerDisplay::whyUnavailable);
    return false;
}

void firstFrame(benchmark::State& state, const std::string& program) {
    if (!sceneReady(state)) return;
    // Uncounted: the first start of the round warms the caches.
    {
        Started warm(program);
        warm.firstFrame();
    }
    double cpuSeconds = 0;
    for (auto _ : state) {
        Started started(program);
        const auto seconds = started.firstFrame();
        if (!seconds) {
            state.SkipWithError(("no first frame: " + started.errors().substr(0, 400)).c_str());
            return;
        }
        // The time on a core it took to get there: what the load on the shared cores leaves out.
        cpuSeconds += usageOf(started.pid()).cpuSeconds;
        state.SetIterationTime(*seconds);
    }
    state.counters["cpu_ms"] = 1000 * cpuSeconds / double(state.iterations());
}

// Idle with the window shown as it first came up, or hidden by the window manager's close
// button as a user leaves it.
void idleCost(benchmark::State& state, const std::string& program, bool hidden) {
    if (!sceneReady(state)) return;
    zd::testing::ProgramWindows windows;
    double perSecond = 0, mainPerSecond = 0, preemptedPerSecond = 0, share = 0;
    int runs = 0;
    for (auto _ : state) {
        Started started(program);
        if (!started.firstFrame()) {
            state.SkipWithError(("no first frame: " + started.errors().substr(0, 400)).c_str());
            return;
        }
        if (hidden) {
            const auto managed = windows.managedWindowsOf(started.pid());
            if (managed.empty()) {
                state.SkipWithError("the window manager shows no window of the program");
                return;
            }
            scene().display.requestClose(managed.front());
            const auto end = Clock::now() + std::chrono::seconds(10);
            while (windows.shown(managed.front()) && Clock::now() < end) started.idle(0.02);
            if (windows.shown(managed.front())) {
                state.SkipWithError("the window did not hide");
                return;
            }
        }
        started.idle(settleSeconds);
        const auto before = usageOf(started.pid());
        started.idle(idleSeconds);
        const auto after = usageOf(started.pid());
        perSecond += (after.switches - before.switches) / idleSeconds;
        mainPerSecond += (after.mainSwitches - before.mainSwitches) / idleSeconds;
        preemptedPerSecond += (after.preemptions - before.preemptions) / idleSeconds;
        share += 100 * (after.cpuSeconds - before.cpuSeconds) / idleSeconds;
        ++runs;
        state.SetIterationTime(idleSeconds);
    }
    if (runs == 0) return;
    state.counters["wakeups_per_s"] = perSecond / runs;
    state.counters["main_thread_per_s"] = mainPerSecond / runs;
    state.counters["preempted_per_s"] = preemptedPerSecond / runs;
    state.counters["core_percent"] = share / runs;
}

void ControllerFirstFrame(benchmark::State& state) { firstFrame(state, ZD_CONTROLLER_PROGRAM); }
void BareQmlWindowFirstFrame(benchmark::State& state) { firstFrame(state, ZD_BARE_QML_WINDOW); }
void ControllerIdleHidden(benchmark::State& state) { idleCost(state, ZD_CONTROLLER_PROGRAM, true); }
void BareQmlWindowIdleHidden(benchmark::State& state) { idleCost(state, ZD_BARE_QML_WINDOW, true); }
void ControllerIdleShown(benchmark::State& state) { idleCost(state, ZD_CONTROLLER_PROGRAM, false); }
void BareQmlWindowIdleShown(benchmark::State& state) { idleCost(state, ZD_BARE_QML_WINDOW, false); }

BENCHMARK(ControllerFirstFrame)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BareQmlWindowFirstFrame)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(ControllerIdleHidden)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BareQmlWindowIdleHidden)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ControllerIdleShown)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BareQmlWindowIdleShown)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The bare window wakes about never: the idle figures are no ratios.
    return zd::bench::runWithRatios(argc, argv, {{"ControllerFirstFrame", "BareQmlWindowFirstFrame"},
                                     {"ControllerFirstFrame", "BareQmlWindowFirstFrame", zd::bench::Compare::time, "cpu_ms"}},
                                    {{"ControllerIdleHidden", "wakeups_per_s"},
                                     {"ControllerIdleHidden", "main_thread_per_s"},
                                     {"ControllerIdleHidden", "core_percent"},
                                     {"ControllerIdleHidden", "preempted_per_s"},
                                     {"ControllerIdleShown", "wakeups_per_s"},
                                     {"ControllerIdleShown", "main_thread_per_s"},
                                     {"ControllerIdleShown", "core_percent"},
                                     {"ControllerIdleShown", "preempted_per_s"},
                                     {"BareQmlWindowIdleHidden", "wakeups_per_s"},
                                     {"BareQmlWindowIdleShown", "wakeups_per_s"},
                                     {"BareQmlWindowIdleShown", "core_percent"}});
}
