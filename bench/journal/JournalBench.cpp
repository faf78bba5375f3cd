// What RuntimeJournal::record costs its caller, per call: paced (one line now and then, the writer
// idle in between) and in a burst (lines back to back while the writer is busy with the earlier
// ones), each with its p50 and p99 in microseconds. The baseline is the least a caller can pay to
// hand a line over: the clocks read and both texts copied into a reused buffer under a lock.
// Each warms itself up: the library's warm-up would count only the manual per-call times.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "ControllerCore/Storage/RuntimeJournal.hpp"
#include "Platform/ProcessInfo.hpp"
#include "Support/Runtime.hpp"
#include "Support/SafeFile.hpp"
#include "bench/BaselineRatio.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using zd::core::RuntimeJournal;

constexpr int burstLength = 256;
constexpr auto pause = std::chrono::microseconds(200);
// Enough for the writer to settle into its rounds before anything is counted.
constexpr int warmUpLines = 500;

// Waits without giving the processor away, as a busy caller would be between two lines.
void spin(std::chrono::microseconds d) {
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
    }
}

// Lines as the controller writes them: mostly short, some long (Chinese text, within the cut).
struct Line {
    std::string event, detail;
};
const std::vector<Line>& lines() {
    static const std::vector<Line> all = [] {
        std::vector<Line> v;
        v.push_back({"request.begin", " id=6F1C2A9E-3B7D-4E55-9A0B-2C1D3E4F5A6B command=ipad source=cli"});
        v.push_back({"readiness.check", " result=ready link=usb elapsed=0.214"});
        std::string chinese;
        while (chinese.size() < 420) chinese += "控制器未能启动，请检查连接。";
        v.push_back({"native.reply", " message=" + chinese});
        v.push_back({"heartbeat", " mode=mac phase=idle"});
        return v;
    }();
    return all;
}

// The least a hand-over can cost: the two clocks, the (cached) pid and both texts into a reused
// buffer.
class BareCapture {
public:
    void record(std::string_view event, std::string_view detail) {
        timespec wall{}, up{};
        ::clock_gettime(CLOCK_REALTIME, &wall);
        ::clock_gettime(CLOCK_MONOTONIC, &up);
        std::lock_guard lock(mutex_);
        if (bytes_.size() > (1 << 20)) bytes_.clear();
        bytes_.append(event).append(detail);
        stamps_[0] = static_cast<double>(wall.tv_sec) + static_cast<double>(zd::processIdentifier());
        stamps_[1] = static_cast<double>(up.tv_nsec);
        benchmark::DoNotOptimize(stamps_);
    }
    void flush() {}

private:
    std::mutex mutex_;
    std::string bytes_ = std::string(2 << 20, '\0');
    double stamps_[2] = {};
};

class JournalRig {
public:
    JournalRig()
        : queue_(runtime_.makeBlockingQueue(std::string(RuntimeJournal::queueLabel))),
          journal_(folder_.path() / "diagnostics" / "runtime.jsonl", RuntimeJournal::defaultMaximumBytes, queue_) {}
    void record(std::string_view event, std::string_view detail) { journal_.record(event, detail); }
    // Until the lines are written.
    void flush() {
        journal_.flush();
        queue_->sync([] {});
    }

private:
    zd::Runtime runtime_;
    std::shared_ptr<zd::Queue> queue_;
    zd::files::TemporaryDirectory folder_ = zd::files::TemporaryDirectory::create("bench-journal-");
    RuntimeJournal journal_;
};

template <class Rig>
double timedRecord(Rig& rig, std::size_t n) {
    const auto& line = lines()[n % lines().size()];
    const auto start = Clock::now();
    rig.record(line.event, line.detail);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// One line per iteration, then a pause that is not counted, so the writer is idle at every call.
template <class Rig>
void paced(benchmark::State& state) {
    Rig rig;
    std::vector<double> micros;
    std::size_t n = 0;
    for (int i = 0; i < warmUpLines; ++i) {
        timedRecord(rig, n++);
        spin(pause);
    }
    rig.flush();
    for (auto _ : state) {
        const double us = timedRecord(rig, n++);
        micros.push_back(us);
        state.SetIterationTime(us / 1e6);
        spin(pause);
    }
    rig.flush();
    zd::bench::reportPercentiles(state, std::move(micros));
}

// A burst of lines back to back per iteration; the writer catches up between bursts, uncounted.
template <class Rig>
void burst(benchmark::State& state) {
    Rig rig;
    std::vector<double> micros;
    std::size_t n = 0;
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < burstLength; ++i) timedRecord(rig, n++);
        rig.flush();
    }
    for (auto _ : state) {
        double total = 0;
        for (int i = 0; i < burstLength; ++i) {
            const double us = timedRecord(rig, n++);
            micros.push_back(us);
            total += us;
        }
        state.SetIterationTime(total / 1e6 / burstLength);
        rig.flush();
    }
    zd::bench::reportPercentiles(state, std::move(micros));
}

void JournalRecordPaced(benchmark::State& s) { paced<JournalRig>(s); }
void BareCapturePaced(benchmark::State& s) { paced<BareCapture>(s); }
void JournalRecordBurst(benchmark::State& s) { burst<JournalRig>(s); }
void BareCaptureBurst(benchmark::State& s) { burst<BareCapture>(s); }

BENCHMARK(JournalRecordPaced)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BareCapturePaced)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(JournalRecordBurst)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(40);
BENCHMARK(BareCaptureBurst)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(40);

}  // namespace

int main(int argc, char** argv) {
    return zd::bench::runWithRatios(
        argc, argv, {{"JournalRecordPaced", "BareCapturePaced"}, {"JournalRecordBurst", "BareCaptureBurst"}},
        {{"JournalRecordPaced", "p99_us"}, {"JournalRecordBurst", "p99_us"}, {"BareCapturePaced", "p99_us"},
         {"BareCaptureBurst", "p99_us"}});
}
