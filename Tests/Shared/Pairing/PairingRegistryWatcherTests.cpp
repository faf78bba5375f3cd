#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Shared/Pairing/PairingRegistryWatcher.hpp"
#include "Support/Runtime.hpp"
#include "Support/VirtualRuntime.hpp"
#include "Tests/Shared/Pairing/RegistryStoreFixture.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::shared {
namespace {

using namespace testing;
using Change = std::pair<std::optional<PairingRegistry>, PairingRegistry>;

const std::string missingText = "找不到 iPad 配对登记表，暂时保留上一次有效的记录。";

// A watcher on a hand-driven queue in virtual time, with what its callbacks saw.
class RegistryWatcher : public ::testing::Test {
protected:
    std::unique_ptr<PairingRegistryWatcher> watch(double interval = 2.0) {
        auto w = std::make_unique<PairingRegistryWatcher>(folder_.devices(), queue_, interval);
        w->start([this](const auto& old, const auto& now) { changes_.emplace_back(old, now); },
                 [this](const std::exception& e) { issues_.emplace_back(e.what()); });
        // Made off its queue: it starts in the queue's next turn.
        settle();
        return w;
    }
    // Lets the queue take in what the file system reported.
    void settle() { rt_.runReady(); }
    void save(const PairingRegistry& r) { folder_.store().save(r); }

    RegistryFolder folder_;
    test::VirtualRuntime rt_;
    std::shared_ptr<Queue> queue_ = rt_.makeQueue("watcher");
    std::vector<Change> changes_;
    std::vector<std::string> issues_;
};

TEST_F(RegistryWatcher, SaysNothingUntilAValidRegistryAppears) {
    const auto w = watch();
    settle();
    rt_.advance(6);
    EXPECT_TRUE(changes_.empty());
    EXPECT_TRUE(issues_.empty());
    const auto r = registryWith(1);
    save(r);
    settle();  // the directory event, before any tick
    EXPECT_EQ(changes_, (std::vector<Change>{{std::nullopt, r}}));
    EXPECT_EQ(w->snapshot(), r);
}

TEST_F(RegistryWatcher, DeliversTheInitialStateAndEachChangeOnce) {
    const auto r = registryWith(1);
    save(r);
    const auto w = watch();
    EXPECT_EQ(changes_, (std::vector<Change>{{std::nullopt, r}}));
    save(r);  // same content: nothing
    settle();
    rt_.advance(4);
    EXPECT_EQ(changes_.size(), 1u);

    const auto r2 = registryWith(2);
    save(r2);
    settle();
    rt_.advance(4);
    EXPECT_EQ(changes_, (std::vector<Change>{{std::nullopt, r}, {r, r2}}));

    // Each start delivers the state again, to the new callbacks.
    std::vector<Change> again;
    w->start([&](const auto& old, const auto& now) { again.emplace_back(old, now); }, [](const std::exception&) {});
    settle();
    EXPECT_EQ(again, (std::vector<Change>{{std::nullopt, r2}}));
}

TEST_F(RegistryWatcher, KeepsTheLastRegistryWhileItIsMissing) {
    const auto r = registryWith(2);
    save(r);
    const auto w = watch();
    fs::remove(folder_.registryPath());
    settle();
    rt_.advance(10);
    EXPECT_EQ(issues_, std::vector<std::string>{missingText});
    EXPECT_EQ(w->snapshot(), r);

    // The same registry back: no change; later gone again: reported again.
    save(r);
    settle();
    EXPECT_EQ(changes_.size(), 1u);
    fs::remove(folder_.registryPath());
    settle();
    EXPECT_EQ(issues_.size(), 2u);
    const auto r2 = registryWith(3);
    save(r2);
    settle();
    EXPECT_EQ(changes_.back(), (Change{r, r2}));
}

TEST_F(RegistryWatcher, ReportsEachReadProblemOnceWhileItLasts) {
    const auto r = registryWith(1);
    save(r);
    const auto w = watch();
    ::chmod(folder_.registryPath().c_str(), 0644);
    settle();
    rt_.advance(10);
    plant(folder_.registryPath(), "not json", 0600);
    settle();
    rt_.advance(10);
    EXPECT_EQ(issues_, (std::vector<std::string>{
                           RegistryStoreFailure::fileUntrusted(RegistryFileProblem::insecurePermissions).what(),
                           PairingRegistry::Failure(RegistryFailureCase::invalid).what()}));
    EXPECT_EQ(w->snapshot(), r);
    EXPECT_EQ(changes_.size(), 1u);

    // A valid registry clears the problem; when it comes back it is reported again.
    save(r);
    settle();
    plant(folder_.registryPath(), "not json", 0600);
    settle();
    EXPECT_EQ(issues_.size(), 3u);
}

TEST_F(RegistryWatcher, FollowsTheFolderWhenItIsRemovedAndCreatedAgain) {
    const auto r = registryWith(1);
    save(r);
    const auto w = watch();
    fs::remove_all(folder_.devices());
    settle();
    EXPECT_EQ(issues_, std::vector<std::string>{missingText});

    // Recreated: nothing watches it until the next tick finds it.
    files::ensureDirectory(folder_.devices());
    const auto r2 = registryWith(2);
    save(r2);
    settle();
    EXPECT_EQ(changes_.size(), 1u);
    rt_.advance(2);
    EXPECT_EQ(changes_.back(), (Change{r, r2}));

    // And the new folder's events arrive again.
    const auto r3 = registryWith(3);
    save(r3);
    settle();
    EXPECT_EQ(changes_.back(), (Change{r2, r3}));
    EXPECT_EQ(issues_.size(), 1u);
}

TEST_F(RegistryWatcher, FollowsAFolderReplacedByARename) {
    const auto r = registryWith(1);
    save(r);
    const auto w = watch();
    const fs::path staged = folder_.root() / "devices.new";
    files::ensureDirectory(staged);
    const auto r2 = registryWith(2);
    PairingRegistryStore(staged).save(r2);
    fs::rename(folder_.devices(), folder_.root() / "devices.old");
    fs::rename(staged, folder_.devices());
    settle();  // the old folder's move event makes it look again
    EXPECT_EQ(changes_.back(), (Change{r, r2}));

    // The old folder is no longer watched; the new one is.
    PairingRegistryStore(folder_.root() / "devices.old").save(registryWith(5));
    settle();
    EXPECT_EQ(changes_.size(), 2u);
    const auto r3 = registryWith(3);
    save(r3);
    settle();
    EXPECT_EQ(changes_.back(), (Change{r2, r3}));
    EXPECT_TRUE(issues_.empty());
}

TEST_F(RegistryWatcher, FallbackTimerRunsEveryIntervalOrTwoSeconds) {
    for (const double interval : {0.0, -1.0, 2.0, 5.0}) {
        SCOPED_TRACE(interval);
        changes_.clear();
        fs::remove_all(folder_.devices());
        const auto w = watch(interval);  // no folder: no events, only the timer
        files::ensureDirectory(folder_.devices());
        save(registryWith(1));
        settle();
        const double period = interval > 0 ? interval : 2.0;
        rt_.advance(period - 0.01);
        EXPECT_TRUE(changes_.empty());
        rt_.advance(0.01);
        EXPECT_EQ(changes_.size(), 1u);
    }
}

TEST_F(RegistryWatcher, CancelledStaysSilentForGood) {
    const auto r = registryWith(1);
    save(r);
    const auto w = watch();
    w->cancel();
    settle();  // off the queue, the rest is let go in its next turn
    EXPECT_EQ(rt_.clock()->pendingTimers(), 0u);
    save(registryWith(2));
    fs::remove(folder_.registryPath());
    settle();
    rt_.advance(10);
    w->start([&](const auto& old, const auto& now) { changes_.emplace_back(old, now); }, [](const std::exception&) {});
    settle();
    EXPECT_EQ(changes_.size(), 1u);
    EXPECT_TRUE(issues_.empty());
    EXPECT_EQ(w->snapshot(), r);

    // From inside a callback too.
    PairingRegistryWatcher* self = nullptr;
    int calls = 0;
    PairingRegistryWatcher inner(folder_.devices(), queue_, 2.0);
    self = &inner;
    inner.start([&](const auto&, const auto&) { ++calls, self->cancel(); }, [&](const std::exception&) { ++calls; });
    save(registryWith(3));
    settle();
    save(registryWith(4));
    settle();
    rt_.advance(10);
    EXPECT_EQ(calls, 1);
}

TEST(RegistryWatcherRemovedDevices, ListsOnlyRecordsThatAreGone) {
    const auto ab = registryWith(2);
    auto bc = registryWith(3);
    bc.devices.erase(bc.devices.begin());
    EXPECT_TRUE(PairingRegistryWatcher::removedDeviceIDs(std::nullopt, ab).empty());
    EXPECT_EQ(PairingRegistryWatcher::removedDeviceIDs(ab, bc), std::set<std::string>{deviceIDFor(1)});
}

// The real thing: a program's network thread and inotify, with an interval no test waits for.
TEST(RegistryWatcherOnAThread, SeesChangesAndIsSilentOnceCancelledFromAnotherThread) {
    const RegistryFolder folder;
    Runtime runtime;
    auto queue = runtime.makeQueue("watcher");
    std::mutex mutex;
    std::condition_variable changed;
    int changes = 0;
    std::atomic<bool> cancelled{false}, lateCallback{false};
    PairingRegistryWatcher w(
        folder.devices(), queue, 3600,
        [&](const auto&, const auto&) {
            if (cancelled) lateCallback = true;
            std::lock_guard lock(mutex);
            ++changes;
            changed.notify_all();
        },
        [&](const std::exception&) {
            if (cancelled) lateCallback = true;
        });
    const auto changesReach = [&](int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, zd::testing::waitGuard, [&] { return changes >= count; });
    };
    folder.store().save(registryWith(1));
    ASSERT_TRUE(changesReach(1));
    folder.store().save(registryWith(2));
    ASSERT_TRUE(changesReach(2));

    // Keep the folder busy while another thread cancels.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int n = 0; !stop; ++n) {
            folder.store().save(registryWith(1 + n % 5));
            if (n % 7 == 0) ::chmod(folder.registryPath().c_str(), 0644);
        }
    });
    std::thread canceller([&] {
        w.cancel();
        cancelled = true;
    });
    canceller.join();
    // Anything queued before cancel returned has run; nothing after it may call back.
    queue->sync([] {});
    stop = true;
    writer.join();
    queue->sync([] {});
    EXPECT_FALSE(lateCallback);
}

}  // namespace
}  // namespace zd::shared
