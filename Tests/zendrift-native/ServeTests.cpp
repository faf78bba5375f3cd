/*
 * Tests the long-running virtual-serve command as a real process: the spare display it holds, the
 * files it keeps, its recovery socket and the identity checks that other agents make before they
 * accept it. A test starts a server through serve and then runs short commands against the same
 * store and data folder. World edits, signals, raw socket bytes and altered copies of the binary
 * bring about the failures. The server, not the record file, is what counts: a record is believed
 * only while a matching process and display stand behind it.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <fstream>

#include "Platform/CodeIdentity.hpp"
#include "Tests/Fixtures/FileChecks.hpp"
#include "Tests/zendrift-native/Process.hpp"
#include "zendrift-native/Agent/Trust.hpp"

namespace zd::native::testing {
namespace {

using namespace std::chrono_literals;

class ServeTest : public ProgramTest {
protected:
    // Starts virtual-serve and waits for its first reply. What it warns of while it starts comes
    // before that reply, so its standard error holds the warnings once the reply is read.
    std::unique_ptr<Program> serve(const std::string& binary = ZD_NATIVE_AGENT) {
        auto program = start({"virtual-serve", "2560", "1600"}, binary);
        // Callers look at the display, the files and the socket straight away, so returning before
        // this line would make them race the server's start.
        const auto& out = program->readLines(1);
        EXPECT_EQ(replyOf(out)["success"], true) << out;
        return program;
    }
    // Runs agents side by side, each with its arguments and binary, and returns what each wrote,
    // in the order given.
    std::vector<ProgramOutput> together(const std::vector<std::pair<std::vector<std::string>, std::string>>& runs) {
        std::vector<std::unique_ptr<Program>> started;
        // All are started before the first is waited for, so they overlap. Waiting in the same
        // order keeps out[i] matched to runs[i].
        for (const auto& [args, binary] : runs) started.push_back(start(args, binary));
        std::vector<ProgramOutput> out;
        for (auto& program : started) out.push_back(program->wait());
        return out;
    }
    // The spare display's entry in the world.
    std::optional<sim::DisplayEntry> spare() const {
        auto w = world();
        // This is a local copy, so pruning affects what the check sees and leaves the store as it
        // is.
        w.pruneOrphans();
        for (const auto& d : w.displays)
            if (d.virtualDisplay) return d;
        return std::nullopt;
    }
    // Sends raw bytes to agent.sock and reads the answer (until the server closes).
    std::string exchange(const std::string& bytes) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const auto path = (agentDirectory() / "agent.sock").string();
        // The address was zeroed, which supplies the terminator. The path must therefore be
        // shorter than sun_path, and the short temporary folder keeps it so.
        std::memcpy(address.sun_path, path.c_str(), path.size());
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // The sending side stays open on purpose of the request tests: the server sees no end of
        // file after the bytes, so an incomplete request ends only by the server's own limit.
        std::string answer;
        char buffer[512];
        // A recv that gets nothing for five seconds fails, so a server that never closes cannot
        // hang the test.
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        while (true) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            // Zero is the server's close; a negative result is a timeout or an error. Each ends
            // the reading, and the caller gets what has arrived so far.
            if (n <= 0) break;
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return answer;
    }
    // A copy of the agent whose signature and build ID are changed as given.
    std::string copyOfAgent(const std::string& name, const std::string& team = "",
                            const std::string& identifier = ZD_AGENT_SIGNING_IDENTIFIER, bool rebuilt = false) {
        const auto path = temp.path() / name;
        std::filesystem::copy_file(ZD_NATIVE_AGENT, path, std::filesystem::copy_options::overwrite_existing);
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        const auto signature = code::findNote(fd, "Zendrift", code::signatureNoteType);
        EXPECT_TRUE(signature);
        // The block is the identifier padded with zeros to identifierCapacity, then the team
        // padded to teamCapacity. Writing it whole also wipes any longer text that stood in the
        // file before. Both values must fit their fields.
        char fields[code::identifierCapacity + code::teamCapacity] = {};
        std::memcpy(fields, identifier.data(), identifier.size());
        std::memcpy(fields + code::identifierCapacity, team.data(), team.size());
        EXPECT_EQ(::pwrite(fd, fields, sizeof fields, static_cast<off_t>(signature->offset)),
                  static_cast<ssize_t>(sizeof fields));
        if (rebuilt) {
            // Note type 3 under the name GNU is the ELF build ID. Replacing its first byte makes
            // the copy count as another build while its code stays the same.
            const auto id = code::findNote(fd, "GNU", 3);
            EXPECT_TRUE(id);
            const char flipped = 0x5A;
            ::pwrite(fd, &flipped, 1, static_cast<off_t>(id->offset));
        }
        ::close(fd);
        return path.string();
    }
};

TEST_F(ServeTest, ServesTheSpareDisplayUntilItDisappears) {
    auto server = serve();
    const auto display = spare();
    ASSERT_TRUE(display);
    const auto& info = *display->virtualDisplay;
    EXPECT_EQ(info.name, "Orvo 备用屏幕");
    EXPECT_EQ(info.ownerPid, server->pid());
    // The 2560 by 1600 pixels asked for become one HiDPI mode of half that size in points: 2560 /
    // 2 = 1280 and 1600 / 2 = 800.
    EXPECT_EQ(info.modes, (std::vector<sim::VirtualDisplayMode>{{1280, 800, 60.0}}));
    EXPECT_TRUE(info.hiDPI);
    // The physical size follows from 160 pixels per inch: 2560 / 160 = 16 inches = 406.4 mm, and
    // 1600 / 160 = 10 inches = 254 mm.
    EXPECT_DOUBLE_EQ(info.widthMillimeters, 406.4);
    EXPECT_DOUBLE_EQ(info.heightMillimeters, 254.0);
    // The serial depends on the user ID, so each user's spare display has its own: user 1000
    // (0x3E8) gets 0x5A0003E8.
    EXPECT_EQ(display->serial, ::getuid() + 0x5A000000u);

    // Every file of the agent is private.
    EXPECT_EQ(zd::testing::modeOf(agentDirectory()), 0700u);
    for (const char* name : {"agent.json", "agent.lock", "agent.sock"})
        EXPECT_EQ(zd::testing::modeOf(agentDirectory() / name), 0600u) << name;
    const auto record = json::parse(zd::testing::contentOf(agentDirectory() / "agent.json"));
    // The record keeps the pixel size that was asked for, not the halved mode, together with the
    // process, display ID and serial that a later command can compare with the world.
    EXPECT_EQ(record, (Json{{"pid", server->pid()}, {"displayID", display->id}, {"width", 2560}, {"height", 1600},
                            {"serial", display->serial}, {"version", 1}}));

    // One serving agent per user; the running one is left alone.
    auto second = agent({"virtual-serve", "2560", "1600"});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(replyOf(second.out)["code"], "VIRTUAL_AGENT_RUNNING");

    // The extra argument is ignored here, while virtual-recover refuses one.
    auto status = agent({"virtual-status", "extra"});
    EXPECT_EQ(status.status, 0);
    auto reply = replyOf(status.out);
    EXPECT_EQ(reply["virtualID"], display->id);
    EXPECT_EQ(reply["virtualReady"], true);
    EXPECT_EQ(reply["agent"], record);

    // Removing the entry from outside plays the system ending the display. The server has to
    // notice by itself, write a second reply line and exit with 1.
    edit([&](sim::DisplayWorldState& w) { w.removeDisplay(display->id); });
    const auto end = server->wait(10s);
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(end.out,
              "ZENDRIFT_NATIVE {\"success\":true,\"version\":1,\"virtualID\":" + std::to_string(display->id) +
                  "}\nZENDRIFT_NATIVE {\"code\":\"VIRTUAL_TERMINATED\",\"message\":\"备用屏幕已终止\",\"success\":false,"
                  "\"version\":1}\n");

    // A stale record confirms nothing.
    reply = replyOf(agent({"virtual-status"}).out);
    EXPECT_EQ(reply["virtualID"], 0);
    EXPECT_EQ(reply["agent"], Json::object());
}

TEST_F(ServeTest, StopEndsOnlyTheVerifiedAgentAndKeepsAScreen) {
    // With nothing being served, stopping still succeeds and says stopped false, so the command
    // can be repeated.
    auto r = agent({"virtual-stop"});
    EXPECT_EQ(replyOf(r.out), json::parse(R"({"stopped":false,"success":true,"version":1,"virtualID":0})"));

    auto server = serve();
    // Only the spare display and an iPad's Sidecar display: stopping would leave no screen.
    const std::string pad = "6B29FC40-CA47-1067-B31D-00DD010662DA";
    edit([&](sim::DisplayWorldState& w) {
        // Drops the ordinary screen of the initial world, which stands ahead of the spare display
        // in the list.
        w.displays.erase(w.displays.begin());
        sim::DisplayEntry padDisplay;
        padDisplay.width = 1180;
        padDisplay.height = 820;
        padDisplay.vendor = 0x610;
        const auto id = w.addDisplay(padDisplay);
        sim::SidecarDevice d;
        d.identifier = pad;
        d.model = "iPad13,4";
        d.connected = true;
        d.displayID = id;
        w.sidecar.devices = {d};
    });
    r = agent({"virtual-stop"});
    EXPECT_EQ(replyOf(r.out), json::parse(R"({"code":"NO_OTHER_DISPLAY","message":"当前没有其他屏幕，关闭后 Mac 可能没有画面",
                                             "success":false,"version":1})"));
    EXPECT_FALSE(server->finished());

    // With an ordinary screen back, the same command goes through, so the earlier refusal left
    // nothing behind.
    edit([](sim::DisplayWorldState& w) { w.addDisplay(sim::DisplayWorldState::initial().displays[0]); });
    r = agent({"virtual-stop"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(replyOf(r.out), json::parse(R"({"stopped":true,"success":true,"version":1,"virtualID":0})"));
    const auto end = server->wait(10s);
    // 128 + 15 = 143 is the shell's way to report an end by SIGTERM. It tells a requested stop
    // from the exit with 1 after the display is lost.
    EXPECT_EQ(end.status, 128 + SIGTERM);
    EXPECT_EQ(std::count(end.out.begin(), end.out.end(), '\n'), 1);  // no closing line after a signal
    EXPECT_FALSE(spare());
}

TEST_F(ServeTest, RecoveryRepairsTheRecordOfTheRunningAgent) {
    auto server = serve();
    const auto recordPath = agentDirectory() / "agent.json";
    const auto original = zd::testing::contentOf(recordPath);
    // Without the file, status reports no agent even though the server runs on and still holds its
    // display.
    std::filesystem::remove(recordPath);
    EXPECT_EQ(replyOf(agent({"virtual-status"}).out)["agent"], Json::object());

    const auto r = agent({"virtual-recover"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const auto reply = replyOf(r.out);
    EXPECT_EQ(reply["recovered"], true);
    EXPECT_EQ(reply["virtualReady"], true);
    // The restored record equals the one that was deleted, so it names the same process and the
    // same display: recovery rewrote the file and built nothing new.
    EXPECT_EQ(reply["agent"], json::parse(original));
    EXPECT_EQ(zd::testing::modeOf(recordPath), 0600u);
    EXPECT_FALSE(server->finished());
    EXPECT_EQ(replyOf(agent({"virtual-recover", "x"}).out)["code"], "BAD_COMMAND");
}

TEST_F(ServeTest, TheServerAnswersOnlyTheExactRequestWithinItsTime) {
    auto server = serve();
    // A request is complete only with its newline. Without it the server keeps reading until its
    // limit, and the lower bound of 450 ms shows that it waited for the rest instead of refusing
    // at once.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(json::parse(exchange("repair-record")),
              json::parse(R"({"code":"VIRTUAL_RECOVERY_FAILED","message":"未能读取完整的恢复请求","success":false,"version":1})"));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 450ms);
    // One byte after the newline is enough to make the request malformed, so the text has to match
    // exactly.
    EXPECT_EQ(json::parse(exchange("repair-record\n\n"))["message"], "恢复请求格式无效");
    // Length does not help: 100 bytes with no newline are still an incomplete request.
    EXPECT_EQ(json::parse(exchange(std::string(100, 'x')))["message"], "未能读取完整的恢复请求");
    const auto answer = json::parse(exchange("repair-record\n"));
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["pid"], server->pid());

    // An offline spare display is never repaired, and the record stays as it was.
    std::filesystem::remove(agentDirectory() / "agent.json");
    edit([](sim::DisplayWorldState& w) {
        for (auto& d : w.displays)
            if (d.virtualDisplay) d.online = false;
    });
    EXPECT_EQ(json::parse(exchange("repair-record\n"))["message"], "备用屏幕已下线或显示器编号无法确认");
    EXPECT_FALSE(std::filesystem::exists(agentDirectory() / "agent.json"));
    EXPECT_FALSE(server->finished());  // the display still exists: serving goes on
}

TEST_F(ServeTest, AStaleSocketIsReplacedButALinkOrAFileInItsPlaceIsLeftAlone) {
    {
        auto first = serve();
        // SIGKILL gives the server no chance to remove its socket, so the file outlives it and the
        // next start has to deal with it.
        first->signal(SIGKILL);
        first->wait(10s);
    }
    ASSERT_TRUE(std::filesystem::is_socket(agentDirectory() / "agent.sock"));
    {
        auto second = serve();
        // Success shows that the second server really listens at this path: connecting to the dead
        // server's leftover socket would be refused.
        EXPECT_EQ(agent({"virtual-recover"}).status, 0);
        // Nothing to warn of, neither at the start nor while it served the recovery.
        EXPECT_EQ(second->written().err, "");
        second->signal(SIGKILL);
        second->wait(10s);
    }
    std::filesystem::remove(agentDirectory() / "agent.sock");
    // The link's target does not exist. The server must judge the link itself instead of following
    // it, and must neither remove it nor bind through it.
    std::filesystem::create_symlink(temp.path() / "elsewhere", agentDirectory() / "agent.sock");
    auto third = serve();
    // Losing the control channel does not cost the display: serving goes on, with only recovery
    // unavailable.
    EXPECT_TRUE(spare());
    const auto r = agent({"virtual-recover"});
    EXPECT_EQ(replyOf(r.out),
              json::parse(R"({"code":"VIRTUAL_RECOVERY_UNAVAILABLE","success":false,"version":1,
                              "message":"现有备用屏幕进程未提供恢复通道（可能为旧版本）；未尝试结束、重建或调整它"})"));
    EXPECT_EQ(third->written().err,
              "ZENDRIFT_RECOVERY_WARNING 控制通道不可用，现用画面保持不变：拒绝清理符号链接形式的备用屏幕控制通道\n");
}

TEST_F(ServeTest, ASocketPathOverTheLimitIsNeverShortened) {
    // agent.sock at exactly 104 bytes.
    const std::size_t fixed = (std::filesystem::path("Zendrift Controller") / "native-display" / "agent.sock").string().size();
    const std::size_t base = temp.path().string().size() + 2;  // "/" and the name below
    dataHome = temp.path() / std::string(104 - fixed - base, 'p');
    ASSERT_EQ((agentDirectory() / "agent.sock").string().size(), 104u);
    // On macOS sun_path holds 104 bytes including the terminator, so a path of 104 is already one
    // too long.
    auto server = serve();
    const std::string text = "备用屏幕控制通道路径超过本机 Unix socket 上限；未截断路径，恢复通道不可用";
    const auto r = agent({"virtual-recover"});
    EXPECT_EQ(replyOf(r.out), (Json{{"code", "VIRTUAL_RECOVERY_UNAVAILABLE"}, {"message", text}, {"success", false},
                                    {"version", 1}}));
    EXPECT_EQ(server->written().err, "ZENDRIFT_RECOVERY_WARNING 控制通道不可用，现用画面保持不变：" + text + "\n");
}

TEST_F(ServeTest, TrustFollowsTheSignature) {
    // Development builds: an exact copy is trusted, a rebuilt one is not. None of these changes
    // what the others meet, so they run side by side.
    auto server = serve(copyOfAgent("dev-a"));
    const auto dev = together({{{"virtual-status"}, copyOfAgent("dev-b")},
                               {{"virtual-status"}, copyOfAgent("dev-c", "", ZD_AGENT_SIGNING_IDENTIFIER, true)},
                               {{"virtual-stop"}, copyOfAgent("dev-d", "", ZD_AGENT_SIGNING_IDENTIFIER, true)},
                               {{"virtual-recover"}, copyOfAgent("dev-e", "", ZD_AGENT_SIGNING_IDENTIFIER, true)}});
    EXPECT_NE(replyOf(dev[0].out)["agent"], Json::object());
    // Status does not fail on an agent it cannot confirm, it just leaves the agent out. Stop and
    // recover would act on the process, so they refuse with codes of their own.
    EXPECT_EQ(replyOf(dev[1].out)["agent"], Json::object());
    EXPECT_EQ(replyOf(dev[2].out)["code"], "VIRTUAL_STOP_UNTRUSTED");
    EXPECT_EQ(replyOf(dev[3].out), json::parse(R"({"code":"VIRTUAL_RECOVERY_UNTRUSTED","message":"恢复通道对端并非可信的本应用显示助手",
                                                   "success":false,"version":1})"));
    // A second server is turned away while one is running, so this one must be gone before the
    // team build starts.
    server->signal(SIGKILL);
    server->wait(10s);

    // Team builds: the same team and identifier, whatever the build.
    server = serve(copyOfAgent("team-a", "TEAM123"));
    const auto team = together({{{"virtual-status"}, copyOfAgent("team-b", "TEAM123", ZD_AGENT_SIGNING_IDENTIFIER, true)},
                                {{"virtual-status"}, copyOfAgent("team-c", "TEAM123", "studio.halvek.other")},
                                {{"virtual-status"}, copyOfAgent("team-d", "OTHER99")},
                                {{"virtual-status"}, copyOfAgent("dev-f")}});
    EXPECT_NE(replyOf(team[0].out)["agent"], Json::object());  // another build of the team's
    EXPECT_EQ(replyOf(team[1].out)["agent"], Json::object());  // another identifier
    EXPECT_EQ(replyOf(team[2].out)["agent"], Json::object());  // another team
    EXPECT_EQ(replyOf(team[3].out)["agent"], Json::object());  // a development build
}

TEST_F(ServeTest, AnUpdatedOrDeletedInstallIsTrustedOnItsRunningSignatureWithAWarning) {
    const auto installed = copyOfAgent("installed", "TEAM123");
    auto server = serve(installed);
    // An update puts a new build in place of the running one.
    const auto update = copyOfAgent("update", "TEAM123", ZD_AGENT_SIGNING_IDENTIFIER, true);
    // The rename swaps the file under the path while the running process keeps its old one, so the
    // path now leads to a build that is not the one running.
    std::filesystem::rename(update, installed);
    auto r = agent({"virtual-status"}, installed);
    EXPECT_NE(replyOf(r.out)["agent"], Json::object()) << r.out;
    EXPECT_EQ(r.err, "ZENDRIFT_RECOVERY_WARNING 备用屏幕进程来自已被替换的同一安装，按运行时签名确认（触发阶段：peer）\n");
    // The same rule from another place does not hold: the paths differ.
    r = agent({"virtual-status"}, copyOfAgent("elsewhere", "TEAM123"));
    EXPECT_EQ(replyOf(r.out)["agent"], Json::object());

    std::filesystem::remove(installed);
    // Once the installed file is gone there is no path to hold against the process, so an agent at
    // another path, and of another build, is accepted as long as the team and identifier agree.
    r = agent({"virtual-status"}, copyOfAgent("newer", "TEAM123", ZD_AGENT_SIGNING_IDENTIFIER, true));
    EXPECT_NE(replyOf(r.out)["agent"], Json::object()) << r.out;
    EXPECT_EQ(r.err,
              "ZENDRIFT_RECOVERY_WARNING 备用屏幕进程的原安装文件已被删除（例如应用内更新后），按运行时签名确认（触发阶段："
              "peer-lookup:100002）\n");
    // Recovery follows the same rule as status, so a server whose file was deleted can still be
    // asked to repair its record.
    r = agent({"virtual-recover"}, copyOfAgent("newest", "TEAM123"));
    EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace
}  // namespace zd::native::testing
