#include "ZendriftController/Bridge/QtMainExecutor.hpp"

#include <QCoreApplication>
#include <QEvent>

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
        if (work) work->run();
        return true;
    }
};

QtMainContext::QtMainContext() : poster_(std::make_shared<Poster>()), guard_(asio::make_work_guard(get_executor())) {
    poster_->receiver = new Receiver;
    poster_->mainThread = std::this_thread::get_id();
    thread_ = std::thread([this] { run(); });
}

QtMainContext::~QtMainContext() {
    Receiver* receiver;
    {
        std::lock_guard lock(poster_->mutex);
        receiver = std::exchange(poster_->receiver, nullptr);
    }
    guard_.reset();
    stop();
    if (thread_.joinable()) thread_.join();
    // Deleting the receiver drops its posted events, and with them the work they hold.
    delete receiver;
    // Their pending operations go first; what those leave behind goes before the services do.
    shutdown();
    for (;;) {
        std::vector<std::unique_ptr<Work>> dropped;
        {
            std::lock_guard lock(poster_->mutex);
            dropped.swap(poster_->dropped);
            if (dropped.empty()) poster_->gone = true;
        }
        if (dropped.empty()) break;
    }
    destroy();
}

QtMainExecutor QtMainContext::executor() { return QtMainExecutor(*this, poster_); }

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
