#include "ZendriftController/Bridge/QtMainExecutor.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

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

QtMainContext::QtMainContext()
    : receiver_(new Receiver), mainThread_(receiver_->thread()), guard_(asio::make_work_guard(get_executor())) {
    thread_ = std::thread([this] { run(); });
}

QtMainContext::~QtMainContext() {
    closing_ = true;
    guard_.reset();
    stop();
    if (thread_.joinable()) thread_.join();
    // Deleting the receiver drops its posted events, and with them the work they hold.
    delete receiver_;
    receiver_ = nullptr;
    // Their pending operations go first; what those leave behind goes before the services do.
    shutdown();
    for (;;) {
        std::vector<std::unique_ptr<Work>> dropped;
        {
            std::lock_guard lock(droppedMutex_);
            dropped.swap(dropped_);
        }
        if (dropped.empty()) break;
    }
    destroy();
}

QtMainExecutor QtMainContext::executor() { return QtMainExecutor(*this); }

bool QtMainContext::onMainThread() const { return QThread::currentThread() == mainThread_; }

void QtMainContext::post(std::unique_ptr<Work> work) {
    if (closing_) {
        std::lock_guard lock(droppedMutex_);
        dropped_.push_back(std::move(work));
        return;
    }
    QCoreApplication::postEvent(receiver_, new QtMainWorkEvent(std::move(work)));
}

}  // namespace zd::controller
