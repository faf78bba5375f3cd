// TLS pre-shared-key links over loopback, the handshake plus the first byte and bulk transfer,
// against bare OpenSSL doing the same on blocking sockets with the same settings (suite, keys), and
// plain TCP for scale, all in the same run.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "Shared/Net/Connection.hpp"
#include "Shared/Net/Listener.hpp"
#include "Shared/Trust/WirelessTransportSecurity.hpp"
#include "Support/Queue.hpp"
#include "bench/BareLoopback.hpp"
#include "bench/BaselineRatio.hpp"
#include "bench/CpuPlacement.hpp"

namespace {

using namespace zd;
using namespace zd::shared;
using net::Connection;

const std::string identity = "0123456789abcdef";
const Data key(32, 0x5A);

constexpr std::size_t total = 64 << 20;
constexpr std::size_t chunk = 256 << 10;
constexpr std::size_t receiveMaximum = 1 << 20;
constexpr int warmUpHandshakes = 20;

net::Parameters loopback(net::Parameters p) {
    p.requiredLocalEndpoint = net::Endpoint{"127.0.0.1", 0};
    return p;
}

struct Link {
    net::Parameters server;
    net::Parameters client;
};

Link tlsLink() {
    return {WirelessTransportSecurity::serverParameters({{identity, key}}, net::ServiceClass::bestEffort),
            WirelessTransportSecurity::clientParameters(identity, key, net::ServiceClass::bestEffort)};
}
Link tcpLink() { return {net::Parameters::plainTcp(), net::Parameters::plainTcp()}; }

// A handshake's ends take turns; a bulk transfer's work at once.
zd::bench::Placement placementFor(bool forBulk) {
    return forBulk ? zd::bench::workingAtOnce : zd::bench::takingTurns;
}

// A listener on one queue whose accepted connections send one byte as soon as they are ready;
// clients run on another queue, so both ends work in parallel as two programs would. For bulk the
// latest accepted connection stays for bulk(); otherwise each closes once its byte is sent, as the
// bare server's do, so no connection of one round is closed in the next one's handshake.
class Bench {
public:
    explicit Bench(Link link, bool forBulk) : link_(std::move(link)), forBulk_(forBulk) {
        const auto placed = placementFor(forBulk);
        zd::bench::runOnAllowedCpu(placed.client);
        serverQueue_.sync([placed] { zd::bench::runOnAllowedCpu(placed.server); });
        clientQueue_.sync([placed] { zd::bench::runOnAllowedCpu(placed.client); });
        listener_ = net::Listener::make(loopback(link_.server));
        std::promise<void> ready;
        listener_->setStateHandler([&ready, done = false](net::ListenerState s, const auto&) mutable {
            if (!done && s == net::ListenerState::ready) {
                done = true;
                ready.set_value();
            }
        });
        listener_->setNewConnectionHandler([this](std::shared_ptr<Connection> c) { serve(c); });
        listener_->start(serverQueue_);
        ready.get_future().wait();
        listener_->setStateHandler(nullptr);
    }
    ~Bench() {
        listener_->cancel();
        serverQueue_.sync([] {});
    }

    // A new connection until its first byte came, and the seconds that took on the client's
    // queue: from making it there to the byte's delivery there, as its owner sees it. Unless it is
    // kept, the connection is closed there right after, as the bare client closes its own.
    std::pair<std::shared_ptr<Connection>, double> firstByte(bool keep) {
        std::promise<std::optional<double>> got;
        std::shared_ptr<Connection> c;
        clientQueue_.async([&] {
            const auto start = std::chrono::steady_clock::now();
            c = Connection::make({"127.0.0.1", *listener_->port()}, link_.client);
            c->receive(1, 1, [&got, start, keep, raw = c.get()](net::Received r) {
                const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
                if (!keep) raw->cancel();
                got.set_value(r.data ? std::optional(took.count()) : std::nullopt);
            });
            c->start(clientQueue_);
        });
        const auto took = got.get_future().get();
        if (!took) throw std::runtime_error("no first byte");
        if (!keep) clientQueue_.async([c] {});
        return {keep ? c : nullptr, *took};
    }

    void close(const std::shared_ptr<Connection>& c) {
        c->cancel();
        clientQueue_.sync([] {});
    }

    // Sends the chunks from the server side of the latest link and reads them all on the client.
    void bulk(const std::shared_ptr<Connection>& client, std::vector<Data> chunks) {
        std::size_t bytes = 0;
        for (const auto& c : chunks) bytes += c.size();
        std::promise<void> received;
        auto left = std::make_shared<std::size_t>(bytes);
        clientQueue_.sync([&] { readAll(client, left, &received); });
        serverQueue_.sync([&] {
            for (auto& c : chunks) served_->send(std::move(c));
        });
        received.get_future().wait();
    }

private:
    void serve(const std::shared_ptr<Connection>& c) {
        if (forBulk_) {
            served_ = c;
            c->send(Data{1});
        } else {
            // The byte is all it sends: the close_notify goes with it, and the socket closes.
            c->sendFinal(Data{1}, [c](const std::optional<net::NetError>&) { c->cancel(); });
        }
        c->start(serverQueue_);
    }

    static void readAll(std::shared_ptr<Connection> c, std::shared_ptr<std::size_t> left, std::promise<void>* done) {
        c->receive(1, receiveMaximum, [c, left, done](net::Received r) {
            if (!r.data) throw std::runtime_error("transfer broke");
            *left -= r.data->size();
            if (*left == 0) {
                done->set_value();
            } else {
                readAll(c, left, done);
            }
        });
    }

    Link link_;
    bool forBulk_;
    Queue serverQueue_{"studio.halvek.zendrift.bench-server"};
    Queue clientQueue_{"studio.halvek.zendrift.bench-client"};
    std::shared_ptr<net::Listener> listener_;
    std::shared_ptr<Connection> served_;  // the latest, used only on the server queue
};

// A session of the parameters' context, with its keys.
SSL* sessionOf(const net::Parameters& p) { return static_cast<SSL*>(p.tls->newSession()); }

using zd::bench::noDelay;

// Bare OpenSSL over blocking loopback sockets with the contexts of the same parameters: a server
// thread that accepts, handshakes and sends one byte, then closes with close_notify as the
// connections do or (for bulk) sends what it is told to; the client runs on the benchmark's
// thread.
class BareTls {
public:
    // A bulk server keeps its one connection for what bulk() asks; otherwise it closes each one
    // once the first byte is sent.
    explicit BareTls(bool forBulk) : link_(tlsLink()), forBulk_(forBulk) {
        // The client runs on the benchmark's thread.
        zd::bench::runOnAllowedCpu(placementFor(forBulk).client);
        listening_ = zd::bench::listenOnLoopback(address_);
        acceptor_ = std::thread([this] { acceptAll(); });
    }
    ~BareTls() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        ::shutdown(listening_, SHUT_RDWR);
        acceptor_.join();
        ::close(listening_);
    }

    struct Client {
        int fd = -1;
        SSL* ssl = nullptr;
    };

    Client firstByte() {
        Client c;
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        noDelay(c.fd);
        if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0)
            throw std::runtime_error("connect");
        c.ssl = sessionOf(link_.client);
        SSL_set_fd(c.ssl, c.fd);
        std::uint8_t byte = 0;
        if (SSL_connect(c.ssl) != 1 || SSL_read(c.ssl, &byte, 1) != 1) throw std::runtime_error("no first byte");
        return c;
    }

    static void close(Client& c) {
        SSL_shutdown(c.ssl);
        SSL_free(c.ssl);
        ::close(c.fd);
    }

    // The server writes the chunks, each dropped once written as the connection drops what it
    // sent; the client reads them into one buffer.
    void bulk(Client& c, std::vector<Data> chunks) {
        std::size_t bytes = 0;
        for (const auto& chunk : chunks) bytes += chunk.size();
        {
            std::lock_guard lock(mutex_);
            for (auto& chunk : chunks) toSend_.push_back(std::move(chunk));
        }
        changed_.notify_all();
        for (std::size_t got = 0; got < bytes;) {
            const int n = SSL_read(c.ssl, in_.data(), static_cast<int>(in_.size()));
            if (n <= 0) throw std::runtime_error("transfer broke");
            got += static_cast<std::size_t>(n);
        }
    }

private:
    void acceptAll() {
        zd::bench::runOnAllowedCpu(placementFor(forBulk_).server);
        for (;;) {
            const int fd = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            noDelay(fd);
            serve(fd);
        }
    }

    void serve(int fd) {
        SSL* ssl = sessionOf(link_.server);
        SSL_set_fd(ssl, fd);
        const std::uint8_t byte = 1;
        if (SSL_accept(ssl) == 1 && SSL_write(ssl, &byte, 1) == 1) {
            // Closed as the connection closes: with close_notify.
            if (!forBulk_) SSL_shutdown(ssl);
            while (forBulk_) {
                Data out;
                {
                    std::unique_lock lock(mutex_);
                    changed_.wait(lock, [this] { return stopping_ || !toSend_.empty(); });
                    if (stopping_) break;
                    out = std::move(toSend_.front());
                    toSend_.pop_front();
                }
                for (std::size_t sent = 0; sent < out.size();) {
                    const int n = SSL_write(ssl, out.data() + sent, static_cast<int>(out.size() - sent));
                    if (n <= 0) break;
                    sent += static_cast<std::size_t>(n);
                }
            }
        }
        SSL_free(ssl);
        ::close(fd);
    }

    Link link_;
    bool forBulk_;
    int listening_ = -1;
    sockaddr_in address_{};
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::deque<Data> toSend_;
    Data in_ = Data(receiveMaximum);
};

std::vector<Data> chunks(std::size_t bytes = total) {
    return std::vector<Data>(bytes / chunk, Data(chunk, 0x33));
}

void handshakeFirstByte(benchmark::State& state, Link link) {
    Bench bench(std::move(link), false);
    for (int i = 0; i < warmUpHandshakes; ++i) bench.firstByte(false);
    std::vector<double> micros;
    for (auto _ : state) {
        const double seconds = bench.firstByte(false).second;
        state.SetIterationTime(seconds);
        micros.push_back(seconds * 1e6);
    }
    zd::bench::reportPercentiles(state, std::move(micros));
}

// One uncounted transfer, then the counted ones. The bytes to send are made beforehand, as a
// caller's would be, the same for ours and the bare one.
template <typename Transfer>
void timedBulk(benchmark::State& state, Transfer transfer) {
    transfer(chunks());
    for (auto _ : state) {
        state.PauseTiming();
        auto data = chunks();
        state.ResumeTiming();
        transfer(std::move(data));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

void bulkTransfer(benchmark::State& state, Link link) {
    Bench bench(std::move(link), true);
    auto c = bench.firstByte(true).first;
    timedBulk(state, [&](std::vector<Data> data) { bench.bulk(c, std::move(data)); });
    bench.close(c);
}

void TcpHandshakeFirstByte(benchmark::State& s) { handshakeFirstByte(s, tcpLink()); }
void TlsHandshakeFirstByte(benchmark::State& s) { handshakeFirstByte(s, tlsLink()); }
void TcpBulk(benchmark::State& s) { bulkTransfer(s, tcpLink()); }
void TlsBulk(benchmark::State& s) { bulkTransfer(s, tlsLink()); }

void BareOpenSslHandshakeFirstByte(benchmark::State& state) {
    BareTls bare(false);
    for (int i = 0; i < warmUpHandshakes; ++i) {
        auto c = bare.firstByte();
        BareTls::close(c);
    }
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto c = bare.firstByte();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        micros.push_back(seconds * 1e6);
        BareTls::close(c);
    }
    zd::bench::reportPercentiles(state, std::move(micros));
}

void BareOpenSslBulk(benchmark::State& state) {
    BareTls bare(true);
    auto c = bare.firstByte();
    timedBulk(state, [&](std::vector<Data> data) { bare.bulk(c, std::move(data)); });
    BareTls::close(c);
}

// Ours and the bare ones in alternating blocks of one run, so both meet the machine at the same
// speed.
void TlsHandshakeInterleavedWithBareOpenSsl(benchmark::State& state) {
    Bench bench(tlsLink(), false);
    BareTls bare(false);
    for (int i = 0; i < warmUpHandshakes; ++i) {
        bench.firstByte(false);
        auto c = bare.firstByte();
        BareTls::close(c);
    }
    zd::bench::runInterleaved(
        state, [&] { return std::optional(bench.firstByte(false).second); },
        [&] {
            const auto start = std::chrono::steady_clock::now();
            auto c = bare.firstByte();
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            BareTls::close(c);
            return std::optional(seconds);
        });
}

void TlsBulkInterleavedWithBareOpenSsl(benchmark::State& state) {
    Bench bench(tlsLink(), true);
    auto c = bench.firstByte(true).first;
    BareTls bare(true);
    auto b = bare.firstByte();
    // Each transfer's bytes are made before its clock starts; a quarter of the others' size, so
    // that many short blocks see the machine as it is.
    const auto timed = [](auto transfer) {
        auto data = chunks(total / 4);
        const auto start = std::chrono::steady_clock::now();
        transfer(std::move(data));
        return std::optional(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    };
    zd::bench::runInterleaved(
        state, [&] { return timed([&](std::vector<Data> d) { bench.bulk(c, std::move(d)); }); },
        [&] { return timed([&](std::vector<Data> d) { bare.bulk(b, std::move(d)); }); }, zd::bench::Compare::throughput,
        1);
    BareTls::close(b);
    bench.close(c);
}

BENCHMARK(TcpHandshakeFirstByte)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(TlsHandshakeFirstByte)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BareOpenSslHandshakeFirstByte)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(TcpBulk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TlsBulk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareOpenSslBulk)->Unit(benchmark::kMillisecond)->UseRealTime();
// 100 blocks of 10 handshakes a side; 20 blocks of one transfer a side.
BENCHMARK(TlsHandshakeInterleavedWithBareOpenSsl)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(100);
BENCHMARK(TlsBulkInterleavedWithBareOpenSsl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace

using zd::bench::Compare;
ZD_BENCHMARK_MAIN_WITH_RATIOS({{"TlsHandshakeFirstByte", "BareOpenSslHandshakeFirstByte"},
                               {"TlsBulk", "BareOpenSslBulk", Compare::throughput},
                               {"TlsHandshakeFirstByte", "BareOpenSslHandshakeFirstByte", Compare::time, "p50_us"},
                               {"TlsHandshakeFirstByte", "TcpHandshakeFirstByte"},
                               {"TlsBulk", "TcpBulk", Compare::throughput}},
                              {{"TlsHandshakeFirstByte", "p50_us"}, {"BareOpenSslHandshakeFirstByte", "p50_us"},
                               {"TlsHandshakeFirstByte", "p99_us"}, {"BareOpenSslHandshakeFirstByte", "p99_us"},
                               {"TlsHandshakeInterleavedWithBareOpenSsl", "p50_ratio"},
                               {"TlsHandshakeInterleavedWithBareOpenSsl", "mean_ratio"},
                               {"TlsHandshakeInterleavedWithBareOpenSsl", "candidate_p50_us"},
                               {"TlsHandshakeInterleavedWithBareOpenSsl", "baseline_p50_us"},
                               {"TlsBulkInterleavedWithBareOpenSsl", "p50_ratio"},
                               {"TlsBulkInterleavedWithBareOpenSsl", "mean_ratio"}})
