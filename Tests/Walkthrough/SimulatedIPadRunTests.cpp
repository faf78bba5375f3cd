// The run command's real mode with a simulated iPad (scripts/run --simulated-ipad, here its own
// script over this build) on the walkthrough's display: its world starts the controller in real
// mode from a first start; after "下一步" and "生成配对码" in the wizard its simulated iPad reads the
// code from the screen by itself and pairs; after "开启" under "共享画面" it receives the screen and
// keeps its latest picture; Ctrl+C on the script ends every program the world started.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <QImage>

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
    Json ipadStatus() const {
        try {
            return json::parse(files::readFileIfExists(out() / "status.json", 1 << 16).value_or("{}"));
        } catch (const std::exception&) {
            return Json::object();
        }
    }

    WalkthroughSession session;
};

TEST_F(SimulatedIPadRun, TheSimulatedIPadPairsFromTheScreenReceivesItAndCtrlCEndsTheWholeWorld) {
    const auto environment = session.environment();
    std::map<std::string, std::string> env{{"HOME", session.home().string()}, {"XDG_RUNTIME_DIR", runtime().string()}};
    // The display, the session bus and how the sanitized controller draws and reports.
    for (const auto* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_CACHE_HOME", "QT_QPA_PLATFORM", "QT_QUICK_BACKEND",
                             "QT_XCB_GL_INTEGRATION", "ASAN_SYMBOLIZER_PATH", "LSAN_OPTIONS"})
        env[name] = environment.at(name);
    ASSERT_NO_FATAL_FAILURE(session.startThrough(ZD_SOURCE_DIR "/scripts/lib/simulated-ipad.sh",
                                                 {ZD_BINARY_DIR, out().string()}, env, [&] { return controller(); }));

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

    // Ctrl+C: the script ends, and so does every program of its world.
    ASSERT_FALSE(worldProcessesUnder(runtime()).empty());
    session.controller().signal(SIGINT);
    const auto end = session.controller().wait(std::chrono::seconds(90));
    EXPECT_EQ(end.status, 130) << end.err;
    EXPECT_EQ(worldProcessesUnder(runtime()), std::vector<pid_t>{});
    EXPECT_TRUE(fs::is_empty(runtime())) << "the world's folder stayed";
}

}  // namespace
}  // namespace zd::testing
