#pragma once

// A benchmark main that runs every registered benchmark and then prints, for each pair given,
// how the candidate compares with its baseline measured in the same run:
//   ratio ProcessRunnerRun / BareSpawnAndWait = 2.95
// Use: ZD_BENCHMARK_MAIN_WITH_RATIOS({{"Candidate", "Baseline"}, ...})

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zd::bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (!r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void printRatios(const std::vector<std::pair<std::string, std::string>>& pairs) const {
        for (const auto& [candidate, baseline] : pairs) {
            const auto c = find(candidate), b = find(baseline);
            if (c > 0 && b > 0) std::printf("ratio %s / %s = %.2f\n", candidate.c_str(), baseline.c_str(), c / b);
        }
    }

private:
    // Exact name, or the first run whose name starts with it (arguments appended by the library).
    double find(const std::string& name) const {
        if (auto it = times_.find(name); it != times_.end()) return it->second;
        for (const auto& [n, t] : times_)
            if (n.rfind(name + "/", 0) == 0) return t;
        return 0;
    }
    std::map<std::string, double> times_;
};

inline int runWithRatios(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& pairs) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios(pairs);
    benchmark::Shutdown();
    return 0;
}

}  // namespace zd::bench

#define ZD_BENCHMARK_MAIN_WITH_RATIOS(...) \
    int main(int argc, char** argv) { return zd::bench::runWithRatios(argc, argv, __VA_ARGS__); }
