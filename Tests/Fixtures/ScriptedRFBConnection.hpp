#pragma once

// A screen-sharing connection the test drives by hand: it records what its user asks of it
// (pauses, resumes, input, update requests, disconnects) and posts to the delegate's executor, as
// the library's connection does, the callbacks the test asks for (a credential request,
// connected, a dropped connection with an error, framebuffer and cursor updates), which the test
// then runs. A framebuffer reader runs on the test's thread: with the next update the test
// delivers, or at once when one came that no reader read. As the library's connection does, it
// counts as asking the server from a request until an update that changed pixels.

#include <asio/post.hpp>

#include <chrono>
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
    int ends = 0;
    int pauses = 0;
    int resumes = 0;
    int updateRequests = 0;
    // Framebuffers the readers were given.
    int framebufferReads = 0;
    std::vector<Input> inputs;
    std::optional<std::optional<video::RFBCredential>> credentialAnswer;

    video::RFBConnectionState state() const override {
        std::lock_guard guard(lock_);
        return state_;
    }
    void setDelegate(std::weak_ptr<video::RFBConnectionDelegate> delegate, asio::any_io_executor executor) override {
        std::lock_guard guard(lock_);
        delegate_ = std::move(delegate);
        executor_ = std::move(executor);
    }
    void setPointerPositionHandler(std::function<void(int, int)> handler) override { pointerPosition_ = std::move(handler); }
    void setPointerMessageSentHandler(std::function<void()> handler) override { pointerSent_ = std::move(handler); }
    void connect() override {
        ++connects;
        setState({video::RFBConnectionState::Status::connecting, std::nullopt}, false);
    }
    void disconnect() override {
        ++disconnects;
        reader_ = nullptr;
        if (pendingReply_) std::exchange(pendingReply_, nullptr)(std::nullopt);
        std::lock_guard guard(lock_);
        state_ = {video::RFBConnectionState::Status::disconnected, std::nullopt};
    }
    void end() override {
        ++ends;
        disconnect();
    }
    // While paused an update only changes the framebuffer; resuming brings the whole screen as
    // an update (posted, as the server's answer), as the library's connection asks for it.
    void pauseFramebufferUpdates(std::function<void(bool)> completion) override {
        ++pauses;
        paused_ = paused_ || pauseSucceeds;
        finish(std::move(completion), pauseSucceeds);
    }
    void resumeFramebufferUpdates(std::function<void(bool)> completion) override {
        ++resumes;
        const bool resumed = paused_ && resumeSucceeds;
        if (resumeSucceeds) paused_ = false;
        finish(std::move(completion), resumeSucceeds);
        // The server's answer comes later, after whatever its user does next.
        if (resumed && lastPixels_)
            post([this, pixels = *lastPixels_, fb = lastFramebuffer_]() mutable {
                fb.pixels = pixels.data();
                deliverUpdate(fb, {0, 0, fb.width, fb.height});
            });
    }
    void requestFramebufferUpdate(video::RFBFramebufferReader reader) override {
        ++updateRequests;
        asking_ = true;
        if (reader) reader_ = std::move(reader);
        if (reader_ && unread_) read();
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
        deliver([this, reply](video::RFBConnectionDelegate& d) {
            d.credentialRequested(*this, video::RFBAuthenticationKind::userPassword, reply);
        });
    }
    void becomeConnected() { setState({video::RFBConnectionState::Status::connected, std::nullopt}, true); }
    void drop(std::optional<video::RFBError> error) {
        setState({video::RFBConnectionState::Status::disconnected, std::move(error)}, true);
    }
    void deliverFramebuffer(std::uint16_t width, std::uint16_t height, bool created) {
        deliver([this, width, height, created](video::RFBConnectionDelegate& d) {
            if (created) d.framebufferCreated(*this, width, height);
            else d.framebufferResized(*this, width, height);
        });
    }
    // An update that changed pixels: the framebuffer now holds a copy of these.
    void deliverUpdate(const video::RFBFramebuffer& fb, video::RFBRect changed) {
        lastFramebuffer_ = fb;
        const std::size_t stride = fb.bytesPerRow ? fb.bytesPerRow : std::size_t{fb.width} * 4;
        if (fb.pixels) lastPixels_.emplace(fb.pixels, fb.pixels + stride * fb.height);
        else lastPixels_.reset();
        lastFramebuffer_.bytesPerRow = stride;
        if (paused_) return;
        if (!unread_) unreadSince_ = std::chrono::steady_clock::now();
        unread_ = true;
        asking_ = false;
        const bool read = reader_ != nullptr;
        if (read) this->read();
        const video::RFBFramebufferUpdate update{fb.width, fb.height, changed, std::chrono::steady_clock::now(), read};
        deliver([this, update](video::RFBConnectionDelegate& d) { d.framebufferUpdated(*this, update); });
    }
    void deliverCursor(const video::RFBCursor& cursor) {
        deliver([this, cursor](video::RFBConnectionDelegate& d) { d.cursorUpdated(*this, cursor); });
    }
    void reportPointer(int x, int y) {
        post([this, x, y] {
            if (pointerPosition_) pointerPosition_(x, y);
        });
    }
    // Posts the held pause and resume completions.
    void completeUpdates() {
        auto held = std::move(held_);
        held_.clear();
        for (auto& h : held) post(std::move(h));
    }
    bool readerWaiting() const { return reader_ != nullptr; }
    // Between a request and the update that answers it.
    bool asking() const { return asking_; }
    bool hasDelegate() const {
        std::lock_guard guard(lock_);
        return !delegate_.expired();
    }

private:
    ScriptedRFBConnection() = default;

    void post(std::function<void()> f) {
        asio::any_io_executor to;
        {
            std::lock_guard guard(lock_);
            to = executor_;
        }
        if (to) asio::post(to, std::move(f));
    }
    // To the delegate current when it runs on its executor.
    template <class F>
    void deliver(F f) {
        post([this, f = std::move(f)] {
            std::shared_ptr<video::RFBConnectionDelegate> d;
            {
                std::lock_guard guard(lock_);
                d = delegate_.lock();
            }
            if (d) f(*d);
        });
    }
    void read() {
        auto reader = std::exchange(reader_, nullptr);
        unread_ = false;
        if (!lastPixels_) return;
        ++framebufferReads;
        auto fb = lastFramebuffer_;
        fb.pixels = lastPixels_->data();
        fb.changedAt = unreadSince_;
        reader(fb);
    }
    void setState(video::RFBConnectionState s, bool tell) {
        {
            std::lock_guard guard(lock_);
            state_ = s;
        }
        if (tell) deliver([this, s](video::RFBConnectionDelegate& d) { d.connectionStateChanged(*this, s); });
    }
    void finish(std::function<void(bool)> completion, bool ok) {
        if (!completion) return;
        auto run = [completion = std::move(completion), ok] { completion(ok); };
        if (holdUpdateCompletions) held_.push_back(std::move(run));
        else post(std::move(run));
    }
    void record(Input input) {
        inputs.push_back(input);
        if (input.kind == "move" || input.kind == "down" || input.kind == "up")
            post([this] {
                if (pointerSent_) pointerSent_();
            });
    }

    mutable std::mutex lock_;
    video::RFBConnectionState state_;
    std::weak_ptr<video::RFBConnectionDelegate> delegate_;
    asio::any_io_executor executor_;
    video::RFBFramebufferReader reader_;
    bool unread_ = false;
    std::chrono::steady_clock::time_point unreadSince_;
    bool asking_ = false;
    bool paused_ = false;
    std::function<void(int, int)> pointerPosition_;
    std::function<void()> pointerSent_;
    video::RFBCredentialReply pendingReply_;
    std::vector<std::function<void()>> held_;
    video::RFBFramebuffer lastFramebuffer_;
    std::optional<std::vector<std::uint8_t>> lastPixels_;
};

}  // namespace zd::testing
