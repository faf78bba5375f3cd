// The bundle's video service as the iPad meets it, against a plain libvncclient session of the same
// screen-sharing server, each alone on the server: a painter changes the screen 60 times a second
// and stamps each change with its number, and each client records when a picture showing a change
// (or a later one) reached it. The painter shows one of three contents: flat fills of the whole
// screen, a page of text scrolling up 8 pixels a change, or a new page of text each change. Each
// content is measured in two worlds: a quiet one, and a loaded one in which a competing load of
// the bench's own runs on each CPU it was given (a thread busy for a fixed share of every period,
// --load-duty=0.5 and --load-period-ms=10 by default), for the service's run and the plain
// client's alike. Per round of 160 changes (the first 40 warm up):
//   - frames per second: the distinct changes that reached the client, over the painting's time;
//   - change → picture p50 and p99 over the changes (the service's: decoded at the iPad);
//   - the service's bytes per frame, and their share of a raw frame (width × height × 4);
//   - the service's stages per frame, from its frame trace: the read's wait (its ask to its copy:
//     for the connection's thread, or for a change when none had come), the age at the copy of
//     the oldest change the picture shows, the copy (which converts into the encoder's picture as
//     it copies), the picture's wait for the encoder, the hop to the encoder, the encode, the hop
//     back to the session, send → "ack", and the iPad's decode, with the 90th percentiles of the
//     read's wait and the encode; the encoder's idle time from an "ack" to the next frame's start
//     (median, mean and 90th percentile); the whole-frame copies per encoded frame, and the
//     server's updates that changed pixels per encoded frame;
//   - the frames the service encoded a second, the loop's mean (which sets that rate; its median
//     hides the long encodes), and the pictures that showed no newer change than the one before;
//   - the server's own ceiling: the plain client alone with the painter's fills at 120 changes a
//     second, in the quiet world.
// After the rounds it prints each pair's ratio, a table of every figure for each content and
// world, and the goal rows. The size is 1280×800 unless --screen=WIDTHxHEIGHT says otherwise.
#include <benchmark/benchmark.h>
#include <rfb/rfbclient.h>

#include <signal.h>
#include <time.h>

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
#include "bench/CpuPlacement.hpp"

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
double loadDuty = 0.5, loadPeriodMs = 10;

using Content = PatternWindow::Content;

// What a round paints, and whether the competing load runs meanwhile.
struct Scene {
    Content content;
    bool loaded;
};

const char* contentName(Content content) {
    switch (content) {
    case Content::fills: return "fills";
    case Content::scrollingText: return "scrollingText";
    case Content::textPages: return "textPages";
    }
    return "";
}

std::string sceneName(const std::string& side, const Scene& scene) {
    return side + "/" + contentName(scene.content) + "/" + (scene.loaded ? "loaded" : "quiet");
}

// The loaded world: on each CPU the bench was given, a thread of its own that spins for
// `loadDuty` of every period and sleeps the rest, for as long as the load is held.
class CompetingLoad {
public:
    explicit CompetingLoad(bool on) {
        if (!on) return;
        for (std::size_t cpu = 0; cpu < zd::bench::allowedCpus().size(); ++cpu)
            threads_.emplace_back([this, cpu] { run(cpu); });
    }
    ~CompetingLoad() {
        ending_ = true;
        for (auto& t : threads_) t.join();
    }
    CompetingLoad(const CompetingLoad&) = delete;
    CompetingLoad& operator=(const CompetingLoad&) = delete;

private:
    static long long nanos(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }
    void run(std::size_t cpu) {
        zd::bench::runOnAllowedCpu(cpu);
        const auto period = static_cast<long long>(loadPeriodMs * 1e6);
        const auto busy = static_cast<long long>(loadPeriodMs * 1e6 * loadDuty);
        timespec next{}, now{};
        ::clock_gettime(CLOCK_MONOTONIC, &next);
        while (!ending_) {
            // Busy until its share of this period has passed (a thread that was kept from its CPU
            // does not make up for it).
            const long long start = nanos(next);
            do ::clock_gettime(CLOCK_MONOTONIC, &now);
            while (nanos(now) < start + busy && !ending_);
            next.tv_nsec += period;
            while (next.tv_nsec >= 1'000'000'000) {
                next.tv_nsec -= 1'000'000'000;
                ++next.tv_sec;
            }
            ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
    }

    std::atomic<bool> ending_{false};
    std::vector<std::thread> threads_;
};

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
void plainClient(benchmark::State& state, Scene scene) {
    auto& world = screenBenchWorld();
    if (!world.failure.empty()) return state.SkipWithError(world.failure.c_str());
    for (auto _ : state) {
        if (!world.serverAlone()) return state.SkipWithError("another client stayed on the server");
        CompetingLoad load(scene.loaded);
        Sightings sightings;
        PlainClient client(sightings);
        if (!client.connected() || !client.waitForFirstPicture()) return state.SkipWithError("no plain session");
        const auto changes = world.window->paintChanges(screenHz, roundChanges, scene.content);
        if (!changes) return state.SkipWithError("the painter stopped");
        const auto until = Clock::now() + std::chrono::seconds(2);
        while (!sightings.reached(changes->back().number) && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        reportRound(state, figuresOf(*changes, sightings.taken(), warmChanges));
    }
}

// The server's own ceiling: the plain client alone with the painter at twice the screen's rate.
void serverCeiling(benchmark::State& state) {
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
void videoService(benchmark::State& state, Scene scene) {
    auto& world = screenBenchWorld();
    if (!world.failure.empty()) return state.SkipWithError(world.failure.c_str());
    for (auto _ : state) {
        if (!world.serverAlone()) return state.SkipWithError("another client stayed on the server");
        CompetingLoad load(scene.loaded);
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
        const auto changes = world.window->paintChanges(screenHz, roundChanges, scene.content);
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
        int copies = 0, updates = 0;
        for (const auto& line : world.newTraceLines()) {
            std::istringstream in(line);
            std::string kind;
            in >> kind;
            if (kind == "update") {
                long long arrived = 0;
                in >> arrived;
                if (at(arrived) >= f.from && at(arrived) <= f.to) ++updates;
            } else if (kind == "copy") {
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
        std::vector<double> readWait, changeAge, copy, pending, toEncoder, encode, hop, sendAck, loop, idle;
        for (std::size_t i = 0; i < traced.size(); ++i) {
            const auto& t = traced[i];
            readWait.push_back(millis(t.copyStart - t.asked));
            changeAge.push_back(millis(t.copyStart - t.updated));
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
        state.counters["stage0_readWait_ms"] = median(readWait);
        state.counters["stage1_changeAge_ms"] = median(changeAge);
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
        const auto p90 = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v.empty() ? 0 : zd::bench::percentileOfSorted(v, 0.9);
        };
        state.counters["stage5_encode_p90_ms"] = p90(encode);
        state.counters["stage0_readWait_p90_ms"] = p90(readWait);
        state.counters["idleAfterAck_p90_ms"] = p90(idle);
        state.counters["copiesPerFrame"] = traced.empty() ? 0 : double(copies) / double(traced.size());
        state.counters["updatesPerFrame"] = traced.empty() ? 0 : double(updates) / double(traced.size());
    }
}

// The figures of the table, each with its label: the service's own, and three of the plain client's.
const std::vector<std::pair<std::string, std::string>> serviceFigures = {
    {"framesPerSecond", "frames per second"},
    {"p50_ms", "change → picture p50, ms"},
    {"p99_ms", "change → picture p99, ms"},
    {"missed", "changes never shown"},
    {"bytesPerFrame", "bytes per frame"},
    {"rawFramePercent", "share of a raw frame, %"},
    {"copiesPerFrame", "whole-frame copies per frame"},
    {"updatesPerFrame", "server's updates per frame"},
    {"encodedPerSecond", "frames encoded a second"},
    {"stalePictures", "pictures with nothing new"},
    {"frameLoop_ms", "frame loop, ms"},
    {"frameLoopMean_ms", "frame loop mean, ms"},
    {"idleAfterAck_ms", "encoder idle after an ack, ms"},
    {"idleAfterAckMean_ms", "encoder idle after an ack, mean, ms"},
    {"idleAfterAck_p90_ms", "encoder idle after an ack, p90, ms"},
    {"stage0_readWait_ms", "0 the read waits, ms"},
    {"stage0_readWait_p90_ms", "0 the read waits p90, ms"},
    {"stage1_changeAge_ms", "1 oldest change's age at the copy, ms"},
    {"stage2_copy_ms", "2 copy and convert, ms"},
    {"stage3_encoderWait_ms", "3 picture waits for the encoder, ms"},
    {"stage4_toEncoder_ms", "4 hop to the encoder, ms"},
    {"stage5_encode_ms", "5 encode, ms"},
    {"stage5_encode_p90_ms", "5 encode p90, ms"},
    {"stage6_hop_ms", "6 hop back, ms"},
    {"stage7_sendToAck_ms", "7 send → ack, ms"},
    {"stage8_decode_ms", "8 decode at the iPad, ms"},
};
const std::vector<std::pair<std::string, std::string>> plainFigures = {
    {"framesPerSecond", "plain: frames per second"},
    {"p50_ms", "plain: change → picture p50, ms"},
    {"p99_ms", "plain: change → picture p99, ms"},
};

std::vector<Scene> allScenes() {
    std::vector<Scene> out;
    for (const auto content : {Content::fills, Content::scrollingText, Content::textPages})
        for (const bool loaded : {false, true}) out.push_back({content, loaded});
    return out;
}

// Padded to a width in characters (the labels and cells hold a few that take more than a byte).
std::string padded(std::string text, std::size_t width) {
    std::size_t characters = 0;
    for (const unsigned char c : text) characters += (c & 0xC0) != 0x80;
    if (characters < width) text.append(width - characters, ' ');
    return text;
}

std::string cell(const zd::bench::Spread& s) {
    if (s.count == 0) return "-";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f [%.2f–%.2f]", s.median, s.least, s.most);
    return text;
}

// Every figure for each content and world (median [least–most] over the rounds), then the goal
// rows with their spread.
void printScenes(const zd::bench::RatioReporter& reporter) {
    using zd::bench::spreadOf;
    const auto scenes = allScenes();
    std::string heading = "\n" + padded("median [range] over the rounds", 40);
    for (const auto& scene : scenes) heading += " " + padded(sceneName("", scene).substr(1), 26);
    std::printf("%s\n", heading.c_str());
    const auto row = [&](const std::string& label, const std::string& side, const std::string& counter) {
        std::string line = padded(label, 40);
        for (const auto& scene : scenes)
            line += " " + padded(cell(spreadOf(reporter.values(sceneName(side, scene), counter))), 26);
        std::printf("%s\n", line.c_str());
    };
    for (const auto& [counter, label] : serviceFigures) row(label, "VideoService", counter);
    for (const auto& [counter, label] : plainFigures) row(label, "PlainClient", counter);

    // Per round: the service's figure against the plain client's of the same round.
    const auto paired = [&](const Scene& scene, const std::string& counter, bool ratio) {
        const auto c = reporter.values(sceneName("VideoService", scene), counter);
        const auto b = reporter.values(sceneName("PlainClient", scene), counter);
        std::vector<double> out;
        for (std::size_t i = 0; i < std::min(c.size(), b.size()); ++i)
            if (!ratio || b[i] > 0) out.push_back(ratio ? c[i] / b[i] : c[i] - b[i]);
        return spreadOf(out);
    };
    const auto describe = zd::bench::RatioReporter::describe;
    std::printf("\ngoal rows at %dx%d (load: %.0f %% of every %.0f ms on each CPU)\n", screenWidth, screenHeight,
                loadDuty * 100, loadPeriodMs);
    for (const auto content : {Content::fills, Content::scrollingText, Content::textPages})
        std::printf("encoder idle after an ack p50, %s, loaded (≤ 1 ms) = %s\n", contentName(content),
                    describe(spreadOf(reporter.values(sceneName("VideoService", {content, true}), "idleAfterAck_ms"))).c_str());
    std::printf("fps ratio, scrollingText, quiet (≥ 0.8) = %s\n",
                describe(paired({Content::scrollingText, false}, "framesPerSecond", true)).c_str());
    std::printf("fps ratio, fills, loaded, plain in the same world (≥ 0.7) = %s\n",
                describe(paired({Content::fills, true}, "framesPerSecond", true)).c_str());
    for (const auto content : {Content::fills, Content::scrollingText, Content::textPages})
        std::printf("change → picture p50 over plain, %s, quiet (≤ 25 ms) = %s\n", contentName(content),
                    describe(paired({content, false}, "p50_ms", false)).c_str());
    std::vector<double> copies;
    for (const auto& scene : scenes)
        for (const double v : reporter.values(sceneName("VideoService", scene), "copiesPerFrame")) copies.push_back(v);
    std::printf("whole-frame copies per encoded frame, every content and world (≤ 1.0) = %s\n",
                describe(spreadOf(copies)).c_str());
}

}  // namespace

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
        if (std::strncmp(argv[i], "--load-duty=", 12) == 0) {
            if (std::sscanf(argv[i] + 12, "%lf", &loadDuty) != 1 || loadDuty <= 0 || loadDuty >= 1) {
                std::fprintf(stderr, "--load-duty=SHARE, above 0 and below 1\n");
                return 2;
            }
            continue;
        }
        if (std::strncmp(argv[i], "--load-period-ms=", 17) == 0) {
            if (std::sscanf(argv[i] + 17, "%lf", &loadPeriodMs) != 1 || loadPeriodMs < 1 || loadPeriodMs > 1000) {
                std::fprintf(stderr, "--load-period-ms=MS, 1 to 1000\n");
                return 2;
            }
            continue;
        }
        args.push_back(argv[i]);
    }
    std::printf("screen %dx%d, changes %.0f a second; loaded world: %.0f %% of every %.0f ms on each of %zu CPUs\n",
                screenWidth, screenHeight, screenHz, loadDuty * 100, loadPeriodMs, zd::bench::allowedCpus().size());
    std::vector<zd::bench::Pair> pairs;
    for (const auto& scene : allScenes()) {
        const auto service = sceneName("VideoService", scene), plain = sceneName("PlainClient", scene);
        benchmark::RegisterBenchmark(service.c_str(), [scene](benchmark::State& state) { videoService(state, scene); })
            ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
        benchmark::RegisterBenchmark(plain.c_str(), [scene](benchmark::State& state) { plainClient(state, scene); })
            ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
        pairs.push_back({service, plain, zd::bench::Compare::time, "framesPerSecond"});
        pairs.push_back({service, plain, zd::bench::Compare::difference, "p50_ms"});
        pairs.push_back({service, plain, zd::bench::Compare::difference, "p99_ms"});
    }
    benchmark::RegisterBenchmark("ServerCeiling", serverCeiling)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
    const int status = zd::bench::runWithRatios(
        static_cast<int>(args.size()), args.data(), pairs,
        {{"ServerCeiling", "framesPerSecond"}, {"ServerCeiling", "changesPerSecond"}}, printScenes);
    screenBenchWorldHeld.reset();
    return status;
}
