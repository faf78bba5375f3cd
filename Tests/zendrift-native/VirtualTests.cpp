/*
 * Runs the commands that serve, report and stop a spare display, and checks the agent record, the
 * process identity checks, the signing string parser and the recovery client they depend on.
 * Displays live in a simulated world, while the agents are real forked children, so signals, start
 * times and code hashes come from the system. A typical test starts a child, adds a display owned
 * by it, writes the record naming both, runs a command and compares the JSON reply. The child has
 * to be running before the display is made, because its start ticks go into the display's owner
 * data.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "Platform/CodeIdentity.hpp"
#include "Support/ProcessRecord.hpp"
#include "Tests/Fixtures/FileChecks.hpp"
#include "Tests/zendrift-native/Harness.hpp"
#include "Tests/zendrift-native/Process.hpp"
#include "zendrift-native/Agent/Record.hpp"
#include "zendrift-native/Agent/Reply.hpp"
#include "zendrift-native/Agent/Recovery.hpp"
#include "zendrift-native/Agent/Trust.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::native::testing {
namespace {

// A forked copy of this test program: a trusted peer, since it is the same signed build.
class Child {
public:
    // Without a body the child sleeps until a signal ends it, which is how a test gets an idle
    // agent.
    explicit Child(const std::function<void()>& body = [] {
        while (true) ::pause();
    }) {
        pid_ = ::fork();
        // The body runs on the child's copy of the test's memory. Leaving through _exit skips exit
        // handlers and destructors, so the copy does not tear down fixtures or temporary folders
        // that the parent still uses.
        if (pid_ == 0) {
            body();
            ::_exit(0);
        }
    }
    ~Child() {
        // The guard also covers a child already reaped, whose pid_ is -1: kill with -1 would
        // signal every process the user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap();
        }
    }
    pid_t pid() const { return pid_; }
    // Its exit status; a child still running after the wait's guard is killed, so that a test whose
    // agent never signals it fails on SIGKILL instead of waiting for ever.
    int reap() {
        int status = 0;
        if (pid_ <= 0) return status;
        pid_t ended = 0;
        // With WNOHANG, waitpid gives 0 while the child runs, its pid once it has ended and -1 on
        // error. Any non-zero value ends the wait, so ended is still 0 only when the guard ran
        // out.
        zd::testing::waitUntil([&] { return (ended = ::waitpid(pid_, &status, WNOHANG)) != 0; });
        if (ended == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        // A reaped pid may be given to another process, so it is forgotten here. A second reap
        // then returns 0 at once, and the destructor sends nothing.
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_;
};

// Dereferences the record unchecked, so the pid must name a process whose record can still be
// read.
std::uint64_t startTicks(pid_t pid) { return readProcessRecord(pid)->startTicks; }

class VirtualTest : public AgentTest {
protected:
    // A spare display owned by `owner`, with the record that names it.
    std::uint32_t servedBy(pid_t owner) {
        // The display carries the owner's pid and start ticks; the record carries the same pid,
        // the display's ID and the serial. The sizes differ on purpose of neither check: 1280x800
        // on the display, 2560x1600 in the record.
        std::uint32_t id = 0;
        edit([&](sim::DisplayWorldState& w) {
            sim::DisplayEntry d;
            d.width = 1280;
            d.height = 800;
            d.vendor = spareVendor;
            d.model = spareModel;
            d.serial = spareSerial(::getuid());
            sim::VirtualDisplayInfo info;
            info.ownerPid = owner;
            // A pid can be reused, so the start ticks tell this owner from a later process with
            // the same number.
            info.ownerStartTicks = startTicks(owner);
            d.virtualDisplay = info;
            id = w.addDisplay(d);
        });
        // The record is written last because it needs the ID that addDisplay returned, and the
        // folder has to exist before the write.
        prepareAgentDirectory(context.agentDirectory, ::getuid());
        const OVRecoveryAgentRecord record{owner, id, 2560, 1600, spareSerial(::getuid()), 1};
        std::string error;
        EXPECT_TRUE(OVRecoveryWriteAgentRecord(context.agentDirectory, record.toJson(), ::getuid(), &error)) << error;
        return id;
    }
};

TEST_F(VirtualTest, SizesAreEvenWithinTheirRangeAndTheirDigitsSaturate) {
    // Creation is refused by the world, so a size that passes shows as VIRTUAL_CREATE_FAILED.
    edit([](sim::DisplayWorldState& w) { w.virtualDisplay.createFails = true; });
    // The pairs sit on both sides of each limit: 640 passes and 638 fails for the width, 480
    // passes and 478 fails for the height, 4096 passes and 4098 fails, and 641 is odd. Leading
    // blanks and trailing letters are tolerated, so "  1280abc" counts as 1280, but a plus sign is
    // not.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"640", "480", "VIRTUAL_CREATE_FAILED"},
        {"4096", "4096", "VIRTUAL_CREATE_FAILED"},
        {"  1280abc", "800", "VIRTUAL_CREATE_FAILED"},
        {"638", "480", "BAD_VIRTUAL_SIZE"},
        {"641", "480", "BAD_VIRTUAL_SIZE"},
        {"4098", "480", "BAD_VIRTUAL_SIZE"},
        {"1280", "478", "BAD_VIRTUAL_SIZE"},
        {"abc", "800", "BAD_VIRTUAL_SIZE"},
        {"+1280", "800", "BAD_VIRTUAL_SIZE"},
        {"1280", "99999999999999999999999999999999", "BAD_VIRTUAL_SIZE"},
        {"18446744073709552896", "800", "BAD_VIRTUAL_SIZE"},  // 2^64 + 1280 wraps to 1280 without saturation
    };
    for (const auto& [width, height, code] : cases) {
        // Both outcomes exit with status 1, so only the code tells an accepted size from a refused
        // one.
        const auto r = run({"virtual-serve", width, height});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.reply()["code"], code) << width << "x" << height;
    }
    EXPECT_EQ(run({"virtual-serve", "4098", "480"}).reply()["message"], "备用屏幕尺寸须为有效偶数，最大 4096 像素");
}

TEST_F(VirtualTest, EachRefusalOfTheVirtualDisplayClassesHasItsFailure) {
    const std::vector<std::pair<std::function<void(sim::VirtualDisplayKnobs&)>, Json>> cases = {
        {[](auto& k) { k.missingClasses = {"CGVirtualDisplayMode"}; },
         Json{{"code", "VIRTUAL_API_UNAVAILABLE"}, {"message", "此 macOS 版本不提供兼容的内置虚拟屏幕接口"}}},
        {[](auto& k) { k.modeFails = true; }, Json{{"code", "VIRTUAL_MODE_FAILED"}, {"message", "系统拒绝备用屏幕分辨率"}}},
        {[](auto& k) { k.settingsFail = true; },
         Json{{"code", "VIRTUAL_SETTINGS_FAILED"}, {"message", "无法应用备用屏幕配置"}}},
    };
    for (const auto& [knob, expected] : cases) {
        edit([&](sim::DisplayWorldState& w) {
            // Resets the knobs first, so that a fault set by the previous case cannot answer for
            // this one.
            w.virtualDisplay = {};
            knob(w.virtualDisplay);
        });
        auto reply = run({"virtual-serve", "2560", "1600"}).reply();
        // With the two common fields gone, the comparison covers the whole rest of the reply, and
        // an unexpected extra field fails it too.
        reply.erase("success");
        reply.erase("version");
        EXPECT_EQ(reply, expected);
    }
    // A lock file that is a link is never followed: another agent is taken to run.
    std::filesystem::remove_all(context.agentDirectory);
    // The folder is made afresh so that the name agent.lock is free; create_symlink fails on an
    // existing name.
    prepareAgentDirectory(context.agentDirectory, ::getuid());
    std::filesystem::create_symlink(temp.path() / "lock", context.agentDirectory / "agent.lock");
    EXPECT_EQ(run({"virtual-serve", "2560", "1600"}).reply()["code"], "VIRTUAL_AGENT_RUNNING");
    // The link's target did not exist before, so it would appear here if opening the lock had
    // created a file through the link.
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "lock"));
}

TEST_F(VirtualTest, StatusReportsOnlyARecordThatNamesTheRunningTrustedAgent) {
    Child agent;
    const auto id = servedBy(agent.pid());
    auto reply = run({"virtual-status"}).reply();
    EXPECT_EQ(reply["agent"]["pid"], agent.pid());
    EXPECT_EQ(reply["virtualID"], id);

    // Another display, another serial, an untrusted process: nothing is reported.
    Child other([] { ::execl("/bin/sleep", "sleep", "30", nullptr); });
    // Until exec has happened the child is still a copy of this program and would pass as the same
    // build. The wait ends when its executable link names sleep, or when its record can no longer
    // be read.
    zd::testing::waitUntil([&] {
        return !readProcessRecord(other.pid()) ||
               code::executableLink(other.pid()).value_or("").find("sleep") != std::string::npos;
    });
    // Each change spoils one field of a fresh, otherwise matching record, so an earlier change
    // cannot cause a later refusal. The third names a live process that runs another image and
    // does not own the display.
    for (const auto& change : std::vector<std::function<void(OVRecoveryAgentRecord&)>>{
             [&](auto& r) { r.displayID = id + 1; }, [](auto& r) { r.serial += 1; },
             [&](auto& r) { r.pid = other.pid(); }}) {
        OVRecoveryAgentRecord record{agent.pid(), id, 2560, 1600, spareSerial(::getuid()), 1};
        change(record);
        std::string error;
        ASSERT_TRUE(OVRecoveryWriteAgentRecord(context.agentDirectory, record.toJson(), ::getuid(), &error));
        EXPECT_EQ(run({"virtual-status"}).reply()["agent"], Json::object());
    }
}

TEST_F(VirtualTest, StopWaitsFiveSecondsForTheSpareDisplayToGo) {
    Child agent;
    servedBy(agent.pid());
    edit([](sim::DisplayWorldState& w) { w.orphansLinger = true; });
    const double start = loop.now();
    const auto r = run({"virtual-stop"});
    EXPECT_EQ(r.reply(), json::parse(R"({"code":"VIRTUAL_STOP_TIMEOUT","message":"备用屏幕未在等待时间内退出；未结束其他进程",
                                         "success":false,"version":1})"));
    // Time is read from the loop's clock, and the tolerance accepts 4.89 to 5.11 seconds.
    EXPECT_NEAR(loop.now() - start, 5, 0.11);
    // The stop command reports a timeout although the agent itself did end. SIGTERM in the status
    // shows that the command's signal ended it, since reap's own fallback would show SIGKILL.
    const int status = agent.reap();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST_F(VirtualTest, AnUnverifiedRecordIsNeverSignalled) {
    Child agent;
    const auto id = servedBy(agent.pid());
    // The first content is valid JSON with a pid of the wrong type, the second is no JSON at all.
    // Both replace the good record while the child and its display stay as they were.
    for (const char* content : {"{\"pid\":true}", "not json"}) {
        files::Directory::open(context.agentDirectory).writeAtomic("agent.json", content);
        EXPECT_EQ(run({"virtual-stop"}).reply()["code"], "VIRTUAL_STOP_UNTRUSTED");
    }
    EXPECT_TRUE(processIsRunning(agent.pid(), startTicks(agent.pid())));
    EXPECT_EQ(world().find(id)->virtualDisplay->ownerPid, agent.pid());
}

TEST(AgentRecord, OnlyAValidRecordOfTheUserIsRead) {
    auto temp = files::TemporaryDirectory::create("zdr-");
    const auto dir = prepareAgentDirectory(temp.path() / "agent", ::getuid());
    // The extra key x is part of the accepted record, so unknown keys do not make it invalid.
    const Json good = json::parse(R"({"pid":12,"displayID":3,"width":2560,"height":1600,"serial":7,"version":1,"x":0})");
    const auto write = [&](const std::string& text) { files::Directory::open(dir).writeAtomic("agent.json", text); };
    write(encodeCompact(good));
    EXPECT_TRUE(OVRecoveryReadAgentRecord(dir, ::getuid()));
    EXPECT_FALSE(OVRecoveryReadAgentRecord(dir, ::getuid() + 1));  // owned by another user
    // Each patch is merged into the good record and alters one field: 1281 is odd, 4294967296 is
    // 2^32 and so one more than 32 bits can hold, and 1600.5 is not whole.
    for (const char* patch : {R"({"width":1281})", R"({"version":2})", R"({"pid":true})", R"({"pid":0})",
                              R"({"displayID":4294967296})", R"({"height":1600.5})", R"({"serial":null})"}) {
        write(encodeCompact(sim::mergePatch(good, json::parse(patch))));
        EXPECT_FALSE(OVRecoveryReadAgentRecord(dir, ::getuid())) << patch;
    }
    write(std::string(65537, ' '));
    EXPECT_FALSE(OVRecoveryReadAgentRecord(dir, ::getuid()));

    // The writer refuses a folder open to others, and leaves no temporary file behind.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read);
    std::string error;
    // Group read permission alone is enough for the refusal. The message tells it apart from the
    // empty folder path tried next, which fails as a bad argument.
    EXPECT_FALSE(OVRecoveryWriteAgentRecord(dir, good, ::getuid(), &error));
    EXPECT_EQ(error, "备用屏幕目录不是当前用户的普通目录");
    EXPECT_FALSE(OVRecoveryWriteAgentRecord("", good, ::getuid(), &error));
    EXPECT_EQ(error, "备用屏幕状态写入参数无效");
    // The same record is written once the folder is private again, which shows that the mode was
    // the cause of the first refusal.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    ASSERT_TRUE(OVRecoveryWriteAgentRecord(dir, good, ::getuid(), &error));
    EXPECT_EQ(zd::testing::modeOf(dir / "agent.json"), 0600u);
    // Counts every name except agent.json, after two refused writes and one that succeeded.
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) entries += e.path().filename() != "agent.json";
    EXPECT_EQ(entries, 0u);
}

TEST(ProcessGeneration, ASignalReachesOnlyTheVerifiedProcess) {
    // The pipe holds the child in this program's image until the parent writes a byte. It must
    // exist before the fork so that both sides share it.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    Child child([&] {
        char c;
        ::read(gate[0], &c, 1);
        ::execl("/bin/sleep", "sleep", "30", nullptr);
    });
    // Taken while the child is still blocked on the pipe, so this snapshot describes the image
    // before exec. The later signals are all checked against it.
    const auto generation = OVRecoveryReadProcessGeneration(child.pid());
    ASSERT_TRUE(generation);
    const auto self = OVRecoveryReadProcessGeneration(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->codeHash, generation->codeHash);  // a fork runs the same image
    // Equal code hashes are not enough: the two are different processes.
    EXPECT_FALSE(OVRecoveryProcessGenerationEqual(*self, *generation));

    // Once it runs another image it is another generation.
    ::write(gate[1], "x", 1);
    // Exec keeps the pid and swaps the image, so the code hash is what reveals the change.
    // Signalling before that would still find the process of the snapshot and end it.
    zd::testing::waitUntil([&] {
        const auto now = OVRecoveryReadProcessGeneration(child.pid());
        return now && now->codeHash != generation->codeHash;
    });
    EXPECT_EQ(OVRecoverySignalProcessGeneration(*generation, SIGTERM), OVRecoverySignalResult::changed);
    EXPECT_TRUE(readProcessRecord(child.pid()));  // still running: nothing was sent
    ::kill(child.pid(), SIGKILL);
    // Until it is reaped, a dead child keeps its pid. Reaping frees it, and the result moves from
    // changed to gone.
    child.reap();
    EXPECT_EQ(OVRecoverySignalProcessGeneration(*generation, SIGTERM), OVRecoverySignalResult::gone);
    int reason = 0;
    EXPECT_FALSE(OVRecoveryReadProcessGeneration(0, &reason));
    EXPECT_EQ(reason, 22);
    ::close(gate[0]);
    ::close(gate[1]);
}

TEST(ProcessGeneration, TheAgentsOwnProcessPassesTheStrictLayerButNeverTheFallback) {
    OVRecoveryProcessGeneration generation;
    EXPECT_TRUE(OVRecoveryPIDTrustedGeneration(::getpid(), &generation, {}));
    EXPECT_EQ(generation.pid, ::getpid());
    OVRecoveryFallbackFacts facts;
    // Self and peer start out identical. Each step below alters one fact about the peer and
    // restores it before the next, so every refusal has a single cause.
    facts.self = facts.peer = OVRecoveryRuntimeSigning{code::flagValid, "TEAM", agentSigningIdentifier};
    facts.selfPath = facts.peerPath.emplace("/opt/agent");
    EXPECT_TRUE(OVRecoveryReplacedPeerAcceptable(facts));
    facts.peerUser = facts.selfUser + 1;
    EXPECT_FALSE(OVRecoveryReplacedPeerAcceptable(facts));  // a peer of another user
    facts.peerUser = facts.selfUser;
    facts.peer->flags |= code::flagAdhoc;
    EXPECT_FALSE(OVRecoveryReplacedPeerAcceptable(facts));
    facts.peer->flags = code::flagValid;
    facts.peer->signingIdentifier = "studio.halvek.other";
    EXPECT_FALSE(OVRecoveryReplacedPeerAcceptable(facts));
    facts.peer->signingIdentifier = agentSigningIdentifier;
    // From here the peer has no readable path, only a reason. The unlinked rule accepts these
    // facts and the replaced rule refuses them, although the signing data matches again.
    facts.peerPath.reset();
    facts.peerPathReason = 2;
    EXPECT_TRUE(OVRecoveryUnlinkedPeerAcceptable(facts));
    EXPECT_FALSE(OVRecoveryReplacedPeerAcceptable(facts));
}

TEST(CodeSigningBlob, TheStringMustEndWithTheBlobsOneTerminatingZero) {
    // Builds a blob with an eight-byte header, whose bytes 4 to 7 hold the length with the high
    // byte first, then the text and four zero bytes. The length is given separately so that it can
    // disagree with the text.
    const auto blob = [](std::uint32_t length, const std::string& text) {
        std::vector<std::uint8_t> b(8 + text.size() + 4, 0);
        b[4] = static_cast<std::uint8_t>(length >> 24);
        b[5] = static_cast<std::uint8_t>(length >> 16);
        b[6] = static_cast<std::uint8_t>(length >> 8);
        b[7] = static_cast<std::uint8_t>(length);
        std::copy(text.begin(), text.end(), b.begin() + 8);
        return b;
    };
    // 13 is the 8 header bytes, the 4 letters and one zero.
    auto b = blob(13, "TEAM");
    EXPECT_EQ(OVRecoveryParseCSOpsString(b.data(), b.size(), 65), "TEAM");
    b = blob(14, "TEAM");  // one zero too many
    EXPECT_FALSE(OVRecoveryParseCSOpsString(b.data(), b.size(), 65));
    // A length of 8 covers the header alone and leaves no room for the terminating zero.
    b = blob(8, "");
    EXPECT_FALSE(OVRecoveryParseCSOpsString(b.data(), b.size(), 65));
    b = blob(13, "TEAM");
    EXPECT_FALSE(OVRecoveryParseCSOpsString(b.data(), b.size(), 4));  // does not fit
    // 265 is 8 + 256 + 1, so the length is consistent and the limit of 300 is not reached; the
    // refusal comes from the 256 characters themselves.
    b = blob(265, std::string(256, 'a'));
    EXPECT_FALSE(OVRecoveryParseCSOpsString(b.data(), b.size(), 300));
}

// The client against a scripted server: a forked copy of this program (so a trusted peer) that
// answers each connection with the next line.
class RecoveryClientTest : public VirtualTest {
protected:
    // Binds and listens before forking, so the client's connection is queued even if the child has
    // not reached accept yet. The child is killed only when this returns, so the peer is alive
    // throughout the client's call.
    std::optional<Json> recoverAgainst(const std::string& answer, OVRecoveryError& error) {
        const auto dir = prepareAgentDirectory(shortDir.path() / "agent", ::getuid());
        context.agentDirectory = dir;
        const auto path = (dir / "agent.sock").string();
        // Tests call this repeatedly with the same folder, and bind fails when the socket's name
        // already exists.
        std::filesystem::remove(path);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies the path without its terminating zero, which the zeroed address supplies. The
        // path has to be shorter than sun_path.
        std::memcpy(address.sun_path, path.c_str(), path.size());
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::listen(listener, 1);
        Child server([&] {
            const int client = ::accept(listener, nullptr, nullptr);
            // The request is read but not looked at; the scripted answer goes out whatever it
            // says.
            char buffer[64];
            (void)::read(client, buffer, sizeof buffer);
            (void)::write(client, answer.data(), answer.size());
            ::close(client);
            while (true) ::pause();  // a serving agent stays
        });
        ::close(listener);
        return OVRecoverVirtualDisplayInDirectory(context, dir, &error);
    }
    // A short folder name keeps the socket path within the small fixed size of sun_path.
    ShortTemporaryDirectory shortDir;
};

TEST_F(RecoveryClientTest, TheServersAnswerIsCheckedBeforeItCounts) {
    OVRecoveryError error;
    // The reply is complete and claims success, but its pid 1 is not that of the server that sent
    // it.
    EXPECT_FALSE(recoverAgainst("{\"success\":true,\"version\":1,\"pid\":1,\"displayID\":5,\"width\":2560,\"height\":1600}\n",
                                error));
    EXPECT_EQ(json::rawValue(error.code), "VIRTUAL_RECOVERY_FAILED");
    EXPECT_EQ(error.message, "恢复通道响应中的进程或显示器信息不一致");

    // An unknown code is replaced by the general one, while the server's short message is kept.
    EXPECT_FALSE(recoverAgainst("{\"success\":false,\"code\":\"OTHER\",\"message\":\"不行\"}\n", error));
    EXPECT_EQ(json::rawValue(error.code), "VIRTUAL_RECOVERY_FAILED");
    EXPECT_EQ(error.message, "不行");
    // Here the code is known and kept, but the message of 201 characters gives way to a fixed
    // text.
    EXPECT_FALSE(recoverAgainst(
        "{\"success\":false,\"code\":\"VIRTUAL_RECOVERY_UNTRUSTED\",\"message\":\"" + std::string(201, 'm') + "\"}\n", error));
    EXPECT_EQ(json::rawValue(error.code), "VIRTUAL_RECOVERY_UNTRUSTED");
    EXPECT_EQ(error.message, "现有备用屏幕进程拒绝或无法确认恢复请求");
    EXPECT_FALSE(recoverAgainst("[1]\n", error));
    EXPECT_EQ(error.message, "恢复通道响应不是有效字典");
    // The answer has no closing brace or newline, and the server then closes the connection, so
    // the line can never be completed.
    EXPECT_FALSE(recoverAgainst("{\"success\":true", error));
    EXPECT_EQ(error.message, "等待恢复通道响应超时或响应不完整");
}

}  // namespace
}  // namespace zd::native::testing
