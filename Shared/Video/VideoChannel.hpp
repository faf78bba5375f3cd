#pragma once

// One established, secured connection of the video wire: reads packets one after another and hands
// each to its owner, writes packets, answers the peer's heartbeat, sends its own every 3 s and
// closes after 12 s without an inbound packet. Everything runs on the owner's serial queue; the
// channel's own pending callbacks hold it weakly.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Shared/Net/Connection.hpp"
#include "Shared/Video/VideoMessages.hpp"
#include "Shared/Video/VideoWire.hpp"
#include "Support/Clock.hpp"
#include "Support/Queue.hpp"

namespace zd::shared {

// What the channel needs of its connection.
class VideoStream {
public:
    virtual ~VideoStream() = default;
    virtual void receive(std::size_t minimum, std::size_t maximum, std::function<void(net::Received)> completion) = 0;
    virtual void send(Data bytes, std::function<void(const std::optional<net::NetError>&)> completion) = 0;
    virtual void cancel() = 0;
};

// The stream of a network connection.
std::shared_ptr<VideoStream> videoStream(std::shared_ptr<net::Connection> connection);

class VideoChannel : public std::enable_shared_from_this<VideoChannel> {
public:
    static constexpr double heartbeatInterval = 3;
    static constexpr double inactivityTimeout = 12;
    // Payloads up to this size are copied behind their header and written in one piece.
    static constexpr std::size_t largestCopiedPayload = 64 * 1024;

    using PacketHandler = std::function<void(VideoWire::Kind, Data)>;

    // Reads the uptime from the clock; starts, reads and writes nothing yet.
    static std::shared_ptr<VideoChannel> make(std::shared_ptr<VideoStream> stream, std::shared_ptr<Clock> clock);

    const std::shared_ptr<VideoStream>& stream() const { return stream_; }
    void setOnPacket(PacketHandler handler) { onPacket_ = std::move(handler); }
    void setOnClosed(std::function<void()> handler) { onClosed_ = std::move(handler); }
    bool closed() const { return closed_; }
    // "connection_closed", or "connection_timeout" after the inactivity check closed it.
    const std::string& closeReason() const { return closeReason_; }

    // Starts the heartbeat and the receive loop on the owner's queue; once, and not after close.
    void startReceiving(Queue& queue);
    // The completion runs once the connection took the bytes without error; never after close.
    // A large payload goes to the connection as it is, after its header, rather than copied into
    // one packet: hand it over with std::move.
    void send(VideoWire::Kind kind, Data payload, std::function<void()> completion = {});
    void send(const VideoControl& control, std::function<void()> completion = {});
    void close();

private:
    VideoChannel(std::shared_ptr<VideoStream> stream, std::shared_ptr<Clock> clock);
    void receiveHeader();
    void receiveBody(std::uint32_t length);
    void deliver(Data body, bool endOfStream);
    void armHeartbeat(double at);

    std::shared_ptr<VideoStream> stream_;
    std::shared_ptr<Clock> clock_;
    PacketHandler onPacket_;
    std::function<void()> onClosed_;
    bool closed_ = false;
    std::string closeReason_ = "connection_closed";
    std::optional<TimerHandle> heartbeat_;
    Queue* queue_ = nullptr;
    bool receiving_ = false;
    double lastInbound_;
};

}  // namespace zd::shared
