// One status query against the status server on loopback, on the per-iPad listener (TLS handshake,
// device proof, one request frame, one reply frame) and on the shared-pairing one (no proof),
// against the same exchange in bare OpenSSL on blocking sockets (the same suite and keys, the
// proof made and checked with OpenSSL's own HMAC, the same frames made and decoded), in the same
// run. Each reports its p50 and p99 in microseconds, and the server runs how much the resident
// memory and the descriptors grew over the measured queries.

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Companion/ConnectionStatusClient.hpp"
#include "Shared/Companion/MacConnectionCredential.hpp"
#include "Shared/Net/Connection.hpp"
#include "Shared/Net/Listener.hpp"
#include "Shared/Pairing/PairingRegistry.hpp"
#include "Shared/Status/ConnectionStatusServer.hpp"
#include "Shared/Status/ConnectionStatusWire.hpp"
#include "Shared/Trust/DeviceProof.hpp"
#include "Shared/Trust/WirelessTransportSecurity.hpp"
#include "Support/Queue.hpp"
#include "Support/SafeFile.hpp"
#include "bench/BareLoopback.hpp"
#include "bench/BaselineRatio.hpp"
#include "bench/CpuPlacement.hpp"

namespace {

using namespace zd;
using namespace zd::shared;
namespace fs = std::filesystem;
namespace Wire = ConnectionStatusWire;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

const WirelessPairing pairing{"0123456789abcdef", Data(32, 0x5A)};
const std::string deviceID = "a000000000000001";
const Data deviceKey(32, 0x6B);

// The shared pairing's legacy record and one iPad.
PairingRegistry registry() {
    PairingRegistry r(pairing.id);
    r.devices.push_back(PairedDevice{pairing.id, pairing.key, std::string(PairingRegistry::migratedLegacyName),
                                     std::nullopt, Date::fromReference(690000000), std::nullopt, true, true,
                                     std::nullopt, std::nullopt});
    r.devices.push_back(PairedDevice{deviceID, deviceKey, "iPad", std::nullopt, Date::fromReference(700000000),
                                     std::nullopt, false, true, std::nullopt, std::nullopt});
    return r;
}

ConnectionObservation observation() { return ConnectionObservation::make(ConnectionObservation::Link::connected, true, 0.1); }

double residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

double openDescriptors() {
    double n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// The shared pairing record and the registry, written once for every round and left alone long
// enough to count as settled, as a paired Mac's are.
const files::TemporaryDirectory& pairingFolder() {
    static const files::TemporaryDirectory folder = [] {
        auto made = files::TemporaryDirectory::create("bench-status-");
        files::writeFileAtomic(made.path() / "pairing.json", pairing.encoded());
        files::ensureDirectory(made.path() / "devices");
        files::writeFileAtomic(made.path() / "devices" / "registry.json", registry().encoded());
        std::this_thread::sleep_for(std::chrono::duration<double>(files::settledFileSeconds + 0.1));
        return made;
    }();
    return folder;
}

// The server as the controller runs it, on a queue of its own, with the client on another.
class StatusRig {
public:
    explicit StatusRig(bool perDevice) : perDevice_(perDevice) {
        // A query's ends take turns; the server's main executor is at the server's end.
        const auto placed = zd::bench::takingTurns;
        serverQueue_->sync([placed] { zd::bench::runOnAllowedCpu(placed.server); });
        mainQueue_.sync([placed] { zd::bench::runOnAllowedCpu(placed.server); });
        clientQueue_.sync([placed] { zd::bench::runOnAllowedCpu(placed.client); });
        ConnectionStatusServer::Options o;
        o.registryDirectory = pairingFolder().path() / "devices";
        o.requiredLocalEndpoint = net::Endpoint{"127.0.0.1", 0};
        o.advertise = false;
        o.discovery = net::nullServiceDiscovery();
        o.queue = serverQueue_;
        server_ = std::make_unique<ConnectionStatusServer>(
            [](ConnectionStatusServer::ObserveCompletion done) { done(observation()); }, mainQueue_.executor(), o);
        std::promise<net::Port> ready;
        bool once = false;
        auto onReady = [&](net::Port p) {
            if (!once) ready.set_value(p);
            once = true;
        };
        if (perDevice_)
            server_->setOnDeviceReady(onReady);
        else
            server_->setOnReady(onReady);
        server_->setEnabled(true);
        server_->reconcile();
        port_ = ready.get_future().get();
        server_->setOnReady(nullptr);
        server_->setOnDeviceReady(nullptr);
    }
    // The server tears down on its queue over a few turns; the queue goes once they are done.
    ~StatusRig() {
        clientQueue_.sync([&] { client_.reset(); });
        server_.reset();
        while (serverQueue_.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    StatusRig(const StatusRig&) = delete;
    StatusRig& operator=(const StatusRig&) = delete;

    // Handed to the client's queue without waiting there: the query and its answer are the only
    // hops between this thread and that queue, as the bare client has none.
    std::optional<double> query() {
        auto answered = std::make_shared<std::promise<std::optional<double>>>();
        auto took = answered->get_future();
        clientQueue_.async([this, answered] {
            // The last query's client, long stopped, goes before this one starts.
            client_.reset();
            const auto start = Clock::now();
            client_ = perDevice_ ? ConnectionStatusClient::make(
                                       clientQueue_, MacConnectionCredential(pairing.id, deviceID, deviceKey, deviceID))
                                 : ConnectionStatusClient::make(clientQueue_, pairing);
            client_->start(net::Endpoint{"127.0.0.1", port_}, std::nullopt,
                           [answered, start](std::optional<ConnectionObservation> o) {
                               answered->set_value(o ? std::optional(secondsSince(start)) : std::nullopt);
                           });
        });
        return took.get();
    }

    std::size_t clients() {
        return server_->queue().sync([&] { return server_->clientCount(); });
    }

private:
    Queue mainQueue_{"studio.halvek.zendrift.bench-main"};
    Queue clientQueue_{"studio.halvek.zendrift.bench-client"};
    // Held here so that it goes after the server's teardown, never from its own work.
    std::shared_ptr<Queue> serverQueue_ = std::make_shared<Queue>(std::string(ConnectionStatusServer::queueLabel));
    std::unique_ptr<ConnectionStatusServer> server_;
    bool perDevice_;
    net::Port port_ = 0;
    std::shared_ptr<ConnectionStatusClient> client_;  // on the client's queue
};

// The same exchange in bare OpenSSL: a server thread accepts, handshakes, checks the device proof
// (for a per-iPad link), reads and decodes the request frame, makes and writes the reply frame
// and closes with close_notify; the client runs on the benchmark's thread, makes the request for
// a new identifier, decodes the reply and checks it is the answer to it, as the status client
// does, and closes the same way once it holds the answer. Both ends set no delay, as the
// connections do.
class BareOpenSslRig {
public:
    explicit BareOpenSslRig(bool perDevice)
        : perDevice_(perDevice),
          server_(WirelessTransportSecurity::serverParameters(
              {{perDevice ? deviceID : pairing.id, perDevice ? deviceKey : pairing.key}},
              net::ServiceClass::bestEffort)),
          client_(WirelessTransportSecurity::clientParameters(
              perDevice ? deviceID : pairing.id, perDevice ? deviceKey : pairing.key, net::ServiceClass::bestEffort)) {
        listening_ = zd::bench::listenOnLoopback(address_);
        acceptor_ = std::thread([this] {
            zd::bench::runOnAllowedCpu(zd::bench::takingTurns.server);
            for (;;) {
                const int fd = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                serve(fd);
            }
        });
    }
    ~BareOpenSslRig() {
        ::shutdown(listening_, SHUT_RDWR);
        acceptor_.join();
        ::close(listening_);
    }

    std::optional<double> query() {
        const auto start = Clock::now();
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        zd::bench::noDelay(fd);
        bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) == 0;
        SSL* ssl = session(client_);
        SSL_set_fd(ssl, fd);
        ok = ok && SSL_connect(ssl) == 1;
        if (ok && perDevice_) {
            // "OVDP", version 1, the device ID, then the HMAC over the connection's exporter.
            Data proof{'O', 'V', 'D', 'P', 1};
            proof.insert(proof.end(), deviceID.begin(), deviceID.end());
            const auto code = authenticator(ssl);
            ok = code.has_value();
            if (ok) proof.insert(proof.end(), code->begin(), code->end());
            ok = ok && SSL_write(ssl, proof.data(), static_cast<int>(proof.size())) == static_cast<int>(proof.size());
        }
        const Uuid id = Uuid::random();
        const auto request = Wire::frame(Wire::Request(id));
        ok = ok && request &&
             SSL_write(ssl, request->data(), static_cast<int>(request->size())) == static_cast<int>(request->size());
        const auto body = ok ? readFrame(ssl) : std::nullopt;
        const auto reply = body ? Wire::decodeBody<Wire::Reply>(*body) : std::nullopt;
        ok = reply && reply->id == id;
        const double took = secondsSince(start);
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(fd);
        return ok ? std::optional(took) : std::nullopt;
    }

private:
    static SSL* session(const net::Parameters& p) { return static_cast<SSL*>(p.tls->newSession()); }
    static bool readExactly(SSL* ssl, Data& into) {
        for (std::size_t got = 0; got < into.size();) {
            const int n = SSL_read(ssl, into.data() + got, static_cast<int>(into.size() - got));
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
    // One frame's body: its length field, then that many bytes.
    static std::optional<Data> readFrame(SSL* ssl) {
        Data header(4);
        if (!readExactly(ssl, header)) return std::nullopt;
        const auto length = Wire::bodyLength(header);
        if (!length) return std::nullopt;
        Data body(*length);
        if (!readExactly(ssl, body)) return std::nullopt;
        return body;
    }
    // HMAC-SHA256 with the device key over the connection's 32-byte exporter value.
    static std::optional<Data> authenticator(SSL* ssl) {
        std::uint8_t exporter[WirelessTransportSecurity::exporterLength];
        if (SSL_export_keying_material(ssl, exporter, sizeof exporter, WirelessTransportSecurity::exporterLabel.data(),
                                       WirelessTransportSecurity::exporterLabel.size(),
                                       nullptr, 0, 0) != 1)
            return std::nullopt;
        Data code(32);
        unsigned length = 0;
        if (!HMAC(EVP_sha256(), deviceKey.data(), static_cast<int>(deviceKey.size()), exporter, sizeof exporter,
                  code.data(), &length))
            return std::nullopt;
        return code;
    }

    void serve(int fd) {
        zd::bench::noDelay(fd);
        SSL* ssl = session(server_);
        SSL_set_fd(ssl, fd);
        bool ok = SSL_accept(ssl) == 1;
        if (ok && perDevice_) {
            Data proof(DeviceProof::messageLength);
            const auto want = authenticator(ssl);
            ok = readExactly(ssl, proof) && want &&
                 CRYPTO_memcmp(proof.data() + proof.size() - want->size(), want->data(), want->size()) == 0;
        }
        const auto body = ok ? readFrame(ssl) : std::nullopt;
        const auto request = body ? Wire::decodeBody<Wire::Request>(*body) : std::nullopt;
        const auto reply =
            request && request->valid() ? Wire::frame(Wire::Reply(request->id, observation())) : std::nullopt;
        if (reply && SSL_write(ssl, reply->data(), static_cast<int>(reply->size())) == static_cast<int>(reply->size()))
            SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(fd);
    }

    bool perDevice_;
    net::Parameters server_, client_;
    int listening_ = -1;
    sockaddr_in address_{};
    std::thread acceptor_;
};

// A TLS listener with the same credential that answers the first frame with a fixed reply frame.
class BareRig {
public:
    BareRig() {
        serverQueue_.sync([] { zd::bench::runOnAllowedCpu(zd::bench::takingTurns.server); });
        clientQueue_.sync([] { zd::bench::runOnAllowedCpu(zd::bench::takingTurns.client); });
        auto p = WirelessTransportSecurity::serverParameters({{pairing.id, pairing.key}}, net::ServiceClass::bestEffort);
        p.requiredLocalEndpoint = net::Endpoint{"127.0.0.1", 0};
        listener_ = net::Listener::make(std::move(p));
        std::promise<void> ready;
        bool once = false;
        listener_->setStateHandler([&](net::ListenerState s, const auto&) {
            if (!once && s == net::ListenerState::ready) ready.set_value();
            once = true;
        });
        listener_->setNewConnectionHandler([this](std::shared_ptr<net::Connection> c) { serve(std::move(c)); });
        listener_->start(serverQueue_);
        ready.get_future().wait();
        serverQueue_.sync([&] { listener_->setStateHandler(nullptr); });
    }
    ~BareRig() {
        listener_->cancel();
        serverQueue_.sync([] {});
    }

    // Handed over as the status rig hands over its queries; the connection closes once the
    // answer is held.
    std::optional<double> query() {
        auto answered = std::make_shared<std::promise<std::optional<double>>>();
        auto took = answered->get_future();
        const auto port = *listener_->port();
        clientQueue_.async([this, answered, port] {
            const auto start = Clock::now();
            const Uuid id = Uuid::random();
            auto c = net::Connection::make(
                {"127.0.0.1", port}, WirelessTransportSecurity::parameters(pairing, net::ServiceClass::bestEffort));
            c->start(clientQueue_);
            Wire::send(Wire::Request(id), c);
            Wire::receive<Wire::Reply>(c, [answered, id, start, c](std::optional<Wire::Reply> r) {
                answered->set_value(r && r->id == id ? std::optional(secondsSince(start)) : std::nullopt);
                c->cancel();
            });
        });
        return took.get();
    }

private:
    void serve(std::shared_ptr<net::Connection> c) {
        c->start(serverQueue_);
        Wire::receive<Wire::Request>(c, [c](std::optional<Wire::Request> r) {
            if (!r) return c->cancel();
            Wire::sendLast(Wire::Reply(r->id, observation()), c, [c] { c->cancel(); });
        });
    }

    Queue serverQueue_{"studio.halvek.zendrift.bench-server"};
    Queue clientQueue_{"studio.halvek.zendrift.bench-client"};
    std::shared_ptr<net::Listener> listener_;
};

// Each query as its client sees it: from making the connection to holding the answer, on the
// thread the client runs on (our clients' queue, or the bare client's own), so the benchmark's
// handing of the query to that queue and back is no part of it.
template <class Rig>
void roundTrips(benchmark::State& state, Rig& rig) {
    std::vector<double> micros;
    for (auto _ : state) {
        const auto took = rig.query();
        if (!took) {
            state.SkipWithError("a query went unanswered");
            break;
        }
        state.SetIterationTime(*took);
        micros.push_back(*took * 1e6);
    }
    zd::bench::reportPercentiles(state, std::move(micros));
}

// Warm-up, so lazily made buffers and caches are not counted, nor as growth.
constexpr int warmUpQueries = 50;

void BareTlsStatusRoundTrip(benchmark::State& state) {
    BareRig rig;
    for (int i = 0; i < warmUpQueries; ++i) rig.query();
    roundTrips(state, rig);
}

void bareOpenSslRoundTrips(benchmark::State& state, bool perDevice) {
    BareOpenSslRig rig(perDevice);
    for (int i = 0; i < warmUpQueries; ++i) rig.query();
    roundTrips(state, rig);
}
void BareOpenSslDeviceRoundTrip(benchmark::State& state) { bareOpenSslRoundTrips(state, true); }
void BareOpenSslSharedPairingRoundTrip(benchmark::State& state) { bareOpenSslRoundTrips(state, false); }

void serverRoundTrips(benchmark::State& state, bool perDevice) {
    StatusRig rig(perDevice);
    for (int i = 0; i < warmUpQueries; ++i) rig.query();
    const double memoryBefore = residentKiB();
    const double descriptorsBefore = openDescriptors();
    roundTrips(state, rig);
    while (rig.clients() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.counters["rss_growth_KiB"] = residentKiB() - memoryBefore;
    state.counters["fd_growth"] = openDescriptors() - descriptorsBefore;
}

void StatusServerDeviceRoundTrip(benchmark::State& state) { serverRoundTrips(state, true); }
void StatusServerSharedPairingRoundTrip(benchmark::State& state) { serverRoundTrips(state, false); }

// The server's queries and the bare ones in alternating blocks of one run, so both meet the
// machine at the same speed.
void interleavedWithBare(benchmark::State& state, bool perDevice) {
    StatusRig rig(perDevice);
    BareOpenSslRig bare(perDevice);
    for (int i = 0; i < warmUpQueries; ++i) {
        rig.query();
        bare.query();
    }
    zd::bench::runInterleaved(
        state, [&] { return rig.query(); }, [&] { return bare.query(); });
}
void StatusDeviceInterleavedWithBareOpenSsl(benchmark::State& state) {
    interleavedWithBare(state, true);
}
void StatusSharedPairingInterleavedWithBareOpenSsl(benchmark::State& state) {
    interleavedWithBare(state, false);
}

BENCHMARK(BareTlsStatusRoundTrip)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1000);
BENCHMARK(BareOpenSslDeviceRoundTrip)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1000);
BENCHMARK(BareOpenSslSharedPairingRoundTrip)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1000);
BENCHMARK(StatusServerDeviceRoundTrip)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1000);
BENCHMARK(StatusServerSharedPairingRoundTrip)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1000);
// 100 blocks of 10 queries a side.
BENCHMARK(StatusDeviceInterleavedWithBareOpenSsl)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(100);
BENCHMARK(StatusSharedPairingInterleavedWithBareOpenSsl)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(100);

}  // namespace

int main(int argc, char** argv) {
    // The bare clients run on this thread.
    zd::bench::runOnAllowedCpu(zd::bench::takingTurns.client);
    pairingFolder();
    using zd::bench::Compare;
    return zd::bench::runWithRatios(
        argc, argv,
        {{"StatusServerDeviceRoundTrip", "BareOpenSslDeviceRoundTrip"},
         {"StatusServerSharedPairingRoundTrip", "BareOpenSslSharedPairingRoundTrip"},
         {"StatusServerDeviceRoundTrip", "BareOpenSslDeviceRoundTrip", Compare::time, "p50_us"},
         {"StatusServerSharedPairingRoundTrip", "BareOpenSslSharedPairingRoundTrip", Compare::time, "p50_us"},
         {"StatusServerDeviceRoundTrip", "BareTlsStatusRoundTrip", Compare::time, "p50_us"}},
        {{"StatusServerDeviceRoundTrip", "p50_us"},
         {"BareOpenSslDeviceRoundTrip", "p50_us"},
         {"StatusServerSharedPairingRoundTrip", "p50_us"},
         {"BareOpenSslSharedPairingRoundTrip", "p50_us"},
         {"BareTlsStatusRoundTrip", "p50_us"},
         {"StatusDeviceInterleavedWithBareOpenSsl", "p50_ratio"},
         {"StatusDeviceInterleavedWithBareOpenSsl", "mean_ratio"},
         {"StatusDeviceInterleavedWithBareOpenSsl", "candidate_p50_us"},
         {"StatusDeviceInterleavedWithBareOpenSsl", "baseline_p50_us"},
         {"StatusSharedPairingInterleavedWithBareOpenSsl", "p50_ratio"},
         {"StatusSharedPairingInterleavedWithBareOpenSsl", "mean_ratio"},
         {"StatusSharedPairingInterleavedWithBareOpenSsl", "candidate_p50_us"},
         {"StatusSharedPairingInterleavedWithBareOpenSsl", "baseline_p50_us"}});
}
