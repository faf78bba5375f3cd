// One agent command through the backend ("devices" of the real agent over an empty simulated
// world) against a bare posix_spawn of the same agent with its output read from a pipe. The ratio
// is what the call adds: the runner's output file and worker thread, the journal lines, the reply
// decoding.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include <filesystem>
#include <string>

#include "ZendriftController/Model/NativeBackend/NativeBackend.hpp"
#include "bench/BaselineRatio.hpp"

extern char** environ;

namespace {

const std::string agent = std::string(ZD_BUNDLE_DIR) + "/Contents/MacOS/zendrift-native";

void BareSpawnAndPipeRead(benchmark::State& state) {
    std::string arg0 = agent, arg1 = "devices";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    for (auto _ : state) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        pid_t pid = 0;
        posix_spawn(&pid, agent.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string out;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BareSpawnAndPipeRead)->Unit(benchmark::kMicrosecond);

void NativeBackendCall(benchmark::State& state) {
    zd::controller::NativeSystem system = zd::controller::NativeSystem::standard();
    system.journal = [](std::string_view, std::string_view) {};
    zd::controller::NativeBackend backend(zd::core::Configuration{}, system);
    asio::io_context io;
    for (auto _ : state) {
        auto reply = zd::runUntilComplete(io, backend.call(zd::Op(), "devices", {}, 10));
        benchmark::DoNotOptimize(reply.success);
    }
}
BENCHMARK(NativeBackendCall)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // A private simulated world and storage, removed afterwards.
    char folder[] = "/tmp/zd-native-bench-XXXXXX";
    if (!::mkdtemp(folder)) return 1;
    ::setenv("ZENDRIFT_SIM_ROOT", (std::string(folder) + "/sim").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (std::string(folder) + "/data").c_str(), 1);
    ::setenv("ZENDRIFT_BUNDLE_ROOT", ZD_BUNDLE_DIR, 1);
    const int status = zd::bench::runWithRatios(argc, argv, {{"NativeBackendCall", "BareSpawnAndPipeRead"}});
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return status;
}
