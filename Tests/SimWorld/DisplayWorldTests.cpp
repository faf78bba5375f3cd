/*
 * Exercises the simulated display world on two levels: the plain state with its JSON form and
 * rules for adding, removing and pruning displays, and the services that keep such a state in a
 * SimStore directory. Virtual displays are tied to a process by pid and start time together, so
 * the tests use real processes, including a forked child. Service tests need a Runtime whose queue
 * runs the timers, and what those timers touch is shared with the test thread under a mutex.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "SimWorld/Accessibility.hpp"
#include "SimWorld/DisplayServices.hpp"
#include "SimWorld/DisplayWorld.hpp"
#include "Support/ProcessRecord.hpp"
#include "Support/Runtime.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::sim {
namespace {

// Builds a display owned by the process with this pid and start time. The start time is part of
// the identity because the system hands out pids again.
DisplayEntry virtualEntry(std::uint32_t id, pid_t pid, std::uint64_t start) {
    DisplayEntry d;
    d.id = id;
    d.x = 1512;
    d.width = 1280;
    d.height = 800;
    d.vendor = 0x5A4452;
    d.model = 3;
    d.serial = 1;
    VirtualDisplayInfo info;
    info.name = "spare";
    info.ownerPid = pid;
    info.ownerStartTicks = start;
    d.virtualDisplay = info;
    return d;
}

TEST(DisplayWorld, StateRoundTripsAndHandWrittenStateTakesItsDefaults) {
    registerBuiltInServices();
    auto world = DisplayWorldState::initial();
    SidecarDevice device;
    device.identifier = "6B29FC40-CA47-1067-B31D-00DD010662DA";
    device.model = "iPad13,4";
    world.sidecar.devices.push_back(device);
    // An error outcome needs the error beside it: the same outcome alone is among the refused
    // states below.
    world.sidecar.connect.outcome = CompletionOutcome::error;
    world.sidecar.connect.error = SidecarError{"refused", "Domain", 3};
    world.sidecar.raises["devices"] = RaisedException{"Name", std::nullopt};
    world.displays.push_back(virtualEntry(5, 42, 7));
    // Compares whole states, so a field that either direction dropped would show, provided it was
    // set to something other than its default above.
    EXPECT_EQ(DisplayWorldState::fromJson(world.toJson()), world);

    const auto minimal = DisplayWorldState::fromJson(json::parse(
        R"({"displays":[{"id":1,"x":0,"y":0,"width":800,"height":600,"vendor":1,"model":2,"serial":3}],
            "sidecar":{"devices":[{"identifier":"6b29fc40-ca47-1067-b31d-00dd010662da","model":"iPad"}]}})"));
    // Neither online, listed nor connect appears in the text, so these three values come from the
    // defaults.
    EXPECT_TRUE(minimal.displays[0].online);
    EXPECT_TRUE(minimal.sidecar.devices[0].listed);
    EXPECT_EQ(minimal.sidecar.connect.outcome, CompletionOutcome::success);

    // In order: a display numbered zero, a number used twice, an identifier that is no UUID, an
    // error outcome without its error, a negative delay, and text where a boolean belongs.
    for (const char* bad : {
             R"({"displays":[{"id":0,"x":0,"y":0,"width":1,"height":1,"vendor":1,"model":2,"serial":3}]})",
             R"({"displays":[{"id":1,"x":0,"y":0,"width":1,"height":1,"vendor":1,"model":2,"serial":3},
                             {"id":1,"x":0,"y":0,"width":1,"height":1,"vendor":1,"model":2,"serial":3}]})",
             R"({"displays":[],"sidecar":{"devices":[{"identifier":"not-a-uuid"}]}})",
             R"({"displays":[],"sidecar":{"connect":{"outcome":"error"}}})",
             R"({"displays":[],"sidecar":{"connect":{"delay":-1}}})",
             R"({"displays":[],"configuration":{"applies":"yes"}})",
         })
        EXPECT_THROW(DisplayWorldState::fromJson(json::parse(bad)), DecodeError) << bad;
}

TEST(DisplayWorld, AddingAndRemovingKeepsADisplayAtTheOriginAsMain) {
    auto world = DisplayWorldState::initial();
    DisplayEntry extra;
    extra.width = 1920;
    extra.height = 1080;
    const auto id = world.addDisplay(extra);
    // The new display is placed to the right of the one at the origin, although its own x was left
    // unset.
    EXPECT_EQ(world.find(id)->x, 1512);
    EXPECT_EQ(world.mainDisplay(), 1u);
    world.find(2)->mirrors = 0;
    world.removeDisplay(1);
    // The remaining display moves from 1512 to 0, because the main display is the one at the
    // origin. find() is asked again after each change instead of keeping its pointer, as adding
    // and removing may move the entries.
    EXPECT_EQ(world.find(id)->x, 0);
    EXPECT_EQ(world.mainDisplay(), id);
    EXPECT_EQ(world.addDisplay(extra), id + 1);  // identifiers are never reused
}

TEST(DisplayWorld, VirtualDisplaysGoWithTheirOwnerIncludingZombiesAndReusedPids) {
    const auto self = readProcessRecord(::getpid());
    ASSERT_TRUE(self);
    const pid_t child = ::fork();
    // Leaves at once without running the exit handlers and buffered output inherited from the test
    // process.
    if (child == 0) ::_exit(0);
    // Wait until the child is a zombie, then check it counts as gone before and after reaping.
    std::optional<ProcessRecord> record;
    // The record is assigned inside the condition so that the child's start time is still at hand
    // after reaping, when it can no longer be read.
    zd::testing::waitUntil([&] { return (record = readProcessRecord(child)) && record->isZombie(); });
    ASSERT_TRUE(record && record->isZombie());

    auto world = DisplayWorldState::initial();
    world.displays.push_back(virtualEntry(5, ::getpid(), self->startTicks));
    world.displays.push_back(virtualEntry(6, ::getpid(), self->startTicks + 1));  // an earlier owner of our pid
    world.displays.push_back(virtualEntry(7, child, record->startTicks));
    // Copied before pruning, so both settings are tried on the same three virtual displays. With
    // orphansLinger set nothing is removed and the result is false.
    auto lingering = world;
    lingering.orphansLinger = true;
    EXPECT_FALSE(lingering.pruneOrphans());

    EXPECT_TRUE(world.pruneOrphans());
    // Display 6 goes for its start time and 7 for its zombie owner. The initial display and number
    // 5 stay.
    ASSERT_EQ(world.displays.size(), 2u);
    EXPECT_EQ(world.displays[1].id, 5u);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_FALSE(processIsRunning(child, record->startTicks));
}

TEST(DisplayServices, TheSchedulerRunsWorkInTimeOrderOffTheCallersThread) {
    // Declared outside the block so that they outlive the runtime, whose thread writes to them.
    std::mutex mutex;
    std::condition_variable done;
    std::vector<int> order;
    std::thread::id where;
    {
        Runtime runtime;
        QueueScheduler timers(runtime.makeQueue("studio.halvek.zendrift.test-platform"));
        // Queued before the earlier timer on purpose: order of submission would give 2, 1.
        timers.after(0.03, [&] {
            std::lock_guard lock(mutex);
            order.push_back(2);
            done.notify_all();
        });
        timers.after(0.0, [&] {
            std::lock_guard lock(mutex);
            order.push_back(1);
            where = std::this_thread::get_id();
        });
        timers.after(3600, [&] { order.push_back(99); });  // dropped with the runtime
        {
            std::unique_lock lock(mutex);
            // The predicate also covers timers that fired before the wait began. A timeout is not
            // checked here, as it shows in the comparison of order below.
            done.wait_for(lock, std::chrono::seconds(10), [&] { return order.size() == 2; });
        }
        // Ends the work on the other thread first, so order and where can then be read without the
        // lock.
        runtime.shutdown();
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_NE(where, std::this_thread::get_id());
}

TEST(DisplayServices, VirtualDisplayBelongsToItsCreator) {
    // Declared first and so destroyed last: the services keep their state in this directory.
    auto temp = files::TemporaryDirectory::create("zd-dw-");
    Runtime runtime;
    QueueScheduler timers(runtime.makeQueue("studio.halvek.zendrift.test-platform"));
    DisplayServices services(SimStore(temp.path()), timers);
    VirtualDisplayDescriptor descriptor;
    descriptor.name = "spare";
    descriptor.maxPixelsWide = 2560;
    descriptor.maxPixelsHigh = 1600;
    auto display = services.createVirtualDisplay(descriptor);
    ASSERT_TRUE(display);
    const auto id = display->displayID();
    EXPECT_NE(id, 0u);
    ASSERT_TRUE(services.applySettings(*display, VirtualDisplaySettings{true, {{1280, 800, 60}}}));
    const auto listed = services.onlineDisplay(id);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->width, 1280);
    EXPECT_EQ(listed->x, 1512);

    // A second store on the same directory removes the display behind the services' back. The
    // handle must then answer 0, so it cannot rely on a number remembered from its creation.
    SimStore(temp.path()).modify<DisplayWorldState>([&](DisplayWorldState& w) { w.removeDisplay(id); });
    EXPECT_EQ(display->displayID(), 0u);
}

}  // namespace
}  // namespace zd::sim
