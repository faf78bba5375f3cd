// The run command's real mode with a simulated iPad (scripts/run --simulated-ipad, here its own
// script over this build) on the walkthrough's display: its world starts the controller in real
// mode from a first start, and a second start of the script beside it is refused; after "下一步"
// and "生成配对码" in the wizard its simulated iPad reads the code from the screen by itself and
// pairs; after "开启" under "共享画面" it receives the screen and keeps its latest picture. With
// the wizard done in Mac mode and "唤醒后恢复画面" on, "收起设备" puts the world's Mac to sleep;
// it wakes by itself, and the next time on the script's wake command, and each time the wake
// recovery brings Mac mode back. Ctrl+C on the script ends every program the world started and
// leaves the programs' output and the controller's journal in the out folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QImage>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "Support/Json.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Walkthrough/WalkthroughSession.hpp"

namespace zd::testing {
namespace {

namespace fs = std::filesystem;

// The processes of a world made under `folder`: each carries a simulation folder inside it.
std::vector<pid_t> worldProcessesUnder(const fs::path& folder) {
    std::vector<pid_t> found;
    const std::string key = "ZENDRIFT_SIM_ROOT=" + folder.string() + "/";
    std::error_code gone;
    for (const auto& e : fs::directory_iterator("/proc", gone)) {
        const auto name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "environ", std::ios::binary);
        for (std::string entry; std::getline(in, entry, '\0');)
            if (entry.rfind(key, 0) == 0) {
                found.push_back(std::stoi(name));
                break;
            }
    }
    return found;
}

// Whether the two pictures of one size agree at most points (the simulated iPad's own window and
// the encoding aside).
double agreement(const QImage& a, const QImage& b) {
    if (a.size() != b.size() || a.isNull()) return 0;
    const QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
    std::int64_t same = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col)
            same += std::abs(qRed(p[col]) - qRed(q[col])) < 24 && std::abs(qGreen(p[col]) - qGreen(q[col])) < 24 &&
                    std::abs(qBlue(p[col]) - qBlue(q[col])) < 24;
    }
    return double(same) / (double(x.width()) * x.height());
}

class SimulatedIPadRun : public ::testing::Test {
protected:
    SimulatedIPadRun() : session("simulated-ipad") {}
    void SetUp() override {
        ZD_OPEN_WALKTHROUGH(session);
        fs::create_directories(runtime());
        ::chmod(runtime().c_str(), 0700);
    }
    void TearDown() override {
        if (session.running()) {
            session.controller().signal(SIGTERM);
            session.controller().wait(std::chrono::seconds(60));
        }
    }

    // The script's runtime folder, under which it makes its world.
    fs::path runtime() const { return session.home() / "run"; }
    fs::path out() const { return fs::path(ZD_BINARY_DIR) / "simulated-ipad-run"; }
    std::optional<pid_t> controller() const {
        const auto program = fs::weakly_canonical(WalkthroughSession::bundleProgram("zendrift-controller"));
        for (const pid_t pid : worldProcessesUnder(runtime())) {
            std::error_code gone;
            if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", gone) == program) return pid;
        }
        return std::nullopt;
    }
    // The world's data folder, as its controller has it.
    fs::path worldDataHome() const {
        const auto pid = controller();
        if (!pid) return {};
        std::ifstream in("/proc/" + std::to_string(*pid) + "/environ", std::ios::binary);
        for (std::string entry; std::getline(in, entry, '\0');)
            if (entry.rfind("XDG_DATA_HOME=", 0) == 0) return entry.substr(14);
        return {};
    }
    std::string outFile(const std::string& name) const {
        return files::readFileIfExists(out() / name, 1 << 22).value_or("");
    }
    // The script run once more beside the world, to its end.
    ProgramOutput script(const std::vector<std::string>& arguments) {
        Program again(ZD_SOURCE_DIR "/scripts/lib/simulated-ipad.sh", arguments, env);
        return again.wait(std::chrono::seconds(60));
    }
    Json ipadStatus() const {
        try {
            return json::parse(files::readFileIfExists(out() / "status.json", 1 << 16).value_or("{}"));
        } catch (const std::exception&) {
            return Json::object();
        }
    }

    WalkthroughSession session;
    std::map<std::string, std::string> env;
};

TEST_F(SimulatedIPadRun, TheSimulatedIPadPairsFromTheScreenReceivesItAndCtrlCEndsTheWholeWorld) {
    const auto environment = session.environment();
    env = {{"HOME", session.home().string()}, {"XDG_RUNTIME_DIR", runtime().string()}};
    // The display, the session bus and how the sanitized controller draws and reports.
    for (const auto* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_CACHE_HOME", "QT_QPA_PLATFORM", "QT_QUICK_BACKEND",
                             "QT_XCB_GL_INTEGRATION", "ASAN_SYMBOLIZER_PATH", "LSAN_OPTIONS"})
        env[name] = environment.at(name);
    ASSERT_NO_FATAL_FAILURE(session.startThrough(ZD_SOURCE_DIR "/scripts/lib/simulated-ipad.sh",
                                                 {ZD_BINARY_DIR, out().string()}, env, [&] { return controller(); }));

    session.useDataHome(worldDataHome());

    // A second start on the same out folder says in one line that the world runs, and leaves it
    // alone: its logs stay, no second controller comes.
    struct stat logBefore {};
    ASSERT_EQ(::stat((out() / "controller.log").c_str(), &logBefore), 0);
    const auto second = script({ZD_BINARY_DIR, out().string()});
    EXPECT_NE(second.status, 0);
    EXPECT_NE(second.err.find("模拟世界已在运行"), std::string::npos) << second.err;
    EXPECT_EQ(std::count(second.err.begin(), second.err.end(), '\n'), 1) << second.err;
    struct stat logAfter {};
    EXPECT_EQ(::stat((out() / "controller.log").c_str(), &logAfter), 0);
    EXPECT_EQ(logAfter.st_ino, logBefore.st_ino) << "the first run's log was replaced";
    EXPECT_EQ(controller(), std::optional<pid_t>(session.pid()));
    // Awake, the wake command has nothing to do.
    const auto early = script({"--wake", out().string()});
    EXPECT_NE(early.status, 0);
    EXPECT_NE(early.err.find("模拟 Mac 没有在睡眠"), std::string::npos) << early.err;

    // A first start in real mode: the wizard finds the world's iPad.
    ASSERT_TRUE(session.waitForText("1 / 3"));
    ASSERT_TRUE(session.waitForText("已选择", std::chrono::seconds(60)));
    ASSERT_TRUE(session.pressButton("下一步"));
    ASSERT_TRUE(session.waitForText("屏幕共享服务有响应", std::chrono::seconds(60)));

    // The simulated iPad finds the code on the screen itself.
    ASSERT_TRUE(session.press({.role = "push button", .nameContains = "配对码", .window = WalkthroughSession::mainTitle}));
    ASSERT_TRUE(session.waitForWindow("Mac 配对码")) << "no pairing window";
    ASSERT_TRUE(session.waitForText("配对成功", std::chrono::seconds(60)));
    session.snapshot("paired");
    ASSERT_TRUE(session.pressButton("返回设置", "Mac 配对码"));
    ASSERT_TRUE(session.waitForText("iPad 已保存配对"));

    // With the video service on, it receives the screen.
    ASSERT_TRUE(session.scrollAndPress({.role = "push button", .name = "开启"}));
    EXPECT_TRUE(session.waitUntil([&] { return ipadStatus().value("pictures", 0) > 0; }, std::chrono::seconds(60)))
        << "no picture came: " << ipadStatus().dump();
    EXPECT_EQ(ipadStatus().value("state", ""), "receiving");
    // Its latest picture is the screen (taken once two grabs agree), its own window aside.
    QImage received;
    EXPECT_TRUE(session.waitUntil([&] {
        const auto screen = QImage(QString::fromStdString(session.snapshot("receiving").string()));
        received = QImage(QString::fromStdString((out() / "latest.png").string()));
        return agreement(received, screen) > 0.9;
    })) << "the picture is not the screen: " << received.width() << "×" << received.height();

    // The wizard's end in Mac mode; then the wake's restore, turned on in the settings.
    ASSERT_TRUE(session.pressButton("下一步"));
    ASSERT_TRUE(session.waitForText("3 / 3"));
    ASSERT_TRUE(session.pressButton("在 iPad 上显示 Mac"));
    ASSERT_TRUE(session.waitForEvent(WalkthroughSession::verified("Mac 模式"), 1, std::chrono::seconds(90)));
    ASSERT_TRUE(session.press({.role = "push button", .name = "设备与连接", .window = WalkthroughSession::mainTitle}));
    ASSERT_TRUE(session.checkOn({.name = "唤醒后恢复画面"}));
    ASSERT_TRUE(session.pressButton("完成"));
    ASSERT_TRUE(session.gone({.role = "push button", .name = "完成"}));
    session.snapshot("mac-mode");
    const auto configuration = session.storage() / "configuration.json";
    ASSERT_TRUE(session.waitUntil([&] {
        return json::parse(files::readFileIfExists(configuration, 1 << 16).value_or("{}")).value("restoreOnWake", false);
    })) << "the restore on wake was not saved";

    // "收起设备": the Mac sleeps, wakes (by itself the first time, on the wake command the second),
    // and the wake recovery brings Mac mode back.
    const std::string asleep = "Mac 正在睡眠", woke = "Mac 已唤醒，连接状态需要重新检查。",
                      restored = "已连续复查至少 15 秒，Mac 模式恢复完成。";
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(session.scrollAndPress({.role = "push button", .nameContains = "收起设备，", .window = WalkthroughSession::mainTitle}));
        ASSERT_TRUE(session.waitForText("让这台 Mac 进入睡眠？"));
        if (round == 1) session.snapshot("sleep-question");
        ASSERT_TRUE(session.pressButton("睡眠"));
        ASSERT_TRUE(session.waitForEvent("收到 macOS 即将睡眠通知。", round, std::chrono::seconds(60)));
        ASSERT_TRUE(session.waitForText(asleep));
        session.snapshot("asleep-" + std::to_string(round));
        if (round == 2) {
            const auto wake = script({"--wake", out().string()});
            EXPECT_EQ(wake.status, 0) << wake.err;
            EXPECT_NE(wake.err.find("模拟 Mac 已唤醒"), std::string::npos) << wake.err;
            EXPECT_NE(outFile("logind.log").find("已唤醒（按命令）"), std::string::npos) << outFile("logind.log");
        }
        ASSERT_TRUE(session.waitForEvent(woke, round, std::chrono::seconds(60)));
        EXPECT_TRUE(session.waitUntil([&] { return !session.shows(asleep); })) << "the sleep overlay stayed";
        EXPECT_TRUE(session.waitForText("正在恢复连接"));
        session.snapshot("wake-recovery-" + std::to_string(round));
        EXPECT_TRUE(session.waitForEvent(restored, round, std::chrono::seconds(90)));
        EXPECT_TRUE(session.waitForText("Mac 模式已核验"));
        session.snapshot("mac-mode-after-wake-" + std::to_string(round));
        // Further down, the recovery's own account of it.
        EXPECT_TRUE(session.scrollTo({.nameContains = "连接恢复 · 唤醒"}));
        if (round == 1) session.snapshot("wake-recovery-done");
    }
    EXPECT_NE(outFile("logind.log").find("已唤醒（10 秒到了）"), std::string::npos) << outFile("logind.log");

    // Ctrl+C: the script ends, and so does every program of its world.
    ASSERT_FALSE(worldProcessesUnder(runtime()).empty());
    session.controller().signal(SIGINT);
    const auto end = session.controller().wait(std::chrono::seconds(90));
    EXPECT_EQ(end.status, 130) << end.err;
    EXPECT_EQ(worldProcessesUnder(runtime()), std::vector<pid_t>{});
    EXPECT_TRUE(fs::is_empty(runtime())) << "the world's folder stayed";
    EXPECT_FALSE(fs::exists(out() / "world.pid")) << "the world is still on record";
    // What the programs wrote stays, and the controller's journal with it.
    EXPECT_NE(outFile("simulated-ipad.log").find("模拟 iPad：已与"), std::string::npos) << outFile("simulated-ipad.log");
    EXPECT_FALSE(fs::is_symlink(out() / "runtime.jsonl"));
    EXPECT_NE(outFile("runtime.jsonl").find(restored), std::string::npos);
}

}  // namespace
}  // namespace zd::testing
