// The Qt main executor over the program's runtime: completions resume on the GUI thread, operations
// started from QML report their end, and executors that end with work still pending end cleanly.
#include <gtest/gtest.h>

#include <QThread>

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Support/Async.hpp"
#include "Tests/ZendriftController/Bridge/BridgeHarness.hpp"
#include "ZendriftController/Bridge/OperationHandle.hpp"
#include "ZendriftController/Bridge/QtMainExecutor.hpp"

namespace zd::controller::testing {
namespace {

struct Seen {
    bool beforeOnMain = false;
    bool afterOnMain = false;
    bool done = false;
};

Awaitable<void> waitOnTimer(std::shared_ptr<Seen> seen, std::chrono::milliseconds delay) {
    seen->beforeOnMain = QThread::currentThread() == qtApplication().thread();
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    seen->afterOnMain = QThread::currentThread() == qtApplication().thread();
    seen->done = true;
}

Awaitable<void> failAfterPause(Op op) {
    co_await sleep(op, 0.001);
    throw std::runtime_error("视频服务未启动");
}

Awaitable<void> pauseLong(Op op) { co_await sleep(op, 600.0); }

TEST(QtMainExecutor, TimersLiveOnTheNetworkThreadAndCompletionsResumeOnTheGuiThread) {
    qtApplication();
    QtRuntime executors;
    const asio::any_io_executor main = executors.main();
    auto seen = std::make_shared<Seen>();
    auto task = spawn(main, Op(systemClock()), [seen](Op) { return waitOnTimer(seen, std::chrono::milliseconds(5)); });
    ASSERT_TRUE(zd::testing::qtWaitUntil([&] { return task.isDone(); }));
    task.get();
    EXPECT_TRUE(seen->beforeOnMain);
    EXPECT_TRUE(seen->afterOnMain);
    // The clock's timers reach the GUI thread too.
    bool fired = false;
    bool firedOnMain = false;
    auto handle = systemClock()->schedule(main, std::chrono::milliseconds(1), [&] {
        fired = true;
        firedOnMain = QThread::currentThread() == qtApplication().thread();
    });
    ASSERT_TRUE(zd::testing::qtWaitUntil([&] { return fired; }));
    EXPECT_TRUE(firedOnMain);
}

// The context's clock times work on the GUI thread with Qt's own timers: in the order of their
// deadlines, a cancelled one never, one for another executor as the system clock does, and one
// still pending at the context's end is destroyed unrun on the GUI thread.
TEST(QtMainExecutor, TheContextsClockTimesGuiWorkWithQtTimers) {
    qtApplication();
    struct Held {
        bool* goneOnMain;
        ~Held() { *goneOnMain = QThread::currentThread() == qtApplication().thread(); }
    };
    bool pendingGoneOnMain = false;
    bool pendingRan = false;
    {
        QtRuntime executors;
        const asio::any_io_executor main = executors.main();
        const auto clock = executors.runtime().clock();
        const auto network = executors.runtime().network();
        std::vector<int> order;
        bool allOnMain = true;
        const auto mark = [&](int n) {
            return [&, n] {
                order.push_back(n);
                allOnMain = allOnMain && QThread::currentThread() == qtApplication().thread();
            };
        };
        // A deadline lies between the delay after the moment before the call and the one after
        // it; the order is asked only of timers whose deadlines cannot be near (a test thread kept
        // off its core between two calls moves the later one's deadline on).
        using Clock = std::chrono::steady_clock;
        struct Due {
            int n;
            Clock::time_point earliest, latest;
        };
        std::vector<Due> due;
        for (const auto& [after, n] : {std::pair{30, 3}, {0, 1}, {10, 2}}) {
            const auto before = Clock::now();
            clock->schedule(main, std::chrono::milliseconds(after), mark(n));
            due.push_back({n, before + std::chrono::milliseconds(after), Clock::now() + std::chrono::milliseconds(after)});
        }
        clock->schedule(main, std::chrono::milliseconds(5), mark(9)).cancel();
        // From another thread, as a completion on the network context asks for one.
        std::promise<TimerHandle> late;
        asio::post(network, [&] { late.set_value(clock->schedule(main, std::chrono::milliseconds(1), mark(4))); });
        late.get_future().get();
        bool background = false;
        clock->schedule(network, std::chrono::milliseconds(1),
                        [&] { background = QThread::currentThread() != qtApplication().thread(); });
        ASSERT_TRUE(zd::testing::qtWaitUntil([&] { return order.size() == 4 && background; }));
        std::vector<int> own;
        std::copy_if(order.begin(), order.end(), std::back_inserter(own), [](int n) { return n != 4; });
        const auto place = [&](int n) { return std::find(own.begin(), own.end(), n) - own.begin(); };
        for (const auto& a : due)
            for (const auto& b : due)
                if (a.latest + std::chrono::milliseconds(3) < b.earliest) {
                    EXPECT_LT(place(a.n), place(b.n)) << a.n << " was due before " << b.n;
                }
        std::sort(own.begin(), own.end());
        EXPECT_EQ(own, (std::vector<int>{1, 2, 3}));
        EXPECT_TRUE(allOnMain);
        clock->schedule(main, std::chrono::hours(1),
                        [&pendingRan, held = std::make_shared<Held>(Held{&pendingGoneOnMain})] { pendingRan = true; });
    }
    EXPECT_FALSE(pendingRan);
    EXPECT_TRUE(pendingGoneOnMain);
}

TEST(QtMainExecutor, OperationsReportTheirEndCancelQuietlyAndFailWithTheirText) {
    qtApplication();
    QtRuntime executors;
    const asio::any_io_executor main = executors.main();

    OperationHandle* failing = OperationHandle::start(main, Op(systemClock()), failAfterPause);
    ASSERT_TRUE(zd::testing::qtWaitUntil([&] { return failing->done(); }));
    EXPECT_EQ(failing->error(), QStringLiteral("视频服务未启动"));
    EXPECT_FALSE(failing->cancelled());

    OperationHandle* cancelled = OperationHandle::start(main, Op(systemClock()), pauseLong);
    int finished = 0;
    QObject::connect(cancelled, &OperationHandle::finished, [&] { ++finished; });
    cancelled->cancel();
    ASSERT_TRUE(zd::testing::qtWaitUntil([&] { return cancelled->done(); }));
    EXPECT_TRUE(cancelled->cancelled());
    EXPECT_TRUE(cancelled->error().isEmpty());
    EXPECT_EQ(finished, 1);
    delete failing;
    delete cancelled;
}

TEST(QtMainExecutor, EndingWithWorkPendingIsClean) {
    qtApplication();
    auto seen = std::make_shared<Seen>();
    OperationHandle* pending = nullptr;
    {
        QtRuntime executors;
        const asio::any_io_executor main = executors.main();
        spawn(main, Op(systemClock()), [seen](Op) { return waitOnTimer(seen, std::chrono::hours(1)); });
        pending = OperationHandle::start(main, Op(systemClock()), pauseLong);
        zd::testing::qtWaitUntil([&] { return seen->beforeOnMain; });
        // A completion posted at the end: the end drains it.
        asio::post(executors.runtime().network(), [main, seen] { asio::post(main, [seen] { seen->done = true; }); });
    }
    EXPECT_TRUE(seen->done);
    EXPECT_FALSE(pending->done()) << "a wait for a timer is dropped unrun";
    delete pending;
}

TEST(QtMainExecutor, AThreadThatCompletesAfterTheContextHasGoneHasItsWorkDroppedWhereItIs) {
    qtApplication();
    // What the late work holds: it goes with the work, on the thread that posted it.
    struct Held {
        std::atomic<bool>* gone;
        ~Held() { *gone = true; }
    };
    std::atomic<bool> gone{false};
    std::atomic<bool> ran{false};
    std::promise<void> contextGone;
    std::thread late;
    {
        QtRuntime executors;
        const asio::any_io_executor main = executors.main();
        late = std::thread([main, &ran, &gone, wait = contextGone.get_future()]() mutable {
            wait.wait();
            asio::post(main, [&ran, held = std::shared_ptr<Held>(new Held{&gone})] { ran = true; });
            asio::dispatch(main, [&ran] { ran = true; });
        });
    }
    contextGone.set_value();
    late.join();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace zd::controller::testing
