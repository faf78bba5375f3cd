#pragma once

// The handle of an asynchronous model operation started from QML: it runs on the main executor,
// and says when it is done, whether it was cancelled, its failure's text and, for an operation
// with an answer, its result. A cancel is no error.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <exception>
#include <functional>

#include "Support/Async.hpp"
#include "Support/Cancellation.hpp"
#include "Support/Op.hpp"

namespace zd::controller {

class OperationHandle : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool done READ done NOTIFY finished)
    Q_PROPERTY(bool cancelled READ cancelled NOTIFY finished)
    Q_PROPERTY(QString error READ error NOTIFY finished)
    // What an operation with an answer gave (a Boolean for most); null until then, after a
    // failure or a cancel, and for operations without one.
    Q_PROPERTY(QVariant result READ result NOTIFY finished)

public:
    using Body = std::function<Awaitable<void>(Op)>;
    using ResultBody = std::function<Awaitable<QVariant>(Op)>;

    // Starts body on the executor; the handle belongs to QML (the operation goes on when it is
    // collected).
    static OperationHandle* start(asio::any_io_executor executor, Op op, Body body);
    static OperationHandle* startWithResult(asio::any_io_executor executor, Op op, ResultBody body);

    bool done() const { return done_; }
    bool cancelled() const { return cancelled_; }
    QString error() const { return error_; }
    QVariant result() const { return result_; }

    // Asks the operation to stop; it ends without an error.
    Q_INVOKABLE void cancel() { task_.cancel(); }

Q_SIGNALS:
    void finished();

private:
    OperationHandle() = default;
    static Awaitable<void> run(QPointer<OperationHandle> handle, ResultBody body, Op op);
    void finish(QString error, bool cancelled, QVariant result);

    Task<void> task_;
    bool done_ = false;
    bool cancelled_ = false;
    QString error_;
    QVariant result_;
};

}  // namespace zd::controller
