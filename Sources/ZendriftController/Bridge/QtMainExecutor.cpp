#include "ZendriftController/Bridge/QtMainExecutor.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>

#include <asio/any_io_executor.hpp>

#include <chrono>

namespace zd::controller {

namespace {

const QEvent::Type qtMainWorkEvent = QEvent::Type(QEvent::registerEventType());

class QtMainWorkEvent final : public QEvent {
public:
    explicit QtMainWorkEvent(std::unique_ptr<QtMainContext::Work> work) : QEvent(qtMainWorkEvent), work(std::move(work)) {}
    std::unique_ptr<QtMainContext::Work> work;
};

}  // namespace

class QtMainContext::Receiver final : public QObject {
public:
    bool event(QEvent* e) override {
        if (e->type() != qtMainWorkEvent) return QObject::event(e);
        // Taken out first: the work may post more, or end the context's life.
        auto work = std::move(static_cast<QtMainWorkEvent*>(e)->work);
        if (work) {
            ++ran;
            work->run();
        }
        return true;
    }
    std::size_t ran = 0;
};

QtMainContext::QtMainContext() : poster_(std::make_shared<Poster>()) {
    poster_->receiver = new Receiver;
    poster_->mainThread = std::this_thread::get_id();
}

QtMainContext::~QtMainContext() { close(); }

void QtMainContext::close() {
    Receiver* receiver;
    {
        std::lock_guard lock(poster_->mutex);
        receiver = std::exchange(poster_->receiver, nullptr);
    }
    // Deleting the receiver drops its posted events and its timers, and with them the work they
    // hold; what that work posts as it goes is kept until the loop below destroys it.
    delete receiver;
    for (;;) {
        std::vector<std::unique_ptr<Work>> dropped;
        {
            std::lock_guard lock(poster_->mutex);
            dropped.swap(poster_->dropped);
            if (dropped.empty()) poster_->gone = true;
        }
        if (dropped.empty()) break;
    }
}

std::size_t QtMainContext::runPosted() {
    Receiver* receiver;
    {
        std::lock_guard lock(poster_->mutex);
        receiver = poster_->receiver;
    }
    if (!receiver) return 0;
    const std::size_t before = receiver->ran;
    QCoreApplication::sendPostedEvents(receiver, qtMainWorkEvent);
    return receiver->ran - before;
}

QtMainExecutor QtMainContext::executor(asio::io_context& io) { return QtMainExecutor(io, poster_); }

namespace {

// One piece of timed work on the GUI thread. The timer is touched only there; a cancel from any
// thread marks it and has the GUI thread stop it.
struct QtTimerControl final : TimerHandle::Control, std::enable_shared_from_this<QtTimerControl> {
    std::weak_ptr<QtMainContext::Poster> poster;
    std::atomic<bool> cancelled{false};
    QPointer<QTimer> timer;  // GUI thread only

    void cancel() override {
        if (cancelled.exchange(true)) return;
        auto p = poster.lock();
        if (!p) return;
        struct Stop final : QtMainContext::Work {
            explicit Stop(std::shared_ptr<QtTimerControl> c) : control(std::move(c)) {}
            void run() override {
                if (control->timer) control->timer->deleteLater();
            }
            std::shared_ptr<QtTimerControl> control;
        };
        p->post(std::make_unique<Stop>(shared_from_this()));
    }
};

}  // namespace

class QtMainContext::MainClock final : public Clock {
public:
    explicit MainClock(std::shared_ptr<Poster> poster) : poster_(std::move(poster)) {}

    double uptime() const override { return systemClock()->uptime(); }
    Date wall() const override { return systemClock()->wall(); }
    TimerHandle schedule(asio::any_io_executor executor, std::chrono::nanoseconds delay,
                         std::function<void()> work) override {
        const auto* main = executorTarget<QtMainExecutor>(executor);
        if (!main || main->poster() != poster_) return systemClock()->schedule(std::move(executor), delay, std::move(work));
        auto control = std::make_shared<QtTimerControl>();
        control->poster = poster_;
        // Whole milliseconds, never early.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, std::chrono::nanoseconds(0)));
        struct Arm final : Work {
            Arm(std::shared_ptr<QtTimerControl> c, std::chrono::milliseconds ms, std::function<void()> w, QObject* owner)
                : control(std::move(c)), ms(ms), work(std::move(w)), owner(owner) {}
            void run() override {
                if (control->cancelled) return;
                auto* timer = new QTimer(owner);
                timer->setSingleShot(true);
                timer->setTimerType(Qt::PreciseTimer);
                control->timer = timer;
                QObject::connect(timer, &QTimer::timeout, timer,
                                 [control = control, timer, work = std::move(work)] {
                                     timer->deleteLater();
                                     if (!control->cancelled) work();
                                 });
                timer->start(ms);
            }
            std::shared_ptr<QtTimerControl> control;
            std::chrono::milliseconds ms;
            std::function<void()> work;
            QObject* owner;
        };
        std::unique_lock lock(poster_->mutex);
        QObject* owner = poster_->receiver;
        if (!owner) return TimerHandle(control);  // the context is closing: the work never runs
        auto arm = std::make_unique<Arm>(control, ms, std::move(work), owner);
        if (poster_->onMainThread()) {
            lock.unlock();
            arm->run();
        } else {
            QCoreApplication::postEvent(owner, new QtMainWorkEvent(std::move(arm)));
        }
        return TimerHandle(control);
    }

private:
    std::shared_ptr<Poster> poster_;
};

std::shared_ptr<Clock> QtMainContext::clock() { return std::make_shared<MainClock>(poster_); }

QtRuntime::QtRuntime(std::size_t blockingThreads) {
    Runtime::Options options;
    options.clock = context_.clock();
    options.blockingThreads = blockingThreads;
    options.pollMain = [this] { return context_.runPosted(); };
    runtime_ = std::make_unique<Runtime>(
        [this](asio::io_context& network) { return asio::any_io_executor(context_.executor(network)); },
        std::move(options));
}

QtRuntime::~QtRuntime() {
    shutdown();
    // What the runtime drops as it goes (work that waited for a timer or a socket) is destroyed
    // here, while its contexts still exist; anything it posts is destroyed where it is posted.
    runtime_.reset();
}

void QtRuntime::shutdown() {
    runtime_->shutdown();
    context_.close();
}

bool QtMainContext::onMainThread() const { return poster_->onMainThread(); }

void QtMainContext::Poster::post(std::unique_ptr<Work> work) {
    std::unique_lock lock(mutex);
    if (receiver) {
        // Under the lock, so the receiver stays while the event goes to it.
        QCoreApplication::postEvent(receiver, new QtMainWorkEvent(std::move(work)));
        return;
    }
    if (!gone) {
        dropped.push_back(std::move(work));
        return;
    }
    // Nothing is left to run it on or to destroy it with.
    lock.unlock();
    work.reset();
}

}  // namespace zd::controller
