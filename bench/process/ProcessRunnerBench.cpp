// The runner's spawn-to-result latency for /bin/true against a bare posix_spawn + waitpid.
// Compare the two rows: the ratio is the runner's own overhead (temporary folder, output file,
// pidfd, worker thread, coroutine hop).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <asio/io_context.hpp>

#include "ControllerCore/Readiness/ProcessRunner.hpp"
#include "bench/BaselineRatio.hpp"

extern char** environ;

static void BareSpawnAndWait(benchmark::State& state) {
    char arg0[] = "/bin/true";
    char* argv[] = {arg0, nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ);
        int status = 0;
        waitpid(pid, &status, 0);
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BareSpawnAndWait)->Unit(benchmark::kMicrosecond);

static void ProcessRunnerRun(benchmark::State& state) {
    asio::io_context io;
    for (auto _ : state) {
        auto r = zd::runUntilComplete(io, zd::core::ProcessRunner::run(zd::Op(), "/bin/true", {}, 10));
        benchmark::DoNotOptimize(r.status);
    }
}
BENCHMARK(ProcessRunnerRun)->Unit(benchmark::kMicrosecond);

ZD_BENCHMARK_MAIN_WITH_RATIOS({{"ProcessRunnerRun", "BareSpawnAndWait"}})
