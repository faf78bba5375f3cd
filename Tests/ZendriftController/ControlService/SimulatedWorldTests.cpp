// The commands against the real native agent over the simulated display world and the simulated
// settings application, on the real clock: the mode commands, the rollback test, the remote
// Sidecar entry in process, and the entry the video service asks of a headless controller
// through the real control tool.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "Shared/Handoff/HandoffRecords.hpp"
#include "Shared/Handoff/IPadConnectionLease.hpp"
#include "SimWorld/Accessibility.hpp"
#include "SimWorld/Bluetooth.hpp"
#include "SimWorld/DisplayWorld.hpp"
#include "SimWorld/Power.hpp"
#include "SimWorld/Session.hpp"
#include "SimWorld/Settings.hpp"
#include "SimWorld/WiFi.hpp"
#include "Support/Text.hpp"
#include "Tests/Fixtures/ChildProgram.hpp"
#include "Tests/Fixtures/Configurations.hpp"
#include "Tests/Fixtures/Waits.hpp"
#include "Tests/ZendriftController/Harness.hpp"
#include "Tests/ZendriftController/ControlService/SimulatedWorld.hpp"
#include "VideoCore/VideoSidecarBridge.hpp"
#include "ZendriftController/Model/ControlService/ControlService.hpp"
#include "ZendriftController/Model/NativeBackend/ConnectionDiagnostics.hpp"

namespace zd::controller::testing {
namespace {

using core::LinkState;

// The key is tested first because indexing a constant Json with a missing key is not allowed. An
// empty result means the reply carries no failure.
std::string worldFailureCode(const Json& reply) {
    return reply.contains("failure") ? reply["failure"]["code"].get<std::string>() : "";
}

// Writes the video service's lease of an iPad request twice a second while it lives, and stops
// as soon as it ends rather than at the next write.
class RefreshedLease {
public:
    RefreshedLease(std::filesystem::path root, Uuid id) {
        // Started in the constructor's body, when the mutex, the condition variable and the flag
        // the thread uses all exist. The root is moved into the thread's own closure.
        thread_ = std::thread([this, root = std::move(root), id] {
            const auto clock = systemClock();
            // The lock is held while a lease is written and given up only inside wait_for. The
            // destructor can therefore set the flag only between writes, never in the middle of
            // one.
            std::unique_lock lock(mutex_);
            while (!stop_) {
                shared::IPadConnectionLease lease;
                lease.id = id;
                lease.generation = "initial";
                lease.updatedAt = clock->wall();
                lease.uptime = clock->uptime();
                lease.active = true;
                shared::HandoffStore(root).write(lease);
                // Returns after half a second, or at once when the flag is set; the predicate also
                // covers a notification sent before the wait began and spurious wake-ups.
                stopped_.wait_for(lock, std::chrono::milliseconds(500), [this] { return stop_; });
            }
        });
    }
    ~RefreshedLease() {
        {
            // The inner scope releases the mutex before the join. Held any longer it would
            // deadlock, because the thread needs the mutex to come back from its wait and see the
            // flag.
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        stopped_.notify_one();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable stopped_;
    // Guarded by mutex_ on both threads.
    bool stop_ = false;
    std::thread thread_;
};

// The controller runs in this process on io, which turns only while a test waits in serve, so no
// second thread touches the model. The checks read the reply and, apart from it, the simulated
// store, so a reply that claims more than happened is noticed.
class SimulatedWorld : public BundleTest {
protected:
    // The world is prepared here and not in start, because the headless test never calls start but
    // needs the same devices and configuration.
    SimulatedWorld() { prepareSimulatedWorld(store, root); }
    ~SimulatedWorld() override {
        // The model goes first, then poll runs whatever handlers its end has made ready, without
        // waiting for timers, while the context still exists.
        model.reset();
        io.poll();
    }

    void start() {
        AppModelEnvironment e;
        e.executor = io.get_executor();
        e.storageRoot = root;
        e.journal = journal.sink();
        e.native = system(io.get_executor());
        e.sessionReady = [] { return ConnectionDiagnostics::sessionReady(); };
        model = AppModel::make(std::move(e));
        // A model that still wanted its setup would not be the finished installation these tests
        // assume, so the stored configuration must have been accepted.
        ASSERT_FALSE(model->setup().showSetup());
        ControlService::install(*model);
    }
    // The first flag is true for "sleep" alone and the second for "test-ipad-recovery" alone. The
    // time is the real clock's, as these tests run without virtual time.
    core::ControlRequest request(const std::string& command) const {
        return core::ControlRequest(command, command == "sleep", command == "test-ipad-recovery", systemClock()->wall());
    }
    // Served by the heartbeat, as in the controller.
    Json serve(const core::ControlRequest& r) {
        const auto name = core::ControlSpool::fileName(r.id);
        core::ControllerStorage::write(r, core::ControlSpool::requestsFolder(root) / name);
        const auto file = core::ControlSpool::responsesFolder(root) / name;
        // Waiting also runs io, and without that the in-process heartbeat would never see the
        // request. The response is looked for under the same file name as the request, in the
        // other folder.
        zd::testing::waitUntil(io, [&] { return std::filesystem::exists(file); }, std::chrono::seconds(100));
        const auto bytes = files::readFileIfExists(file, 1 << 20);
        EXPECT_TRUE(bytes) << "no response to " << r.command;
        return bytes ? json::parse(*bytes) : Json::object();
    }
    Json serve(const std::string& command) { return serve(request(command)); }
    // With a request ID the generation and the target are filled in as well, as for an entry made
    // for an iPad; without one all three stay empty and no lease is needed.
    core::ControlRequest entry(std::optional<Uuid> requestID) const {
        auto r = request("enter-sidecar");
        if (requestID) {
            r.ownershipGeneration = "initial";
            r.ipadRequestID = requestID;
            r.sidecarTargetID = worldConfiguration().deviceID;
        }
        return r;
    }

    // Read from the simulated display world, not from the controller's snapshot. A device that is
    // not listed counts as not connected.
    bool targetConnected() const {
        for (const auto& d : store.get<sim::DisplayWorldState>().sidecar.devices)
            if (d.identifier == worldConfiguration().deviceID) return d.connected;
        return false;
    }
    void sidecarRefuses(bool refuses) {
        store.modify<sim::DisplayWorldState>([refuses](sim::DisplayWorldState& w) {
            // Back to the default behaviour first, so that passing false undoes an earlier refusal
            // completely.
            w.sidecar.connect = sim::ConnectionBehaviour{};
            if (!refuses) return;
            w.sidecar.connect.outcome = sim::CompletionOutcome::error;
            // The attempt must leave the link as it was; an error that still connected the device
            // would not be a refusal.
            w.sidecar.connect.appliesState = false;
            w.sidecar.connect.error = sim::SidecarError{"连接被拒绝", "SidecarErrorDomain", 3};
        });
    }
    std::size_t lines(const std::string& event) const {
        std::size_t n = 0;
        for (const auto& l : journal.all()) n += l.first == event;
        return n;
    }

    // Initialised before the constructor's body runs, which already writes the configuration below
    // this folder.
    std::filesystem::path root = dataHome / "Zendrift Controller";
    // Declared before the model so that it is destroyed after it, since the model holds its
    // executor.
    asio::io_context io;
    std::shared_ptr<AppModel> model;
};

// One controller goes through all the commands, and each step starts from the state the one before
// left, so the order cannot be changed freely.
TEST_F(SimulatedWorld, ModeCommandsSwitchTheRealSystemAndReportTheEnginesPhase) {
    start();
    auto reply = serve("mac");
    EXPECT_EQ(reply["success"], true) << reply.dump();
    EXPECT_EQ(reply["message"], model->engine()->phase().title());
    EXPECT_EQ(reply["snapshot"]["sidecar"], "connected");
    EXPECT_FALSE(reply.contains("failure"));
    EXPECT_TRUE(targetConnected());

    reply = serve("ipad");
    EXPECT_EQ(reply["success"], true) << reply.dump();
    EXPECT_EQ(reply["message"], model->engine()->phase().title());
    EXPECT_EQ(reply["snapshot"]["universal"], "connected");
    EXPECT_FALSE(targetConnected());

    // The video service's request for the configured iPad, in another letter case: already so.
    auto r = request("ipad");
    // Device identifiers match regardless of letter case. The fixed message in place of the phase
    // title shows that the request was answered as already fulfilled.
    r.sidecarTargetID = text::asciiLowercase(worldConfiguration().deviceID);
    r.ownershipGeneration = "initial";
    reply = serve(r);
    EXPECT_EQ(reply["success"], true) << reply.dump();
    EXPECT_EQ(reply["message"], "已通过通用控制连接这台 iPad");

    // The keyboard and pointer taken back from the iPad, through the settings application.
    reply = serve("disconnect-ipad");
    EXPECT_EQ(reply["success"], true) << reply.dump();
    EXPECT_EQ(reply["snapshot"]["universal"], "disconnected");
    // Back to iPad mode, so that the failing switch below has a successful mode to return to,
    // which lastSuccessful then confirms.
    ASSERT_EQ(serve("ipad")["success"], true);

    // Sidecar refuses: the switch fails, rolls back, and the reply names the phase and the reason.
    sidecarRefuses(true);
    reply = serve("mac");
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["message"], model->engine()->phase().title());
    ASSERT_TRUE(model->engine()->failure());
    EXPECT_EQ(worldFailureCode(reply), model->engine()->failure()->codeText());
    EXPECT_EQ(model->engine()->lastSuccessful(), core::DriftMode::ipad);
    // Lifted again so that the refusal does not reach the commands that follow.
    sidecarRefuses(false);

    reply = serve("sleep");
    EXPECT_EQ(reply["success"], true) << reply.dump();
    EXPECT_EQ(store.get<sim::PowerState>().sleepRequests, 1);
}

TEST_F(SimulatedWorld, TheRollbackTestPassesOnlyWhenMacModeComesBack) {
    start();
    // The rollback test needs a working Mac mode to come back to, so this is asserted and not
    // merely expected.
    ASSERT_EQ(serve("mac")["success"], true);
    auto reply = serve("test-ipad-recovery");
    EXPECT_EQ(reply["success"], true) << reply.dump();
    EXPECT_EQ(reply["message"], "受控故障测试通过：真实随航断开后已恢复 Mac 模式");
    EXPECT_EQ(worldFailureCode(reply), "RECOVERY_TEST_INJECTED") << "a passed test carries the injected failure";
    EXPECT_EQ(reply["demo"], false);
    EXPECT_TRUE(targetConnected());

    // Sidecar does not come back: the rollback fails, and so does the test.
    sidecarRefuses(true);
    reply = serve("test-ipad-recovery");
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["message"], "实机回滚测试未通过，请查看记录");
    // The injected fault must not outlive the test, even a failed one, or the next real connection
    // through Universal Control would fail as well.
    EXPECT_FALSE(model->native().failNextUniversalConnectionForRecoveryTest);
}

TEST_F(SimulatedWorld, AnEntryTheIPadsLeaseVouchesForHandsTheScreenToSidecar) {
    start();
    const auto requestID = Uuid::random();
    {
        // The lease lives for this block only, which spans the whole entry because serve returns
        // after the response. The bare entry further down runs with nobody refreshing it.
        RefreshedLease lease(root, requestID);
        const auto reply = serve(entry(requestID));
        EXPECT_EQ(reply["success"], true) << reply.dump();
        EXPECT_EQ(reply["message"], "随航连接已重新建立");
        EXPECT_EQ(reply["busy"], false);
        EXPECT_EQ(reply["snapshot"]["sidecar"], "connected");
    }
    EXPECT_TRUE(targetConnected());
    EXPECT_EQ(lines("entry-wait.begin"), 1u);
    EXPECT_EQ(lines("entry-wait.end"), 1u);
    ASSERT_TRUE(model->ownership().sidecarHolder());
    EXPECT_EQ(model->ownership().sidecarHolder()->requestID, requestID);
    EXPECT_EQ(model->ownership().sidecarHolder()->ownershipGeneration, "initial");

    // A bare entry from a person: Sidecar again, and no request holds it.
    const auto bare = serve(entry(std::nullopt));
    EXPECT_EQ(bare["success"], true) << bare.dump();
    EXPECT_EQ(bare["message"], "随航连接已重新建立");
    EXPECT_FALSE(model->ownership().sidecarHolder());
}

TEST_F(SimulatedWorld, TheVideoServicesEntryRequestIsAnsweredAsConnectedByAHeadlessController) {
    zd::testing::Program host(ZD_HEADLESS_CONTROLLER, {},
                              {{"ZENDRIFT_SYSTEM_ROOT", (folder.path() / "system").string()},
                               {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
    // Reading the first line waits until the host has reported itself, so the tool is not run
    // against a controller that is still starting.
    const auto started = host.readLines(1);
    ASSERT_NE(started.find("\"backend\":\"native\""), std::string::npos) << started;
    // Outside the bundle, so the tool starts no controller of its own.
    std::filesystem::create_directories(folder.path() / "bin");
    std::filesystem::create_symlink(ZD_CONTROL_TOOL, folder.path() / "bin" / "zendriftctl");

    const auto requestID = Uuid::random();
    // The arguments come from the video service's own code and the output goes back through its
    // own parser, so a change of format on either side breaks this test.
    const auto asked = video::VideoSidecarBridge::entryRequest("initial", requestID, worldConfiguration().deviceID);
    ASSERT_FALSE(asked.arguments.empty()) << asked.failure;
    zd::testing::ProgramOutput out;
    {
        RefreshedLease lease(root, requestID);
        zd::testing::Program tool((folder.path() / "bin" / "zendriftctl").string(), asked.arguments, {});
        // Waited for inside the block, so the lease is refreshed until the tool has its answer.
        out = tool.wait(std::chrono::seconds(120));
    }
    const auto outcome = video::sidecar_reply::entry(video::sidecar_reply::parse(out.out));
    EXPECT_TRUE(outcome.connected) << out.out << out.err;
    EXPECT_EQ(out.status, 0);
    EXPECT_TRUE(targetConnected());

    // The host is expected to handle the signal and exit with status 0, not to be killed by it.
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait().status, 0);
}

}  // namespace
}  // namespace zd::controller::testing
