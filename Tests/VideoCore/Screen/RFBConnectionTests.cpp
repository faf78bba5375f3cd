/*
 * Runs RFBConnection against real screen-sharing servers and checks pictures, pausing, cursor,
 * input, delegate swaps, clean-up and the ways a connection fails. Callbacks go through a queue's
 * executor into an RFBRecorder, and the test thread waits on that recorder or reads it through
 * read(). A connection has to start after the test has entered the server's namespace. The first
 * fixture shares one server and window across its suite, so each test must end its connection and
 * leave the window black; tests that stop a server start their own.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "Support/Runtime.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/ScopedEnv.hpp"
#include "Tests/Fixtures/ScreenSharingServer.hpp"
#include "Tests/VideoCore/Screen/RFBRecorder.hpp"
#include "VideoCore/RFBConnection.hpp"
#include "VideoCore/RFBLiveness.hpp"

namespace zd::video {
namespace {

using testing::RFBRecorder;
using zd::testing::PatternWindow;
using zd::testing::ScreenSharingServer;
using Status = RFBConnectionState::Status;
using Colour = std::array<std::uint8_t, 4>;

constexpr int screenWidth = 640, screenHeight = 480;

// B, G, R as the framebuffer holds them; the fourth byte is not looked at.
bool isColour(const Colour& px, unsigned rgb) {
    // The colour is 0xRRGGBB, so 0x123456 needs px[2] = 0x12, px[1] = 0x34 and px[0] = 0x56.
    return px[2] == ((rgb >> 16) & 0xFF) && px[1] == ((rgb >> 8) & 0xFF) && px[0] == (rgb & 0xFF);
}

// The process's open descriptors, each as its number and what it points to, without the one that
// reads the list: a leak shows as an entry added, whatever closed meanwhile.
std::set<std::string> descriptors() {
    std::set<std::string> out;
    // Resolves "self" to the process number, the form in which the link of the listing's own
    // descriptor reads, so the two can be compared.
    const auto listing = std::filesystem::canonical("/proc/self/fd");
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor may close between the listing and the reading of its link; the error code
        // turns that into a skipped entry instead of an exception.
        std::error_code gone;
        const auto target = std::filesystem::read_symlink(fd.path(), gone);
        // Number and target together: a number closed and reused for something else counts as a
        // new entry.
        if (!gone && target != listing) out.insert(fd.path().filename().string() + " " + target.string());
    }
    return out;
}

// The process's threads by id. A suite's tests share a process, so a check names the threads it
// started rather than counting all: an earlier test's may still be ending.
std::set<std::string> threadIDs() {
    std::set<std::string> ids;
    // Linux keeps one directory per thread here, named by its id.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(e.path().filename());
    return ids;
}

// The entries of `now` that `before` did not have.
std::set<std::string> added(const std::set<std::string>& before, const std::set<std::string>& now) {
    std::set<std::string> out;
    // Needs both ranges sorted, which std::set ensures. With {3, 4} before and {4, 5} now the
    // result is {5}; the vanished 3 is not reported.
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::inserter(out, out.end()));
    return out;
}

// One server (no credential) and one pattern window for the suite; each test runs inside the
// server's namespace.
class RFBConnectionTest : public ::testing::Test {
protected:
    // The window is made only on a running server and otherwise stays null, so SetUp must check
    // the server before it touches the window.
    static void SetUpTestSuite() {
        server_ = new ScreenSharingServer({.width = screenWidth, .height = screenHeight});
        if (server_->running()) window_ = new PatternWindow(*server_);
    }
    static void TearDownTestSuite() {
        // The window was built on the server, so it goes first.
        delete window_;
        delete server_;
        window_ = nullptr;
        server_ = nullptr;
    }
    void SetUp() override {
        if (server_->unavailable()) GTEST_SKIP() << ScreenSharingServer::whyUnavailable;
        ASSERT_TRUE(server_->running() && window_->ready());
        inside_.emplace(server_->enter());
        // The centres of the four quadrants: (160, 120), (480, 120), (160, 360) and (480, 360).
        // Tests use samples[0] for the upper left and samples[3] for the lower right.
        recorder_->samplePoints = {{screenWidth / 4, screenHeight / 4}, {3 * screenWidth / 4, screenHeight / 4},
                                   {screenWidth / 4, 3 * screenHeight / 4}, {3 * screenWidth / 4, 3 * screenHeight / 4}};
    }
    // GoogleTest runs this after a skipped or failed SetUp too, hence the null checks. The
    // connection ends while the test is still inside the namespace, and the window turns black so
    // that the next test does not start with this one's colour.
    void TearDown() override {
        if (connection_) connection_->end();
        connection_.reset();
        if (window_ && window_->ready()) window_->fill(0x000000);
        inside_.reset();
    }

    std::shared_ptr<RFBConnection> connect(const std::shared_ptr<RFBRecorder>& recorder) {
        auto c = RFBConnection::make();
        // The delegate is in place before connect(), so the recorder hears the first state change
        // as well.
        c->setDelegate(recorder, queue_->executor());
        c->connect();
        // A failed expectation does not stop the function: the caller still gets the connection
        // and can end it.
        EXPECT_TRUE(recorder->waitForStatus(Status::connected)) << "no connection to the server";
        return c;
    }
    // The next picture from now on that satisfies `check`.
    bool waitForPicture(const std::shared_ptr<RFBRecorder>& recorder, std::size_t from,
                        const std::function<bool(const RFBRecorder::Picture&)>& check) {
        return recorder->waitFor([&] {
            // Each call scans again from the caller's mark, so a picture that arrived between
            // taking the mark and starting to wait is found too.
            for (std::size_t i = from; i < recorder->pictures.size(); ++i)
                if (check(recorder->pictures[i])) return true;
            return false;
        });
    }

    static ScreenSharingServer* server_;
    static PatternWindow* window_;
    // Where the connections post their callbacks.
    Runtime runtime_;
    // Made from runtime_, so it must be declared after it. The members below are destroyed before
    // both, the connection first.
    std::shared_ptr<Queue> queue_ = runtime_.makeQueue("studio.halvek.zendrift.test-rfb");
    std::optional<ScreenSharingServer::Inside> inside_;
    std::shared_ptr<RFBRecorder> recorder_ = std::make_shared<RFBRecorder>();
    std::shared_ptr<RFBConnection> connection_;
};
ScreenSharingServer* RFBConnectionTest::server_ = nullptr;
PatternWindow* RFBConnectionTest::window_ = nullptr;

TEST_F(RFBConnectionTest, TheWindowsColoursArriveInBlueGreenRedOrderAtTheScreensSize) {
    ASSERT_TRUE(window_->fill(PatternWindow::red));  // anything but the quadrants, then them again
    connection_ = connect(recorder_);
    // Taken before the fill, so a picture from before it cannot satisfy the wait. The three bytes
    // of 0x123456 differ, which makes swapped channels show.
    const auto mark = recorder_->read([&] { return recorder_->pictures.size(); });
    ASSERT_TRUE(window_->fill(0x123456));
    ASSERT_TRUE(waitForPicture(recorder_, mark, [](const RFBRecorder::Picture& p) {
        return p.width == screenWidth && p.height == screenHeight && isColour(p.samples[0], 0x123456) &&
               isColour(p.samples[3], 0x123456);
    }));
    EXPECT_TRUE(recorder_->read([&] { return recorder_->credentialKinds.empty(); }));
}

TEST_F(RFBConnectionTest, PausedUpdatesStopAndResumeWithTheWholeScreen) {
    connection_ = connect(recorder_);
    // Pausing starts from a connection that already delivers updates; otherwise the silence
    // checked below would prove nothing.
    ASSERT_TRUE(recorder_->waitFor([&] { return !recorder_->updates.empty(); }));

    std::promise<bool> paused;
    connection_->pauseFramebufferUpdates([&](bool ok) { paused.set_value(ok); });
    // The marks below are taken after the pause is confirmed, so updates that arrived before then
    // are not held against it.
    ASSERT_TRUE(paused.get_future().get());
    const auto mark = recorder_->read([&] { return recorder_->updates.size(); });
    const auto pictureMark = recorder_->read([&] { return recorder_->pictures.size(); });
    ASSERT_TRUE(window_->fill(PatternWindow::blue));
    // A pointer report after the fill shows the server has been through its loop since.
    recorder_->watchPointer(*connection_);
    ASSERT_TRUE(window_->warpPointer(33, 44));
    ASSERT_TRUE(recorder_->waitFor([&] { return !recorder_->pointerPositions.empty(); }));
    EXPECT_EQ(recorder_->read([&] { return recorder_->updates.size(); }), mark) << "an update while paused";

    std::promise<bool> resumed;
    connection_->resumeFramebufferUpdates([&](bool ok) { resumed.set_value(ok); });
    ASSERT_TRUE(resumed.get_future().get());
    // The fill happened during the pause, so the resumed connection has to report the full 640 by
    // 480 rectangle, not just later changes. The search starts at the mark taken in the pause,
    // which leaves out the updates from before it.
    ASSERT_TRUE(recorder_->waitFor([&] {
        for (std::size_t i = mark; i < recorder_->updates.size(); ++i)
            if (recorder_->updates[i].changed == RFBRect{0, 0, screenWidth, screenHeight}) return true;
        return false;
    }));
    // The picture mark also dates from before the blue fill: a blue sample shows that what was
    // drawn during the pause was caught up.
    ASSERT_TRUE(waitForPicture(recorder_, pictureMark,
                               [](const RFBRecorder::Picture& p) { return isColour(p.samples[0], PatternWindow::blue); }));
}

TEST_F(RFBConnectionTest, CursorShapeAndPointerPositionArrive) {
    connection_ = RFBConnection::make();
    // Comes before connect(), so that no early pointer report is missed; the fixture's connect()
    // helper leaves no room for this step.
    recorder_->watchPointer(*connection_);
    connection_->setDelegate(recorder_, queue_->executor());
    connection_->connect();
    ASSERT_TRUE(recorder_->waitForStatus(Status::connected));
    ASSERT_TRUE(window_->warpPointer(120, 70));
    // x11vnc's own arrow: white outline, black inside, clear around it, hot spot at its tip.
    ASSERT_TRUE(recorder_->waitFor([&] { return !recorder_->cursors.empty(); })) << "no cursor shape";
    // Copied out through read(), so the checks below work on a copy that later callbacks cannot
    // change.
    const auto cursor = recorder_->read([&] { return recorder_->cursors.front(); });
    ASSERT_GT(cursor.width, 1);
    ASSERT_GT(cursor.height, 1);
    EXPECT_EQ(cursor.rgba.size(), static_cast<std::size_t>(cursor.width * cursor.height * 4));
    EXPECT_EQ(cursor.hotspotX, 0);
    EXPECT_EQ(cursor.hotspotY, 0);
    // Each pixel lands in exactly one count. Alpha 0 is tested first, so a clear pixel counts as
    // clear whatever its colour bytes; a half-transparent or coloured one ends up in other, which
    // must stay 0.
    int opaqueWhite = 0, opaqueBlack = 0, clear = 0, other = 0;
    for (std::size_t i = 0; i < cursor.rgba.size(); i += 4) {
        const auto* p = &cursor.rgba[i];
        if (p[3] == 0) ++clear;
        else if (p[3] == 255 && p[0] == 255 && p[1] == 255 && p[2] == 255) ++opaqueWhite;
        else if (p[3] == 255 && p[0] == 0 && p[1] == 0 && p[2] == 0) ++opaqueBlack;
        else ++other;
    }
    EXPECT_GT(opaqueWhite, 0);
    EXPECT_GT(opaqueBlack, 0);
    EXPECT_GT(clear, 0);
    EXPECT_EQ(other, 0);
    // The tip is the outline.
    EXPECT_EQ((std::vector<std::uint8_t>(cursor.rgba.begin(), cursor.rgba.begin() + 4)),
              (std::vector<std::uint8_t>{255, 255, 255, 255}));
    ASSERT_TRUE(recorder_->waitFor([&] {
        const auto& p = recorder_->pointerPositions;
        // Earlier positions may come first, so the whole list is searched rather than its last
        // entry.
        return std::find(p.begin(), p.end(), std::pair{120, 70}) != p.end();
    })) << "no pointer position";
}

TEST_F(RFBConnectionTest, InputReachesTheXClient) {
    connection_ = connect(recorder_);
    recorder_->watchPointer(*connection_);
    // Three pointer calls, one move, one press and one release, make up the count of 3 checked at
    // the end; the key calls do not add to it.
    connection_->mouseMove(200, 100);
    connection_->mouseButtonDown(RFBConnection::leftButton, 210, 110);
    connection_->mouseButtonUp(RFBConnection::leftButton, 210, 110);
    connection_->keyDown('a');
    connection_->keyUp('a');
    EXPECT_TRUE(window_->waitForLine("motion 200 100"));
    // The same prefix is asked for twice and must give the press, then the release, so the order
    // of the events is checked as well.
    EXPECT_EQ(window_->waitForLine("button"), "button press 1 210 110");
    EXPECT_EQ(window_->waitForLine("button"), "button release 1 210 110");
    // The window prints the key in hexadecimal: 61 is 'a'.
    EXPECT_EQ(window_->waitForLine("key"), "key press 61");
    EXPECT_EQ(window_->waitForLine("key"), "key release 61");
    EXPECT_TRUE(recorder_->waitFor([&] { return recorder_->pointerEventsSent == 3; }));
}

// The callbacks run on the delegate's executor, never on the connection's thread.
TEST_F(RFBConnectionTest, AfterASwapOnlyTheNewDelegateHears) {
    recorder_->keepAsking = false;  // no reader of the first delegate's waits
    connection_ = connect(recorder_);
    // sync() runs the comparison on the queue, so this_thread there is the queue's thread, and the
    // last state callback must have run on it.
    EXPECT_TRUE(queue_->sync([&] { return recorder_->read([&] { return recorder_->stateThreads.back(); }) ==
                                          std::this_thread::get_id(); }));
    auto next = std::make_shared<RFBRecorder>();
    next->samplePoints = recorder_->samplePoints;
    // The swap is made on the queue where the callbacks run, and sync() returns after it. The
    // marks below therefore hold the first recorder's final counts.
    queue_->sync([&] {
        connection_->setDelegate(next, queue_->executor());
        next->askForPicture(*connection_);
    });
    const auto mark = recorder_->read([&] { return recorder_->updates.size(); });
    const auto pictureMark = recorder_->read([&] { return recorder_->pictures.size(); });
    ASSERT_TRUE(window_->fill(PatternWindow::green));
    ASSERT_TRUE(waitForPicture(next, 0, [](const auto& p) { return isColour(p.samples[0], PatternWindow::green); }));
    EXPECT_EQ(recorder_->read([&] { return recorder_->updates.size(); }), mark);
    EXPECT_EQ(recorder_->read([&] { return recorder_->pictures.size(); }), pictureMark);
    // With keepAsking off, the first recorder never received a picture.
    EXPECT_EQ(pictureMark, 0u);
    connection_->disconnect();
    ASSERT_TRUE(next->waitForStatus(Status::disconnected));
    // A disconnect the caller asked for carries no error, and the old recorder's last state stays
    // at connected.
    EXPECT_FALSE(next->read([&] { return next->states.back().error.has_value(); }));
    EXPECT_EQ(recorder_->read([&] { return recorder_->states.back().status; }), Status::connected);
}

TEST_F(RFBConnectionTest, ConnectAndDisconnectCyclesLeaveNoThreadOrDescriptor) {
    // One round first: the library and the process set up what they keep for good. The round ends
    // once its last callbacks have run on the queue, as they hold the connection's core (and its
    // wake-up descriptor) until then.
    connect(recorder_)->end();
    queue_->sync([] {});
    // Replaces the recorder of the warm-up round before the baselines are taken.
    recorder_ = std::make_shared<RFBRecorder>();
    const auto threads = threadIDs();
    const auto before = descriptors();
    // Repeating the cycle gives something left behind in each round several chances to show up in
    // the sets below.
    for (int round = 0; round < 4; ++round) {
        auto recorder = std::make_shared<RFBRecorder>();
        auto c = connect(recorder);
        const testing::EndsConnection ends{c};
        c->end();
        // The final state arrives through the queue, so it may come after end() has returned.
        EXPECT_TRUE(recorder->waitForStatus(Status::disconnected));
    }
    // Lets the last round's callbacks finish first; until they have run they still hold a
    // descriptor.
    queue_->sync([] {});
    EXPECT_EQ(added(threads, threadIDs()), std::set<std::string>{});
    EXPECT_EQ(added(before, descriptors()), std::set<std::string>{});
}

// A server of its own, to be killed.
TEST(RFBConnectionEnd, AKilledServerIsADisconnectThatIsNoRejection) {
    ScreenSharingServer server({.width = 320, .height = 240});
    if (server.unavailable()) GTEST_SKIP() << ScreenSharingServer::whyUnavailable;
    ASSERT_TRUE(server.running());
    auto inside = server.enter();
    auto recorder = std::make_shared<RFBRecorder>();
    auto& liveness = RFBLiveness::shared();
    // Set before the connection starts, so the disconnect is caught and noted in the shared
    // registry.
    recorder->onState = [&](RFBConnection& c, const RFBConnectionState& s) {
        if (s.status == Status::disconnected) liveness.markDown(c);
    };
    Runtime runtime;
    auto queue = runtime.makeQueue("studio.halvek.zendrift.test-rfb");
    auto c = RFBConnection::make();
    // Declared after the runtime, queue and recorder, so it is destroyed before them, also when an
    // assertion leaves the test early.
    const testing::EndsConnection ends{c};
    // Must come before the disconnect: marking an untracked connection down has no effect.
    liveness.track(*c);
    c->setDelegate(recorder, queue->executor());
    c->connect();
    ASSERT_TRUE(recorder->waitForStatus(Status::connected));
    EXPECT_FALSE(liveness.isDown(*c));
    server.stopServer();
    ASSERT_TRUE(recorder->waitForStatus(Status::disconnected));
    const auto state = recorder->read([&] { return recorder->states.back(); });
    ASSERT_TRUE(state.error);
    // The connection had been up, so this is connectionLost; a server that was gone from the start
    // gives connectionFailed in the next test.
    EXPECT_EQ(state.error->kind(), RFBError::Kind::connectionLost);
    EXPECT_FALSE(state.error->isAuthenticationRejection());
    EXPECT_TRUE(liveness.isDown(*c));
    // The registry is shared by the whole process, so the entry is removed for the tests that
    // follow.
    liveness.forget(*c);
}

TEST(RFBConnectionEnd, NoServerIsAFailedConnection) {
    ScreenSharingServer server({.width = 320, .height = 240});
    if (server.unavailable()) GTEST_SKIP() << ScreenSharingServer::whyUnavailable;
    // Stopped before the connection starts, while its namespace can still be entered: the attempt
    // finds nobody there.
    server.stopServer();
    auto inside = server.enter();
    Runtime runtime;
    auto queue = runtime.makeQueue("studio.halvek.zendrift.test-rfb");
    auto recorder = std::make_shared<RFBRecorder>();
    auto c = RFBConnection::make();
    const testing::EndsConnection ends{c};
    c->setDelegate(recorder, queue->executor());
    c->connect();
    ASSERT_TRUE(recorder->waitForStatus(Status::disconnected));
    const auto state = recorder->read([&] { return recorder->states.back(); });
    ASSERT_TRUE(state.error);
    EXPECT_EQ(state.error->kind(), RFBError::Kind::connectionFailed);
}

// VeNCrypt with the server's certificate and the one test account.
class RFBUserPasswordTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new ScreenSharingServer({.security = ScreenSharingServer::Security::userPassword, .width = 320, .height = 240});
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (server_->unavailable()) GTEST_SKIP() << ScreenSharingServer::whyUnavailable;
        ASSERT_TRUE(server_->running());
        inside_.emplace(server_->enter());
        // The authority where the connection looks for it, under a system root of the test's own.
        const auto folder = root_.path() / "Library" / "Application Support" / "Zendrift Wireless";
        // Every test fills a root folder of its own, so one that deletes the certificate does not
        // disturb the others.
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(server_->caCertificate(), folder / "screen-sharing-ca.pem");
        // Checks that the override took effect; otherwise the tests would run with another
        // authority file, or none.
        ASSERT_EQ(RFBConnection::certificateAuthorityFile(), folder / "screen-sharing-ca.pem");
    }

    void TearDown() override {
        // Tests keep their connections in local variables, so the list is what ends them after a
        // failed assertion. One test has already called end() itself, which makes this a second
        // call for that connection.
        for (const auto& c : started_) c->end();
    }

    // Unlike the other fixture's connect(), this does not wait for connected, as several of these
    // tests expect a refusal or stop earlier.
    std::shared_ptr<RFBConnection> start(const std::shared_ptr<RFBRecorder>& recorder) {
        auto c = RFBConnection::make();
        c->setDelegate(recorder, queue_->executor());
        c->connect();
        started_.push_back(c);
        return c;
    }

    static ScreenSharingServer* server_;
    Runtime runtime_;
    std::shared_ptr<Queue> queue_ = runtime_.makeQueue("studio.halvek.zendrift.test-rfb");
    std::vector<std::shared_ptr<RFBConnection>> started_;
    files::TemporaryDirectory root_ = files::TemporaryDirectory::create("zd-rfb-root-");
    zd::testing::ScopedEnv systemRoot_{"ZENDRIFT_SYSTEM_ROOT", root_.path().c_str()};
    std::optional<ScreenSharingServer::Inside> inside_;
};
ScreenSharingServer* RFBUserPasswordTest::server_ = nullptr;

TEST_F(RFBUserPasswordTest, TheTestAccountConnects) {
    auto recorder = std::make_shared<RFBRecorder>();
    const auto account = *server_->account();
    // Set before start(), so the answer is ready when the request comes.
    recorder->answer = RFBCredential{account.user, account.password};
    auto c = start(recorder);
    ASSERT_TRUE(recorder->waitForStatus(Status::connected));
    // The list must hold exactly one entry: one request, for user and password, and no second one
    // after it.
    EXPECT_EQ(recorder->read([&] { return recorder->credentialKinds; }),
              std::vector<RFBAuthenticationKind>{RFBAuthenticationKind::userPassword});
}

TEST_F(RFBUserPasswordTest, AWrongPasswordIsAnAuthenticationRejection) {
    auto recorder = std::make_shared<RFBRecorder>();
    recorder->answer = RFBCredential{server_->account()->user, "not the password"};
    auto c = start(recorder);
    ASSERT_TRUE(recorder->waitForStatus(Status::disconnected, 30));
    const auto state = recorder->read([&] { return recorder->states.back(); });
    ASSERT_TRUE(state.error);
    // Tells a refused account apart from a server that went away, for which the same call is
    // false.
    EXPECT_TRUE(state.error->isAuthenticationRejection());
}

TEST_F(RFBUserPasswordTest, DisconnectDuringACredentialRequestEndsTheThreadAtOnce) {
    auto recorder = std::make_shared<RFBRecorder>();
    // No answer is set on the recorder, so the request stays open. Threads missing from this
    // earlier set are then taken as the connection's.
    const auto before = threadIDs();
    auto c = start(recorder);
    ASSERT_TRUE(recorder->waitFor([&] { return !recorder->credentialKinds.empty(); }));
    const auto connection = added(before, threadIDs());
    ASSERT_FALSE(connection.empty());
    const auto began = std::chrono::steady_clock::now();
    c->end();  // joins the thread
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
    ASSERT_TRUE(recorder->waitForStatus(Status::disconnected, 5));
    // Read after end() has joined the thread, so an id still listed here belongs to a thread that
    // outlived it.
    const auto after = threadIDs();
    for (const auto& id : connection) EXPECT_FALSE(after.contains(id)) << "thread " << id << " still runs";
    EXPECT_FALSE(recorder->read([&] { return recorder->states.back().error.has_value(); }));
    // A late answer changes nothing.
    recorder->read([&] { return recorder->pendingReply; })(RFBCredential{"late", "late"});
}

TEST_F(RFBUserPasswordTest, WithoutTheAuthorityTheServerIsNotTrusted) {
    // Removed before start(), so the connection finds no authority to check the server's
    // certificate against.
    std::filesystem::remove(RFBConnection::certificateAuthorityFile());
    auto recorder = std::make_shared<RFBRecorder>();
    recorder->answer = RFBCredential{server_->account()->user, server_->account()->password};
    auto c = start(recorder);
    ASSERT_TRUE(recorder->waitForStatus(Status::disconnected));
    // The attempt must fail before the account is asked for, and the error must not pass for a
    // rejected password.
    EXPECT_TRUE(recorder->read([&] { return recorder->credentialKinds.empty(); }));
    const auto state = recorder->read([&] { return recorder->states.back(); });
    ASSERT_TRUE(state.error);
    EXPECT_FALSE(state.error->isAuthenticationRejection());
}

// A server that only takes a VNC password never learns who logs in: no credential is asked for.
TEST(RFBVncPassword, NeverReachesTheCredentialRequest) {
    ScreenSharingServer server({.security = ScreenSharingServer::Security::vncPassword, .width = 320, .height = 240});
    if (server.unavailable()) GTEST_SKIP() << ScreenSharingServer::whyUnavailable;
    ASSERT_TRUE(server.running());
    auto inside = server.enter();
    Runtime runtime;
    auto queue = runtime.makeQueue("studio.halvek.zendrift.test-rfb");
    auto recorder = std::make_shared<RFBRecorder>();
    // An answer is ready, so an empty list below means that no request came, not that one went
    // unanswered.
    recorder->answer = RFBCredential{"anyone", *server.vncPassword()};
    auto c = RFBConnection::make();
    const testing::EndsConnection ends{c};
    c->setDelegate(recorder, queue->executor());
    c->connect();
    ASSERT_TRUE(recorder->waitForStatus(Status::disconnected));
    EXPECT_TRUE(recorder->read([&] { return recorder->credentialKinds.empty(); }));
    const auto state = recorder->read([&] { return recorder->states.back(); });
    ASSERT_TRUE(state.error);
    // Reported as a failed connection, the same kind as when no server is there.
    EXPECT_EQ(state.error->kind(), RFBError::Kind::connectionFailed);
}

}  // namespace
}  // namespace zd::video
