// Replays a seed folder and deterministic mutations of each seed through the fuzz entry point.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    std::vector<std::vector<std::uint8_t>> seeds{{}};
    if (argc > 1 && std::filesystem::is_directory(argv[1])) {
        for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
            std::ifstream in(entry.path(), std::ios::binary);
            seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    std::mt19937 rng(20261215);
    std::size_t runs = 0;
    for (const auto& seed : seeds) {
        LLVMFuzzerTestOneInput(seed.data(), seed.size());
        ++runs;
        for (int round = 0; round < 400; ++round) {
            auto input = seed;
            const int edits = 1 + static_cast<int>(rng() % 8);
            for (int e = 0; e < edits; ++e) {
                const auto op = rng() % 4;
                if (op == 0 || input.empty()) {
                    input.insert(input.begin() + static_cast<long>(input.empty() ? 0 : rng() % input.size()),
                                 static_cast<std::uint8_t>(rng()));
                } else if (op == 1) {
                    input[rng() % input.size()] = static_cast<std::uint8_t>(rng());
                } else if (op == 2) {
                    input.erase(input.begin() + static_cast<long>(rng() % input.size()));
                } else {
                    input.resize(rng() % (input.size() + 1));
                }
            }
            LLVMFuzzerTestOneInput(input.data(), input.size());
            ++runs;
        }
    }
    std::printf("%zu inputs ran clean\n", runs);
    return 0;
}
