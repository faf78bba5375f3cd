// The connection against a screen-sharing server the test speaks for itself, byte by byte, on
// 127.0.0.1:5900 of a network namespace of its own: which updates count as a change, when the
// connection asks the server for the next one, and the cursor shapes it sends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Support/Runtime.hpp"
#include "Tests/Fixtures/PrivateNetwork.hpp"
#include "Tests/VideoCore/Screen/RFBRecorder.hpp"
#include "VideoCore/RFBConnection.hpp"

namespace zd::video {
namespace {

using testing::RFBRecorder;
using Status = RFBConnectionState::Status;

constexpr int width = 64, height = 32;

// One client of a server without security, framebuffer width × height, 32-bit pixels. Every
// read waits at most 20 s, so a connection that never says what is expected fails the test
// instead of hanging it.
class ScriptedServer {
public:
    ScriptedServer() {
        listening_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(RFBConnection::port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int on = 1;
        ::setsockopt(listening_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        listens_ = ::bind(listening_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                   ::listen(listening_, 1) == 0;
    }
    ~ScriptedServer() {
        if (client_ >= 0) ::close(client_);
        ::close(listening_);
    }
    bool listens() const { return listens_; }

    // Accepts and runs the handshake up to the server's init message.
    bool accept() {
        timeval limit{20, 0};
        ::setsockopt(listening_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        client_ = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client_ < 0) return false;
        ::setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::vector<std::uint8_t> in;
        // Width, height, the pixel format (32 bits, depth 24, little-endian, true colour, maxima 255,
        // shifts 16, 8 and 0) and the name.
        const std::vector<std::uint8_t> init{0,  width, 0, height, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255,
                                             16, 8,     0, 0,      0,  0,  0, 0, 0, 4,   't', 'e', 's', 't'};
        return write("RFB 003.008\n") && read(in, 12) && write(std::vector<std::uint8_t>{1, 1}) && read(in, 1) &&
               in[0] == 1 && write(std::vector<std::uint8_t>{0, 0, 0, 0}) && read(in, 1) && write(init);
    }

    // The client's messages until the next update request or key event: 'r' for an incremental
    // request, 'R' for a whole one, 'k' for a key; 0 when the connection broke.
    char next() {
        std::vector<std::uint8_t> m;
        while (read(m, 1)) {
            std::vector<std::uint8_t> rest;
            switch (m[0]) {
                case 0: if (!read(rest, 19)) return 0; break;                           // pixel format
                case 2: {                                                                // encodings
                    if (!read(rest, 3)) return 0;
                    const int n = rest[1] << 8 | rest[2];
                    if (!read(rest, static_cast<std::size_t>(n) * 4)) return 0;
                    break;
                }
                case 3: return read(rest, 9) ? (rest[0] ? 'r' : 'R') : 0;
                case 4: return read(rest, 7) ? 'k' : 0;
                case 5: if (!read(rest, 5)) return 0; break;                            // pointer
                default: return 0;
            }
        }
        return 0;
    }

    // One update of raw rectangles, each filled with its value.
    struct Rect {
        int x, y, w, h;
        std::uint8_t value;
    };
    bool update(const std::vector<Rect>& rects) {
        std::vector<std::uint8_t> m{0, 0, 0, static_cast<std::uint8_t>(rects.size())};
        for (const auto& r : rects) {
            for (int v : {r.x, r.y, r.w, r.h}) {
                m.push_back(static_cast<std::uint8_t>(v >> 8));
                m.push_back(static_cast<std::uint8_t>(v));
            }
            m.insert(m.end(), {0, 0, 0, 0});  // raw
            m.insert(m.end(), static_cast<std::size_t>(r.w * r.h * 4), r.value);
        }
        return write(m);
    }

    // An update of one cursor shape (the rich-cursor pseudo-encoding): w × h pixels of the value,
    // every other column of the mask set.
    bool cursor(int hotspotX, int hotspotY, int w, int h, std::uint8_t value) {
        std::vector<std::uint8_t> m{0, 0, 0, 1};
        for (int v : {hotspotX, hotspotY, w, h}) {
            m.push_back(static_cast<std::uint8_t>(v >> 8));
            m.push_back(static_cast<std::uint8_t>(v));
        }
        m.insert(m.end(), {0xFF, 0xFF, 0xFF, 0x11});  // -239
        m.insert(m.end(), static_cast<std::size_t>(w * h * 4), value);
        m.insert(m.end(), static_cast<std::size_t>((w + 7) / 8 * h), 0xAA);
        return write(m);
    }

private:
    bool write(const std::vector<std::uint8_t>& bytes) {
        return ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    bool write(const std::string& text) { return write(std::vector<std::uint8_t>(text.begin(), text.end())); }
    bool read(std::vector<std::uint8_t>& into, std::size_t n) {
        into.assign(n, 0);
        for (std::size_t got = 0; got < n;) {
            const ssize_t r = ::recv(client_, into.data() + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }

    int listening_ = -1;
    int client_ = -1;
    bool listens_ = false;
};

// A connection of the test's, connected to the scripted server; its delegate asks for nothing
// itself.
class RFBScriptedServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!network.ready()) GTEST_SKIP() << network.whyNot();
        server.emplace();
        ASSERT_TRUE(server->listens());
        recorder->keepAsking = false;
        connection->setDelegate(recorder, queue->executor());
        connection->connect();
        ASSERT_TRUE(server->accept());
        ASSERT_TRUE(recorder->waitForStatus(Status::connected));
    }

    zd::testing::PrivateNetwork network;
    std::optional<ScriptedServer> server;
    Runtime runtime;
    std::shared_ptr<Queue> queue = runtime.makeQueue("studio.halvek.zendrift.test-rfb");
    std::shared_ptr<RFBRecorder> recorder = std::make_shared<RFBRecorder>();
    std::shared_ptr<RFBConnection> connection = RFBConnection::make();
    const testing::EndsConnection ends{connection};
};

// A key event the test sends after an update shows, by coming next, that the connection asked the
// server for nothing in between. A reader given after a change no reader has seen reads it at
// once; one given before an update reads that update.
TEST_F(RFBScriptedServer, UpdatesComeWhenAskedForAndUnchangedPixelsAreNoChange) {
    recorder->samplePoints = {{0, 0}, {0, 20}};
    const auto pictures = [&] { return recorder->read([&] { return recorder->pictures.size(); }); };

    // The connection asks for the whole screen once; the first picture is a change however it looks.
    ASSERT_EQ(server->next(), 'R');
    ASSERT_TRUE(server->update({{0, 0, width, height, 0}}));
    ASSERT_TRUE(recorder->waitFor([&] { return recorder->updates.size() == 1; }));
    const auto first = recorder->read([&] { return recorder->updates[0]; });
    EXPECT_EQ(first.changed, (RFBRect{0, 0, width, height}));
    EXPECT_FALSE(first.read);
    connection->keyDown('a');
    EXPECT_EQ(server->next(), 'k') << "the connection asked for an update nobody wanted";

    // Nobody has read that change: a reader gets it at once, and the server is asked for nothing.
    recorder->askForPicture(*connection);
    ASSERT_TRUE(recorder->waitFor([&] { return recorder->pictures.size() == 1; }));
    EXPECT_NE(recorder->read([&] { return recorder->pictures[0].thread; }), std::this_thread::get_id());
    connection->keyDown('a');
    EXPECT_EQ(server->next(), 'k') << "the connection asked for an update nobody wanted";

    recorder->askForPicture(*connection);
    ASSERT_EQ(server->next(), 'r');
    // The same pixels again are no change: nothing is reported and the connection asks again.
    ASSERT_TRUE(server->update({{0, 0, width, 16, 0}, {0, 16, width, 16, 0}}));
    ASSERT_EQ(server->next(), 'r');
    EXPECT_EQ(pictures(), 1u);
    // Of two rectangles only the one whose pixels changed is reported, and the reader reads it.
    ASSERT_TRUE(server->update({{0, 0, width, 16, 0}, {0, 16, width, 16, 0x7F}}));
    ASSERT_TRUE(recorder->waitFor([&] { return recorder->updates.size() == 2 && recorder->pictures.size() == 2; }));
    const auto second = recorder->read([&] { return recorder->updates[1]; });
    EXPECT_EQ(second.changed, (RFBRect{0, 16, width, 16}));
    EXPECT_TRUE(second.read);
    EXPECT_EQ(recorder->read([&] { return recorder->pictures[1].samples[1][0]; }), 0x7F);
    connection->keyDown('b');
    EXPECT_EQ(server->next(), 'k') << "the connection asked for an update nobody wanted";
    EXPECT_EQ(recorder->read([&] { return recorder->updates.size(); }), 2u);

    connection->end();
    EXPECT_TRUE(recorder->waitForStatus(Status::disconnected));
}

// Each shape the server sends arrives with its own size, hot spot, pixels and mask; the library
// keeps nothing of the earlier ones (the leak check of the sanitized build sees to that).
TEST_F(RFBScriptedServer, EveryCursorShapeArrives) {
    ASSERT_EQ(server->next(), 'R');
    ASSERT_TRUE(server->cursor(1, 2, 8, 4, 0x40));
    ASSERT_TRUE(server->cursor(3, 0, 12, 2, 0x80));
    ASSERT_TRUE(server->cursor(0, 0, 6, 6, 0xC0));
    ASSERT_TRUE(recorder->waitFor([&] { return recorder->cursors.size() == 3; }));
    const auto cursors = recorder->read([&] { return recorder->cursors; });
    const struct {
        std::int64_t width, height, hotspotX, hotspotY;
        std::uint8_t value;
    } sent[] = {{8, 4, 1, 2, 0x40}, {12, 2, 3, 0, 0x80}, {6, 6, 0, 0, 0xC0}};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& c = cursors[i];
        EXPECT_EQ((std::vector<std::int64_t>{c.width, c.height, c.hotspotX, c.hotspotY}),
                  (std::vector<std::int64_t>{sent[i].width, sent[i].height, sent[i].hotspotX, sent[i].hotspotY}))
            << "shape " << i;
        ASSERT_EQ(c.rgba.size(), static_cast<std::size_t>(c.width * c.height * 4)) << "shape " << i;
        // The first pixel of a row is in the mask (0xAA starts with a set bit), the second is not.
        EXPECT_EQ((std::vector<std::uint8_t>(c.rgba.begin(), c.rgba.begin() + 8)),
                  (std::vector<std::uint8_t>{sent[i].value, sent[i].value, sent[i].value, 255, sent[i].value,
                                             sent[i].value, sent[i].value, 0}))
            << "shape " << i;
    }
    connection->end();
    EXPECT_TRUE(recorder->waitForStatus(Status::disconnected));
}

}  // namespace
}  // namespace zd::video
