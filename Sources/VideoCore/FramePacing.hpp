#pragma once

// When the frame pump reads the next picture, from the recent times of the loop's stages (the last
// 16 of each, in seconds).
//
// A read converts the connection's framebuffer into the encoder's picture, once a frame. It is
// timed to end as the frame in flight is acknowledged: it begins after the frame's send by a short
// way to the "ack" (a tenth of the recent ones were shorter) less a long read (three in four of
// the recent ones took no longer). A read runs on the connection's thread between two of the
// server's messages, so now and then it waits for an update to come in whole: it is not timed for
// those, as a late read costs the encoder only its own wait, the screen being in the framebuffer
// already however long the server took to send it, and one that comes early only ages the
// picture. Where a read takes longer than the way to the ack it begins before the send, timed
// from the frame's start by a middling encode.
//
// The server is asked for updates ahead of the read by a long answer of its (nine in ten of the
// recent ones came sooner), so that the screen is in the framebuffer for the read however the
// answers vary, and again at each answer until the read, so that the read takes as new a screen
// as the server has sent. Not asked earlier, it sends no screens while a frame is encoded that
// a newer one replaces before the read (each costs it and the connection a whole screen's copy).

#include <array>
#include <cstddef>
#include <optional>

namespace zd::video {

class FramePacing {
public:
    static constexpr std::size_t kept = 16;

    // The recent times of one stage.
    class Recent {
    public:
        void add(double seconds);
        // The time that the share q of the recent times does not exceed (nearest rank); none
        // while there are none.
        std::optional<double> quantile(double q) const;

    private:
        std::array<double, kept> samples_{};
        std::size_t count_ = 0, next_ = 0;
    };

    // A frame's encode, from its start to its result on the session's queue.
    Recent encode;
    // A frame's send to its "ack".
    Recent ack;
    // A read that found a change there, from its ask to the picture on the queue.
    Recent read;
    // An ask's wait for the update that changed pixels.
    Recent answer;

    // Seconds from a frame's send to its successor's read (less than 0 where the read must begin
    // before the send); none while the ack is not known (the pump then reads at the "ack").
    std::optional<double> readAfterSend() const;
    // Seconds from a frame's start to its successor's read; none while the encode or the ack is
    // not known.
    std::optional<double> readAfterStart() const;
    // Seconds before a read that the server is asked; none while no answer is known (it is asked
    // at once).
    std::optional<double> askBeforeRead() const { return answer.quantile(0.9); }
};

}  // namespace zd::video
