/*
 * Runs two helpers for tests: a screen-sharing server started and stopped through a script, and a
 * window client on its display. The server object keeps the folder the start reports and finds the
 * rest in small files there; an empty folder means nothing runs. The window is spawned while the
 * calling thread is inside the server's network namespace, then takes commands as lines on one
 * pipe and answers on another. A window needs a started server, whose display name and namespace
 * it uses.
 */
#include "Tests/Fixtures/ScreenSharingServer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/FixtureScript.hpp"

namespace zd::testing {

namespace {

const char* securityName(ScreenSharingServer::Security s) {
    switch (s) {
        case ScreenSharingServer::Security::none: return "none";
        case ScreenSharingServer::Security::vncPassword: return "vnc-password";
        case ScreenSharingServer::Security::userPassword: return "user-password";
    }
    return "none";
}

std::optional<std::string> readSmall(const std::filesystem::path& path) {
    return files::readFileIfExists(path, 4096);
}

// Without a newline, find gives npos and the whole text is returned; "a\nb" gives "a".
std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

}  // namespace

ScreenSharingServer::ScreenSharingServer(Options options) : options_(options) {
    // The defaults give "--security none --size 1280x800". The user name stands between single
    // quotes, so it must contain none.
    const std::string command = std::string(ZD_FIXTURES_DIR "/screen-sharing-server start --security ") +
                                securityName(options.security) + " --size " + std::to_string(options.width) + "x" +
                                std::to_string(options.height) + " --owner " + std::to_string(::getpid()) +
                                " --user '" + options.user + "'" + (options.fastPoll ? " --poll fast" : "");
    const auto started = startFixture(command, "the screen-sharing server");
    unavailable_ = started.unavailable;
    folder_ = started.folder;
    if (folder_.empty()) return;
    display_ = firstLine(readSmall(folder_ / "display").value_or(""));
}

ScreenSharingServer::~ScreenSharingServer() {
    // After a start that gave no folder there is nothing to stop. The check below is an EXPECT
    // because ASSERT returns from its function and does not compile in a destructor.
    if (!running()) return;
    EXPECT_EQ(std::system((ZD_FIXTURES_DIR "/screen-sharing-server stop '" + folder_.string() + "'").c_str()), 0);
}

std::optional<ScreenSharingServer::Account> ScreenSharingServer::account() const {
    const auto text = readSmall(folder_ / "account");
    if (!text) return std::nullopt;
    // "zd-tester\nsecret\n" splits into the user "zd-tester" and the password "secret"; a file
    // with no newline gives no account.
    const auto split = text->find('\n');
    if (split == std::string::npos) return std::nullopt;
    return Account{text->substr(0, split), firstLine(text->substr(split + 1))};
}

std::optional<std::string> ScreenSharingServer::vncPassword() const {
    const auto text = readSmall(folder_ / "vnc-password");
    if (!text) return std::nullopt;
    return firstLine(*text);
}

std::filesystem::path ScreenSharingServer::networkNamespace() const {
    // Without a pid file the path becomes /proc/0/ns/net, which does not exist, so enter() reports
    // a failure.
    return "/proc/" + firstLine(readSmall(folder_ / "pid").value_or("0")) + "/ns/net";
}

ScreenSharingServer::Inside ScreenSharingServer::enter() const {
    // setns moves just the calling thread, so the way back is taken from thread-self; /proc/self
    // would name the main thread's namespace.
    const int original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(networkNamespace().c_str(), O_RDONLY | O_CLOEXEC);
    if (original < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0)
        ADD_FAILURE() << "could not enter the server's network namespace: " << std::strerror(errno);
    // The thread stays in the namespace without this descriptor. The original one must stay open,
    // since Inside needs it to go back.
    if (target >= 0) ::close(target);
    return Inside(original);
}

ScreenSharingServer::Inside::~Inside() {
    // -1 marks a moved-from guard or an original that did not open. The guard must end on the
    // thread that called enter(), because setns acts on the thread that calls it.
    if (original_ < 0) return;
    if (::setns(original_, CLONE_NEWNET) != 0) ADD_FAILURE() << "could not leave the server's network namespace";
    ::close(original_);
}

std::vector<std::string> ScreenSharingServer::commandInside(const std::vector<std::string>& program) const {
    // nsenter switches in its own process, so the calling thread stays where it is. The "--" keeps
    // the program's options from being read as nsenter's.
    std::vector<std::string> out{"nsenter", "--net=" + networkNamespace().string(), "--"};
    out.insert(out.end(), program.begin(), program.end());
    return out;
}

void ScreenSharingServer::stopServer() {
    // The folder stays set afterwards, so running() remains true and the destructor still stops
    // the rest.
    if (!running()) return;
    EXPECT_EQ(std::system((ZD_FIXTURES_DIR "/screen-sharing-server stop-vnc '" + folder_.string() + "'").c_str()), 0);
}

PatternWindow::PatternWindow(const ScreenSharingServer& server, Options options) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipes for the pattern window";
        return;
    }
    // The guard lives in this block alone: the thread is back in its own namespace before it waits
    // for the client, which stays inside.
    try {
        // Its X connection goes through the namespace's socket.
        const auto inside = server.enter();
        process_.emplace(ChildProcess::spawn({.executable = ZD_PATTERN_WINDOW,
                                              .arguments = {"--display", server.display(), "--class",
                                                            options.windowClass, "--active",
                                                            options.active ? "yes" : "no"},
                                              .standardInput = in[0],
                                              .standardOutput = out[1],
                                              .standardError = STDERR_FILENO}));
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the pattern window did not start: " << e.what();
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    ready_ = process_ && waitForLine("ready").has_value();
    if (!ready_) ADD_FAILURE() << "the pattern window did not come up";
}

PatternWindow::~PatternWindow() {
    quit();
}

// Closing the input gives the client end-of-file, its cue to end; SIGKILL follows if it does not
// exit in time, so the reap cannot wait forever. The output closes last, so the client can still
// write while it ends.
void PatternWindow::quit() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (process_ && !process_->isReaped()) {
        if (process_->waitForExit(5) != ChildProcess::Wait::exited) process_->signal(SIGKILL);
        process_->reap();
    }
    if (output_ >= 0) ::close(output_);
    output_ = -1;
}

std::optional<std::string> PatternWindow::waitForLine(const std::string& prefix, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (output_ >= 0) {
        // Buffered lines come before the deadline check, so even a zero wait finds a line already
        // read. With "key\nfilled\nfi" buffered and the prefix "filled", "key" is dropped,
        // "filled" returned and "fi" kept.
        for (std::size_t end; (end = buffered_.find('\n')) != std::string::npos;) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            if (line.rfind(prefix, 0) == 0) return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd fd{output_, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, where the time left is worked out
        // anew.
        if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[512];
        const ssize_t n = ::read(output_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        buffered_.append(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

// Waiting for the answer drops the lines before it, so input reports a test cares about must be
// read before the next command.
bool PatternWindow::command(const std::string& line, const std::string& answer) {
    if (input_ < 0) return false;
    const std::string bytes = line + "\n";
    if (::write(input_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return false;
    return waitForLine(answer).has_value();
}

bool PatternWindow::fill(unsigned rgb) {
    char line[32];
    // The mask keeps six digits: 0xFF is sent as "fill 0000ff".
    std::snprintf(line, sizeof line, "fill %06x", rgb & 0xFFFFFFu);
    return command(line, "filled");
}

std::optional<std::vector<PatternWindow::Change>> PatternWindow::paintChanges(double hz, int count, Content content,
                                                                            double slack) {
    if (input_ < 0 || count < 1) return std::nullopt;
    const char* named = content == Content::scrollingText ? "scroll" : content == Content::textPages ? "pages" : "fills";
    const std::string line = "paint " + std::to_string(hz) + " " + std::to_string(count) + " " + named + "\n";
    if (::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
    // 120 changes at 60 a second with a slack of 30 give 32 seconds for the whole run; at 0 hz the
    // slack alone counts.
    const double limit = (hz > 0 ? count / hz : 0) + slack;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    std::vector<Change> out;
    while (true) {
        const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        // The prefix must match both "painted" and "paint-done", as a narrower one would drop the
        // other. Past the deadline the wait is zero, which still takes replies already buffered.
        const auto reply = waitForLine("paint", std::max(left, 0.0));
        if (!reply) return std::nullopt;
        if (*reply == "paint-done") return out;
        unsigned number = 0;
        long long nanos = 0;
        if (std::sscanf(reply->c_str(), "painted %u %lld", &number, &nanos) != 2) return std::nullopt;
        // The count is read as time since the steady clock's epoch, so the client must stamp with
        // that same clock.
        out.push_back({number, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nanos))});
    }
}

bool PatternWindow::warpPointer(int x, int y) {
    return command("warp " + std::to_string(x) + " " + std::to_string(y), "warped");
}

}  // namespace zd::testing
