#pragma once

// A delegate for the screen-sharing connection tests: it records what the connection reports on
// its executor, and the pictures its readers saw on the connection's thread, and lets the test
// wait for them.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "VideoCore/RFBConnection.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::video::testing {

class RFBRecorder : public RFBConnectionDelegate {
public:
    struct Update {
        RFBRect changed;
        std::uint16_t width = 0, height = 0;
        bool read = false;
    };
    // The framebuffer as a reader saw it.
    struct Picture {
        std::uint16_t width = 0, height = 0;
        // Copies of a few pixels, B, G, R, X, at the points asked for.
        std::vector<std::array<std::uint8_t, 4>> samples;
        std::thread::id thread;
    };

    // The answer given to a credential request; none leaves it pending.
    std::optional<std::optional<RFBCredential>> answer;
    // Points whose pixels each update keeps.
    std::vector<std::pair<int, int>> samplePoints;
    // Run when the state changes, before it is recorded.
    std::function<void(RFBConnection&, const RFBConnectionState&)> onState;

    void connectionStateChanged(RFBConnection& c, const RFBConnectionState& s) override {
        if (onState) onState(c, s);
        record([&] {
            states.push_back(s);
            stateThreads.push_back(std::this_thread::get_id());
        });
    }
    void credentialRequested(RFBConnection&, RFBAuthenticationKind kind, RFBCredentialReply reply) override {
        record([&] { credentialKinds.push_back(kind); });
        if (answer) {
            reply(*answer);
        } else {
            std::lock_guard guard(lock);
            pendingReply = std::move(reply);
        }
    }
    // From the first update on, a reader is always waiting for the next picture, unless told not
    // to ask.
    std::atomic<bool> keepAsking{true};

    void framebufferUpdated(RFBConnection& c, const RFBFramebufferUpdate& update) override {
        if (keepAsking && !std::exchange(asking_, true)) askForPicture(c);
        record([&] { updates.push_back({update.changed, update.width, update.height, update.read}); });
    }
    // The next picture that shows a change, sampled at the points.
    void askForPicture(RFBConnection& c) {
        c.requestFramebufferUpdate([this, &c, points = samplePoints](const RFBFramebuffer& fb) {
            Picture p{fb.width, fb.height, {}, std::this_thread::get_id()};
            for (const auto& [x, y] : points) {
                std::array<std::uint8_t, 4> px{};
                if (x < fb.width && y < fb.height) std::memcpy(px.data(), fb.pixels + y * fb.bytesPerRow + x * 4, 4);
                p.samples.push_back(px);
            }
            record([&] { pictures.push_back(std::move(p)); });
            if (keepAsking) askForPicture(c);
        });
    }
    void cursorUpdated(RFBConnection&, const RFBCursor& cursor) override {
        record([&] { cursors.push_back(cursor); });
    }

    // Records the pointer positions the connection reports and the pointer events it wrote.
    void watchPointer(RFBConnection& c) {
        c.setPointerPositionHandler([this](int x, int y) { record([&] { pointerPositions.emplace_back(x, y); }); });
        c.setPointerMessageSentHandler([this] { record([&] { ++pointerEventsSent; }); });
    }

    // Waits on the record's changes until the predicate, read under the lock, holds, or the guard
    // passes (the tests' own one unless told).
    bool waitFor(const std::function<bool()>& ready, double seconds = std::chrono::duration<double>(zd::testing::waitGuard).count()) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::duration<double>(seconds), ready);
    }
    bool waitForStatus(RFBConnectionState::Status status,
                       double seconds = std::chrono::duration<double>(zd::testing::waitGuard).count()) {
        return waitFor([&] { return !states.empty() && states.back().status == status; }, seconds);
    }
    template <class F>
    auto read(F&& f) {
        std::lock_guard guard(lock);
        return f();
    }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<RFBConnectionState> states;
    std::vector<std::thread::id> stateThreads;
    std::vector<RFBAuthenticationKind> credentialKinds;
    std::vector<Update> updates;
    std::vector<Picture> pictures;
    std::vector<RFBCursor> cursors;
    RFBCredentialReply pendingReply;
    std::vector<std::pair<int, int>> pointerPositions;
    int pointerEventsSent = 0;

private:
    // A reader is waiting (only touched on the delegate's executor).
    bool asking_ = false;

    template <class F>
    void record(F&& f) {
        {
            std::lock_guard guard(lock);
            f();
        }
        changed.notify_all();
    }
};

// Ends a connection as the test leaves, however it leaves: its owner's explicit end.
struct EndsConnection {
    std::shared_ptr<RFBConnection> connection;
    ~EndsConnection() {
        if (connection) connection->end();
    }
};

}  // namespace zd::video::testing
