/*
 * Bytes the test delivers wait in a buffer until a queued read can be met, and that read's
 * completion is then posted to the queue given at construction; bytes the session sends are cut
 * back into packets for the test to inspect. The encoders, the controller's requests and the
 * pointer source record calls and keep completions in plain containers the test reads or empties.
 * Nothing here takes a lock, so calls that touch the same object must not overlap.
 */
#pragma once

// What a video session talks to, scripted for tests and the fuzz target: the iPad's stream (the
// test delivers the iPad's packets and reads what the session sent), an encoder that answers at
// once or when told, the controller's requests held until the test answers them, and the Mac's
// own pointer.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Shared/Video/VideoMessages.hpp"
#include "Shared/Video/VideoWire.hpp"
#include "Support/ByteOrder.hpp"
#include "Support/Queue.hpp"
#include "VideoCore/VideoPeer.hpp"

namespace zd::testing {

class ScriptedVideoStream final : public video::VideoPeerStream {
public:
    struct Packet {
        shared::VideoWire::Kind kind;
        Data payload;
    };

    explicit ScriptedVideoStream(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}

    bool secure = true;
    bool started = false;
    bool cancelled = false;
    // Sends wait for releaseSends() instead of completing at once.
    bool holdSends = false;

    void receive(std::size_t minimum, std::size_t maximum, std::function<void(shared::net::Received)> completion) override {
        // A minimum of zero counts as one; otherwise a read would be met by an empty buffer and
        // complete with no bytes.
        reads_.push_back({std::max<std::size_t>(minimum, 1), maximum, std::move(completion)});
        serve();
    }
    // The bytes are recorded and parsed before the completion is considered, so packets() shows a
    // packet even while holdSends keeps its completion back. The completion reports success and
    // goes through the queue, so it does not run inside the sender's own call.
    void send(Data bytes, std::function<void(const std::optional<shared::net::NetError>&)> completion) override {
        outbound_.insert(outbound_.end(), bytes.begin(), bytes.end());
        parse();
        if (!completion) return;
        if (holdSends) return held_.push_back(std::move(completion));
        queue_->async([completion = std::move(completion)] { completion(std::nullopt); });
    }
    // Only the first call acts. Reads still waiting are taken out of the list and each is
    // completed with ECANCELED, so none is left unanswered, and then the state handler is told.
    void cancel() override {
        if (cancelled) return;
        cancelled = true;
        auto reads = std::move(reads_);
        reads_.clear();
        for (auto& r : reads)
            queue_->async([c = std::move(r.completion)] {
                c({std::nullopt, true, shared::net::NetError::posix(ECANCELED)});
            });
        if (handler_) {
            // The posted task holds its own copy, so it still calls this handler if
            // setStateHandler replaces it before the task runs.
            auto h = handler_;
            queue_->async([h] { h(shared::net::ConnectionState::cancelled); });
        }
    }
    void setStateHandler(StateHandler handler) override { handler_ = std::move(handler); }
    // The queue passed here is not used: completions go to the one from the constructor.
    void start(Queue&) override { started = true; }
    bool negotiatedSecurely() const override { return secure; }

    // Driving the stream.
    void become(shared::net::ConnectionState state) {
        // Runs the handler at once on the calling thread, unlike cancel(), which posts it.
        if (handler_) handler_(state);
    }
    // The bytes need not be whole packets: a test can split one across calls, and what no read has
    // asked for yet stays buffered.
    void deliverBytes(const Data& bytes) {
        inbound_.insert(inbound_.end(), bytes.begin(), bytes.end());
        serve();
    }
    void deliver(shared::VideoWire::Kind kind, const Data& payload) { deliverBytes(shared::VideoWire::packet(kind, payload)); }
    void deliver(const shared::VideoControl& control) { deliver(shared::VideoWire::Kind::control, control.encoded()); }
    void releaseSends() {
        // The list is emptied before any completion runs, so one that sends again while holdSends
        // is set joins a new list, not the one being walked.
        auto held = std::move(held_);
        held_.clear();
        for (auto& c : held) c(std::nullopt);
    }

    const std::vector<Packet>& packets() const { return packets_; }
    void clearPackets() { packets_.clear(); }
    // The control messages sent, pings left out.
    std::vector<shared::VideoControl> controls() const {
        std::vector<shared::VideoControl> out;
        for (const auto& p : packets_)
            if (p.kind == shared::VideoWire::Kind::control) {
                auto c = shared::VideoControl::decode(p.payload);
                if (c.kind != "ping") out.push_back(std::move(c));
            }
        return out;
    }
    std::vector<std::string> controlKinds() const {
        std::vector<std::string> out;
        for (const auto& c : controls()) out.push_back(c.kind);
        return out;
    }
    std::size_t count(shared::VideoWire::Kind kind) const {
        std::size_t n = 0;
        for (const auto& p : packets_) n += p.kind == kind;
        return n;
    }

private:
    struct Read {
        std::size_t minimum, maximum;
        std::function<void(shared::net::Received)> completion;
    };
    // Answers reads strictly in order: a front read whose minimum is not met holds back those
    // behind it. A read takes as much as is there up to its maximum; with 10 bytes buffered, a
    // read of 4 to 4 takes 4 and leaves 6 for the next.
    void serve() {
        while (!reads_.empty() && inbound_.size() >= reads_.front().minimum) {
            auto r = std::move(reads_.front());
            reads_.pop_front();
            const auto n = std::min(r.maximum, inbound_.size());
            Data chunk(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(n));
            inbound_.erase(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(n));
            queue_->async([c = std::move(r.completion), chunk = std::move(chunk)]() mutable {
                c({std::move(chunk), false, std::nullopt});
            });
        }
    }
    // A packet is a four-byte length, a kind byte and the payload, and the length counts the kind
    // byte. With length 3 the packet fills 7 bytes: the kind at offset 4 and the payload at 5 and
    // 6. One send may hold several packets.
    void parse() {
        while (outbound_.size() >= 5) {
            const std::uint32_t length = readU32(outbound_.data());
            // An unfinished packet stays buffered for the next send to complete. Widening the
            // length first keeps the sum from wrapping at 32 bits.
            if (outbound_.size() < 4 + static_cast<std::size_t>(length)) return;
            Packet p{static_cast<shared::VideoWire::Kind>(outbound_[4]),
                     Data(outbound_.begin() + 5, outbound_.begin() + 4 + length)};
            outbound_.erase(outbound_.begin(), outbound_.begin() + 4 + length);
            packets_.push_back(std::move(p));
        }
    }

    std::shared_ptr<Queue> queue_;
    StateHandler handler_;
    std::deque<Read> reads_;
    Data inbound_;
    Data outbound_;
    std::vector<Packet> packets_;
    std::vector<std::function<void(const std::optional<shared::net::NetError>&)>> held_;
};

// Encoders that give a fixed small frame with a format of their size; the factory counts what it
// made and can refuse.
class ScriptedEncoders {
public:
    struct Call {
        int width = 0, height = 0;
        std::uint64_t sequence = 0;
        // The picture's first luma sample: which update it came from.
        std::uint8_t luma = 0;
    };

    bool refuse = false;
    bool failEncoding = false;
    // Completions wait for finish() instead of running at once.
    bool hold = false;
    // Refused requests are not counted.
    int made = 0;
    std::vector<Call> calls;
    // Parameter sets given with every frame; changing them changes the format.
    std::vector<Data> parameterSets{Data{0x40, 0x01}, Data{0x42, 0x01}, Data{0x44, 0x01}};

    // The factory and its encoders refer back to this object, which must outlive them.
    video::FrameEncoderFactory factory() {
        return [this](int width, int height) -> std::unique_ptr<video::FrameEncoder> {
            if (refuse) return nullptr;
            ++made;
            return std::make_unique<Encoder>(*this, width, height);
        };
    }
    void finish() {
        // Taken out first, so an encode started by a completion while hold is set waits for the
        // next finish().
        auto held = std::move(held_);
        held_.clear();
        for (auto& h : held) h();
    }
    std::size_t heldCount() const { return held_.size(); }

private:
    class Encoder final : public video::FrameEncoder {
    public:
        Encoder(ScriptedEncoders& owner, int w, int h) : owner_(owner), width_(w), height_(h) {}
        int width() const override { return width_; }
        int height() const override { return height_; }
        video::VideoPicture::Layout pictureLayout() const override { return video::VideoPicture::Layout::i420; }
        // The result is fixed here, not when the completion runs: a held one keeps the parameter
        // sets and the failEncoding choice of this moment. Without hold, the completion runs
        // before encode returns.
        void encode(video::VideoPicture picture, std::uint64_t sequence, video::HardwareEncoder::Completion completion) override {
            // Recorded even when encoding is set to fail. The picture's first plane must hold at
            // least one byte.
            owner_.calls.push_back({width_, height_, sequence, picture.plane(0)[0]});
            video::HardwareEncoder::Result result = video::HardwareEncoder::Failure::status(-1);
            if (!owner_.failEncoding)
                result = video::EncodedFrame{{width_, height_, owner_.parameterSets, std::nullopt, std::nullopt},
                                             Data{0, 0, 0, 2, 0x26, 0x01}};
            auto run = [completion = std::move(completion), result = std::move(result)]() mutable {
                completion(std::move(result));
            };
            if (owner_.hold) owner_.held_.push_back(std::move(run));
            else run();
        }

    private:
        ScriptedEncoders& owner_;
        int width_, height_;
    };

    std::vector<std::function<void()>> held_;
};

// The controller's requests, held until the test answers them.
class ScriptedSidecarRequests final : public video::SidecarRequests {
public:
    struct Entry {
        std::optional<std::string> generation;
        Uuid requestID;
        std::string target;
        std::function<void(video::SidecarEntryOutcome)> completion;
    };
    // Mutable, as the interface's request methods are const yet must record.
    mutable std::vector<Entry> entries;
    mutable std::vector<std::function<void(video::SidecarReleaseOutcome)>> releases;
    mutable std::vector<std::function<void(video::SidecarIPadModeOutcome)>> ipadModes;
    mutable std::vector<std::function<void(video::SidecarTargetsOutcome)>> targetQueries;

    void enter(const std::optional<std::string>& generation, const Uuid& requestID, std::string_view targetID,
               std::function<void(video::SidecarEntryOutcome)> completion) const override {
        // The target is copied into a string, since the view may not outlast the call.
        entries.push_back({generation, requestID, std::string(targetID), std::move(completion)});
    }
    // Only the completion is kept; the arguments are not recorded.
    void release(const std::optional<std::string>&, std::string_view,
                 std::function<void(video::SidecarReleaseOutcome)> completion) const override {
        releases.push_back(std::move(completion));
    }
    void enterIPadMode(const std::optional<std::string>&, std::string_view,
                       std::function<void(video::SidecarIPadModeOutcome)> completion) const override {
        ipadModes.push_back(std::move(completion));
    }
    void targets(std::function<void(video::SidecarTargetsOutcome)> completion) const override {
        targetQueries.push_back(std::move(completion));
    }
};

// Answers from its fields at the time of each call, so a test can change the displays or the
// pointer between reads, or clear either to answer with none.
class ScriptedPointerSource final : public video::NativePointerSource {
public:
    std::optional<std::vector<video::DesktopRect>> displays = std::vector<video::DesktopRect>{{0, 0, 1280, 800}};
    std::optional<video::DesktopPoint> position;
    int displayReads = 0;

    std::optional<std::vector<video::DesktopRect>> activeDisplays() override {
        ++displayReads;
        return displays;
    }
    std::optional<video::DesktopPoint> pointer() override { return position; }
};

}  // namespace zd::testing
