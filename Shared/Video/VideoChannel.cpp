/*
 * Runs the packet protocol over a stream as a chain of callbacks: a header read leads to a body
 * read, the body is delivered, and delivery starts the next header read. Pings and pongs are
 * consumed on the way, and other packets go to the owner's handler. Failed reads, malformed
 * framing and failed writes all end in close(), whose closed_ flag stops the callbacks still
 * pending.
 */
#include "Shared/Video/VideoChannel.hpp"

namespace zd::shared {

namespace {

class ConnectionStream final : public VideoStream {
public:
    explicit ConnectionStream(std::shared_ptr<net::Connection> c) : connection_(std::move(c)) {}
    void receive(std::size_t minimum, std::size_t maximum, std::function<void(net::Received)> completion) override {
        connection_->receive(minimum, maximum, std::move(completion));
    }
    void send(Data bytes, std::function<void(const std::optional<net::NetError>&)> completion) override {
        connection_->send(std::move(bytes), std::move(completion));
    }
    void cancel() override { connection_->cancel(); }

private:
    std::shared_ptr<net::Connection> connection_;
};

}  // namespace

std::shared_ptr<VideoStream> videoStream(std::shared_ptr<net::Connection> connection) {
    return std::make_shared<ConnectionStream>(std::move(connection));
}

std::shared_ptr<VideoChannel> VideoChannel::make(std::shared_ptr<VideoStream> stream, std::shared_ptr<Clock> clock) {
    // The constructor is private, so std::make_shared cannot reach it. Shared ownership is
    // required because the callbacks depend on weak_from_this().
    return std::shared_ptr<VideoChannel>(new VideoChannel(std::move(stream), std::move(clock)));
}

// The clock parameter is already moved from when lastInbound_ is set, so the member is read; this
// needs clock_ declared before lastInbound_. Silence therefore counts from construction, not from
// startReceiving.
VideoChannel::VideoChannel(std::shared_ptr<VideoStream> stream, std::shared_ptr<Clock> clock)
    : stream_(std::move(stream)), clock_(std::move(clock)), lastInbound_(clock_->uptime()) {}

void VideoChannel::startReceiving(Queue& queue) {
    // A second receive loop would split headers and bodies between two readers.
    if (closed_ || receiving_) return;
    receiving_ = true;
    queue_ = &queue;
    armHeartbeat(clock_->uptime() + heartbeatInterval);
    receiveHeader();
}

void VideoChannel::armHeartbeat(double at) {
    std::weak_ptr<VideoChannel> weak = weak_from_this();
    // Armed for an absolute tick, so ticks stay 3 s apart whatever the work in between.
    heartbeat_ = queue_->after(at - clock_->uptime(), [weak, at] {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        // Silence is examined only at ticks, so closing can come later than 12 s: with ticks at 12
        // and 15 and the last packet at 1, the first sees 11 s and pings, the second sees 14 s and
        // closes.
        if (self->clock_->uptime() - self->lastInbound_ >= inactivityTimeout) {
            // Set before close(), because the owner's closed handler runs inside it and may read
            // the reason.
            self->closeReason_ = "connection_timeout";
            self->close();
            return;
        }
        self->send(VideoControl("ping"));
        // Sending the ping can itself close the channel, and a closed one must not get a new
        // timer.
        if (!self->closed_) self->armHeartbeat(at + heartbeatInterval);
    });
}

void VideoChannel::receiveHeader() {
    if (closed_) return;
    std::weak_ptr<VideoChannel> weak = weak_from_this();
    stream_->receive(VideoWire::headerSize, VideoWire::headerSize, [weak](net::Received r) {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        if (r.error || !r.data || r.data->size() != VideoWire::headerSize) return self->close();
        std::uint32_t length = 0;
        try {
            length = VideoWire::size(*r.data);
        } catch (const VideoWireFailure&) {
            return self->close();
        }
        self->receiveBody(length);
    });
}

void VideoChannel::receiveBody(std::uint32_t length) {
    std::weak_ptr<VideoChannel> weak = weak_from_this();
    // The length includes the kind byte: 11 means one kind byte and 10 bytes of payload.
    stream_->receive(length, length, [weak, length](net::Received r) {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        // An unknown kind closes the channel here, which is what lets deliver() dereference
        // kindFromRaw unchecked.
        if (r.error || !r.data || r.data->size() != length || !VideoWire::kindFromRaw((*r.data)[0])) return self->close();
        self->deliver(std::move(*r.data), r.isComplete);
    });
}

void VideoChannel::deliver(Data body, bool endOfStream) {
    // Any packet of a known kind counts as a sign of life, even a control message that fails to
    // decode.
    lastInbound_ = clock_->uptime();
    const auto kind = *VideoWire::kindFromRaw(body[0]);
    // The payload takes over the received buffer: one move of its bytes, no new allocation.
    Data payload = std::move(body);
    payload.erase(payload.begin());
    bool handOn = true;
    if (kind == VideoWire::Kind::control) {
        try {
            const auto control = VideoControl::decode(payload);
            if (control.kind == "ping") {
                send(VideoControl("pong"));
                handOn = false;
            } else if (control.kind == "pong") {
                handOn = false;
            }
        } catch (const std::exception&) {
            // Not decodable: the owner decides.
        }
    }
    // Answering a ping may have closed the channel, hence the second look at closed_.
    if (handOn && onPacket_ && !closed_) onPacket_(kind, std::move(payload));
    // Closing after the hand-over keeps a final packet that arrived together with the end of the
    // stream.
    if (endOfStream) return close();
    if (!closed_) receiveHeader();
}

void VideoChannel::send(VideoWire::Kind kind, Data payload, std::function<void()> completion) {
    if (closed_) return;
    std::uint8_t header[5];
    try {
        // Done for small payloads too, although only the large path sends this array: a size the
        // wire refuses closes the channel before anything is written.
        VideoWire::writeHeader(kind, payload.size(), header);
    } catch (const VideoWireFailure&) {
        return close();
    }
    std::weak_ptr<VideoChannel> weak = weak_from_this();
    // Wraps a completion so that a write error closes the channel instead of running it, and a
    // write finishing after close is ignored.
    auto written = [weak](std::function<void()> then) {
        return [weak, then = std::move(then)](const std::optional<net::NetError>& e) {
            auto self = weak.lock();
            if (!self || self->closed_) return;
            if (e) return self->close();
            if (then) then();
        };
    };
    // 65,536 bytes still go out as one packet; 65,537 take the two-write path.
    if (payload.size() <= largestCopiedPayload) {
        stream_->send(VideoWire::packet(kind, payload), written(std::move(completion)));
        return;
    }
    // Back to back on the one queue, so nothing comes between header and payload.
    stream_->send(Data(header, header + sizeof header), written(nullptr));
    // Only this second write carries the caller's completion, so it cannot run when just the
    // header has gone out.
    stream_->send(std::move(payload), written(std::move(completion)));
}

void VideoChannel::send(const VideoControl& control, std::function<void()> completion) {
    if (closed_) return;
    Data body;
    try {
        body = control.encoded();
    } catch (const std::exception&) {
        return close();
    }
    send(VideoWire::Kind::control, std::move(body), std::move(completion));
}

void VideoChannel::close() {
    if (closed_) return;
    // Set before anything else, so a close() re-entered from the cancel or from the handler
    // returns at once.
    closed_ = true;
    if (heartbeat_) heartbeat_->cancel();
    heartbeat_.reset();
    stream_->cancel();
    // Moving the handler out first makes it run at most once and keeps it alive during its own
    // call.
    if (auto onClosed = std::exchange(onClosed_, nullptr)) onClosed();
    onPacket_ = nullptr;
}

}  // namespace zd::shared
