// Throughput of the USB relay moving 1 GiB from one socket pair to another, over Unix socket pairs
// and over TCP loopback, against a bare blocking read/write loop and a splice through a pipe
// between the same two pairs. The ratios are the relay's own cost (its waits, its bookkeeping).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Shared/Links/USBRelay.hpp"
#include "bench/BaselineRatio.hpp"

namespace {

// 1 GiB for a timed run; the warm-up moves 64 MiB, a sixteenth of that, through the same path.
constexpr std::size_t total = std::size_t(1) << 30;
constexpr std::size_t warmUp = std::size_t(64) << 20;
// The producer, the consumer, the read/write loop and the splice all move at most 64 KiB per call,
// so a full run takes at least 16384 sends.
constexpr std::size_t chunk = 65536;

enum class Transport { unix, tcp };

// Two connected stream sockets of the given kind.
void connectedPair(Transport transport, int out[2]) {
    // A socketpair is connected from birth, so this branch needs no listener, address or accept.
    if (transport == Transport::unix) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) throw std::runtime_error("socketpair");
        return;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in the zeroed address is 0, so bind picks a free one. getsockname then writes the
    // chosen port back into address, which the connect below relies on, so it must come after
    // bind.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("listen");
    out[0] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // One thread can connect and then accept because the kernel completes the handshake for a
    // listening socket and queues the connection; a backlog of 1 is enough for the single client.
    if (::connect(out[0], reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
    out[1] = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    if (out[1] < 0) throw std::runtime_error("accept");
}

// a[0] is written by the producer, a[1] and b[0] are the copier's, b[1] is drained by the consumer.
bool runOnce(Transport transport, std::size_t bytes, const std::function<void(int from, int to)>& copy) {
    int a[2], b[2];
    connectedPair(transport, a);
    connectedPair(transport, b);
    std::thread producer([&] {
        std::vector<char> buffer(chunk, 'z');
        for (std::size_t sent = 0; sent < bytes;) {
            // The last send is cut to what remains, so exactly the requested number of bytes is
            // offered. MSG_NOSIGNAL turns a closed peer into an error return that ends the loop,
            // where SIGPIPE would kill the process.
            const auto n = ::send(a[0], buffer.data(), std::min(chunk, bytes - sent), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::close(a[0]);
    });
    // Written by the consumer thread alone and read here only after its join, so it needs no
    // atomic.
    std::size_t received = 0;
    std::thread consumer([&] {
        std::vector<char> buffer(chunk);
        for (;;) {
            const auto n = ::read(b[1], buffer.data(), buffer.size());
            if (n <= 0) break;
            received += static_cast<std::size_t>(n);
        }
    });
    // The copier runs on the calling thread and is expected to return at end of stream, which it
    // sees once the producer has closed a[0]. Closing b[0] afterwards gives the consumer its own
    // end of stream; without that close its read would block and the join below would hang.
    copy(a[1], b[0]);
    ::close(a[1]);
    ::close(b[0]);
    producer.join();
    consumer.join();
    ::close(b[1]);
    return received == bytes;
}

void measure(benchmark::State& state, Transport transport, const std::function<void(int, int)>& copy) {
    // Runs before the state loop, so it is not timed, and its result is ignored. Each timed pass
    // still includes connecting fresh sockets and starting and joining both threads.
    runOnce(transport, warmUp, copy);
    for (auto _ : state)
        if (!runOnce(transport, total, copy)) state.SkipWithError("bytes lost");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

void relay(int from, int to) { zd::shared::USBRelay::relay(from, to, [] { return true; }); }

void readWriteLoop(int from, int to) {
    std::vector<char> buffer(chunk);
    for (;;) {
        const auto n = ::read(from, buffer.data(), buffer.size());
        if (n <= 0) return;
        // A stream send may take less than it was given: with n = 65536 and a first send of 40000,
        // the next one offers 25536 bytes from offset 40000.
        for (ssize_t done = 0; done < n;) {
            const auto w = ::send(to, buffer.data() + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
            if (w <= 0) return;
            done += w;
        }
    }
}

// splice needs a pipe on one side of each call, so going from socket to socket takes two calls
// with a pipe between them, and the bytes never enter a buffer of this process. The leading :: on
// the calls inside reaches the system call; a plain name would find this function.
void splice(int from, int to) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return;
    for (;;) {
        const auto n = ::splice(from, nullptr, pipe[1], nullptr, chunk, SPLICE_F_MOVE);
        if (n <= 0) break;
        for (ssize_t done = 0; done < n;) {
            const auto w = ::splice(pipe[0], nullptr, to, nullptr, static_cast<std::size_t>(n - done), SPLICE_F_MOVE);
            if (w <= 0) break;
            done += w;
        }
    }
    ::close(pipe[0]);
    ::close(pipe[1]);
}

void USBRelayUnix(benchmark::State& s) { measure(s, Transport::unix, relay); }
void BareReadWriteUnix(benchmark::State& s) { measure(s, Transport::unix, readWriteLoop); }
void BareSpliceUnix(benchmark::State& s) { measure(s, Transport::unix, splice); }
void USBRelayTcp(benchmark::State& s) { measure(s, Transport::tcp, relay); }
void BareReadWriteTcp(benchmark::State& s) { measure(s, Transport::tcp, readWriteLoop); }
void BareSpliceTcp(benchmark::State& s) { measure(s, Transport::tcp, splice); }

}  // namespace

// One iteration already moves the whole 1 GiB. Wall time is used because the producer and consumer
// work on their own threads, which the main thread's CPU time would leave out.
BENCHMARK(USBRelayUnix)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BareReadWriteUnix)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BareSpliceUnix)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(USBRelayTcp)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BareReadWriteTcp)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BareSpliceTcp)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

using zd::bench::Compare;
// These strings repeat the function names registered above, so renaming a benchmark means changing
// it here too.
ZD_BENCHMARK_MAIN_WITH_RATIOS({{"USBRelayUnix", "BareReadWriteUnix", Compare::throughput},
                               {"USBRelayUnix", "BareSpliceUnix", Compare::throughput},
                               {"USBRelayTcp", "BareReadWriteTcp", Compare::throughput},
                               {"USBRelayTcp", "BareSpliceTcp", Compare::throughput}})
