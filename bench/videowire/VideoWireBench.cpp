// Framing and parsing 1 MiB video packets against a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>

#include "Shared/Video/VideoWire.hpp"
#include "bench/BaselineRatio.hpp"

namespace {

const zd::Data payload(1 << 20, 0x5A);

void PlainCopy(benchmark::State& state) {
    zd::Data out(payload.size() + 5);
    for (auto _ : state) {
        std::memcpy(out.data() + 5, payload.data(), payload.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
}
BENCHMARK(PlainCopy);

// Frame the packet, then read it back as the channel does: header, kind, payload into its own buffer.
void FrameAndParse(benchmark::State& state) {
    for (auto _ : state) {
        const auto packet = zd::shared::VideoWire::packet(zd::shared::VideoWire::Kind::frame, payload);
        const auto length = zd::shared::VideoWire::size(std::span(packet).first(4));
        const auto kind = zd::shared::VideoWire::kindFromRaw(packet[4]);
        zd::Data body(packet.begin() + 5, packet.begin() + 4 + length);
        benchmark::DoNotOptimize(kind);
        benchmark::DoNotOptimize(body.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
}
BENCHMARK(FrameAndParse);

}  // namespace

ZD_BENCHMARK_MAIN_WITH_RATIOS({{"FrameAndParse", "PlainCopy"}})
