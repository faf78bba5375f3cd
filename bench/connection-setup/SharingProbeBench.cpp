// The screen-sharing probe (the port check run as a child through the process runner) against a
// plain TCP connect to the same server, both on loopback inside the server's network namespace.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <asio/io_context.hpp>

#include <memory>

#include "ControllerCore/Readiness/ProcessRunner.hpp"
#include "ControllerCore/Readiness/ReadinessProbes.hpp"
#include "Tests/Fixtures/ScreenSharingServer.hpp"
#include "bench/BaselineRatio.hpp"

namespace {

// Built on the first call and then shared by both benchmarks and all rounds, so starting the
// server is not repeated for each run.
zd::testing::ScreenSharingServer& sharingServer() {
    static auto server = std::make_unique<zd::testing::ScreenSharingServer>();
    return *server;
}

// On false the run is already marked as skipped with the reason, so the caller must return before
// its loop.
bool enterServer(benchmark::State& state) {
    static std::optional<zd::testing::ScreenSharingServer::Inside> inside;
    auto& server = sharingServer();
    if (!server.running()) {
        state.SkipWithError(zd::testing::ScreenSharingServer::whyUnavailable);
        return false;
    }
    // Entered once and held in a static until the process exits, so later rounds and the other
    // benchmark stay inside.
    if (!inside) inside.emplace(server.enter());
    return true;
}

}  // namespace

static void PlainConnect(benchmark::State& state) {
    if (!enterServer(state)) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(zd::core::ScreenSharingProbe::port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    // An iteration covers creating the socket, connecting and closing it; the address is prepared
    // outside the timed loop.
    for (auto _ : state) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::close(fd);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(PlainConnect)->Unit(benchmark::kMicrosecond);

static void SharingProbe(benchmark::State& state) {
    if (!enterServer(state)) return;
    // One event loop serves all iterations, so its construction is not part of the measured time.
    asio::io_context io;
    for (auto _ : state) {
        // Drives the run to its end before the next iteration starts, so child processes do not
        // overlap.
        auto r = zd::runUntilComplete(io, zd::core::ProcessRunner::run(zd::Op(), std::string(zd::core::ScreenSharingProbe::tool),
                                                                       zd::core::ScreenSharingProbe::arguments(),
                                                                       zd::core::ScreenSharingProbe::processTimeout));
        benchmark::DoNotOptimize(r.status);
    }
}
BENCHMARK(SharingProbe)->Unit(benchmark::kMicrosecond);

// If the server is unavailable, both benchmarks are skipped, the reporter stores no times for them
// and no ratio line is printed.
ZD_BENCHMARK_MAIN_WITH_RATIOS({{"SharingProbe", "PlainConnect"}})
