#include "ZendriftController/Bridge/OperationHandle.hpp"

#include <QQmlEngine>

namespace zd::controller {

OperationHandle* OperationHandle::start(asio::any_io_executor executor, Op op, Body body) {
    auto* handle = new OperationHandle;
    QQmlEngine::setObjectOwnership(handle, QQmlEngine::JavaScriptOwnership);
    QPointer<OperationHandle> weak(handle);
    handle->task_ = spawn(executor, std::move(op),
                          [weak, body = std::move(body)](Op inner) { return run(weak, body, std::move(inner)); });
    return handle;
}

Awaitable<void> OperationHandle::run(QPointer<OperationHandle> handle, Body body, Op op) {
    QString error;
    bool cancelled = false;
    try {
        auto work = body(op);
        co_await std::move(work);
    } catch (const Cancelled&) {
        cancelled = true;
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    // A cancelled operation ends quietly, whatever it threw on its way out.
    if (cancelled || op.isCancelled()) {
        cancelled = true;
        error.clear();
    }
    if (handle) handle->finish(std::move(error), cancelled);
}

void OperationHandle::finish(QString error, bool cancelled) {
    done_ = true;
    cancelled_ = cancelled;
    error_ = std::move(error);
    Q_EMIT finished();
}

}  // namespace zd::controller
