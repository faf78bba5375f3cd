#pragma once

// The video service's client connection to the Mac's own screen-sharing server on
// 127.0.0.1:5900, over libvncclient. One thread per connection runs the library for as long as
// the connection lives (it outlives the session that made it: a paused session can take it over);
// every call that writes to the server (input, update requests, pausing) is queued to that thread,
// as the library has no write lock.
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
// The delegate is held weakly and can be swapped while the connection runs; its callbacks come on
// the connection's thread, and once setDelegate returns only the new delegate hears anything.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "VideoCore/RFBCursor.hpp"

namespace zd::video {

class RFBConnection;

// The framebuffer while a callback runs: width × height pixels of B, G, R, X bytes.
struct RFBFramebuffer {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    const std::uint8_t* pixels = nullptr;
    std::size_t bytesPerRow = 0;
};

struct RFBRect {
    int x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const RFBRect&, const RFBRect&) = default;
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

class RFBConnectionDelegate {
public:
    virtual ~RFBConnectionDelegate() = default;
    virtual void connectionStateChanged(RFBConnection&, const RFBConnectionState&) {}
    // The connection's thread waits for the answer (or a disconnect).
    virtual void credentialRequested(RFBConnection&, RFBAuthenticationKind, RFBCredentialReply reply) {
        reply(std::nullopt);
    }
    virtual void framebufferCreated(RFBConnection&, const RFBFramebuffer&) {}
    virtual void framebufferResized(RFBConnection&, const RFBFramebuffer&) {}
    // Once per update from the server that changed pixels; `changed` covers them. Pixels the
    // server sent again as they were do not count as changed (except in the first update after
    // the framebuffer was made and after a resume).
    virtual void framebufferUpdated(RFBConnection&, const RFBFramebuffer&, RFBRect /*changed*/) {}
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

    // The library's connection to the server, idle until connect(). Its destructor disconnects and
    // waits for the thread unless called on it.
    static std::shared_ptr<RFBConnection> make();
    virtual ~RFBConnection() = default;
    RFBConnection(const RFBConnection&) = delete;
    RFBConnection& operator=(const RFBConnection&) = delete;

    // Unique for the life of the process.
    std::uint64_t identity() const { return identity_; }
    virtual RFBConnectionState state() const = 0;

    virtual void setDelegate(std::weak_ptr<RFBConnectionDelegate> delegate) = 0;
    // Pointer positions the server reports, in framebuffer pixels.
    virtual void setPointerPositionHandler(std::function<void(int x, int y)> handler) = 0;
    // After each pointer event written to the server.
    virtual void setPointerMessageSentHandler(std::function<void()> handler) = 0;

    // Once: starts the thread, which connects.
    virtual void connect() = 0;
    // Ends the connection at once, also in the middle of the handshake or a credential request.
    virtual void disconnect() = 0;

    // Asynchronous; the completion (on the connection's thread) says whether it took effect. While
    // paused no framebuffer update is reported; resuming asks for the whole screen.
    virtual void pauseFramebufferUpdates(std::function<void(bool)> completion) = 0;
    virtual void resumeFramebufferUpdates(std::function<void(bool)> completion) = 0;
    // Asks for the next framebuffer update that changes pixels (asynchronous). Updates come only
    // when asked for: after one that changed pixels the connection asks the server for nothing
    // more until this is called again, so a reader that is busy is not sent whole screens it would
    // not take. Connecting and resuming ask for one themselves. Cursor and pointer reports come
    // with the updates.
    virtual void requestFramebufferUpdate() = 0;
    // Asynchronous: runs the reader on the connection's thread between two server messages, with
    // the framebuffer as it stands then; never when there is none or the connection ends first.
    virtual void readFramebuffer(std::function<void(const RFBFramebuffer&)> reader) = 0;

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
