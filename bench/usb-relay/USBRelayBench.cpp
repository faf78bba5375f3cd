// Throughput of the USB relay moving 1 GiB from one socket pair to another, against a bare blocking
// read/write loop and a splice through a pipe between the same two pairs. The ratio is the relay's
// own cost (poll rounds, pending buffers, idle bookkeeping).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "Shared/Links/USBRelay.hpp"
#include "bench/BaselineRatio.hpp"

namespace {

constexpr std::size_t total = std::size_t(1) << 30;
constexpr std::size_t chunk = 65536;

// a[0] is written by the producer, a[1] and b[0] are the copier's, b[1] is drained by the consumer.
void runOnce(benchmark::State& state, const std::function<void(int from, int to)>& copy) {
    int a[2], b[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    std::thread producer([&] {
        std::vector<char> buffer(chunk, 'z');
        for (std::size_t sent = 0; sent < total;) {
            const auto n = ::send(a[0], buffer.data(), std::min(chunk, total - sent), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::close(a[0]);
    });
    std::size_t received = 0;
    std::thread consumer([&] {
        std::vector<char> buffer(chunk);
        for (;;) {
            const auto n = ::read(b[1], buffer.data(), buffer.size());
            if (n <= 0) break;
            received += static_cast<std::size_t>(n);
        }
    });
    copy(a[1], b[0]);
    ::close(a[1]);
    ::close(b[0]);
    producer.join();
    consumer.join();
    ::close(b[1]);
    if (received != total) state.SkipWithError("bytes lost");
}

void USBRelayOneGiB(benchmark::State& state) {
    for (auto _ : state)
        runOnce(state, [](int from, int to) { zd::shared::USBRelay::relay(from, to, [] { return true; }); });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

void BareReadWriteLoop(benchmark::State& state) {
    for (auto _ : state)
        runOnce(state, [](int from, int to) {
            std::vector<char> buffer(chunk);
            for (;;) {
                const auto n = ::read(from, buffer.data(), buffer.size());
                if (n <= 0) return;
                for (ssize_t done = 0; done < n;) {
                    const auto w = ::send(to, buffer.data() + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
                    if (w <= 0) return;
                    done += w;
                }
            }
        });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

void BareSplice(benchmark::State& state) {
    for (auto _ : state)
        runOnce(state, [](int from, int to) {
            int pipe[2];
            if (::pipe2(pipe, O_CLOEXEC) != 0) return;
            for (;;) {
                const auto n = ::splice(from, nullptr, pipe[1], nullptr, chunk, SPLICE_F_MOVE);
                if (n <= 0) break;
                for (ssize_t done = 0; done < n;) {
                    const auto w =
                        ::splice(pipe[0], nullptr, to, nullptr, static_cast<std::size_t>(n - done), SPLICE_F_MOVE);
                    if (w <= 0) break;
                    done += w;
                }
            }
            ::close(pipe[0]);
            ::close(pipe[1]);
        });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

}  // namespace

BENCHMARK(USBRelayOneGiB)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BareReadWriteLoop)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BareSplice)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

ZD_BENCHMARK_MAIN_WITH_RATIOS({{"USBRelayOneGiB", "BareReadWriteLoop"}, {"USBRelayOneGiB", "BareSplice"}})
