// A 1 MiB frame through the video wire: one channel frames and writes it, another reads its header
// and body and hands the payload on, against a plain copy of the same bytes into a reused buffer.
// Between the two channels stands an in-memory connection that does what a real one must: the
// body's bytes arrive by one copy into the connection's receive buffer (reused once the payload
// handed on is done with), so the ratio is the wire's own cost on top of that one copy.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>

#include <cstring>
#include <deque>
#include <memory>

#include "Shared/Video/VideoChannel.hpp"
#include "bench/BaselineRatio.hpp"

namespace {

using namespace zd;
using namespace zd::shared;

constexpr std::size_t payloadSize = 1 << 20;
constexpr int warmUpFrames = 64;

// What the sending channel wrote, part by part; taken at once.
class SendingEnd final : public VideoStream {
public:
    void receive(std::size_t, std::size_t, std::function<void(net::Received)>) override {}
    void send(Data bytes, std::function<void(const std::optional<net::NetError>&)> completion) override {
        parts.push_back(std::move(bytes));
        if (completion) completion(std::nullopt);
    }
    void cancel() override {}
    std::deque<Data> parts;
};

// Hands the receiving channel what the sending end wrote, in the sizes it asks for.
class ReceivingEnd final : public VideoStream {
public:
    void receive(std::size_t, std::size_t maximum, std::function<void(net::Received)> completion) override {
        wanted_ = maximum;
        completion_ = std::move(completion);
    }
    void send(Data, std::function<void(const std::optional<net::NetError>&)>) override {}
    void cancel() override {}

    // Delivers the pending receive out of the bytes written; false when it needs more than that.
    bool deliverFrom(std::deque<Data>& parts) {
        while (completion_ && available(parts) >= wanted_) {
            // Headers are small; bodies go into the buffer a payload handed on left behind.
            Data bytes = wanted_ > 4096 ? std::move(spare_) : Data();
            bytes.resize(wanted_);
            for (std::size_t at = 0; at < wanted_;) {
                Data& front = parts.front();
                const std::size_t n = std::min(wanted_ - at, front.size() - offset_);
                std::memcpy(bytes.data() + at, front.data() + offset_, n);
                at += n;
                offset_ += n;
                if (offset_ == front.size()) {
                    recycled.push_back(std::move(front));
                    parts.pop_front();
                    offset_ = 0;
                }
            }
            auto completion = std::exchange(completion_, nullptr);
            completion(net::Received{std::move(bytes), false, std::nullopt});
        }
        return !completion_;
    }
    void giveBack(Data bytes) { spare_ = std::move(bytes); }

    std::deque<Data> recycled;  // the sender's parts, once read

private:
    std::size_t available(const std::deque<Data>& parts) const {
        std::size_t n = 0;
        for (const auto& p : parts) n += p.size();
        return n - offset_;
    }
    std::size_t wanted_ = 0;
    std::size_t offset_ = 0;
    std::function<void(net::Received)> completion_;
    Data spare_;
};

void PlainCopy(benchmark::State& state) {
    const Data payload(payloadSize, 0x5A);
    Data out(payload.size() + 5);
    for (int i = 0; i < warmUpFrames; ++i) std::memcpy(out.data() + 5, payload.data(), payload.size());
    for (auto _ : state) {
        std::memcpy(out.data() + 5, payload.data(), payload.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payloadSize));
}
BENCHMARK(PlainCopy)->Unit(benchmark::kMicrosecond);

void FrameAndParse(benchmark::State& state) {
    // Driven by hand: nothing is ever queued on it in this path.
    asio::io_context io;
    Queue queue("studio.halvek.zendrift.bench-video", io.get_executor());
    auto sending = std::make_shared<SendingEnd>();
    auto receiving = std::make_shared<ReceivingEnd>();
    auto sender = VideoChannel::make(sending, systemClock());
    auto receiver = VideoChannel::make(receiving, systemClock());
    std::size_t delivered = 0;
    receiver->setOnPacket([&](VideoWire::Kind, Data payload) {
        delivered += payload.size();
        receiving->giveBack(std::move(payload));
    });
    receiver->startReceiving(queue);
    Data frame(payloadSize, 0x5A);
    auto oneFrame = [&] {
        sender->send(VideoWire::Kind::frame, std::move(frame));
        receiving->deliverFrom(sending->parts);
        // The encoder's next frame reuses the buffer the last one left.
        while (!receiving->recycled.empty()) {
            if (receiving->recycled.front().size() == payloadSize) frame = std::move(receiving->recycled.front());
            receiving->recycled.pop_front();
        }
        if (frame.size() != payloadSize) frame.assign(payloadSize, 0x5A);
    };
    for (int i = 0; i < warmUpFrames; ++i) oneFrame();
    delivered = 0;
    for (auto _ : state) oneFrame();
    if (delivered != static_cast<std::size_t>(state.iterations()) * payloadSize) state.SkipWithError("frames lost");
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payloadSize));
    receiver->close();
    sender->close();
}
BENCHMARK(FrameAndParse)->Unit(benchmark::kMicrosecond);

}  // namespace

ZD_BENCHMARK_MAIN_WITH_RATIOS({{"FrameAndParse", "PlainCopy"}})
