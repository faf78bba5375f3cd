// Capturing a 2940 × 1912 framebuffer: the same-size copy into a new picture in the encoder's
// layout (one pass that converts as it copies), and the scaled copy into one of half the size,
// each against a plain memcpy of the framebuffer's bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "VideoCore/VideoFrameCapture.hpp"
#include "bench/BaselineRatio.hpp"

namespace {

// At 4 bytes a pixel this is 2940 × 1912 × 4 = 22485120 bytes per framebuffer.
constexpr int width = 2940, height = 1912;

// Built on the first call and shared by the benchmarks here, which all fetch it before their timed
// loop, so filling it is not measured.
const std::vector<std::uint8_t>& framebuffer() {
    static const std::vector<std::uint8_t> pixels = [] {
        std::vector<std::uint8_t> p(static_cast<std::size_t>(width) * height * 4);
        // Keeps bits 13 to 20 of the product, which gives varied but repeatable bytes: index 0
        // gives 0, index 1 gives 187, index 2 gives 119.
        for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
        return p;
    }();
    return pixels;
}

void BM_PlainMemcpy(benchmark::State& state) {
    const auto& source = framebuffer();
    std::vector<std::uint8_t> target(source.size());
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), source.size());
        // Together these two make the compiler treat the copied bytes as used, so it cannot drop
        // the memcpy.
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(source.size()));
}

void capture(benchmark::State& state, const zd::shared::VideoFrameGeometry& geometry) {
    const auto& source = framebuffer();
    for (auto _ : state) {
        // A new picture is made and released in every iteration, so its allocation is part of the
        // time. Rows are tightly packed, 11760 bytes each.
        auto picture = zd::video::VideoFrameCapture::copy(
            {source.data(), width, height, static_cast<std::size_t>(width) * 4}, geometry,
            zd::video::VideoPicture::Layout::i420);
        if (!picture) state.SkipWithError("capture failed");
        benchmark::DoNotOptimize(picture->plane(0));
    }
    // Counts source bytes even when the result is smaller, so the rate compares with the plain
    // memcpy's.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(source.size()));
}

void BM_CaptureSameSize(benchmark::State& state) {
    capture(state, {width, height, width, height});
}

void BM_CaptureScaledToHalf(benchmark::State& state) {
    // The target is 1470 × 956, a quarter of the source's pixels.
    capture(state, {width, height, width / 2, height / 2});
}

}  // namespace

BENCHMARK(BM_PlainMemcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureSameSize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureScaledToHalf)->Unit(benchmark::kMillisecond);

ZD_BENCHMARK_MAIN_WITH_RATIOS({{"BM_CaptureSameSize", "BM_PlainMemcpy"}, {"BM_CaptureScaledToHalf", "BM_PlainMemcpy"}})
