#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "Tests/Fixtures/PrivateNetwork.hpp"
#include "Tests/zendrift-video/ProgramHarness.hpp"
#include "zendrift-video/Service/VideoService.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::video::testing {
namespace {

using namespace std::chrono_literals;

// Counts the reads of one file of a folder, by anyone: a program's periodic look at it shows.
class FileReads {
public:
    FileReads(const std::filesystem::path& folder, std::string name)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
        ::inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_NOWRITE);
    }
    ~FileReads() { ::close(fd_); }
    FileReads(const FileReads&) = delete;
    FileReads& operator=(const FileReads&) = delete;

    int count() {
        alignas(inotify_event) char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->len > 0 && name_ == event->name) ++count_;
                at += sizeof(inotify_event) + event->len;
            }
        }
        return count_;
    }

private:
    int fd_;
    std::string name_;
    int count_ = 0;
};

const std::string startFailure(videoStartFailure);

// Holds a loopback port for as long as it lives.
class TakenPort {
public:
    explicit TakenPort(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 1) == 0;
    }
    ~TakenPort() { ::close(fd_); }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// Every event line one compact object with sorted keys, "event" and an ISO "time"; the set's events
// name the service.
void expectEventLines(const std::string& out) {
    for (const auto& line : linesOf(out)) {
        if (!line.starts_with("{")) continue;
        SCOPED_TRACE(line);
        const auto ordered = nlohmann::ordered_json::parse(line);
        std::vector<std::string> keys;
        for (const auto& [key, value] : ordered.items()) keys.push_back(key);
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
        EXPECT_EQ(ordered.dump(), line);
        ASSERT_TRUE(ordered.contains("event") && ordered.contains("time"));
        const auto time = ordered["time"].get<std::string>();
        EXPECT_EQ(time.size(), 20u);
        EXPECT_EQ(time.back(), 'Z');
        if (ordered["event"] != "usb_credentials_exhausted") {
            EXPECT_EQ(ordered.value("service", ""), "video");
        }
    }
}

TEST_F(VideoProgramTest, WithoutAUsablePairingRecordItSaysSoAndExitsOne) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases{
        {"missing", [&] { fs::remove(pairingURL()); }},
        {"a folder", [&] { fs::create_directory(pairingURL()); }},
        {"not json", [&] { files::writeFileAtomic(pairingURL(), "{\"id\":"); }},
        {"a short key", [&] { files::writeFileAtomic(pairingURL(), R"({"id":"0123456789abcdef","key":"AAAA"})"); }},
        {"oversized", [&] { files::writeFileAtomic(pairingURL(), pairing().encoded() + std::string(4097, ' ')); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(pairingURL());
        c.arrange();
        const auto out = start()->wait();
        EXPECT_EQ(out.status, 1);
        EXPECT_EQ(out.err, startFailure);
        EXPECT_EQ(out.out, "");
    }
}

TEST_F(VideoProgramTest, ATakenUSBPipePortStopsTheStart) {
    zd::testing::PrivateNetwork network;
    ZD_REQUIRE_PRIVATE_NETWORK(network);
    for (const std::uint16_t port : {std::uint16_t{51993}, std::uint16_t{52093}}) {
        SCOPED_TRACE(port);
        const TakenPort taken(port);
        ASSERT_TRUE(taken.ok());
        const auto out = start()->wait();
        EXPECT_EQ(out.status, 1);
        EXPECT_EQ(out.err, startFailure);
        EXPECT_EQ(out.out, "");
    }
}

TEST_F(VideoProgramTest, StartsWithItsLineAndEndsWhenThePairingRecordChanges) {
    // Each change a service of its own, side by side: folders and a network namespace of its own
    // (the services' ports are fixed), the steps taken in turn on both.
    struct Run {
        std::string change;
        VideoServiceFolders folders;
        std::unique_ptr<Program> video;
        std::unique_ptr<FileReads> reads;
        std::chrono::steady_clock::time_point changed, ended;
    };
    std::vector<std::unique_ptr<Run>> runs;
    for (const std::string change : {"new key", "removed"}) {
        runs.push_back(std::make_unique<Run>());
        runs.back()->change = change;
        zd::testing::PrivateNetwork network;
        ZD_REQUIRE_PRIVATE_NETWORK(network);
        runs.back()->video = runs.back()->folders.start();
    }
    for (auto& run : runs) {
        SCOPED_TRACE(run->change);
        auto& video = run->video;
        ASSERT_TRUE(waitForEvent(*video, "listener_ready"));
        // The start line once, after what the listeners' start reported (so it can come a moment
        // after the first listener's event); every other line an event.
        const auto started = [](const std::string& out) {
            const auto lines = linesOf(out);
            return std::find(lines.begin(), lines.end(), std::string(videoStartLine)) != lines.end();
        };
        EXPECT_TRUE(waitForOutput(*video, started));
        const auto lines = linesOf(video->readLines(0));
        EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(videoStartLine)), 1);
        for (const auto& line : lines) EXPECT_TRUE(line == videoStartLine || line.starts_with("{")) << line;
        expectEventLines(video->readLines(0));
    }

    // The same record written anew changes nothing: the service has read it twice since (so the
    // first read's verdict has been acted on) and runs on.
    for (auto& run : runs) {
        run->reads = std::make_unique<FileReads>(run->folders.wireless(), "pairing.json");
        run->folders.writePairing(pairing());
    }
    for (auto& run : runs) {
        SCOPED_TRACE(run->change);
        ASSERT_TRUE(zd::testing::waitUntil([&] { return run->reads->count() >= 2; }));
        ASSERT_FALSE(run->video->finished());
    }

    for (auto& run : runs) {
        if (run->change == "new key") {
            auto next = pairing();
            next.key[0] ^= 1;
            run->folders.writePairing(next);
        } else {
            fs::remove(run->folders.pairingURL());
        }
        run->changed = std::chrono::steady_clock::now();
    }
    // When each one ended, read as they end.
    ASSERT_TRUE(zd::testing::waitUntil(
        [&] {
            bool all = true;
            for (auto& run : runs) {
                if (run->ended == std::chrono::steady_clock::time_point{} && run->video->finished())
                    run->ended = std::chrono::steady_clock::now();
                all = all && run->ended != std::chrono::steady_clock::time_point{};
            }
            return all;
        },
        10s)) << "a service ran on after its pairing record changed";
    for (auto& run : runs) {
        SCOPED_TRACE(run->change);
        const auto out = run->video->wait(1s);
        EXPECT_EQ(out.status, 0);
        EXPECT_LT(run->ended - run->changed, 5s);
        EXPECT_EQ(out.err, "");
        expectEventLines(out.out);
    }
}

TEST_F(VideoProgramTest, EndsWhenItsParentEnds) {
    zd::testing::PrivateNetwork network;
    ZD_REQUIRE_PRIVATE_NETWORK(network);
    // The service's orphan comes to this process, so its status can be read.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const std::string command = "'" + std::string(ZD_VIDEO_SERVICE) + "' & echo $!; wait";
    Program parent("/bin/sh", {"-c", command}, environment());
    ASSERT_TRUE(waitForEvent(parent, "listener_ready"));
    const pid_t service = std::stoi(linesOf(parent.readLines(0)).at(0));
    parent.signal(SIGKILL);
    // Only the shell is waited for: the service still holds its output.
    ASSERT_TRUE(zd::testing::waitUntil([&] { return parent.finished(); }));
    const auto begun = std::chrono::steady_clock::now();
    int status = -1;
    pid_t reaped = 0;
    zd::testing::waitUntil([&] { return (reaped = ::waitpid(service, &status, WNOHANG)) != 0; });
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_EQ(reaped, service);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
}

}  // namespace
}  // namespace zd::video::testing
