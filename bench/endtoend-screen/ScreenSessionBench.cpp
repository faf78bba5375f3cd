// The bundle's video service as the iPad meets it: its frames per second and bytes per frame while
// a window keeps repainting, against a plain libvncclient session of the same x11vnc at the same
// size; and the latency from a change on the screen to the decoded picture at the iPad (p50, p99),
// against the same change reaching the plain client's framebuffer.
#include <benchmark/benchmark.h>
#include <rfb/rfbclient.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "Shared/Pairing/PairingRegistry.hpp"
#include "Shared/Pairing/WirelessPairing.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/ChildProgram.hpp"
#include "Tests/Fixtures/FakeIPad.hpp"
#include "Tests/Fixtures/ScreenSharingServer.hpp"
#include "Tests/Shared/Pairing/RegistryFixtures.hpp"
#include "bench/BaselineRatio.hpp"

namespace {

using namespace zd;
using Clock = std::chrono::steady_clock;

constexpr int screenBenchFrames = 20;
constexpr int screenBenchChanges = 20;
constexpr unsigned colourA = 0x3366CC, colourB = 0xCC9933;
// Luma of the two colours lies near 101 and 150 (BT.709 video range): the midpoint tells them apart.
constexpr int lumaBetween = 125;

// The server, the window, the video service from the bundle over a temporary system root with the
// shared pairing, and the iPad's session with it; all inside the server's namespace. A painter
// repaints the window between the colours while asked to.
struct ScreenBenchWorld {
    testing::ScreenSharingServer server;
    std::optional<testing::ScreenSharingServer::Inside> inside;
    std::optional<testing::PatternWindow> window;
    files::TemporaryDirectory root = files::TemporaryDirectory::create("zd-screen-bench-root-");
    files::TemporaryDirectory home = files::TemporaryDirectory::create("zd-screen-bench-home-");
    std::optional<testing::Program> video;
    std::optional<testing::FakeIPad> ipad;
    std::mutex windowLock;
    std::condition_variable paintChanged;
    bool painting = false;
    bool ending = false;
    std::thread painter;
    std::string failure;

    ScreenBenchWorld() {
        if (!server.running()) {
            failure = testing::ScreenSharingServer::whyUnavailable;
            return;
        }
        inside.emplace(server.enter());
        window.emplace(server);
        const shared::WirelessPairing pairing{shared::testing::registryMacID, Data(32, 0x5A)};
        const auto wireless = root.path() / "Library" / "Application Support" / "Zendrift Wireless";
        files::ensureDirectory(wireless / "devices");
        files::writeFileAtomic(wireless / "pairing.json", pairing.encoded());
        files::writeFileAtomic(wireless / "devices" / "registry.json",
                               shared::testing::registryWithShared(pairing.id, pairing.key, 0).encoded());
        video.emplace(ZD_VIDEO_SERVICE, std::vector<std::string>{},
                      std::map<std::string, std::string>{
                          {"ZENDRIFT_SYSTEM_ROOT", root.path().string()},
                          {"HOME", home.path().string()},
                          {"XDG_DATA_HOME", (home.path() / "data").string()},
                          {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                          {"ZENDRIFT_SIM_ROOT", (home.path() / "sim").string()},
                          {"ZENDRIFT_ALLOW_SOFTWARE_ENCODER", "1"},
                          {"DISPLAY", server.display()},
                          {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string()}});
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (video->readLines(static_cast<std::size_t>(-1), std::chrono::milliseconds(50)).find("\"listener_ready\"") ==
                   std::string::npos &&
               Clock::now() < until && !video->finished()) {
        }
        if (video->readLines(0).find("\"listener_ready\"") == std::string::npos) {
            failure = "the video service did not start: " + video->readLines(0);
            return;
        }
        const shared::MacConnectionCredential credential(pairing.id, pairing.id, pairing.key);
        ipad.emplace(shared::net::Endpoint{"127.0.0.1", credential.port(shared::MacConnectionService::video)},
                     credential.clientParameters(shared::net::ServiceClass::interactiveVideo),
                     testing::FakeIPad::Options{.username = "bench", .password = "bench"});
        ipad->connect();
        // Warm-up: the encoder is open and frames flow.
        if (!ipad->waitFor([](const auto& r) { return r.pictures >= 1; }, 60)) {
            failure = "no frames from the video service: " + video->readLines(0);
            return;
        }
        painter = std::thread([this] {
            for (unsigned i = 0;; ++i) {
                std::unique_lock guard(windowLock);
                paintChanged.wait(guard, [&] { return painting || ending; });
                if (ending) return;
                window->fill(i % 2 ? colourA : colourB);
            }
        });
    }
    ~ScreenBenchWorld() {
        {
            std::lock_guard guard(windowLock);
            ending = true;
        }
        paintChanged.notify_all();
        if (painter.joinable()) painter.join();
        ipad.reset();
        video.reset();
    }
    void paint(bool on) {
        {
            std::lock_guard guard(windowLock);
            painting = on;
        }
        paintChanged.notify_all();
    }
};

ScreenBenchWorld& screenBenchWorld() {
    static auto* world = new ScreenBenchWorld;  // lives until the process ends
    return *world;
}

// The service's frames at the iPad while the window keeps repainting. Bytes per frame come from
// the sizes of the frames as they arrive.
void BM_VideoServiceFrames(benchmark::State& state) {
    auto& world = screenBenchWorld();
    if (!world.failure.empty()) return state.SkipWithError(world.failure.c_str());
    world.paint(true);
    const auto warm = world.ipad->snapshot().frames;
    world.ipad->waitFor([&](const auto& r) { return r.frames >= warm + 3; }, 30);
    std::int64_t frames = 0;
    const auto bytesBefore = world.ipad->snapshot().frameBytes;
    for (auto _ : state) {
        const auto start = world.ipad->snapshot().frames;
        if (!world.ipad->waitFor([&](const auto& r) { return r.frames >= start + screenBenchFrames; }, 60)) {
            state.SkipWithError("frames stopped");
            break;
        }
        frames += screenBenchFrames;
    }
    world.paint(false);
    const auto bytes = world.ipad->snapshot().frameBytes - bytesBefore;
    state.counters["framesPerSecond"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["bytesPerFrame"] = frames ? static_cast<double>(bytes) / static_cast<double>(frames) : 0;
}

int screenBenchUpdates = 0;
std::int64_t screenBenchUpdateBytes = 0;
void screenBenchFinished(rfbClient*) { ++screenBenchUpdates; }
void screenBenchRectangle(rfbClient* client, int, int, int w, int h) {
    screenBenchUpdateBytes += std::int64_t(w) * h * client->format.bitsPerPixel / 8;
}
void screenBenchQuiet(const char*, ...) {}

// A plain screen-sharing client of the same server, raw pixels; none when it cannot connect.
rfbClient* plainRfbClient() {
    rfbClientLog = rfbClientErr = screenBenchQuiet;
    rfbClient* client = rfbGetClient(8, 3, 4);
    std::free(client->serverHost);
    client->serverHost = ::strdup("127.0.0.1");
    client->serverPort = testing::ScreenSharingServer::port;
    client->appData.encodingsString = "raw";
    client->FinishedFrameBufferUpdate = screenBenchFinished;
    client->GotFrameBufferUpdate = screenBenchRectangle;
    return rfbInitClient(client, nullptr, nullptr) ? client : nullptr;  // a failed start frees the client
}
void endPlainRfbClient(rfbClient* client) {
    std::free(client->frameBuffer);  // the caller's, not the library's
    rfbClientCleanup(client);
}
// Handles the server's messages until `updates` framebuffer updates have come; false when the
// session ends or they do not come within 20 s.
bool pumpPlainRfb(rfbClient* client, int updates) {
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (screenBenchUpdates < updates) {
        if (Clock::now() > until) return false;
        if (WaitForMessage(client, 100000) > 0 && !HandleRFBServerMessage(client)) return false;
    }
    return true;
}

// The plain client while the same window repaints.
void BM_PlainRfbUpdates(benchmark::State& state) {
    auto& world = screenBenchWorld();
    if (!world.failure.empty()) return state.SkipWithError(world.failure.c_str());
    rfbClient* client = plainRfbClient();
    if (!client) return state.SkipWithError("no plain session");
    world.paint(true);
    pumpPlainRfb(client, screenBenchUpdates + 3);
    std::int64_t updates = 0;
    const auto bytesBefore = screenBenchUpdateBytes;
    for (auto _ : state) {
        if (!pumpPlainRfb(client, screenBenchUpdates + screenBenchFrames)) {
            state.SkipWithError("plain session ended");
            break;
        }
        updates += screenBenchFrames;
    }
    world.paint(false);
    state.counters["framesPerSecond"] = benchmark::Counter(static_cast<double>(updates), benchmark::Counter::kIsRate);
    state.counters["bytesPerFrame"] =
        updates ? static_cast<double>(screenBenchUpdateBytes - bytesBefore) / static_cast<double>(updates) : 0;
    endPlainRfbClient(client);
}

// The same change to the plain client's framebuffer: what the screen and its server take before
// the video service starts on a frame.
void BM_PlainRfbChangeToPicture(benchmark::State& state) {
    auto& world = screenBenchWorld();
    if (!world.failure.empty()) return state.SkipWithError(world.failure.c_str());
    world.paint(false);
    rfbClient* client = plainRfbClient();
    if (!client) return state.SkipWithError("no plain session");
    // Away from the middle, where the server draws the pointer into a plain client's pixels.
    const int cx = world.server.options().width / 4, cy = world.server.options().height / 4;
    // Red comes first in the client's pixels; it alone tells the two colours apart.
    const auto red = [&] { return client->frameBuffer[(std::size_t(cy) * client->width + cx) * 4]; };
    pumpPlainRfb(client, screenBenchUpdates + 1);
    std::vector<double> micros;
    unsigned next = red() > 0x80 ? colourA : colourB;
    for (auto _ : state) {
        for (int i = 0; i < screenBenchChanges; ++i) {
            const auto start = Clock::now();
            {
                std::lock_guard guard(world.windowLock);
                world.window->fill(next);
            }
            const bool wantRed = (next >> 16) > 0x80;
            const auto until = start + std::chrono::seconds(20);
            while ((red() > 0x80) != wantRed && Clock::now() < until)
                if (!pumpPlainRfb(client, screenBenchUpdates + 1)) break;
            if ((red() > 0x80) != wantRed) {
                state.SkipWithError("the change did not arrive");
                endPlainRfbClient(client);
                return;
            }
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            next = next == colourA ? colourB : colourA;
        }
    }
    zd::bench::reportPercentiles(state, std::move(micros));
    endPlainRfbClient(client);
}

// From the moment the window is repainted to the decoded picture showing it at the iPad.
void BM_ScreenChangeToDecodedPicture(benchmark::State& state) {
    auto& world = screenBenchWorld();
    if (!world.failure.empty()) return state.SkipWithError(world.failure.c_str());
    world.paint(false);
    const int cx = world.server.options().width / 2, cy = world.server.options().height / 2;
    const auto shows = [&](unsigned colour) {
        return [=](const testing::FakeIPad::Record& r) {
            const int y = r.lumaAt(cx, cy);
            return colour == colourA ? (y >= 0 && y < lumaBetween) : y > lumaBetween;
        };
    };
    std::vector<double> micros;
    unsigned next = world.ipad->snapshot().lumaAt(cx, cy) > lumaBetween ? colourA : colourB;
    for (auto _ : state) {
        for (int i = 0; i < screenBenchChanges; ++i) {
            const auto start = Clock::now();
            {
                std::lock_guard guard(world.windowLock);
                world.window->fill(next);
            }
            if (!world.ipad->waitFor(shows(next), 20)) {
                state.SkipWithError("the change did not arrive");
                return;
            }
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            next = next == colourA ? colourB : colourA;
        }
    }
    zd::bench::reportPercentiles(state, std::move(micros));
}

}  // namespace

BENCHMARK(BM_VideoServiceFrames)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainRfbUpdates)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ScreenChangeToDecodedPicture)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PlainRfbChangeToPicture)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv) {
    return zd::bench::runWithRatios(
        argc, argv,
        {{"BM_VideoServiceFrames", "BM_PlainRfbUpdates", zd::bench::Compare::time, "framesPerSecond"},
         {"BM_VideoServiceFrames", "BM_PlainRfbUpdates", zd::bench::Compare::time, "bytesPerFrame"},
         {"BM_ScreenChangeToDecodedPicture", "BM_PlainRfbChangeToPicture", zd::bench::Compare::time, "p50_us"}},
        {{"BM_VideoServiceFrames", "framesPerSecond"},
         {"BM_VideoServiceFrames", "bytesPerFrame"},
         {"BM_PlainRfbUpdates", "framesPerSecond"},
         {"BM_PlainRfbUpdates", "bytesPerFrame"},
         {"BM_ScreenChangeToDecodedPicture", "p50_us"},
         {"BM_ScreenChangeToDecodedPicture", "p99_us"},
         {"BM_PlainRfbChangeToPicture", "p50_us"},
         {"BM_PlainRfbChangeToPicture", "p99_us"}});
}
