// The native backend with the real agent over the simulated display world and the simulated
// settings application, on the real clock: the engine's mode switches end to end, the spare
// display's start and record repair, and what the serving agent keeps once the controller ends.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <thread>

#include "ControllerCore/Engine/TransitionEngine.hpp"
#include "ControllerCore/Model/Failure.hpp"
#include "SimWorld/Accessibility.hpp"
#include "SimWorld/Bluetooth.hpp"
#include "SimWorld/DisplayWorld.hpp"
#include "SimWorld/Session.hpp"
#include "SimWorld/Settings.hpp"
#include "SimWorld/WiFi.hpp"
#include "Tests/Fixtures/Configurations.hpp"
#include "Tests/Fixtures/FileChecks.hpp"
#include "Tests/Fixtures/ProcessChecks.hpp"
#include "Tests/ZendriftController/Harness.hpp"
#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "ZendriftController/Model/AppModel/AppModel.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::controller {
namespace {

using core::DriftMode;
using core::LinkState;

const auto agentConfiguration = zd::testing::realConfiguration();

// Base state of the simulated machine that the real agent process reads through the store:
// accessibility granted, Wi-Fi on, one listed iPad that is not connected, and a Displays window
// naming it. Tests change this state in the store and look at the result there or through the
// engine, since the agent runs as a process of its own.
class RealAgentTest : public testing::BundleTest {
protected:
    RealAgentTest() {
        store.put(sim::AccessibilityState{true, 0});
        store.put(sim::SessionState{});
        store.put(sim::WiFiState{true});
        store.put(sim::BluetoothState{});
        // The iPad is appended to the display world already in the store, while the other states
        // are replaced whole by put.
        store.modify<sim::DisplayWorldState>([](sim::DisplayWorldState& w) {
            sim::SidecarDevice ipad;
            ipad.identifier = agentConfiguration.deviceID;
            ipad.model = "iPad13,4";
            ipad.name = agentConfiguration.deviceName;
            w.sidecar.devices.push_back(ipad);
        });
        auto settings = sim::UniversalControlState::initial();
        // The same name stands in the mirror section and in the keyboard section, so a lookup by
        // name alone would be ambiguous. Only the section tells the two rows apart.
        settings.windows = {sim::displaysWindow({sim::menuRow(agentConfiguration.deviceName)},
                                                {sim::menuRow(agentConfiguration.deviceName)})};
        store.put(settings);
    }
    // The serving agent does not end with the backend, so each test has to end its own. The
    // destructor body runs before the members and the base class are torn down, so the agent is
    // gone while its files still exist.
    ~RealAgentTest() override { stopServing(); }

    // Every agent command line the backend ran, the command word first.
    NativeSystem recordingSystem() {
        // The wrapper copies the shared command list and the inner runner into the new one and
        // holds no pointer to the fixture. The backend can therefore keep and copy the system
        // freely, and the test still sees what was recorded.
        auto s = system(io.get_executor());
        s.runner = [commands = commands, runner = s.runner](Op op, std::string tool, std::vector<std::string> args,
                                                            double timeout) {
            // The arguments are recorded before the next line moves them away; the other order
            // would record an empty list.
            if (std::string_view(tool).ends_with("/zendrift-native")) commands->push_back(args);
            return runner(std::move(op), std::move(tool), std::move(args), timeout);
        };
        return s;
    }
    template <class T>
    T run(Awaitable<T> work) {
        return runUntilComplete(io, std::move(work));
    }
    void stopServing() {
        // Covers tests that never made a backend, and those whose backend started no spare
        // display.
        if (!backend || !backend->displayProcess()) return;
        const auto& serving = backend->displayProcess();
        serving->signal(SIGTERM);
        // Waits for the process to be really gone, because SIGTERM only asks it to end.
        zd::testing::waitUntil([&] { return !serving->isRunning(); });
    }
    sim::DisplayWorldState world() const { return store.get<sim::DisplayWorldState>(); }
    bool targetConnected() const {
        for (const auto& d : world().sidecar.devices)
            if (d.identifier == agentConfiguration.deviceID) return d.connected;
        return false;
    }
    std::optional<std::string> keyboardMark() const {
        auto s = store.get<sim::UniversalControlState>();
        // Works on a copy from the store. The huge time makes every pending toggle due, so the
        // result is the mark the row will settle on, and the stored state is left alone.
        s.applyDue(1e18);
        // Walks to the first window, its first group, the pop-up that is the group's third child,
        // and the last row of that menu. The keyboard rows follow the mirror rows, so with one
        // device the last row is the keyboard one.
        return s.windows[0].children[0].children[2].menu[0].children.back().mark;
    }

    asio::io_context io;
    std::shared_ptr<std::vector<std::vector<std::string>>> commands = std::make_shared<std::vector<std::vector<std::string>>>();
    // Declared after the io_context, so it is destroyed first: the backend's system holds an
    // executor of that context.
    std::shared_ptr<NativeBackend> backend;
};

// The two links are opposites: Mac mode has Sidecar connected and no keyboard mark, iPad mode has
// the mark and no Sidecar. Each switch is checked on both sides where they matter, in the order
// Mac, iPad, a refused Mac, then Mac again.
TEST_F(RealAgentTest, TheEngineSwitchesModesThroughTheRealAgentAndRollsBack) {
    backend = std::make_shared<NativeBackend>(agentConfiguration, recordingSystem());
    core::TransitionEngine engine(backend, 1.2, nullptr, std::nullopt, systemClock());

    // The failure is dereferenced only when the assertion fails, because gtest evaluates the
    // streamed part just in that case. After a success there need not be a failure to read.
    ASSERT_TRUE(run(engine.transition(Op(), DriftMode::mac, false))) << engine.failure()->codeText();
    EXPECT_EQ(engine.lastSuccessful(), DriftMode::mac);
    EXPECT_TRUE(engine.snapshot().verifies(DriftMode::mac));
    EXPECT_TRUE(targetConnected());
    ASSERT_TRUE(backend->displayProcess());
    EXPECT_TRUE(backend->displayProcess()->isRunning());
    // The spare display runs at the configured pixels, and its record can be repaired.
    bool spareAtSize = false;
    for (const auto& d : world().displays)
        if (d.virtualDisplay && d.virtualDisplay->maxPixelsWide == 2048 && d.virtualDisplay->maxPixelsHigh == 1536)
            spareAtSize = true;
    EXPECT_TRUE(spareAtSize);
    run(backend->recoverDisplayRecord(Op()));
    auto wide = agentConfiguration;
    wide.aspectWidth = 16;
    wide.aspectHeight = 9;
    // At 16:9 the configured width of 2048 gives a height of 2048 × 9 / 16 = 1152, while the
    // running display has 1536. The repair has to refuse that record and not rebuild the display.
    backend->setConfig(wide);
    try {
        run(backend->recoverDisplayRecord(Op()));
        ADD_FAILURE() << "a record of another size passed";
    } catch (const core::ControllerFailure& f) {
        EXPECT_EQ(f.codeText(), "VIRTUAL_SIZE_MISMATCH");
        EXPECT_EQ(f.remedy(), "运行尺寸为 2048×1536，配置为 2048×1152。请在设备与连接中核对比例；现有显示没有被重建。");
    }
    // Puts back the size the display really runs at, so that the following switches do not meet
    // the mismatch.
    backend->setConfig(agentConfiguration);

    ASSERT_TRUE(run(engine.transition(Op(), DriftMode::ipad, false))) << engine.failure()->codeText();
    EXPECT_EQ(engine.lastSuccessful(), DriftMode::ipad);
    EXPECT_FALSE(targetConnected());
    EXPECT_EQ(keyboardMark(), "✓");

    // Sidecar refuses to connect: the switch fails and rolls back to iPad mode.
    store.modify<sim::DisplayWorldState>([](sim::DisplayWorldState& w) {
        // The connect call reports an error and the device stays unconnected, so neither the
        // answer nor the observed state can pass as a connection.
        w.sidecar.connect.outcome = sim::CompletionOutcome::error;
        w.sidecar.connect.appliesState = false;
        w.sidecar.connect.error = sim::SidecarError{"连接被拒绝", "SidecarErrorDomain", 3};
    });
    EXPECT_FALSE(run(engine.transition(Op(), DriftMode::mac, false)));
    EXPECT_TRUE(engine.failure());
    // A failed switch does not count as the last successful one, so the engine still names the
    // mode it rolled back to.
    EXPECT_EQ(engine.lastSuccessful(), DriftMode::ipad);
    EXPECT_FALSE(targetConnected());
    EXPECT_EQ(keyboardMark(), "✓");

    // A default behaviour replaces all three changed fields at once, so the same switch can
    // succeed now and shows that the earlier failure left nothing behind.
    store.modify<sim::DisplayWorldState>([](sim::DisplayWorldState& w) { w.sidecar.connect = sim::ConnectionBehaviour{}; });
    ASSERT_TRUE(run(engine.transition(Op(), DriftMode::mac, false))) << engine.failure()->codeText();
    EXPECT_TRUE(targetConnected());
    EXPECT_EQ(keyboardMark(), std::nullopt);
}

TEST_F(RealAgentTest, TheRollbackTestPassesOnlyWhenTheEngineReturnsToAVerifiedMacMode) {
    const auto root = dataHome / "Zendrift Controller";
    // Written before the model is made, so that the model finds this configuration under its
    // storage root.
    core::ControllerStorage::write(agentConfiguration, root / "configuration.json");
    AppModelEnvironment e;
    e.executor = io.get_executor();
    e.storageRoot = root;
    e.journal = journal.sink();
    e.native = recordingSystem();
    e.sessionReady = [] { return std::optional<bool>(true); };
    // The setup shown (the configuration is not finished) keeps the heartbeat's refreshes out.
    auto model = AppModel::make(std::move(e));
    // The recovery test needs a verified Mac mode to return to, so this switch comes first.
    ASSERT_TRUE(run(model->performTransition(Op(), DriftMode::mac, false, std::nullopt)))
        << model->engine()->failure()->codeText();

    EXPECT_TRUE(run(model->recoveryActions().runRecoveryTest(Op())));
    EXPECT_EQ(model->engine()->lastSuccessful(), DriftMode::mac);
    EXPECT_TRUE(targetConnected());
    // The flag has to be down again after a passed and after a failed run. Left up, it would reach
    // into a later, ordinary switch.
    EXPECT_FALSE(model->native().failNextUniversalConnectionForRecoveryTest);

    // Sidecar does not come back: the rollback fails and so does the test.
    store.modify<sim::DisplayWorldState>([](sim::DisplayWorldState& w) {
        // Set after the first run, while Mac mode is in place, so that it is the way back to Mac
        // mode that meets the refusal.
        w.sidecar.connect.outcome = sim::CompletionOutcome::error;
        w.sidecar.connect.appliesState = false;
        w.sidecar.connect.error = sim::SidecarError{"连接被拒绝", "SidecarErrorDomain", 3};
    });
    EXPECT_FALSE(run(model->recoveryActions().runRecoveryTest(Op())));
    EXPECT_FALSE(model->native().failNextUniversalConnectionForRecoveryTest);

    // The model owns its backend and the fixture's own pointer stays empty here, so stopServing
    // would do nothing and the agent is ended by hand.
    if (const auto& serving = model->native().displayProcess()) {
        serving->signal(SIGTERM);
        zd::testing::waitUntil([&] { return !serving->isRunning(); });
    }
}

TEST_F(RealAgentTest, WithTheSpareDisplayOffEveryInspectionAndLayoutSaysSo) {
    auto c = agentConfiguration;
    c.spareDisplayEnabled = false;
    backend = std::make_shared<NativeBackend>(c, recordingSystem());
    core::TransitionEngine engine(backend, 1.2, nullptr, std::nullopt, systemClock());
    ASSERT_TRUE(run(engine.transition(Op(), DriftMode::mac, false))) << engine.failure()->codeText();
    EXPECT_FALSE(backend->displayProcess());
    EXPECT_EQ(engine.snapshot().spareDisplayRequired, false);
    std::size_t inspections = 0, layouts = 0;
    for (const auto& command : *commands) {
        if (command[0] == "virtual-status" || command[0] == "virtual-serve") ADD_FAILURE() << "the spare display was touched";
        // Counts each layout, and each inspect with more than one argument after the command word.
        // An inspect with two entries names the target alone and carries no word about the spare
        // display, so it is passed over.
        if (command[0] != "layout" && !(command[0] == "inspect" && command.size() > 2)) continue;
        (command[0] == "layout" ? layouts : inspections) += 1;
        EXPECT_EQ(command.back(), "without-spare");
    }
    EXPECT_GE(inspections, 2u);  // the environment's own inspection names the target alone
    EXPECT_EQ(layouts, 1u);
}

TEST_F(RealAgentTest, AnAgentThatEndsAtOnceFailsTheStartWithItsOutputInTheLog) {
    // The status reports no display, which makes the backend start one, and the serving command
    // then writes one line to stderr and exits with 1 instead of staying up.
    scriptAgent(json::parse(R"({
        "virtual-status": {"reply": {"version": 1, "success": true, "virtualID": 0, "virtualReady": false, "agent": {}}},
        "virtual-serve": {"stderr": ["无法创建虚拟屏幕：测试"], "exit": 1}
    })"));
    backend = std::make_shared<NativeBackend>(agentConfiguration, recordingSystem());
    try {
        run(backend->prepareDisplay(Op()));
        ADD_FAILURE() << "the start passed";
    } catch (const core::ControllerFailure& f) {
        EXPECT_EQ(f.codeText(), "VIRTUAL_NOT_READY");
    }
    const auto log = dataHome / "Zendrift Controller" / "native-display" / "agent.log";
    // The agent's stderr has to end up in the log file, since that is where the reason for the
    // early exit can still be read afterwards.
    EXPECT_NE(files::readFile(log, 4096).find("无法创建虚拟屏幕：测试"), std::string::npos);
    EXPECT_EQ(zd::testing::modeOf(log), 0600u);
}

// The processes whose command line names the bundle's agent serving.
std::vector<pid_t> servingAgents(const std::filesystem::path& agent) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        // Only entries of /proc whose names are all digits are processes; the rest, such as
        // "self", are skipped before the conversion to a number.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        try {
            const auto cmdline = files::readFileIfExists(entry.path() / "cmdline", 4096);
            // The arguments in cmdline are separated by NUL bytes, so this matches the agent's
            // path directly followed by its command. The separator is built as a one-character
            // string because the literal "\0" would be read as an empty C string.
            if (cmdline && cmdline->find(agent.string() + std::string(1, '\0') + "virtual-serve") != std::string::npos)
                found.push_back(std::stoi(name));
        } catch (const std::exception&) {
            // The process ended while the list was read.
        }
    }
    return found;
}

TEST_F(RealAgentTest, TheServingAgentOutlivesTheControllerAndHoldsNoneOfItsDescriptors) {
    // The first two status replies report no display and the third a ready one of 2048×1536, so
    // the start has to ask again until it sees it. The delay keeps the serving process alive long
    // enough to be examined.
    scriptAgent(json::parse(R"({
        "virtual-status": [
            {"reply": {"version": 1, "success": true, "virtualID": 0, "virtualReady": false, "agent": {}}},
            {"reply": {"version": 1, "success": true, "virtualID": 0, "virtualReady": false, "agent": {}}},
            {"reply": {"version": 1, "success": true, "virtualID": 7, "virtualReady": true,
                       "agent": {"pid": 1, "width": 2048, "height": 1536}}}
        ],
        "virtual-serve": {"noise": ["serving"], "delay": 30}
    })"));
    // A separate program plays the controller. pclose waits for it to end, so the checks below
    // look at an agent whose controller is already gone. If popen fails, the output is empty and
    // the status is -1, and both expectations fail.
    const auto ran = [] {
        FILE* p = ::popen(ZD_SPARE_DISPLAY_STARTER, "r");
        char line[256] = {};
        const bool got = p && std::fgets(line, sizeof line, p);
        const int status = p ? ::pclose(p) : -1;
        return std::make_pair(got ? std::string(line) : std::string(), status);
    }();
    EXPECT_EQ(ran.first, "ok\n");
    EXPECT_EQ(ran.second, 0);

    const auto agents = servingAgents(agentFile());
    ASSERT_EQ(agents.size(), 1u);
    const pid_t pid = agents.front();
    EXPECT_FALSE(zd::testing::goneOrZombie(pid));
    EXPECT_EQ(::getsid(pid), pid);  // a session of its own
    std::vector<std::string> fds;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        fds.push_back(fd.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::sort(fds.begin(), fds.end());
    // Anything beyond the three standard descriptors would be one inherited from the controller,
    // and would keep its files, pipes or sockets open for as long as the agent serves.
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/1"),
              dataHome / "Zendrift Controller" / "native-display" / "agent.log");
    ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace zd::controller
