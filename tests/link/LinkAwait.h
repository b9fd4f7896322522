#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFuture>
#include <QThread>

// Waits for a link future on the GUI thread, letting its continuations run.
template <typename T>
T Await(QFuture<T> future, int timeoutMs = 10000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!future.isFinished() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    QCoreApplication::processEvents();
    if constexpr (!std::is_void_v<T>) {
        return future.isFinished() ? future.result() : T{};
    }
}
