// The wireless bridge's relay against a bare copy loop between the same kind of endpoints (the
// iPad's TLS pre-shared-key connection and a plain TCP connection to 127.0.0.1:5900), in the same
// run: screen data of 1, 10 and 100 MB towards the iPad, and the time one 4 KiB chunk takes from
// the screen-sharing server to the iPad. The ratio is the relay's own cost (its bookkeeping, the
// device-proof check, the progress signals and the samples). The fixed port needs a network
// namespace of its own; without one (no CAP_SYS_ADMIN) nothing runs and the reason is printed.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <future>
#include <memory>
#include <optional>

#include "Shared/Net/Connection.hpp"
#include "Shared/Net/Listener.hpp"
#include "Shared/Trust/WirelessTransportSecurity.hpp"
#include "Support/Output.hpp"
#include "Support/Queue.hpp"
#include "Tests/Fixtures/PrivateNetwork.hpp"
#include "bench/BaselineRatio.hpp"
#include "wireless-bridge/Bridge/Relay.hpp"

namespace {

using namespace zd;
using namespace zd::shared;
using net::Connection;
using net::ConnectionState;

const std::string identity = "0123456789abcdef";
const Data key(32, 0x5A);
constexpr std::size_t chunk = 4096;
constexpr std::size_t megabyte = 1000 * 1000;

template <class T>
T awaitOn(Queue& queue, std::function<void(std::function<void(T)>)> start) {
    std::promise<T> done;
    auto result = done.get_future();
    queue.async([&] { start([&done](T value) { done.set_value(std::move(value)); }); });
    return result.get();
}

// The bare copy loop: one receive and one send at a time in each direction, nothing else.
void copyLoop(std::shared_ptr<Connection> from, std::shared_ptr<Connection> to) {
    from->receive(1, wireless::Relay::maximumRead, [from, to](net::Received r) {
        if (!r.data || r.data->empty()) return;
        to->send(std::move(*r.data), [from, to](const std::optional<net::NetError>& e) {
            if (!e) copyLoop(from, to);
        });
    });
}

// Both ends of a link through either the relay or the bare loop. The peers (iPad and screen-sharing
// server) run on a queue of their own, so both sides work in parallel as separate programs would.
class Rig {
public:
    explicit Rig(bool relay) {
        auto screenParameters = net::Parameters::plainTcp();
        screenParameters.requiredLocalEndpoint = net::Endpoint{"127.0.0.1", wireless::Relay::screenSharingPort};
        screenListener_ = net::Listener::make(screenParameters);
        std::promise<std::shared_ptr<Connection>> screenAccepted;
        screenListener_->setNewConnectionHandler([this, &screenAccepted](std::shared_ptr<Connection> c) {
            c->start(peers_);
            screenAccepted.set_value(std::move(c));
        });
        screenListener_->start(peers_);

        auto bridgeParameters =
            WirelessTransportSecurity::serverParameters({{identity, key}}, net::ServiceClass::bestEffort);
        bridgeParameters.requiredLocalEndpoint = net::Endpoint{"127.0.0.1", 0};
        bridgeListener_ = net::Listener::make(bridgeParameters);
        std::promise<std::shared_ptr<Connection>> bridgeAccepted;
        bridgeListener_->setNewConnectionHandler(
            [&bridgeAccepted](std::shared_ptr<Connection> c) { bridgeAccepted.set_value(std::move(c)); });
        bridgeListener_->start(*bridgeQueue_);
        while (!bridgeListener_->port()) std::this_thread::yield();
        while (!screenListener_->port()) std::this_thread::yield();

        ipad_ = Connection::make(net::Endpoint{"127.0.0.1", *bridgeListener_->port()},
                                 WirelessTransportSecurity::clientParameters(identity, key, net::ServiceClass::bestEffort));
        ipad_->start(peers_);
        auto bridgeSide = bridgeAccepted.get_future().get();
        if (relay) {
            relay_ = wireless::Relay::make(bridgeSide, bridgeQueue_);
            bridgeQueue_->sync([&] { relay_->start(); });
        } else {
            local_ = Connection::make(net::Endpoint{"127.0.0.1", wireless::Relay::screenSharingPort},
                                      net::Parameters::plainTcp());
            bridgeQueue_->sync([&] {
                bridgeSide->start(*bridgeQueue_);
                local_->start(*bridgeQueue_);
                copyLoop(bridgeSide, local_);
                copyLoop(local_, bridgeSide);
            });
            bridgeSide_ = bridgeSide;
        }
        screen_ = screenAccepted.get_future().get();
        peers_.sync([&] { screenListener_->setNewConnectionHandler(nullptr); });
        bridgeQueue_->sync([&] { bridgeListener_->setNewConnectionHandler(nullptr); });
        // The first bytes pass once both sides are through their set-up.
        transfer(1);
    }
    ~Rig() {
        bridgeQueue_->sync([&] {
            if (relay_) relay_->finish("bench_over");
            if (bridgeSide_) bridgeSide_->cancel();
            if (local_) local_->cancel();
        });
        peers_.sync([&] {
            ipad_->cancel();
            screen_->cancel();
            screenListener_->cancel();
        });
        bridgeListener_->cancel();
        bridgeQueue_->sync([] {});
    }

    // `size` bytes from the screen-sharing server, received whole by the iPad.
    void transfer(std::size_t size) {
        const bool ok = awaitOn<bool>(peers_, [this, size](std::function<void(bool)> done) {
            for (std::size_t sent = 0; sent < size;) {
                const std::size_t n = std::min<std::size_t>(size - sent, 1 << 20);
                screen_->send(Data(n, 0x42));
                sent += n;
            }
            drain(size, std::move(done));
        });
        if (!ok) std::abort();
    }

private:
    void drain(std::size_t remaining, std::function<void(bool)> done) {
        ipad_->receive(1, 1 << 20, [this, remaining, done = std::move(done)](net::Received r) mutable {
            if (!r.data || r.data->empty()) {
                done(false);
                return;
            }
            const std::size_t got = std::min(remaining, r.data->size());
            if (got == remaining) {
                done(true);
                return;
            }
            drain(remaining - got, std::move(done));
        });
    }

    std::shared_ptr<Queue> bridgeQueue_ = std::make_shared<Queue>("studio.halvek.zendrift.bench-bridge");
    Queue peers_{"studio.halvek.zendrift.bench-peers"};
    std::shared_ptr<net::Listener> screenListener_, bridgeListener_;
    std::shared_ptr<Connection> ipad_, screen_, bridgeSide_, local_;
    std::shared_ptr<wireless::Relay> relay_;
};

void throughput(benchmark::State& state, bool relay) {
    Rig rig(relay);
    const auto size = static_cast<std::size_t>(state.range(0)) * megabyte;
    for (auto _ : state) rig.transfer(size);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void latency(benchmark::State& state, bool relay) {
    Rig rig(relay);
    for (auto _ : state) rig.transfer(chunk);
}

void RelayThroughput(benchmark::State& state) { throughput(state, true); }
void BareCopyThroughput(benchmark::State& state) { throughput(state, false); }
void RelayChunkLatency(benchmark::State& state) { latency(state, true); }
void BareCopyChunkLatency(benchmark::State& state) { latency(state, false); }

}  // namespace

// Interleaved: each size runs the bare loop right before the relay, so both meet the same machine.
#define ZD_THROUGHPUT(name, megabytes) \
    BENCHMARK(name)->Arg(megabytes)->UseRealTime()->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.2)
ZD_THROUGHPUT(BareCopyThroughput, 1);
ZD_THROUGHPUT(RelayThroughput, 1);
ZD_THROUGHPUT(BareCopyThroughput, 10);
ZD_THROUGHPUT(RelayThroughput, 10);
ZD_THROUGHPUT(BareCopyThroughput, 100);
ZD_THROUGHPUT(RelayThroughput, 100);
BENCHMARK(BareCopyChunkLatency)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinWarmUpTime(0.2);
BENCHMARK(RelayChunkLatency)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinWarmUpTime(0.2);

int main(int argc, char** argv) {
    zd::testing::PrivateNetwork network;
    if (!network.ready()) {
        std::printf("skipped: %s\n", network.whyNot().c_str());
        return 0;
    }
    // The relay's event lines are not what is measured.
    zd::output::LineCapture quiet;
    return zd::bench::runWithRatios(argc, argv,
                                    {{"RelayThroughput/1", "BareCopyThroughput/1"},
                                     {"RelayThroughput/10", "BareCopyThroughput/10"},
                                     {"RelayThroughput/100", "BareCopyThroughput/100"},
                                     {"RelayChunkLatency", "BareCopyChunkLatency"}});
}
