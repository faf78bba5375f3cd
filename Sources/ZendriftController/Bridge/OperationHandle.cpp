/*
 * Runs a coroutine for QML and reports how it ended. Both start functions lead to spawn and run,
 * which awaits the body and passes the outcome to finish. The running task knows its handle only
 * through a QPointer, so a collected handle is simply not told.
 */
#include "ZendriftController/Bridge/OperationHandle.hpp"

#include <QQmlEngine>

namespace zd::controller {

namespace {

Awaitable<QVariant> operationWithoutResult(OperationHandle::Body body, Op op) {
    // A body without an answer is adapted to yield a null variant, so both kinds share one path.
    auto work = body(std::move(op));
    co_await std::move(work);
    co_return QVariant();
}

}  // namespace

OperationHandle* OperationHandle::start(asio::any_io_executor executor, Op op, Body body) {
    return startWithResult(std::move(executor), std::move(op),
                           [body = std::move(body)](Op inner) { return operationWithoutResult(body, std::move(inner)); });
}

OperationHandle* OperationHandle::startWithResult(asio::any_io_executor executor, Op op, ResultBody body) {
    auto* handle = new OperationHandle;
    QQmlEngine::setObjectOwnership(handle, QQmlEngine::JavaScriptOwnership);
    QPointer<OperationHandle> weak(handle);
    handle->task_ = spawn(executor, std::move(op),
                          [weak, body = std::move(body)](Op inner) { return run(weak, body, std::move(inner)); });
    return handle;
}

Awaitable<void> OperationHandle::run(QPointer<OperationHandle> handle, ResultBody body, Op op) {
    QString error;
    QVariant result;
    bool cancelled = false;
    try {
        auto work = body(op);
        result = co_await std::move(work);
    } catch (const Cancelled&) {
        cancelled = true;
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    // A cancelled operation ends quietly, whatever it threw on its way out.
    if (cancelled || op.isCancelled()) {
        cancelled = true;
        error.clear();
        result = QVariant();
    }
    if (handle) handle->finish(std::move(error), cancelled, std::move(result));
}

void OperationHandle::finish(QString error, bool cancelled, QVariant result) {
    // Set before the signal, because its listeners read all four properties.
    done_ = true;
    cancelled_ = cancelled;
    error_ = std::move(error);
    result_ = std::move(result);
    Q_EMIT finished();
}

}  // namespace zd::controller
