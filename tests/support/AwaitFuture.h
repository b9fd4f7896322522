#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFuture>
#include <QTest>

// Runs the event loop until the future has finished: the link's results reach
// their continuations on the GUI thread, so a test must keep that loop going.
template <typename T>
bool AwaitFuture(const QFuture<T>& future, int timeoutMs = 10000) {
    const QDeadlineTimer deadline(timeoutMs);
    while (!future.isFinished()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(1);
    }
    return true;
}
