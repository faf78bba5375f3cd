#pragma once

// A benchmark main that runs every registered benchmark in rounds, each round running every one of
// them once in a new random order, and then prints, for each pair given, how the candidate
// compares with its baseline: the median of the per-repetition ratios (candidate's i-th repetition
// against the baseline's i-th) with their quartiles and range, e.g.
//   time ratio ProcessRunnerRun / BareSpawnAndWait = 2.95 (quartiles 2.90–3.02, range 2.81–3.10, 9 repetitions)
// A pair marked Compare::throughput prints the baseline's time over the candidate's instead, so 0.95
// means 95 % of the baseline's rate, and one marked Compare::difference prints the candidate's
// counter less the baseline's (for latencies, whose goal is an allowance over the baseline). For
// each figure given it prints the median of a counter over the repetitions with the same spread.
// --benchmark_repetitions=N sets the number of rounds (9 by default). Each benchmark warms itself
// up in every round with uncounted work before its loop (the library's own warm-up would count
// only manual time where that is used).
// Use: ZD_BENCHMARK_MAIN_WITH_RATIOS({{"Candidate", "Baseline"}, {"Fast", "Bare", zd::bench::Compare::throughput}})
//      runWithRatios(argc, argv, pairs, {{"Benchmark", "counter"}, ...})

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zd::bench {

struct Spread {
    double median = 0, lowerQuartile = 0, upperQuartile = 0, least = 0, most = 0;
    std::size_t count = 0;
};

inline Spread spreadOf(std::vector<double> values) {
    Spread s;
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    // Linear interpolation between the closest ranks.
    const auto at = [&](double q) {
        const double rank = q * static_cast<double>(values.size() - 1);
        const auto below = static_cast<std::size_t>(rank);
        const auto above = std::min(below + 1, values.size() - 1);
        return values[below] + (values[above] - values[below]) * (rank - static_cast<double>(below));
    };
    s.median = at(0.5);
    s.lowerQuartile = at(0.25);
    s.upperQuartile = at(0.75);
    s.least = values.front();
    s.most = values.back();
    s.count = values.size();
    return s;
}

// The value at quantile q of values sorted in ascending order (nearest rank); not empty.
inline double percentileOfSorted(const std::vector<double>& sorted, double q) {
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
}

// Sets the p50_us and p99_us counters of a run from its per-iteration times in microseconds.
inline void reportPercentiles(benchmark::State& state, std::vector<double> micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = percentileOfSorted(micros, 0.50);
    state.counters["p99_us"] = percentileOfSorted(micros, 0.99);
}

enum class Compare { time, throughput, difference };

// A candidate and its baseline measured in one benchmark, in alternating blocks of `block`
// iterations, each block opened by one uncounted iteration that warms what the other side cooled.
// On a shared virtual machine a CPU's speed can halve and recover within a second, so two
// benchmarks run a second apart can meet different machines and their ratio flip between runs;
// blocks a few milliseconds long see both sides at the same speed. Each side is a callable that
// runs one iteration and returns its seconds, or nothing when it failed, which ends the run with
// an error. Every benchmark iteration runs one block of each side, the order swapped each time,
// and counts the candidate's block as its time. Sets candidate_p50_us, baseline_p50_us,
// candidate_p99_us, baseline_p99_us, and p50_ratio and mean_ratio: the candidate's over the
// baseline's, or for Compare::throughput the baseline's over the candidate's (so 0.95 is 95 % of
// the baseline's rate).
template <class Candidate, class Baseline>
void runInterleaved(benchmark::State& state, Candidate&& candidate, Baseline&& baseline,
                    Compare compare = Compare::time, std::size_t block = 10) {
    std::vector<double> sides[2];
    bool candidateFirst = true;
    const auto runBlock = [&](int side) -> std::optional<double> {
        const auto once = [&]() -> std::optional<double> { return side == 0 ? candidate() : baseline(); };
        if (!once()) return std::nullopt;
        double seconds = 0;
        for (std::size_t i = 0; i < block; ++i) {
            const auto took = once();
            if (!took) return std::nullopt;
            sides[side].push_back(*took);
            seconds += *took;
        }
        return seconds;
    };
    for (auto _ : state) {
        std::optional<double> candidateSeconds;
        bool ok = true;
        for (int turn = 0; turn < 2 && ok; ++turn) {
            const int side = (turn == 0) == candidateFirst ? 0 : 1;
            const auto took = runBlock(side);
            ok = took.has_value();
            if (side == 0) candidateSeconds = took;
        }
        if (!ok) {
            state.SkipWithError("an iteration failed");
            break;
        }
        candidateFirst = !candidateFirst;
        state.SetIterationTime(*candidateSeconds);
    }
    if (sides[0].empty() || sides[1].empty()) return;
    for (auto& side : sides) std::sort(side.begin(), side.end());
    const auto mean = [](const std::vector<double>& v) {
        double sum = 0;
        for (double x : v) sum += x;
        return sum / static_cast<double>(v.size());
    };
    const auto ratio = [compare](double c, double b) { return compare == Compare::throughput ? b / c : c / b; };
    const double c50 = percentileOfSorted(sides[0], 0.5), b50 = percentileOfSorted(sides[1], 0.5);
    state.counters["candidate_p50_us"] = c50 * 1e6;
    state.counters["baseline_p50_us"] = b50 * 1e6;
    state.counters["candidate_p99_us"] = percentileOfSorted(sides[0], 0.99) * 1e6;
    state.counters["baseline_p99_us"] = percentileOfSorted(sides[1], 0.99) * 1e6;
    state.counters["p50_ratio"] = ratio(c50, b50);
    state.counters["mean_ratio"] = ratio(mean(sides[0]), mean(sides[1]));
}

struct Pair {
    std::string candidate, baseline;
    Compare compare = Compare::time;
    // When named, the ratio of this counter (e.g. "p50_us", a time) instead of the run times.
    std::string counter = {};
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Plain text: the lines are read in logs as often as on a terminal.
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    // The machine once, not once per round.
    bool ReportContext(const Context& context) override {
        if (contextShown_) return true;
        contextShown_ = true;
        return ConsoleReporter::ReportContext(context);
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
            auto& rep = repetitions_[r.benchmark_name()];
            rep.times.push_back(r.GetAdjustedRealTime());
            for (const auto& [name, counter] : r.counters) rep.counters[name].push_back(counter.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatios(const std::vector<Pair>& pairs) const {
        for (const auto& [candidate, baseline, compare, counter] : pairs) {
            const auto* c = find(candidate);
            const auto* b = find(baseline);
            if (!c || !b) continue;
            const auto* cv = &c->times;
            const auto* bv = &b->times;
            if (!counter.empty()) {
                const auto ci = c->counters.find(counter);
                const auto bi = b->counters.find(counter);
                if (ci == c->counters.end() || bi == b->counters.end()) continue;
                cv = &ci->second;
                bv = &bi->second;
            }
            std::vector<double> ratios;
            for (std::size_t i = 0; i < std::min(cv->size(), bv->size()); ++i) {
                if (compare == Compare::difference) {
                    ratios.push_back((*cv)[i] - (*bv)[i]);
                    continue;
                }
                const double over = compare == Compare::time ? (*bv)[i] : (*cv)[i];
                if (over > 0) ratios.push_back((compare == Compare::time ? (*cv)[i] : (*bv)[i]) / over);
            }
            const std::string kind = counter.empty() ? std::string(compare == Compare::time ? "time" : "throughput")
                                                     : counter;
            if (compare == Compare::difference)
                print(kind + " difference " + candidate + " - " + baseline, spreadOf(std::move(ratios)));
            else
                print(kind + " ratio " + candidate + " / " + baseline, spreadOf(std::move(ratios)));
        }
    }

    // A counter's value in each repetition of a benchmark (found as printRatios finds it); empty
    // when it has none.
    std::vector<double> values(const std::string& benchmarkName, const std::string& counter) const {
        const auto* r = find(benchmarkName);
        if (!r) return {};
        const auto it = r->counters.find(counter);
        return it == r->counters.end() ? std::vector<double>{} : it->second;
    }

    // "median (quartiles a–b, range c–d, n repetitions)"
    static std::string describe(const Spread& s) {
        char text[160];
        std::snprintf(text, sizeof text, "%.2f (quartiles %.2f–%.2f, range %.2f–%.2f, %zu repetitions)", s.median,
                      s.lowerQuartile, s.upperQuartile, s.least, s.most, s.count);
        return text;
    }

    void printFigures(const std::vector<std::pair<std::string, std::string>>& figures) const {
        for (const auto& [benchmarkName, counter] : figures) {
            const auto* r = find(benchmarkName);
            if (!r) continue;
            const auto it = r->counters.find(counter);
            if (it == r->counters.end()) continue;
            print(benchmarkName + " " + counter, spreadOf(it->second));
        }
    }

private:
    struct Repetitions {
        std::vector<double> times;
        std::map<std::string, std::vector<double>> counters;
    };

    static void print(const std::string& what, const Spread& s) {
        if (s.count == 0) return;
        std::printf("%s = %s\n", what.c_str(), describe(s).c_str());
    }

    // Exact name, or the first run whose name starts with it (arguments appended by the library).
    const Repetitions* find(const std::string& name) const {
        if (auto it = repetitions_.find(name); it != repetitions_.end()) return &it->second;
        for (const auto& [n, r] : repetitions_)
            if (n.rfind(name + "/", 0) == 0) return &r;
        return nullptr;
    }
    std::map<std::string, Repetitions> repetitions_;
    bool contextShown_ = false;
};

// `report`, when given, prints what else the benchmark makes of the rounds, after the pairs and
// the figures.
inline int runWithRatios(int argc, char** argv, const std::vector<Pair>& pairs,
                         const std::vector<std::pair<std::string, std::string>>& figures = {},
                         const std::function<void(const RatioReporter&)>& report = {}) {
    // --benchmark_repetitions=N counts rounds: each runs every benchmark once, in a new random
    // order, so the i-th repetitions of a pair ran close together in time.
    int rounds = 9;
    std::string one = "--benchmark_repetitions=1";
    std::string shuffled = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args{argv[0], one.data(), shuffled.data()};
    constexpr std::string_view repetitions = "--benchmark_repetitions=";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.substr(0, repetitions.size()) == repetitions)
            rounds = std::max(1, std::atoi(argv[i] + repetitions.size()));
        else
            args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    RatioReporter reporter;
    for (int round = 0; round < rounds; ++round) benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios(pairs);
    reporter.printFigures(figures);
    if (report) report(reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace zd::bench

#define ZD_BENCHMARK_MAIN_WITH_RATIOS(...) \
    int main(int argc, char** argv) { return zd::bench::runWithRatios(argc, argv, __VA_ARGS__); }
