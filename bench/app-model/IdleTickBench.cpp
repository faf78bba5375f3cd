// One idle tick of the controller in real mode (the handoff publication and a heartbeat with an
// empty request pass, the native agent answering at once) against a bare repeating timer of the
// same period on the same runtime: the ratio of the CPU time each tick takes.
#include <benchmark/benchmark.h>

#include <time.h>

#include <memory>

#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "Support/Json.hpp"
#include "Support/SafeFile.hpp"
#include "Support/VirtualRuntime.hpp"
#include "ZendriftController/Model/AppModel/AppModel.hpp"
#include "bench/BaselineRatio.hpp"

namespace {

using namespace zd;

Awaitable<core::ProcessResult> answerAtOnce(std::string command) {
    Json reply = {{"version", 1}, {"success", true}};
    if (command == "inspect") {
        reply.update({{"sidecar", "connected"}, {"displayID", 3}, {"virtualID", 5}, {"virtualReady", true},
                      {"layoutReady", true}});
    } else {
        reply["devices"] = Json::array();
    }
    co_return core::ProcessResult{"ZENDRIFT_NATIVE " + json::dumpCompact(reply), 0};
}

double threadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One tick, timed by the CPU it took rather than the wall clock (a publication's fsync waits).
void cpuTimedTick(benchmark::State& state, test::VirtualRuntime& rt) {
    const double started = threadCpuSeconds();
    rt.advance(controller::Heartbeat::heartbeatInterval);
    state.SetIterationTime(threadCpuSeconds() - started);
}

struct IdleController {
    IdleController() {
        core::Configuration c = controller::Setup::fallbackConfiguration();
        c.deviceID = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
        c.deviceName = "iPad";
        c.setupComplete = true;
        c.maintainConnection = true;
        core::ControllerStorage::write(c, folder.path() / "configuration.json");
        controller::AppModelEnvironment e;
        e.executor = rt.executor();
        e.clock = rt.clock();
        e.storageRoot = folder.path();
        e.journal = [](std::string_view, std::string_view) {};
        e.native = controller::NativeSystem::standard(rt.executor(), rt.executor());
        e.native.journal = e.journal;
        e.native.storageRoot = [p = folder.path()] { return p; };
        e.native.runner = [](Op, std::string, std::vector<std::string> args, double) {
            return answerAtOnce(args.empty() ? std::string() : args[0]);
        };
        e.sessionReady = [] { return std::optional<bool>(true); };
        model = controller::AppModel::make(std::move(e));
        model->heartbeat().setRequestPass({});
    }
    ~IdleController() {
        model.reset();
        rt.runReady();
    }
    files::TemporaryDirectory folder = files::TemporaryDirectory::create("idle-tick-");
    test::VirtualRuntime rt;
    std::shared_ptr<controller::AppModel> model;
};

}  // namespace

static void BareTimerTick(benchmark::State& state) {
    test::VirtualRuntime rt;
    std::uint64_t fired = 0;
    TimerHandle timer;
    std::function<void()> arm = [&] {
        timer = rt.clock()->schedule(rt.executor(), durationFromSeconds(controller::Heartbeat::heartbeatInterval), [&] {
            ++fired;
            arm();
        });
    };
    arm();
    for (int i = 0; i < 40; ++i) rt.advance(controller::Heartbeat::heartbeatInterval);
    for (auto _ : state) cpuTimedTick(state, rt);
    timer.cancel();
    benchmark::DoNotOptimize(fired);
}
BENCHMARK(BareTimerTick)->UseManualTime()->Unit(benchmark::kMicrosecond);

static void ControllerIdleTick(benchmark::State& state) {
    IdleController controller;
    // Warm up past the first refresh and publications.
    for (int i = 0; i < 40; ++i) controller.rt.advance(controller::Heartbeat::heartbeatInterval);
    for (auto _ : state) cpuTimedTick(state, controller.rt);
    benchmark::DoNotOptimize(controller.model->heartbeat().tick());
}
BENCHMARK(ControllerIdleTick)->UseManualTime()->Unit(benchmark::kMicrosecond);

ZD_BENCHMARK_MAIN_WITH_RATIOS({{"ControllerIdleTick", "BareTimerTick"}})
