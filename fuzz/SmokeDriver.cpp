// Replays a seed folder and deterministic mutations of each seed through one fuzz target:
//   zd_fuzz_smoke <target> <seed folder>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string_view>
#include <vector>

#include "fuzz/SmokeTargets.hpp"

// Looks up the named target, then feeds it an empty input and the files of the seed folder, each
// unchanged first and then in 400 mutated copies. An unknown or absent target name prints the
// usage and returns 2. A target reports a broken rule by ending the process, so the final count is
// printed only when every input returned.
int main(int argc, char** argv) {
    int (*run)(const std::uint8_t*, std::size_t) = nullptr;
    for (const auto& target : zd::fuzz::smokeTargets) {
        if (argc > 1 && target.name == std::string_view(argv[1])) run = target.run;
    }
    if (run == nullptr) {
        std::fprintf(stderr, "usage: %s <target> [seed folder]; targets:", argv[0]);
        for (const auto& target : zd::fuzz::smokeTargets) {
            std::fprintf(stderr, " %.*s", static_cast<int>(target.name.size()), target.name.data());
        }
        std::fprintf(stderr, "\n");
        return 2;
    }
    // Starts with one empty seed, so a run without a folder still makes 401 calls.
    std::vector<std::vector<std::uint8_t>> seeds{{}};
    if (argc > 2 && std::filesystem::is_directory(argv[2])) {
        for (const auto& entry : std::filesystem::directory_iterator(argv[2])) {
            std::ifstream in(entry.path(), std::ios::binary);
            seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    // The fixed starting value repeats the same mutations as long as the seeds come in the same
    // order.
    std::mt19937 rng(20261215);
    std::size_t runs = 0;
    for (const auto& seed : seeds) {
        run(seed.data(), seed.size());
        ++runs;
        for (int round = 0; round < 400; ++round) {
            auto input = seed;
            const int edits = 1 + static_cast<int>(rng() % 8);
            for (int e = 0; e < edits; ++e) {
                const auto op = rng() % 4;
                // An empty input can only grow; this test also keeps the modulo operations below
                // from dividing by zero.
                if (op == 0 || input.empty()) {
                    input.insert(input.begin() + static_cast<long>(input.empty() ? 0 : rng() % input.size()),
                                 static_cast<std::uint8_t>(rng()));
                } else if (op == 1) {
                    input[rng() % input.size()] = static_cast<std::uint8_t>(rng());
                } else if (op == 2) {
                    input.erase(input.begin() + static_cast<long>(rng() % input.size()));
                } else {
                    // May cut to nothing, after which the next edit inserts.
                    input.resize(rng() % (input.size() + 1));
                }
            }
            run(input.data(), input.size());
            ++runs;
        }
    }
    std::printf("%zu inputs ran clean\n", runs);
    return 0;
}
