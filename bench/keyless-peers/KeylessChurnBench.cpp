// The paired iPad's time to served on the video service's per-device port while another address on
// the same link opens a thousand new silent connections a second, or 256 other addresses do so
// together, against the same without them, in alternating blocks of one run. Served: from the iPad's connect to the service's session
// greeting, through the TLS pre-shared-key handshake and the device proof. The bundle's video
// service runs in a network namespace of its own (its fixed ports); without one (no
// CAP_SYS_ADMIN) nothing runs and the reason is printed. The churn runs on the second CPU given,
// the iPad on the first; the service may use both.

#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Shared/Companion/MacConnectionCredential.hpp"
#include "Shared/Links/PerDeviceWire.hpp"
#include "Shared/Net/Connection.hpp"
#include "Support/Queue.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/ChildProgram.hpp"
#include "Tests/Fixtures/KeylessPeers.hpp"
#include "Tests/Fixtures/PrivateNetwork.hpp"
#include "Tests/Shared/Pairing/RegistryFixtures.hpp"
#include "bench/BaselineRatio.hpp"
#include "bench/CpuPlacement.hpp"

namespace {

using namespace zd;
using Clock = std::chrono::steady_clock;
using shared::net::Connection;
using zd::testing::KeylessPeers;

constexpr const char* macAddress = "127.0.0.1";
constexpr const char* ipadAddress = "127.0.0.2";
constexpr const char* keylessAddress = "127.0.0.3";
constexpr KeylessPeers::Plan churn{KeylessPeers::Kind::churn, 1000};
// A second of churn before a block, so that its first connections already go as new ones come.
constexpr std::size_t churnedFirst = 1000;
constexpr double tryLimit = 10;

// The video service from the bundle over a temporary system root holding the shared pairing and
// one iPad of its own; its output goes to a file, which no flood of events can fill as a pipe.
struct World {
    std::optional<zd::testing::PrivateNetwork> network{std::in_place};
    files::TemporaryDirectory root = files::TemporaryDirectory::create("zd-keyless-bench-root-");
    std::optional<zd::testing::Program> video;
    std::string failure;

    std::filesystem::path log() const { return root.path() / "video.log"; }

    World() {
        if (!network->ready()) {
            failure = network->whyNot();
            return;
        }
        const shared::WirelessPairing pairing{shared::testing::registryMacID, Data(32, 0x5A)};
        const auto wireless = root.path() / "sys" / "Library" / "Application Support" / "Zendrift Wireless";
        files::ensureDirectory(wireless / "devices");
        files::writeFileAtomic(wireless / "pairing.json", pairing.encoded());
        files::writeFileAtomic(wireless / "devices" / "registry.json",
                               shared::testing::registryWithShared(pairing.id, pairing.key, 1).encoded());
        video.emplace("/bin/sh",
                      std::vector<std::string>{"-c", "log=$1; shift; exec \"$@\" >\"$log\"", "sh", log().string(),
                                               ZD_VIDEO_SERVICE},
                      std::map<std::string, std::string>{
                          {"ZENDRIFT_SYSTEM_ROOT", (root.path() / "sys").string()},
                          {"HOME", root.path().string()},
                          {"XDG_CONFIG_HOME", (root.path() / "config").string()},
                          {"ZENDRIFT_ALLOW_SOFTWARE_ENCODER", "1"},
                          {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (root.path() / "no-bus").string()}});
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (!ready() && Clock::now() < until && !video->finished())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!ready()) failure = "the video service did not start: " + video->readLines(0);
    }
    ~World() {
        if (!video || video->finished()) return;
        video->signal(SIGTERM);
        video->wait();
    }
    bool ready() const {
        std::ifstream in(log());
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        return text.find("\"event\":\"device_listener_ready\"") != std::string::npos;
    }
};

// The iPad's tries, on a queue of its own on the first CPU.
class IPad {
public:
    IPad() {
        queue_.sync([] { zd::bench::runOnAllowedCpu(0); });
    }

    // Seconds from the connect to the greeting, or nothing when none came within the limit. The
    // session is ended and gone before this returns, so the service's one session is free again.
    std::optional<double> served() {
        auto parameters = credential_.clientParameters(shared::net::ServiceClass::bestEffort);
        parameters.requiredLocalEndpoint = shared::net::Endpoint{ipadAddress, 0};
        auto state = std::make_shared<Try>();
        std::shared_ptr<Connection> c;
        queue_.sync([&] {
            state->start = Clock::now();
            c = Connection::make({macAddress, shared::PerDeviceWire::videoPort}, parameters);
            c->setStateHandler([this, state, weak = std::weak_ptr(c)](shared::net::ConnectionState s, const auto&) {
                const auto c = weak.lock();
                if (!c) return;
                if (s == shared::net::ConnectionState::ready) {
                    shared::DeviceProofSender::make(credential_)->send(c, [state, weak](bool sent) {
                        if (auto c = weak.lock(); c && sent) readGreeting(state, c);
                    });
                } else if (s == shared::net::ConnectionState::failed || s == shared::net::ConnectionState::cancelled) {
                    state->end();
                }
            });
            c->start(queue_);
        });
        std::optional<double> took;
        {
            std::unique_lock lock(state->lock);
            state->changed.wait_for(lock, std::chrono::duration<double>(tryLimit), [&] { return state->done; });
            if (state->greeted) took = std::chrono::duration<double>(state->greetedAt - state->start).count();
        }
        // A packet header of length 0 ends the session; its end frees the slot.
        queue_.sync([&] { c->send(Data(4, 0)); });
        {
            std::unique_lock lock(state->lock);
            state->changed.wait_for(lock, std::chrono::duration<double>(tryLimit), [&] { return state->ended; });
        }
        queue_.sync([&] { c->cancel(); });
        return took;
    }

private:
    struct Try {
        std::mutex lock;
        std::condition_variable changed;
        Clock::time_point start, greetedAt;
        std::string bytes;
        bool greeted = false, done = false, ended = false;
        void end() {
            {
                std::lock_guard guard(lock);
                done = ended = true;
            }
            changed.notify_all();
        }
    };

    static void readGreeting(const std::shared_ptr<Try>& state, const std::shared_ptr<Connection>& c) {
        c->receive(1, 65536, [state, weak = std::weak_ptr(c)](shared::net::Received r) {
            bool more = false;
            {
                std::lock_guard guard(state->lock);
                if (r.data) state->bytes.append(r.data->begin(), r.data->end());
                if (!state->greeted && state->bytes.find("\"hello\"") != std::string::npos) {
                    state->greeted = true;
                    state->greetedAt = Clock::now();
                    state->done = true;
                }
                if (r.isComplete || r.error || !r.data) {
                    state->done = true;
                    state->ended = true;
                } else {
                    more = true;
                }
            }
            state->changed.notify_all();
            if (auto c = weak.lock(); c && more) readGreeting(state, c);
        });
    }

    shared::MacConnectionCredential credential_ = shared::testing::deviceCredential(1);
    Queue queue_{"studio.halvek.zendrift.bench-ipad"};
};

// The keyless addresses' churn, on the second CPU, while the object lives.
class Churn {
public:
    explicit Churn(std::vector<std::string> from) {
        std::thread([this, &from] {
            zd::bench::runOnAllowedCpu(1);
            peers_.emplace(std::move(from), KeylessPeers::Target{macAddress, shared::PerDeviceWire::videoPort}, churn);
        }).join();
    }
    bool underWay() const { return peers_->waitUntilConnected(churnedFirst); }

private:
    // Its thread inherits the affinity of the thread that made it.
    std::optional<KeylessPeers> peers_;
};

World* world = nullptr;

// Blocks of tries with the churn against blocks without, the churn started before and ended after
// each block of its own; each block opens with one uncounted try.
void servedChurnedAgainstQuiet(benchmark::State& state, const std::vector<std::string>& from) {
    if (!world->failure.empty()) {
        state.SkipWithError(world->failure.c_str());
        return;
    }
    IPad ipad;
    for (int i = 0; i < 5; ++i) ipad.served();
    std::optional<Churn> churning;
    zd::bench::runInterleaved(
        state,
        [&]() -> std::optional<double> {
            if (!churning) {
                churning.emplace(from);
                if (!churning->underWay()) return std::nullopt;
            }
            return ipad.served();
        },
        [&] {
            churning.reset();
            return ipad.served();
        });
}

void ServedOnThePerDevicePortChurnedAgainstQuiet(benchmark::State& state) {
    servedChurnedAgainstQuiet(state, {keylessAddress});
}
// More addresses than any pool has places: each holds one.
void ServedOnThePerDevicePortChurnedFrom256AddressesAgainstQuiet(benchmark::State& state) {
    servedChurnedAgainstQuiet(state, zd::testing::addresses("127.0.4.0", 256));
}

// 3 pairs of blocks of 10 tries a round: each churned block costs a second of churn first.
BENCHMARK(ServedOnThePerDevicePortChurnedAgainstQuiet)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(ServedOnThePerDevicePortChurnedFrom256AddressesAgainstQuiet)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    World w;
    if (!w.failure.empty()) std::fprintf(stderr, "not measured: %s\n", w.failure.c_str());
    world = &w;
    std::vector<std::pair<std::string, std::string>> rows;
    for (const char* bench :
         {"ServedOnThePerDevicePortChurnedAgainstQuiet", "ServedOnThePerDevicePortChurnedFrom256AddressesAgainstQuiet"})
        for (const char* figure : {"p50_ratio", "mean_ratio", "candidate_p50_us", "baseline_p50_us", "candidate_p99_us",
                                   "baseline_p99_us"})
            rows.emplace_back(bench, figure);
    return zd::bench::runWithRatios(argc, argv, {}, rows);
}
