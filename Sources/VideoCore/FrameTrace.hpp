#pragma once

// The stage times of the frame pump, for the end-to-end benchmark that tells the encoder's own
// time from the rest of the loop: with $ZENDRIFT_VIDEO_FRAME_TRACE naming a file, the service
// appends a line for every update from the server that changed pixels ("update ARRIVED"), for
// every copy of a whole framebuffer into an encoder's picture ("copy START END") and for every
// frame the iPad acknowledged ("frame NUMBER ASKED UPDATED COPY-START COPY-END QUEUED STARTED
// ENCODED COMPLETED SENT ACKED"), times in nanoseconds of the monotonic clock. Nothing is traced
// without it.

#include <chrono>
#include <cstdint>
#include <memory>

namespace zd::video {

class FrameTrace {
public:
    using Time = std::chrono::steady_clock::time_point;
    static constexpr const char* environmentKey = "ZENDRIFT_VIDEO_FRAME_TRACE";

    struct Frame {
        std::uint64_t number = 0;
        // The session asked for the picture's read; the oldest change it shows arrived; its copy
        // began and ended; the encoder was given it, began it and encoded it; the session had the
        // result, sent it and had the iPad's "ack".
        Time asked, updated, copyStart, copyEnd, queued, started, encoded, completed, sent, acked;
    };

    // None when the variable is unset or the file cannot be opened for appending.
    static std::shared_ptr<FrameTrace> fromEnvironment();
    ~FrameTrace();
    FrameTrace(const FrameTrace&) = delete;
    FrameTrace& operator=(const FrameTrace&) = delete;

    // Any thread; each line is one write.
    void update(Time arrived) const;
    void copy(Time start, Time end) const;
    void frame(const Frame& f) const;

private:
    explicit FrameTrace(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace zd::video
