// A video session's frames per second and bytes per frame at the test server's size, encoded in
// software and acknowledged by a fake iPad over loopback TLS, against the updates per second a
// plain libvncclient session gets from the same server while the same window keeps repainting.
#include <benchmark/benchmark.h>
#include <rfb/rfbclient.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "Shared/Net/Listener.hpp"
#include "Shared/Trust/WirelessTransportSecurity.hpp"
#include "Support/Output.hpp"
#include "Support/Runtime.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/FakeIPad.hpp"
#include "Tests/Fixtures/ScreenSharingServer.hpp"
#include "Tests/Fixtures/ScriptedVideoPeer.hpp"
#include "VideoCore/VideoPeer.hpp"
#include "bench/BaselineRatio.hpp"

// The encoder library keeps a few buffers of every encoder it opened until the process ends.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer looks this function up by its fixed name, hence the C linkage, and ignores
    // leaks whose stack matches the pattern.
    return "leak:libx265.so\n";
}

namespace {

using namespace zd;

// Each iteration waits for 20 frames or updates, so the three iterations count 60.
constexpr int peerBenchFrames = 20;
const std::string peerBenchIdentity = "c000000000000001";
// The listener and the fake iPad are both built from this identity and key; the two ends have to
// agree for the TLS handshake to succeed.
const Data peerBenchKey(32, 0x5A);

// The server, a window repainting two colours as fast as it can, all inside the namespace.
struct PeerBenchWorld {
    // Members are destroyed in reverse order, so the window goes before the server it was built
    // on.
    testing::ScreenSharingServer server;
    std::optional<testing::ScreenSharingServer::Inside> inside;
    std::optional<testing::PatternWindow> window;
    std::atomic<bool> painting{true};
    std::thread painter;

    PeerBenchWorld() {
        ::setenv("ZENDRIFT_ALLOW_SOFTWARE_ENCODER", "1", 1);
        // Leaves inside, window and painter unset, which makes ready() false and lets the
        // benchmarks skip.
        if (!server.running()) return;
        inside.emplace(server.enter());
        window.emplace(server);
        painter = std::thread([this] {
            for (unsigned i = 0; painting; ++i) window->fill(i % 2 ? 0x3366CC : 0xCC9933);
        });
    }
    // The painter uses window, so it is stopped and joined before the members go away. joinable()
    // covers the early return above, where no thread was started.
    ~PeerBenchWorld() {
        painting = false;
        if (painter.joinable()) painter.join();
    }
    bool ready() const { return server.running() && window && window->ready(); }
};

// Both benchmarks share this world, so the same painter keeps repainting through both. It is never
// deleted, so its destructor does not run at exit.
PeerBenchWorld& peerBenchWorld() {
    static auto* world = new PeerBenchWorld;  // lives until the process ends
    return *world;
}

void BM_VideoPeerFrames(benchmark::State& state) {
    auto& world = peerBenchWorld();
    if (!world.ready()) return state.SkipWithError(testing::ScreenSharingServer::whyUnavailable);
    output::LineCapture quiet;
    auto folder = files::TemporaryDirectory::create("zd-peer-bench-");
    Runtime runtime;
    auto queue = runtime.makeQueue("bench.video");
    std::shared_ptr<video::VideoPeer> peer;
    auto params = shared::WirelessTransportSecurity::serverParameters({{peerBenchIdentity, peerBenchKey}},
                                                                      shared::net::ServiceClass::interactiveVideo);
    // Loopback only, with port 0 so that the system picks a free one; the real port is known only
    // after the listener has started, which is why the code below waits for it.
    params.requiredLocalEndpoint = shared::net::Endpoint{"127.0.0.1", 0};
    auto listener = shared::net::Listener::make(params);
    // The handler captures locals by reference, among them peer, queue and folder, so the
    // connection work has to be over before this function returns.
    listener->setNewConnectionHandler([&](std::shared_ptr<shared::net::Connection> c) {
        video::VideoPeerServices s;
        s.makeConnection = [] { return video::RFBConnection::make(); };
        s.makeEncoder = video::hardwareEncoders(runtime.blocking());
        s.sidecar = std::make_shared<testing::ScriptedSidecarRequests>();
        s.checks = {folder.path() / "ownership.json", folder.path(), [] { return false; }};
        s.consoleSession = [] { return std::nullopt; };
        s.account = {"nobody-here", ""};
        peer = video::VideoPeer::make(video::videoPeerStream(c), queue, std::nullopt, std::nullopt, s);
        peer->start(false);
    });
    queue->sync([&] { listener->start(*queue); });
    while (!listener->port()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    testing::FakeIPad ipad({"127.0.0.1", *listener->port()},
                           shared::WirelessTransportSecurity::clientParameters(
                               peerBenchIdentity, peerBenchKey, shared::net::ServiceClass::interactiveVideo),
                           {});
    ipad.connect();
    // Warm-up: the encoder is open and frames flow.
    if (!ipad.waitFor([](const auto& r) { return r.frames >= 5; }, 30)) state.SkipWithError("no frames");
    std::int64_t frames = 0, bytes = 0;
    for (auto _ : state) {
        // Counted afresh in each iteration, so frames that arrived in between do not shorten the
        // wait: with 25 already seen, it ends at 45 or more.
        const auto start = ipad.snapshot().frames;
        if (!ipad.waitFor([&](const auto& r) { return r.frames >= start + peerBenchFrames; }, 60)) {
            state.SkipWithError("frames stopped");
            break;
        }
        frames += peerBenchFrames;
    }
    // Read on the queue the peer was made with, not from this thread. The counters cover the whole
    // session, warm-up included, so bytesPerFrame is an average over more than the timed frames.
    const auto counters = queue->sync([&] { return peer->counters(); });
    // Integer division, with zero frames giving 0.
    bytes = counters.frames ? counters.compressedBytes / counters.frames : 0;
    // kIsRate divides by the measured time, here wall time: 60 frames in 2 seconds report 30.
    state.counters["framesPerSecond"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["bytesPerFrame"] = static_cast<double>(bytes);
    ipad.close();
    // The peer and listener are closed on their queue first, then the runtime shuts down, and only
    // after that are the last references here dropped.
    queue->sync([&] {
        if (peer) peer->close();
        listener->cancel();
    });
    runtime.shutdown();
    peer.reset();
    listener.reset();
}

// A plain int is enough: the library calls back from inside HandleRFBServerMessage, on the thread
// that runs the benchmark.
int peerBenchUpdates = 0;
void peerBenchFinished(rfbClient*) { ++peerBenchUpdates; }
void peerBenchQuiet(const char*, ...) {}

void BM_PlainVncUpdates(benchmark::State& state) {
    auto& world = peerBenchWorld();
    if (!world.ready()) return state.SkipWithError(testing::ScreenSharingServer::whyUnavailable);
    rfbClientLog = rfbClientErr = peerBenchQuiet;
    // 8 bits per sample, 3 samples and 4 bytes per pixel.
    rfbClient* client = rfbGetClient(8, 3, 4);
    // The library frees serverHost in its cleanup, so the replacement must be a heap string too,
    // and the old one is released first.
    std::free(client->serverHost);
    client->serverHost = ::strdup("127.0.0.1");
    client->serverPort = 5900;
    // Raw sends pixels uncompressed, so no decompression weighs on this side.
    client->appData.encodingsString = "raw";
    client->FinishedFrameBufferUpdate = peerBenchFinished;
    // On failure rfbInitClient has already cleaned up the client, so it must not be freed again
    // here.
    if (!rfbInitClient(client, nullptr, nullptr)) return state.SkipWithError("no plain session");
    // Handles messages until the update count reaches the target. WaitForMessage takes
    // microseconds, so it wakes at least every 0.1 seconds; a timeout returns 0 and simply loops.
    // One message need not finish an update, so the counter decides, not the number of messages.
    const auto pump = [&](int until) {
        while (peerBenchUpdates < until)
            if (WaitForMessage(client, 100000) > 0 && !HandleRFBServerMessage(client)) return false;
        return true;
    };
    // Five updates pass before timing starts, like the five warm-up frames of the video session.
    pump(peerBenchUpdates + 5);
    std::int64_t updates = 0;
    for (auto _ : state) {
        if (!pump(peerBenchUpdates + peerBenchFrames)) {
            state.SkipWithError("plain session ended");
            break;
        }
        updates += peerBenchFrames;
    }
    state.counters["updatesPerSecond"] = benchmark::Counter(static_cast<double>(updates), benchmark::Counter::kIsRate);
    std::free(client->frameBuffer);  // the caller's, not the library's
    rfbClientCleanup(client);
}

}  // namespace

// Wall time matters because the benchmark thread mostly waits for others, which costs it little
// CPU time.
BENCHMARK(BM_VideoPeerFrames)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainVncUpdates)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int main(int argc, char** argv) {
    // The main is written out here to pass a third list, which names the custom counters set above
    // by benchmark and counter name; the spellings must match.
    return zd::bench::runWithRatios(argc, argv,
                                    {{"BM_VideoPeerFrames", "BM_PlainVncUpdates", zd::bench::Compare::throughput}},
                                    {{"BM_VideoPeerFrames", "framesPerSecond"},
                                     {"BM_VideoPeerFrames", "bytesPerFrame"},
                                     {"BM_PlainVncUpdates", "updatesPerSecond"}});
}
