// The bundle's video service as the iPad meets it, against a plain libvncclient session of the same
// screen-sharing server, each alone on the server: a painter changes the whole screen 60 times a
// second and stamps each change with its number, and each client records when a picture showing
// a change (or a later one) reached it. Per round of 160 changes (the first 40 warm up):
//   - frames per second: the distinct changes that reached the client, over the painting's time;
//   - change → picture p50 and p99 over the changes (the service's: decoded at the iPad);
//   - the service's bytes per frame, and their share of a raw frame (width × height × 4);
//   - the service's stages per frame, from its frame trace: the server's answer (the ask to the
//     picture's read, which a change waits for on top of its wait for the ask), the update's wait
//     for a copy, the copy (which converts into the encoder's picture as it copies), the picture's
//     wait for the encoder, the hop to the encoder, the encode, the hop back to the session,
//     send → "ack", and the iPad's decode; the encoder's idle time from an "ack" to the next
//     frame's start (median and mean); and the whole-frame copies per encoded frame;
//   - the frames the service encoded a second, the loop's mean (which sets that rate; its median
//     hides the long encodes), and the pictures that showed no newer change than the one before;
//   - the server's own ceiling: the plain client alone with the painter at 120 changes a second.
// The size is 1280×800 unless --screen=WIDTHxHEIGHT says otherwise.
#include <benchmark/benchmark.h>
#include <rfb/rfbclient.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
using testing::PatternWindow;

constexpr double screenHz = 60;
// The server sends the first changes after a while at rest late, to either client: they warm up.
constexpr int roundChanges = 160, warmChanges = 40;
// The ceiling's painter: twice the screen's rate, more than the server is asked to keep up with
// (faster, the painter and the X server take the two cores from the server).
constexpr double ceilingHz = 120;
constexpr int ceilingChanges = 250;

int screenWidth = 1280, screenHeight = 800;

double millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
    return v.empty() ? 0 : zd::bench::spreadOf(std::move(v)).median;
}

double mean(const std::vector<double>& v) {
    return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
}

// Pictures as they reached a client: the stamp each showed and when.
class Sightings {
public:
    void add(std::uint32_t stamp, Clock::time_point at) {
        std::lock_guard guard(lock_);
        seen_.push_back({stamp, at});
    }
    std::vector<std::pair<std::uint32_t, Clock::time_point>> taken() {
        std::lock_guard guard(lock_);
        return std::move(seen_);
    }
    bool reached(std::uint32_t stamp) {
        std::lock_guard guard(lock_);
        return std::any_of(seen_.begin(), seen_.end(), [&](const auto& s) { return s.first == (stamp & 0xFFFF); });
    }

private:
    std::mutex lock_;
    std::vector<std::pair<std::uint32_t, Clock::time_point>> seen_;
};

struct RoundFigures {
    double framesPerSecond = 0, p50 = 0, p99 = 0;
    int missed = 0;
    Clock::time_point from, to;
};

// The changes after the warm-up against what the client saw: a change counts as shown by the
// first picture of it or of a later change.
RoundFigures figuresOf(const std::vector<PatternWindow::Change>& changes,
                       const std::vector<std::pair<std::uint32_t, Clock::time_point>>& seen, int warm) {
    RoundFigures f;
    if (static_cast<int>(changes.size()) <= warm + 1) return f;
    const std::uint32_t first = changes.front().number;
    const std::uint32_t base = changes[warm].number, last = changes.back().number;
    f.from = changes[warm].drawn;
    f.to = changes.back().drawn;
    // Stamps are 16 bits: each is read as the nearest number at or after the round's first.
    std::vector<std::pair<std::uint32_t, Clock::time_point>> numbered;
    for (const auto& [stamp, at] : seen) {
        const std::uint32_t n = first + ((stamp - first) & 0xFFFF);
        if (n <= last) numbered.push_back({n, at});
    }
    std::set<std::uint32_t> distinct;
    for (const auto& s : numbered)
        if (s.first >= base) distinct.insert(s.first);
    f.framesPerSecond = static_cast<double>(distinct.size()) / std::chrono::duration<double>(f.to - f.from).count();
    std::vector<double> latencies;
    std::size_t i = 0;
    std::uint32_t newest = 0;
    for (int c = warm; c < static_cast<int>(changes.size()); ++c) {
        while (i < numbered.size() && newest < changes[c].number) newest = std::max(newest, numbered[i++].first);
        if (newest < changes[c].number) {
            ++f.missed;
            continue;
        }
        latencies.push_back(millis(numbered[i - 1].second - changes[c].drawn));
    }
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        const auto at = [&](double q) {
            return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(q * latencies.size()))];
        };
        f.p50 = at(0.5);
        f.p99 = at(0.99);
    }
    return f;
}

void reportRound(benchmark::State& state, const RoundFigures& f) {
    state.counters["framesPerSecond"] = f.framesPerSecond;
    state.counters["p50_ms"] = f.p50;
    state.counters["p99_ms"] = f.p99;
    state.counters["missed"] = f.missed;
}

// The server at the size, polling fast; the painter's window; the video service from the bundle
// over a temporary system root with the shared pairing, tracing its frames; all inside the
// server's namespace.
struct ScreenBenchWorld {
    testing::ScreenSharingServer server{{.width = screenWidth, .height = screenHeight, .fastPoll = true}};
    std::optional<testing::ScreenSharingServer::Inside> inside;
    std::optional<PatternWindow> window;
    files::TemporaryDirectory root = files::TemporaryDirectory::create("zd-screen-bench-root-");
    files::TemporaryDirectory home = files::TemporaryDirectory::create("zd-screen-bench-home-");
    std::optional<testing::Program> video;
    std::optional<shared::MacConnectionCredential> credential;
    std::streamoff traceRead = 0;
    std::string failure;

    std::filesystem::path traceFile() const { return home.path() / "frames.trace"; }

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
                          {"ZENDRIFT_VIDEO_FRAME_TRACE", traceFile().string()},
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
        credential.emplace(pairing.id, pairing.id, pairing.key);
    }

    ~ScreenBenchWorld() {
        if (!video || video->finished()) return;
        video->signal(SIGTERM);
        video->wait();
    }

    // No client on the server, so that the one measured next is alone on it.
    bool serverAlone() const {
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < until) {
            std::ifstream tcp("/proc/thread-self/net/tcp");
            std::string line;
            std::getline(tcp, line);
            int connected = 0;
            while (std::getline(tcp, line)) {
                std::istringstream fields(line);
                std::string slot, local, remote, state;
                fields >> slot >> local >> remote >> state;
                if (local.size() > 5 && local.substr(local.size() - 5) == ":170C" && state == "01") ++connected;
            }
            if (connected == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // The trace lines written since the last call.
    std::vector<std::string> newTraceLines() {
        std::ifstream in(traceFile());
        in.seekg(traceRead);
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line))
            if (!in.eof()) out.push_back(line);
        in.clear();
        traceRead = in.tellg() >= 0 ? std::streamoff(in.tellg()) : traceRead;
        video->readLines(0, std::chrono::milliseconds(0));  // its output pipe never fills
        return out;
    }
};

// Made by the first benchmark that runs, and ended by main once they all have, so that the
// service ends in its order and the folders of the world and of the server go with it.
std::unique_ptr<ScreenBenchWorld> screenBenchWorldHeld;

ScreenBenchWorld& screenBenchWorld() {
    if (!screenBenchWorldHeld) screenBenchWorldHeld = std::make_unique<ScreenBenchWorld>();
    return *screenBenchWorldHeld;
}

void screenBenchQuiet(const char*, ...) {}

// A plain screen-sharing client of the server, raw pixels, its messages handled on a thread of
// its own; every update's stamp is seen as it completes.
class PlainClient {
public:
    explicit PlainClient(Sightings& sightings) : sightings_(sightings) {
        rfbClientLog = rfbClientErr = screenBenchQuiet;
        client_ = rfbGetClient(8, 3, 4);
        std::free(client_->serverHost);
        client_->serverHost = ::strdup("127.0.0.1");
        client_->serverPort = testing::ScreenSharingServer::port;
        client_->appData.encodingsString = "raw";
        client_->FinishedFrameBufferUpdate = finished;
        rfbClientSetClientData(client_, &tag, this);
        if (!rfbInitClient(client_, nullptr, nullptr)) {
            client_ = nullptr;  // a failed start frees the client
            return;
        }
        thread_ = std::thread([this] {
            while (!ending_)
                if (WaitForMessage(client_, 20000) > 0 && !HandleRFBServerMessage(client_)) break;
        });
    }
    ~PlainClient() {
        ending_ = true;
        if (thread_.joinable()) thread_.join();
        if (!client_) return;
        std::free(client_->frameBuffer);  // the caller's, not the library's
        rfbClientCleanup(client_);
    }
    bool connected() const { return client_ != nullptr; }
    // The whole screen, which the server sends first, has come.
    bool waitForFirstPicture() const {
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (updates_ == 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return updates_ > 0;
    }

private:
    static inline int tag;
    static void finished(rfbClient* c) {
        auto* self = static_cast<PlainClient*>(rfbClientGetClientData(c, &tag));
        const auto now = Clock::now();
        ++self->updates_;
        const auto stamp = PatternWindow::stampOf([c](int x, int y) {
            return x < c->width && y < c->height && c->frameBuffer[(std::size_t(y) * c->width + x) * 4 + 1] > 0x80;
        });
        if (stamp) self->sightings_.add(*stamp, now);
    }

    Sightings& sightings_;
    rfbClient* client_ = nullptr;
    std::atomic<bool> ending_{false};
    std::atomic<int> updates_{0};
    std::thread thread_;
};

// The plain client alone while the screen changes 60 times a second.
void BM_PlainClient(benchmark::State& state) {
    auto& world = screenBenchWorld();
    if (!world.failure.empty()) return state.SkipWithError(world.failure.c_str());
    for (auto _ : state) {
        if (!world.serverAlone()) return state.SkipWithError("another client stayed on the server");
        Sightings sightings;
        PlainClient client(sightings);
        if (!client.connected() || !client.waitForFirstPicture()) return state.SkipWithError("no plain session");
        const auto changes = world.window->paintChanges(screenHz, roundChanges);
        if (!changes) return state.SkipWithError("the painter stopped");
        const auto until = Clock::now() + std::chrono::seconds(2);
        while (!sightings.reached(changes->back().number) && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        reportRound(state, figuresOf(*changes, sightings.taken(), warmChanges));
    }
}

// The server's own ceiling: the plain client alone with the painter at twice the screen's rate.
void BM_ServerCeiling(benchmark::State& state) {
    auto& world = screenBenchWorld();
    if (!world.failure.empty()) return state.SkipWithError(world.failure.c_str());
    for (auto _ : state) {
        if (!world.serverAlone()) return state.SkipWithError("another client stayed on the server");
        Sightings sightings;
        PlainClient client(sightings);
        if (!client.connected() || !client.waitForFirstPicture()) return state.SkipWithError("no plain session");
        const auto changes = world.window->paintChanges(ceilingHz, ceilingChanges);
        if (!changes) return state.SkipWithError("the painter stopped");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto f = figuresOf(*changes, sightings.taken(), warmChanges);
        state.counters["framesPerSecond"] = f.framesPerSecond;
        state.counters["changesPerSecond"] =
            (ceilingChanges - warmChanges - 1) / std::chrono::duration<double>(f.to - f.from).count();
    }
}

struct TracedFrame {
    std::uint64_t number = 0;
    Clock::time_point asked, updated, copyStart, copyEnd, queued, started, encoded, completed, sent, acked;
};

// The service alone while the screen changes 60 times a second, through a new iPad session.
void BM_VideoService(benchmark::State& state) {
    auto& world = screenBenchWorld();
    if (!world.failure.empty()) return state.SkipWithError(world.failure.c_str());
    for (auto _ : state) {
        if (!world.serverAlone()) return state.SkipWithError("another client stayed on the server");
        world.newTraceLines();
        Sightings sightings;
        std::mutex decodeLock;
        std::vector<std::pair<Clock::time_point, double>> decodes;
        testing::FakeIPad ipad(
            shared::net::Endpoint{"127.0.0.1", world.credential->port(shared::MacConnectionService::video)},
            world.credential->clientParameters(shared::net::ServiceClass::interactiveVideo),
            testing::FakeIPad::Options{
                .username = "bench",
                .password = "bench",
                .onPicture = [&](const shared::VideoImageBuffer& picture, Clock::duration decoding) {
                    const auto now = Clock::now();
                    const auto stamp = PatternWindow::stampOf([&](int x, int y) {
                        return x < picture.width && y < picture.height &&
                               picture.luma[std::size_t(y) * picture.lumaBytesPerRow + x] > 0x80;
                    });
                    if (stamp) sightings.add(*stamp, now);
                    std::lock_guard guard(decodeLock);
                    decodes.push_back({now, millis(decoding)});
                }});
        ipad.connect();
        if (!ipad.waitFor([](const auto& r) { return r.pictures >= 1; }, 60))
            return state.SkipWithError("no frames from the video service");
        const auto framesBefore = ipad.snapshot();
        const auto changes = world.window->paintChanges(screenHz, roundChanges);
        if (!changes) return state.SkipWithError("the painter stopped");
        const auto until = Clock::now() + std::chrono::seconds(3);
        while (!sightings.reached(changes->back().number) && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto after = ipad.snapshot();
        ipad.close();
        const auto seen = sightings.taken();
        const auto f = figuresOf(*changes, seen, warmChanges);
        reportRound(state, f);
        // Pictures that showed no change newer than the one before them: encoded work that the
        // frame rate does not count.
        int stale = 0, shown = 0;
        std::uint32_t newestSeen = 0;
        for (const auto& [stamp, when] : seen) {
            if (when < f.from || when > f.to + std::chrono::seconds(3)) continue;
            ++shown;
            if (shown > 1 && ((stamp - newestSeen) & 0xFFFF) == 0) ++stale;
            if (shown == 1 || (((stamp - newestSeen) & 0xFFFF) < 0x8000)) newestSeen = stamp;
        }
        state.counters["stalePictures"] = stale;

        const auto frames = after.frames - framesBefore.frames;
        const double bytes = frames ? double(after.frameBytes - framesBefore.frameBytes) / double(frames) : 0;
        state.counters["bytesPerFrame"] = bytes;
        state.counters["rawFramePercent"] = 100 * bytes / (double(screenWidth) * screenHeight * 4);

        // The stages of the frames whose first update came while the round was measured.
        const auto at = [](long long ns) { return Clock::time_point(std::chrono::nanoseconds(ns)); };
        std::vector<TracedFrame> traced;
        int copies = 0;
        for (const auto& line : world.newTraceLines()) {
            std::istringstream in(line);
            std::string kind;
            in >> kind;
            if (kind == "copy") {
                long long start = 0, end = 0;
                in >> start >> end;
                if (at(start) >= f.from && at(start) <= f.to) ++copies;
            } else if (kind == "frame") {
                long long t[10] = {};
                TracedFrame fr;
                in >> fr.number;
                for (auto& v : t) in >> v;
                fr.asked = at(t[0]), fr.updated = at(t[1]), fr.copyStart = at(t[2]), fr.copyEnd = at(t[3]);
                fr.queued = at(t[4]), fr.started = at(t[5]), fr.encoded = at(t[6]), fr.completed = at(t[7]);
                fr.sent = at(t[8]), fr.acked = at(t[9]);
                if (in && fr.copyStart >= f.from && fr.copyStart <= f.to) traced.push_back(fr);
            }
        }
        std::vector<double> answer, wait, copy, pending, toEncoder, encode, hop, sendAck, loop, idle;
        for (std::size_t i = 0; i < traced.size(); ++i) {
            const auto& t = traced[i];
            answer.push_back(millis(t.copyStart - t.asked));
            wait.push_back(millis(t.copyStart - t.updated));
            copy.push_back(millis(t.copyEnd - t.copyStart));
            pending.push_back(millis(t.queued - t.copyEnd));
            toEncoder.push_back(millis(t.started - t.queued));
            encode.push_back(millis(t.encoded - t.started));
            hop.push_back(millis(t.completed - t.encoded));
            sendAck.push_back(millis(t.acked - t.sent));
            if (i > 0 && t.number == traced[i - 1].number + 1) {
                loop.push_back(millis(t.acked - traced[i - 1].acked));
                idle.push_back(millis(t.queued - traced[i - 1].acked));
            }
        }
        std::vector<double> decoded;
        for (const auto& [when, ms] : decodes)
            if (when >= f.from && when <= f.to + std::chrono::seconds(3)) decoded.push_back(ms);
        state.counters["stage0_serverAnswer_ms"] = median(answer);
        state.counters["stage1_updateWait_ms"] = median(wait);
        state.counters["stage2_copy_ms"] = median(copy);
        state.counters["stage3_encoderWait_ms"] = median(pending);
        state.counters["stage4_toEncoder_ms"] = median(toEncoder);
        state.counters["stage5_encode_ms"] = median(encode);
        state.counters["stage6_hop_ms"] = median(hop);
        state.counters["stage7_sendToAck_ms"] = median(sendAck);
        state.counters["stage8_decode_ms"] = median(decoded);
        state.counters["frameLoop_ms"] = median(loop);
        state.counters["idleAfterAck_ms"] = median(idle);
        state.counters["idleAfterAckMean_ms"] = mean(idle);
        // The loop's mean, not its median, sets the rate: a few long encodes cost frames.
        state.counters["frameLoopMean_ms"] = mean(loop);
        state.counters["encodedPerSecond"] =
            double(traced.size()) / std::chrono::duration<double>(f.to - f.from).count();
        std::sort(encode.begin(), encode.end());
        state.counters["stage5_encode_p90_ms"] =
            encode.empty() ? 0 : encode[std::min(encode.size() - 1, encode.size() * 9 / 10)];
        state.counters["copiesPerFrame"] = traced.empty() ? 0 : double(copies) / double(traced.size());
    }
}

}  // namespace

BENCHMARK(BM_VideoService)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PlainClient)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ServerCeiling)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--screen=", 9) == 0) {
            if (std::sscanf(argv[i] + 9, "%dx%d", &screenWidth, &screenHeight) != 2 || screenWidth < 640 ||
                screenHeight < 480) {
                std::fprintf(stderr, "--screen=WIDTHxHEIGHT, at least 640x480\n");
                return 2;
            }
            continue;
        }
        args.push_back(argv[i]);
    }
    std::printf("screen %dx%d, changes %.0f a second\n", screenWidth, screenHeight, screenHz);
    const std::vector<std::pair<std::string, std::string>> figures = {
        {"BM_VideoService", "framesPerSecond"},      {"BM_PlainClient", "framesPerSecond"},
        {"BM_ServerCeiling", "framesPerSecond"},     {"BM_ServerCeiling", "changesPerSecond"},
        {"BM_VideoService", "p50_ms"},               {"BM_PlainClient", "p50_ms"},
        {"BM_VideoService", "p99_ms"},               {"BM_PlainClient", "p99_ms"},
        {"BM_VideoService", "missed"},               {"BM_PlainClient", "missed"},
        {"BM_VideoService", "bytesPerFrame"},        {"BM_VideoService", "rawFramePercent"},
        {"BM_VideoService", "copiesPerFrame"},       {"BM_VideoService", "encodedPerSecond"},
        {"BM_VideoService", "stalePictures"},        {"BM_VideoService", "frameLoop_ms"},
        {"BM_VideoService", "frameLoopMean_ms"},     {"BM_VideoService", "stage5_encode_p90_ms"},
        {"BM_VideoService", "idleAfterAck_ms"},      {"BM_VideoService", "idleAfterAckMean_ms"},
        {"BM_VideoService", "stage0_serverAnswer_ms"}, {"BM_VideoService", "stage1_updateWait_ms"},
        {"BM_VideoService", "stage2_copy_ms"},
        {"BM_VideoService", "stage3_encoderWait_ms"}, {"BM_VideoService", "stage4_toEncoder_ms"},
        {"BM_VideoService", "stage5_encode_ms"},     {"BM_VideoService", "stage6_hop_ms"},
        {"BM_VideoService", "stage7_sendToAck_ms"},  {"BM_VideoService", "stage8_decode_ms"}};
    const int status = zd::bench::runWithRatios(
        static_cast<int>(args.size()), args.data(),
        {{"BM_VideoService", "BM_PlainClient", zd::bench::Compare::time, "framesPerSecond"},
         {"BM_VideoService", "BM_PlainClient", zd::bench::Compare::difference, "p50_ms"},
         {"BM_VideoService", "BM_PlainClient", zd::bench::Compare::difference, "p99_ms"}},
        figures);
    screenBenchWorldHeld.reset();
    return status;
}
