#pragma once

// A screen-sharing connection the test drives by hand: it records what its user asks of it
// (pauses, resumes, input, disconnects) and delivers, on the test's own thread, the delegate
// callbacks the test asks for (a credential request, connected, a dropped connection with an
// error, framebuffer and cursor updates).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "VideoCore/RFBConnection.hpp"

namespace zd::testing {

class ScriptedRFBConnection final : public video::RFBConnection {
public:
    struct Input {
        std::string kind;  // "move", "down", "up", "keyDown", "keyUp"
        int x = 0, y = 0, button = 0;
        std::uint32_t key = 0;
        friend bool operator==(const Input&, const Input&) = default;
    };

    static std::shared_ptr<ScriptedRFBConnection> make() { return std::shared_ptr<ScriptedRFBConnection>(new ScriptedRFBConnection); }

    // What pause and resume report; when false they report failure.
    bool pauseSucceeds = true;
    bool resumeSucceeds = true;
    // Pause and resume completions wait for completeUpdates() instead of running at once.
    bool holdUpdateCompletions = false;

    int connects = 0;
    int disconnects = 0;
    int pauses = 0;
    int resumes = 0;
    int framebufferReads = 0;
    int updateRequests = 0;
    std::vector<Input> inputs;
    std::optional<std::optional<video::RFBCredential>> credentialAnswer;

    video::RFBConnectionState state() const override {
        std::lock_guard guard(lock_);
        return state_;
    }
    void setDelegate(std::weak_ptr<video::RFBConnectionDelegate> delegate) override {
        std::lock_guard guard(lock_);
        delegate_ = std::move(delegate);
    }
    void setPointerPositionHandler(std::function<void(int, int)> handler) override { pointerPosition_ = std::move(handler); }
    void setPointerMessageSentHandler(std::function<void()> handler) override { pointerSent_ = std::move(handler); }
    void connect() override {
        ++connects;
        setState({video::RFBConnectionState::Status::connecting, std::nullopt}, false);
    }
    void disconnect() override {
        ++disconnects;
        if (pendingReply_) std::exchange(pendingReply_, nullptr)(std::nullopt);
        std::lock_guard guard(lock_);
        state_ = {video::RFBConnectionState::Status::disconnected, std::nullopt};
    }
    void pauseFramebufferUpdates(std::function<void(bool)> completion) override {
        ++pauses;
        finish(std::move(completion), pauseSucceeds);
    }
    void resumeFramebufferUpdates(std::function<void(bool)> completion) override {
        ++resumes;
        finish(std::move(completion), resumeSucceeds);
    }
    void requestFramebufferUpdate() override { ++updateRequests; }
    // At once, with a copy of the last framebuffer delivered; never before one was.
    void readFramebuffer(std::function<void(const video::RFBFramebuffer&)> reader) override {
        ++framebufferReads;
        if (!lastPixels_) return;
        auto fb = lastFramebuffer_;
        fb.pixels = lastPixels_->data();
        reader(fb);
    }
    void mouseMove(int x, int y) override { record({"move", x, y}); }
    void mouseButtonDown(int button, int x, int y) override { record({"down", x, y, button}); }
    void mouseButtonUp(int button, int x, int y) override { record({"up", x, y, button}); }
    void keyDown(std::uint32_t key) override { record({"keyDown", 0, 0, 0, key}); }
    void keyUp(std::uint32_t key) override { record({"keyUp", 0, 0, 0, key}); }

    // Driving the delegate.
    void requestCredential() {
        pendingReply_ = nullptr;
        auto reply = [this](std::optional<video::RFBCredential> c) {
            if (!credentialAnswer) credentialAnswer = std::move(c);
        };
        pendingReply_ = reply;
        deliver([&](video::RFBConnectionDelegate& d) {
            d.credentialRequested(*this, video::RFBAuthenticationKind::userPassword, reply);
        });
    }
    void becomeConnected() { setState({video::RFBConnectionState::Status::connected, std::nullopt}, true); }
    void drop(std::optional<video::RFBError> error) {
        setState({video::RFBConnectionState::Status::disconnected, std::move(error)}, true);
    }
    void deliverFramebuffer(const video::RFBFramebuffer& fb, bool created) {
        deliver([&](video::RFBConnectionDelegate& d) {
            if (created) d.framebufferCreated(*this, fb);
            else d.framebufferResized(*this, fb);
        });
    }
    void deliverUpdate(const video::RFBFramebuffer& fb, video::RFBRect changed) {
        lastFramebuffer_ = fb;
        const std::size_t stride = fb.bytesPerRow ? fb.bytesPerRow : std::size_t{fb.width} * 4;
        if (fb.pixels) lastPixels_.emplace(fb.pixels, fb.pixels + stride * fb.height);
        else lastPixels_.reset();
        deliver([&](video::RFBConnectionDelegate& d) { d.framebufferUpdated(*this, fb, changed); });
    }
    void deliverCursor(const video::RFBCursor& cursor) {
        deliver([&](video::RFBConnectionDelegate& d) { d.cursorUpdated(*this, cursor); });
    }
    void reportPointer(int x, int y) {
        if (pointerPosition_) pointerPosition_(x, y);
    }
    // Runs the held pause and resume completions.
    void completeUpdates() {
        auto held = std::move(held_);
        held_.clear();
        for (auto& h : held) h();
    }
    bool hasDelegate() const {
        std::lock_guard guard(lock_);
        return !delegate_.expired();
    }

private:
    ScriptedRFBConnection() = default;

    template <class F>
    void deliver(F&& f) {
        std::shared_ptr<video::RFBConnectionDelegate> d;
        {
            std::lock_guard guard(lock_);
            d = delegate_.lock();
        }
        if (d) f(*d);
    }
    void setState(video::RFBConnectionState s, bool tell) {
        {
            std::lock_guard guard(lock_);
            state_ = s;
        }
        if (tell) deliver([&](video::RFBConnectionDelegate& d) { d.connectionStateChanged(*this, s); });
    }
    void finish(std::function<void(bool)> completion, bool ok) {
        if (!completion) return;
        if (holdUpdateCompletions)
            held_.push_back([completion = std::move(completion), ok] { completion(ok); });
        else
            completion(ok);
    }
    void record(Input input) {
        inputs.push_back(input);
        if (input.kind == "move" || input.kind == "down" || input.kind == "up")
            if (pointerSent_) pointerSent_();
    }

    mutable std::mutex lock_;
    video::RFBConnectionState state_;
    std::weak_ptr<video::RFBConnectionDelegate> delegate_;
    std::function<void(int, int)> pointerPosition_;
    std::function<void()> pointerSent_;
    video::RFBCredentialReply pendingReply_;
    std::vector<std::function<void()>> held_;
    video::RFBFramebuffer lastFramebuffer_;
    std::optional<std::vector<std::uint8_t>> lastPixels_;
};

}  // namespace zd::testing
