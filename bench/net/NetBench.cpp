// TLS pre-shared-key links against plain TCP over loopback, in the same run: the handshake plus
// the first byte, and bulk transfer.

#include <benchmark/benchmark.h>

#include <future>
#include <memory>

#include "Shared/Net/Connection.hpp"
#include "Shared/Net/Listener.hpp"
#include "Shared/Trust/WirelessTransportSecurity.hpp"
#include "Support/Queue.hpp"
#include "bench/BaselineRatio.hpp"

namespace {

using namespace zd;
using namespace zd::shared;
using net::Connection;
using net::ConnectionState;

const std::string identity = "0123456789abcdef";
const Data key(32, 0x5A);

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

// A listener on one queue whose accepted connections send one byte as soon as they are ready;
// clients run on another queue, so both ends work in parallel as two programs would.
class Bench {
public:
    explicit Bench(Link link) : link_(std::move(link)) {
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

    // A new connection until its first byte came.
    std::shared_ptr<Connection> firstByte() {
        auto c = Connection::make({"127.0.0.1", *listener_->port()}, link_.client);
        std::promise<bool> got;
        clientQueue_.sync([&] {
            c->receive(1, 1, [&got](net::Received r) { got.set_value(r.data.has_value()); });
            c->start(clientQueue_);
        });
        if (!got.get_future().get()) throw std::runtime_error("no first byte");
        return c;
    }

    void close(const std::shared_ptr<Connection>& c) {
        c->cancel();
        clientQueue_.sync([] {});
    }

    // Sends `total` bytes in chunks from the server side of a fresh link and reads them on the client.
    void bulk(const std::shared_ptr<Connection>& client, std::size_t total, std::size_t chunk) {
        std::promise<void> received;
        auto left = std::make_shared<std::size_t>(total);
        clientQueue_.sync([&] { readAll(client, left, &received); });
        serverQueue_.sync([&] {
            for (std::size_t sent = 0; sent < total; sent += chunk) served_->send(Data(chunk, 0x33));
        });
        received.get_future().wait();
    }

private:
    void serve(const std::shared_ptr<Connection>& c) {
        served_ = c;
        c->send(Data{1});
        c->start(serverQueue_);
    }

    static void readAll(std::shared_ptr<Connection> c, std::shared_ptr<std::size_t> left, std::promise<void>* done) {
        c->receive(1, 1 << 20, [c, left, done](net::Received r) {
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
    Queue serverQueue_{"studio.halvek.zendrift.bench-server"};
    Queue clientQueue_{"studio.halvek.zendrift.bench-client"};
    std::shared_ptr<net::Listener> listener_;
    std::shared_ptr<Connection> served_;  // the latest, used only on the server queue
};

void handshakeFirstByte(benchmark::State& state, Link link) {
    Bench bench(std::move(link));
    for (auto _ : state) {
        auto c = bench.firstByte();
        state.PauseTiming();
        bench.close(c);
        state.ResumeTiming();
    }
}

void bulkTransfer(benchmark::State& state, Link link) {
    constexpr std::size_t total = 64 << 20;
    constexpr std::size_t chunk = 256 << 10;
    Bench bench(std::move(link));
    auto c = bench.firstByte();
    for (auto _ : state) bench.bulk(c, total, chunk);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
    bench.close(c);
}

void TcpHandshakeFirstByte(benchmark::State& s) { handshakeFirstByte(s, tcpLink()); }
void TlsHandshakeFirstByte(benchmark::State& s) { handshakeFirstByte(s, tlsLink()); }
void TcpBulk(benchmark::State& s) { bulkTransfer(s, tcpLink()); }
void TlsBulk(benchmark::State& s) { bulkTransfer(s, tlsLink()); }

BENCHMARK(TcpHandshakeFirstByte)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(TlsHandshakeFirstByte)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(TcpBulk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TlsBulk)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

ZD_BENCHMARK_MAIN_WITH_RATIOS({{"TlsHandshakeFirstByte", "TcpHandshakeFirstByte"}, {"TlsBulk", "TcpBulk"}})
