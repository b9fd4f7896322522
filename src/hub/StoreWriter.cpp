/*
 * Hands batches from any thread to one thread that writes them to the database. submit() queues a
 * batch and wakes run(), which takes them in order, retries a failed one on a new connection and
 * adds up the totals. mutex_ guards the queue, flags, totals and error texts, but is not held
 * while the database works. wake_ calls the writer; idle_ tells waiters that the database was
 * opened or a batch is finished.
 */
#include "hub/StoreWriter.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

#include "hub/HubStore.h"

StoreWriter::StoreWriter(DatabaseUrl url, qsizetype maxWaitingItems)
    : url_(std::move(url)), maxWaiting_(maxWaitingItems) {}

// The writer leaves only when the queue is empty, so the join lasts until each waiting batch is
// written or given up.
StoreWriter::~StoreWriter() {
    {
        QMutexLocker lock(&mutex_);
        stopping_ = true;
        wake_.wakeAll();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool StoreWriter::start(QString* error) {
    QMutexLocker lock(&mutex_);
    thread_ = std::thread([this] { run(); });
    // The writer needs mutex_ to report its result, and only this wait releases it, so the wake-up
    // cannot be missed. After a failure the thread has ended or is about to, and the destructor
    // joins it.
    while (!opened_ && openError_.isEmpty()) {
        idle_.wait(&mutex_);
    }
    if (!opened_) {
        *error = openError_;
        return false;
    }
    return true;
}

void StoreWriter::submit(IngestBatch batch) {
    if (batch.isEmpty()) {
        return;
    }
    QMutexLocker lock(&mutex_);
    waitingItems_ += batch.size();
    queue_.push_back(std::move(batch));
    // waitingItems_ also counts the batch being written, which is out of the queue and cannot be
    // dropped. With a bound of 100, 60 in work and 30 queued, a new batch of 50 makes 140: the 30
    // go, and the 50 stay although 110 is still over, because the newest batch is always kept.
    while (waitingItems_ > maxWaiting_ && queue_.size() > 1) {
        const qsizetype n = queue_.front().size();
        queue_.pop_front();
        waitingItems_ -= n;
        totals_.dropped += n;
    }
    wake_.wakeOne();
}

bool StoreWriter::waitIdle(int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    QMutexLocker lock(&mutex_);
    // busy_ covers the time when the last batch has left the queue but is not yet written.
    while (!queue_.empty() || busy_) {
        if (!idle_.wait(&mutex_, deadline)) {
            return false;
        }
    }
    return true;
}

bool StoreWriter::isIdle() const {
    QMutexLocker lock(&mutex_);
    return queue_.empty() && !busy_;
}

StoreWriter::Totals StoreWriter::totals() const {
    QMutexLocker lock(&mutex_);
    return totals_;
}

QString StoreWriter::lastError() const {
    QMutexLocker lock(&mutex_);
    return lastError_;
}

void StoreWriter::run() {
    // Gives each writer in the process its own name for its store.
    static std::atomic<int> serial{0};
    const QString name = QStringLiteral("hub-writer-%1").arg(serial.fetch_add(1));
    auto store = std::make_unique<HubStore>(name);
    {
        QString error;
        const bool ok = store->open(url_, &error);
        QMutexLocker lock(&mutex_);
        opened_ = ok;
        openError_ = ok ? QString() : error;
        idle_.wakeAll();
        if (!ok) {
            return;
        }
    }
    for (;;) {
        IngestBatch batch;
        {
            QMutexLocker lock(&mutex_);
            while (queue_.empty() && !stopping_) {
                wake_.wait(&mutex_);
            }
            if (queue_.empty()) {
                return;
            }
            batch = std::move(queue_.front());
            queue_.pop_front();
            // Set under the same lock as the pop, so isIdle() never sees an empty queue while a
            // batch is still to be written.
            busy_ = true;
        }
        HubStore::WriteCounts counts;
        QString error;
        bool ok = store->write(batch, &counts, &error);
        int tries = 1;
        int refusals = 0;
        while (!ok) {
            if (tries == 1) {
                qWarning("pulsaverde-hub: cannot write to the database, trying again: %s",
                         qPrintable(error));
            }
            {
                QMutexLocker lock(&mutex_);
                totals_.failures += 1;
                lastError_ = error;
                // On the way out a database that is gone gets three more tries.
                if (stopping_ && tries >= 3) {
                    totals_.dropped += batch.size();
                    break;
                }
                // Lets go of the mutex while it waits, so submit() goes on. A new batch or the
                // destructor ends the pause before the second is over.
                wake_.wait(&mutex_, 1000);
            }
            ++tries;
            // A server that went away needs a new connection.
            store = std::make_unique<HubStore>(name + QStringLiteral("-%1").arg(tries));
            // Failing to open is no refusal: while the server is away the batch is kept and tried
            // on. Only a write that fails on an opened database counts, and the third such retry
            // drops the batch.
            if (store->open(url_, &error)) {
                // Forgets what the failed attempt counted, or those rows would be added to the
                // totals twice.
                counts = {};
                ok = store->write(batch, &counts, &error);
                // The database is there and still refuses it: the batch is at
                // fault, and it must not hold up everything after it.
                if (!ok && ++refusals >= 3) {
                    qWarning("pulsaverde-hub: a batch the database refuses is dropped: %s",
                             qPrintable(error));
                    QMutexLocker lock(&mutex_);
                    totals_.dropped += batch.size();
                    break;
                }
            }
        }
        QMutexLocker lock(&mutex_);
        // Done for a dropped batch too, otherwise its items would take up room under the bound for
        // good.
        waitingItems_ -= batch.size();
        if (ok) {
            totals_.samplesAdded += counts.samplesAdded;
            totals_.samplesKnown += counts.samplesKnown;
            totals_.eventsAdded += counts.eventsAdded;
            totals_.eventsKnown += counts.eventsKnown;
            totals_.batches += 1;
        }
        busy_ = false;
        idle_.wakeAll();
    }
}
