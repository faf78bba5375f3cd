#pragma once

// The video service's client connection to the Mac's own screen-sharing server on
// 127.0.0.1:5900, over libvncclient. The library reads blocking, so each connection has a thread
// of its own from connect() until its owner ends it with end(), which joins it (a paused session
// can take the connection over before that); every call that writes to the server (input, update
// requests, pausing) is queued to that thread, as the library has no write lock.
//
// Settings are fixed: a shared session, 24-bit colour in 32-bit pixels laid out B, G, R, X in
// memory, raw frames only, cursor shape and position updates requested, no clipboard, the
// library's log kept to the connection (its last line describes a failure) and never printed.
//
// Security: only the kinds that carry a user name and a password (VeNCrypt's plain variants,
// Apple's and UltraVNC's logins) reach the delegate as a credential request. A server that only
// takes a VNC password, which says nothing about who logs in, is refused. A VeNCrypt certificate is
// checked against "screen-sharing-ca.pem" in the system's "Zendrift Wireless" folder, and refused
// without it.
//
// The delegate is held weakly and can be swapped while the connection runs. Its callbacks, the
// pointer handlers and the completions are posted to the executor given with it (the owner's
// strand) and go to the delegate that is current when they run there; none runs on the
// connection's thread, and none holds a lock of the connection. Only a framebuffer reader runs
// on that thread, between two server messages, as the pixels are stable only there.

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "VideoCore/RFBCursor.hpp"

namespace zd::video {

class RFBConnection;

// The framebuffer while a reader runs: width × height pixels of B, G, R, X bytes.
struct RFBFramebuffer {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    const std::uint8_t* pixels = nullptr;
    std::size_t bytesPerRow = 0;
    // When the oldest change it shows that no reader had yet read arrived.
    std::chrono::steady_clock::time_point changedAt = {};
};

// Runs on the connection's thread with the framebuffer, which is valid only during the call.
using RFBFramebufferReader = std::function<void(const RFBFramebuffer&)>;

struct RFBRect {
    int x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const RFBRect&, const RFBRect&) = default;
};

// An update from the server that changed pixels, as the delegate hears of it.
struct RFBFramebufferUpdate {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    // Covers the pixels that changed.
    RFBRect changed;
    // When the update was complete.
    std::chrono::steady_clock::time_point arrived = {};
    // A reader given to requestFramebufferUpdate read the framebuffer with it.
    bool read = false;
};

class RFBError {
public:
    enum class Kind {
        // The server turned the user name and password down.
        authenticationRejected,
        // No connection to the server could be made, or the handshake failed for another reason.
        connectionFailed,
        // The server ended an established connection, or it broke.
        connectionLost,
    };

    RFBError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}
    Kind kind() const { return kind_; }
    bool isAuthenticationRejection() const { return kind_ == Kind::authenticationRejected; }
    // The library's own account of it, for diagnostics.
    const std::string& description() const { return description_; }

private:
    Kind kind_;
    std::string description_;
};

struct RFBConnectionState {
    enum class Status { idle, connecting, connected, disconnected };
    Status status = Status::idle;
    // Only for disconnected; none when the owner disconnected.
    std::optional<RFBError> error;
};

enum class RFBAuthenticationKind { userPassword };

struct RFBCredential {
    std::string username;
    std::string password;
};

// Answers a credential request; the first call counts, later ones are ignored.
using RFBCredentialReply = std::function<void(std::optional<RFBCredential>)>;

// Every callback runs on the executor given with the delegate.
class RFBConnectionDelegate {
public:
    virtual ~RFBConnectionDelegate() = default;
    virtual void connectionStateChanged(RFBConnection&, const RFBConnectionState&) {}
    // The connection's thread waits for the answer (or a disconnect).
    virtual void credentialRequested(RFBConnection&, RFBAuthenticationKind, RFBCredentialReply reply) {
        reply(std::nullopt);
    }
    // The framebuffer was made, or made again at a new size.
    virtual void framebufferCreated(RFBConnection&, std::uint16_t /*width*/, std::uint16_t /*height*/) {}
    virtual void framebufferResized(RFBConnection&, std::uint16_t /*width*/, std::uint16_t /*height*/) {}
    // Once per update from the server that changed pixels. Pixels the server sent again as they
    // were do not count as changed (except in the first update after the framebuffer was made and
    // after a resume).
    virtual void framebufferUpdated(RFBConnection&, const RFBFramebufferUpdate&) {}
    virtual void cursorUpdated(RFBConnection&, const RFBCursor&) {}
};

// The connection as its users see it. The library's connection comes from make(); tests script
// their own.
class RFBConnection {
public:
    static constexpr const char* host = "127.0.0.1";
    static constexpr int port = 5900;
    static constexpr int leftButton = 1;

    // "screen-sharing-ca.pem" in "Zendrift Wireless" of the system-wide support folder.
    static std::filesystem::path certificateAuthorityFile();

    // The library's connection to the server, idle until connect().
    static std::shared_ptr<RFBConnection> make();
    virtual ~RFBConnection() = default;
    RFBConnection(const RFBConnection&) = delete;
    RFBConnection& operator=(const RFBConnection&) = delete;

    // Unique for the life of the process.
    std::uint64_t identity() const { return identity_; }
    virtual RFBConnectionState state() const = 0;

    // Callbacks from now on go to this delegate on this executor; an empty delegate hears nothing.
    virtual void setDelegate(std::weak_ptr<RFBConnectionDelegate> delegate, asio::any_io_executor executor) = 0;
    // Pointer positions the server reports, in framebuffer pixels (on the delegate's executor).
    virtual void setPointerPositionHandler(std::function<void(int x, int y)> handler) = 0;
    // After each pointer event written to the server (on the delegate's executor).
    virtual void setPointerMessageSentHandler(std::function<void()> handler) = 0;

    // Once: starts the thread, which connects.
    virtual void connect() = 0;
    // Ends the connection at once, also in the middle of the handshake or a credential request;
    // the thread then ends on its own.
    virtual void disconnect() = 0;
    // The owner's explicit end: disconnects and joins the thread. Any number of times, from any
    // thread but the connection's own; the handle must not go before it was ended.
    virtual void end() = 0;

    // Asynchronous; the completion (on the delegate's executor) says whether it took effect. While
    // paused no framebuffer update is reported; resuming asks for the whole screen.
    virtual void pauseFramebufferUpdates(std::function<void(bool)> completion) = 0;
    virtual void resumeFramebufferUpdates(std::function<void(bool)> completion) = 0;
    // Asks for the next framebuffer update that changes pixels (asynchronous). Updates come only
    // when asked for: after one that changed pixels the connection asks the server for nothing
    // more until this is called again, so a reader that is busy is not sent whole screens it would
    // not take. Connecting and resuming ask for one themselves. Cursor and pointer reports come
    // with the updates. The reader, when given (it replaces one given before that has not run),
    // gets the framebuffer as soon as it shows a change no reader has read: at once when one came
    // since, else with the next update that changes pixels; then nothing more is asked for until
    // the next call. It never runs when the connection ends first.
    virtual void requestFramebufferUpdate(RFBFramebufferReader reader = nullptr) = 0;

    // Input, in framebuffer pixels; dropped while not connected.
    virtual void mouseMove(int x, int y) = 0;
    virtual void mouseButtonDown(int button, int x, int y) = 0;
    virtual void mouseButtonUp(int button, int x, int y) = 0;
    virtual void keyDown(std::uint32_t key) = 0;
    virtual void keyUp(std::uint32_t key) = 0;

protected:
    RFBConnection();

private:
    std::uint64_t identity_;
};

}  // namespace zd::video
