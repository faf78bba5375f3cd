/*
 * Exercises the packet channel that runs over a byte stream: framing, heartbeat, timeout, closing
 * and send completions. Most tests use a fake stream on virtual time, where feed supplies inbound
 * bytes, completeSends finishes writes, and the runtime must be run before queued callbacks take
 * effect. The last test joins two channels over a real TLS link to check that packets arrive in
 * order.
 */
#include <gtest/gtest.h>

#include <deque>

#include "Shared/Video/VideoChannel.hpp"
#include "Support/VirtualRuntime.hpp"
#include "Tests/Shared/Net/Loopback.hpp"

namespace zd::shared {
namespace {

// An in-memory stream on a virtual-time queue: the test feeds inbound bytes and reads what was sent.
class FakeStream final : public VideoStream {
public:
    explicit FakeStream(Queue& q) : queue_(q) {}
    // The request is queued first and then pumped, so bytes fed before anyone asked are handed out
    // at once.
    void receive(std::size_t minimum, std::size_t maximum, std::function<void(net::Received)> c) override {
        pending_.push_back({minimum, maximum, std::move(c)});
        pump();
    }
    // Nothing completes by itself: the callback waits in sendCompletions until the test calls
    // completeSends, which lets a test close the channel while a write is outstanding.
    void send(Data bytes, std::function<void(const std::optional<net::NetError>&)> c) override {
        sent.push_back(std::move(bytes));
        sendCompletions.push_back(std::move(c));
    }
    void cancel() override { ++cancels; }

    // The end mark sticks once set. Pumping afterwards also releases requests whose minimum can no
    // longer be reached.
    void feed(const Data& bytes, bool end = false) {
        inbound_.insert(inbound_.end(), bytes.begin(), bytes.end());
        ended_ = ended_ || end;
        pump();
    }
    void completeSends(std::optional<net::NetError> e = std::nullopt) {
        // Taking the whole list out first means each completion fires once, and sends made later
        // wait for the next call.
        auto all = std::exchange(sendCompletions, {});
        for (auto& c : all)
            if (c) queue_.async([c, e] { c(e); });
    }
    // Control messages sent, by kind text.
    std::vector<std::string> sentKinds() const {
        std::vector<std::string> out;
        // Bytes 0 to 3 are the length and byte 4 is the kind, with 1 for control, so the JSON
        // starts at byte 5. Other kinds and bare headers are passed over.
        for (const auto& p : sent)
            if (p.size() > 5 && p[4] == 1) out.push_back(VideoControl::decode(std::span(p).subspan(5)).kind);
        return out;
    }

    std::vector<Data> sent;
    std::vector<std::function<void(const std::optional<net::NetError>&)>> sendCompletions;
    int cancels = 0;

private:
    struct Pending {
        std::size_t minimum, maximum;
        std::function<void(net::Received)> completion;
    };
    void pump() {
        // A request is served when its minimum is buffered, or with whatever is left once the
        // stream has ended. Serving takes as much as the maximum allows, so one receive can carry
        // several small packets or only part of a large one.
        while (!pending_.empty() && (inbound_.size() >= pending_.front().minimum || ended_)) {
            auto p = std::move(pending_.front());
            pending_.pop_front();
            const std::size_t n = std::min(p.maximum, inbound_.size());
            net::Received r;
            if (n > 0) r.data = Data(inbound_.begin(), inbound_.begin() + static_cast<long>(n));
            inbound_.erase(inbound_.begin(), inbound_.begin() + static_cast<long>(n));
            // The end is reported only with the last bytes, so a reader that asks for less than
            // the buffer holds does not see it early.
            r.isComplete = ended_ && inbound_.empty();
            // Completions go through the queue and not straight from here, so one that asks for
            // more bytes cannot re-enter this loop.
            queue_.async([c = std::move(p.completion), r = std::move(r)]() mutable { c(std::move(r)); });
        }
    }
    Queue& queue_;
    std::deque<Pending> pending_;
    Data inbound_;
    bool ended_ = false;
};

// Takes raw text instead of a VideoControl, so tests can also send control packets that do not
// parse.
Data control(const std::string& json) {
    return VideoWire::packet(VideoWire::Kind::control, Data(json.begin(), json.end()));
}

class VideoChannelTest : public ::testing::Test {
protected:
    VideoChannelTest() : queue(rt.makeQueue("video")), stream(std::make_shared<FakeStream>(*queue)) {
        channel = VideoChannel::make(stream, rt.clock());
        channel->setOnPacket([this](VideoWire::Kind k, Data d) { packets.emplace_back(k, std::move(d)); });
        channel->setOnClosed([this] { ++closedCalls; });
    }
    // The order of these members matters: the queue comes from rt and the stream keeps a reference
    // to the queue, so they must be built in this order and destroyed in reverse.
    zd::test::VirtualRuntime rt;
    std::shared_ptr<Queue> queue;
    std::shared_ptr<FakeStream> stream;
    std::shared_ptr<VideoChannel> channel;
    std::vector<std::pair<VideoWire::Kind, Data>> packets;
    int closedCalls = 0;
};

TEST_F(VideoChannelTest, HeartbeatAnswersAndAbsorbsPingPong) {
    channel->startReceiving(*queue);
    stream->feed(control(R"({"kind":"ping"})"));
    stream->feed(control(R"({"kind":"pong"})"));
    // Kinds are matched exactly, so "Ping" is no heartbeat and goes to the packet handler. So does
    // a control packet that is not JSON, its bytes unchanged.
    stream->feed(control(R"({"kind":"Ping"})"));
    stream->feed(control("not json"));
    stream->feed(VideoWire::packet(VideoWire::Kind::frame, {}));
    rt.runReady();
    EXPECT_EQ(stream->sentKinds(), std::vector<std::string>{"pong"});
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].first, VideoWire::Kind::control);
    EXPECT_EQ(stringFrom(packets[1].second), "not json");
    EXPECT_EQ(packets[2].first, VideoWire::Kind::frame);
    EXPECT_TRUE(packets[2].second.empty());
    EXPECT_FALSE(channel->closed());
}

TEST_F(VideoChannelTest, SilenceClosesAtTwelveSecondsAfterThreePings) {
    const double start = rt.now();
    double closedAt = 0;
    channel->setOnClosed([&] { closedAt = rt.now(); });
    channel->startReceiving(*queue);
    // The clock stops just short of the 12 second limit, and the later step of 0.2 crosses it.
    // Virtual time runs the timer at its exact due time, so closedAt can be compared with 12 and
    // not 12.1.
    rt.advance(11.9);
    EXPECT_EQ(stream->sentKinds(), (std::vector<std::string>{"ping", "ping", "ping"}));
    EXPECT_EQ(stream->sent.front().size(), 20u);  // length 16, kind 1, 15 bytes of JSON
    EXPECT_FALSE(channel->closed());
    rt.advance(0.2);
    EXPECT_TRUE(channel->closed());
    EXPECT_EQ(channel->closeReason(), "connection_timeout");
    EXPECT_DOUBLE_EQ(closedAt - start, 12);
    EXPECT_EQ(stream->cancels, 1);
}

TEST_F(VideoChannelTest, InboundPacketsKeepItAlive) {
    channel->startReceiving(*queue);
    // Ten rounds of 5 seconds make 50, far beyond the 12 second limit, so the channel survives
    // only if each packet restarts the silence count. runReady delivers the packet before the
    // clock moves again.
    for (int i = 0; i < 10; ++i) {
        rt.advance(5);
        stream->feed(control(R"({"kind":"pong"})"));
        rt.runReady();
    }
    EXPECT_FALSE(channel->closed());
}

TEST_F(VideoChannelTest, BadInputClosesWithTheOrdinaryReason) {
    struct Case {
        Data bytes;
        bool end;
    };
    // In order: a length of zero; a length of 0x02000001 = 33554433, refused from the header
    // alone; an unknown kind, 5; and a packet that promises 3 bytes but ends after 2.
    for (const auto& c : std::vector<Case>{{Data{0, 0, 0, 0}, false},
                                           {Data{0x02, 0, 0, 1}, false},
                                           {Data{0, 0, 0, 1, 5}, false},
                                           {Data{0, 0, 0, 3, 3, 1}, true}}) {
        auto s = std::make_shared<FakeStream>(*queue);
        auto ch = VideoChannel::make(s, rt.clock());
        ch->startReceiving(*queue);
        s->feed(c.bytes, c.end);
        rt.runReady();
        EXPECT_TRUE(ch->closed());
        EXPECT_EQ(ch->closeReason(), "connection_closed");
    }
}

TEST_F(VideoChannelTest, EndOfStreamHandsThePacketOnThenCloses) {
    channel->startReceiving(*queue);
    // The end arrives together with the packet's last bytes, so the channel must deliver what it
    // has before it acts on the end.
    stream->feed(VideoWire::packet(VideoWire::Kind::cursorShape, Data(8, 0)), true);
    rt.runReady();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_TRUE(channel->closed());
}

TEST_F(VideoChannelTest, ClosingIsFinal) {
    int completions = 0;
    channel->send(VideoControl("hello"), [&] { ++completions; });  // allowed before receiving starts
    channel->close();
    channel->close();
    // The handler has already run although the queue has not, so close reports synchronously, and
    // the second close adds nothing.
    EXPECT_EQ(closedCalls, 1);
    stream->completeSends();
    rt.runReady();
    EXPECT_EQ(completions, 0);  // arrived after the close: ignored
    channel->startReceiving(*queue);
    channel->send(VideoWire::Kind::frame, Data(3), [&] { ++completions; });
    // Thirty seconds would bring pings and a timeout on a live channel. The single write counted
    // below is the "hello" from before the close.
    rt.advance(30);
    EXPECT_EQ(stream->sent.size(), 1u);
    EXPECT_EQ(completions, 0);
}

TEST_F(VideoChannelTest, SendFailuresClose) {
    int completions = 0;
    channel->send(VideoWire::Kind::frame, Data(3), [&] { ++completions; });
    stream->completeSends();
    rt.runReady();
    EXPECT_EQ(completions, 1);
    channel->send(VideoWire::Kind::frame, Data(3), [&] { ++completions; });
    // A failed write closes the channel and its completion is dropped, so the count stays at 1.
    // Callers cannot wait for a completion to learn of a failure.
    stream->completeSends(net::NetError::posix(EPIPE));
    rt.runReady();
    EXPECT_TRUE(channel->closed());
    EXPECT_EQ(completions, 1);
    auto other = VideoChannel::make(stream, rt.clock());
    // A control message with a 5000 character kind is refused inside send, so the channel is
    // closed on return, without running the queue.
    other->send(VideoControl(std::string(5000, 'k')));
    EXPECT_TRUE(other->closed());
}

TEST_F(VideoChannelTest, LargePayloadsGoOutBehindTheirHeaderAndArriveWhole) {
    // One byte past the limit is the smallest payload that takes the uncopied path. Multiplying by
    // 7 gives neighbouring bytes different values, so a lost or shifted byte shows in the
    // comparison.
    Data payload(VideoChannel::largestCopiedPayload + 1);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    const Data packet = VideoWire::packet(VideoWire::Kind::frame, payload);
    int completions = 0;
    channel->send(VideoWire::Kind::frame, payload, [&] { ++completions; });
    Data written;
    // The parts are joined before comparing, because the test fixes the bytes on the wire and not
    // how many writes carry them. However many there are, the caller gets one completion.
    for (const auto& part : stream->sent) written.insert(written.end(), part.begin(), part.end());
    EXPECT_EQ(written, packet);
    stream->completeSends();
    rt.runReady();
    EXPECT_EQ(completions, 1);

    channel->startReceiving(*queue);
    stream->feed(packet);
    rt.runReady();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].first, VideoWire::Kind::frame);
    EXPECT_EQ(packets[0].second, payload);
}

// A pair of channels over a real TLS pre-shared-key link.
class VideoChannelLink : public testing::Loopback {};

TEST_F(VideoChannelLink, ExchangesPacketsInOrder) {
    const auto port = listen(WirelessTransportSecurity::serverParameters({testing::credentialFor(1)},
                                                                          net::ServiceClass::interactiveVideo))
                          ->port();
    auto [client, states] = connect(testing::onLoopback(WirelessTransportSecurity::clientParameters(
                                        testing::identityFor(1), testing::pskFor(1), net::ServiceClass::interactiveVideo)),
                                    *port);
    auto server = nextAccepted().connection;
    testing::Mailbox<std::pair<VideoWire::Kind, Data>> received;
    std::shared_ptr<VideoChannel> a, b;
    // The channels are created, used and closed on the queue, while the test thread only waits on
    // the mailbox.
    onQueue([&] {
        a = VideoChannel::make(videoStream(client), queue->clock());
        b = VideoChannel::make(videoStream(server), queue->clock());
        b->setOnPacket([&received](VideoWire::Kind k, Data d) { received.put({k, std::move(d)}); });
        a->send(VideoControl("hello"));  // before either side receives
        a->startReceiving(*queue);
        b->startReceiving(*queue);
        a->send(VideoControl("ping"));  // answered by b, never handed on
        // Sizes run from 1000 to 1049, so each frame is recognised by its length and a swapped,
        // lost or repeated one fails below. A ping handed on by mistake would show up ahead of the
        // first frame.
        for (int i = 0; i < 50; ++i) a->send(VideoWire::Kind::frame, Data(static_cast<std::size_t>(1000 + i), std::uint8_t(i)));
    });
    EXPECT_EQ(VideoControl::decode(received.take().second).kind, "hello");
    for (int i = 0; i < 50; ++i) {
        const auto [kind, payload] = received.take();
        EXPECT_EQ(kind, VideoWire::Kind::frame);
        EXPECT_EQ(payload.size(), static_cast<std::size_t>(1000 + i));
    }
    onQueue([&] {
        a->close();
        b->close();
    });
}

}  // namespace
}  // namespace zd::shared
