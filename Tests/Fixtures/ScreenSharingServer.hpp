#pragma once

// The screen-sharing server every test that needs one uses: Xvfb with x11vnc listening on
// 127.0.0.1:5900 (the system's fixed port) inside a network namespace of its own
// (Tests/Fixtures/screen-sharing-server), so tests running at the same time never meet. The
// server takes no credential, a VNC password, or VeNCrypt with a certificate made at start and a
// user name and password checked against one test account.
//
//   ScreenSharingServer server({.security = ScreenSharingServer::Security::userPassword});
//   if (server.unavailable()) GTEST_SKIP() << ScreenSharingServer::whyUnavailable;
//   auto inside = server.enter();           // this thread now reaches the server on 127.0.0.1:5900
//   PatternWindow window(server);           // known colours on the screen, input reported back
//
// A program run by the test reaches it when started from a thread inside (enter()), or through
// commandInside(). So do X clients: the X server has a private /tmp, and its socket is the
// namespace's own.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ChildProcess.hpp"

namespace zd::testing {

class ScreenSharingServer {
public:
    enum class Security { none, vncPassword, userPassword };
    struct Options {
        Security security = Security::none;
        int width = 1280;
        int height = 800;
        // The test account's user name (user-password servers); a local account's name when a
        // program under test must take the account for its own.
        std::string user = "zd-tester";
        // The server looks at the screen every millisecond and sends at once, keeping up with a
        // screen repainted 60 times a second (benchmarks; tests do not need the core it costs).
        bool fastPoll = false;
    };
    struct Account {
        std::string user;
        std::string password;
    };

    static constexpr int port = 5900;
    static constexpr const char* whyUnavailable =
        "no screen-sharing test server here: it needs root (for a network namespace of its own), unshare, "
        "nsenter, ip, Xvfb, x11vnc and openssl";

    // Fails the test when the server should start here and does not.
    explicit ScreenSharingServer(Options options);
    ScreenSharingServer() : ScreenSharingServer(Options{}) {}
    ~ScreenSharingServer();
    ScreenSharingServer(const ScreenSharingServer&) = delete;
    ScreenSharingServer& operator=(const ScreenSharingServer&) = delete;

    bool running() const { return !folder_.empty(); }
    // Nothing here can run it (a failed start is not this).
    bool unavailable() const { return unavailable_; }

    const Options& options() const { return options_; }
    // The X display (":N"), for X clients inside the namespace.
    const std::string& display() const { return display_; }
    // The test account (user-password servers).
    std::optional<Account> account() const;
    // The VNC password (vnc-password servers).
    std::optional<std::string> vncPassword() const;
    // The authority that signed the server's certificate, PEM (user-password servers).
    std::filesystem::path caCertificate() const { return folder_ / "ca.pem"; }
    // The namespace, for setns(2) or nsenter --net.
    std::filesystem::path networkNamespace() const;

    // Puts the calling thread into the server's network namespace, and back when it ends; the
    // threads and processes it starts meanwhile stay inside.
    class Inside {
    public:
        Inside(Inside&& other) noexcept : original_(other.original_) { other.original_ = -1; }
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;
        ~Inside();

    private:
        friend class ScreenSharingServer;
        explicit Inside(int original) : original_(original) {}
        int original_;
    };
    [[nodiscard]] Inside enter() const;

    // The program and its arguments, run inside the namespace.
    std::vector<std::string> commandInside(const std::vector<std::string>& program) const;

    // Ends x11vnc at once (the display stays): its clients see the server gone.
    void stopServer();

private:
    Options options_;
    std::filesystem::path folder_;
    std::string display_;
    bool unavailable_ = false;
};

// An X client on the server's display (Tests/Fixtures/PatternWindow): a window over the whole
// screen in four known quadrants (top left red, top right green, bottom left blue, bottom right
// white), reporting the input it receives as lines. (x11vnc shows its own arrow cursor over it.)
class PatternWindow {
public:
    struct Options {
        // Its WM_CLASS class, which stands for the bundle identifier.
        std::string windowClass = "zd-pattern";
        // Made the active window with the input focus.
        bool active = true;
    };

    static constexpr unsigned red = 0xFF0000, green = 0x00FF00, blue = 0x0000FF, white = 0xFFFFFF;

    // Returns once the window is painted; fails the test otherwise.
    PatternWindow(const ScreenSharingServer& server, Options options);
    explicit PatternWindow(const ScreenSharingServer& server) : PatternWindow(server, Options{}) {}
    ~PatternWindow();
    PatternWindow(const PatternWindow&) = delete;
    PatternWindow& operator=(const PatternWindow&) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return process_ ? process_->pid() : -1; }

    // Paints the whole window one colour (0xRRGGBB) and returns once it is drawn.
    bool fill(unsigned rgb);
    // Makes `count` changes `hz` times a second (0: as fast as they are drawn), each stamped with
    // its number (stampOf reads it back) and showing the content, and returns once they are
    // drawn, with when each was: none when the window does not answer within the time the changes
    // take and `slack` seconds.
    struct Change {
        std::uint32_t number;
        std::chrono::steady_clock::time_point drawn;
    };
    enum class Content {
        // The whole window in the other of two colours.
        fills,
        // A page of text moved up by 8 pixels.
        scrollingText,
        // A new page of text, none of whose lines the change before showed.
        textPages,
    };
    static constexpr int stampBits = 16, stampCell = 32;
    std::optional<std::vector<Change>> paintChanges(double hz, int count, Content content = Content::fills,
                                                    double slack = 30);
    // The stamp of a change in a picture, from a function that tells whether the point (x, y) is
    // light; none when the two rows of the stamp disagree (a torn picture).
    template <class Light>
    static std::optional<std::uint32_t> stampOf(Light&& light) {
        std::uint32_t n = 0;
        for (int b = 0; b < stampBits; ++b) {
            const int x = b * stampCell + stampCell / 2;
            const bool one = light(x, stampCell / 2);
            if (one == light(x, stampCell + stampCell / 2)) return std::nullopt;
            if (one) n |= 1u << b;
        }
        return n;
    }
    // Moves the X pointer and returns once it moved.
    bool warpPointer(int x, int y);
    // Waits up to `seconds` for a reported line that starts with `prefix`; lines before it are
    // dropped.
    std::optional<std::string> waitForLine(const std::string& prefix, double seconds = 10);
    // Ends the client and reaps it.
    void quit();

private:
    bool command(const std::string& line, const std::string& answer);

    std::optional<ChildProcess> process_;
    int input_ = -1;
    int output_ = -1;
    std::string buffered_;
    bool ready_ = false;
};

}  // namespace zd::testing
