#pragma once

#include <QMutex>
#include <QString>
#include <QWaitCondition>

#include <atomic>
#include <deque>
#include <thread>

#include "hub/DatabaseUrl.h"
#include "hub/IngestBatch.h"

// The one writer of the database, on a thread of its own, so neither the
// broker's messages nor the web pages wait for a disk or a database server.
// A batch that fails (the server went away) is tried again; what waits is
// bounded, and the oldest is dropped (counted) when the bound is reached.
class StoreWriter {
public:
    struct Totals {
        qint64 samplesAdded = 0;
        qint64 samplesKnown = 0;
        qint64 eventsAdded = 0;
        qint64 eventsKnown = 0;
        qint64 batches = 0;
        qint64 failures = 0;
        qint64 dropped = 0;  // items lost to the bound
    };

    explicit StoreWriter(DatabaseUrl url, qsizetype maxWaitingItems = 4'000'000);
    ~StoreWriter();  // writes what waits (while the database takes it), then ends
    StoreWriter(const StoreWriter&) = delete;
    StoreWriter& operator=(const StoreWriter&) = delete;

    // Opens the database on the writer's thread (the schema is made already).
    bool start(QString* error);
    void submit(IngestBatch batch);
    // Until everything submitted so far is written or `timeoutMs` has passed.
    bool waitIdle(int timeoutMs);
    // Everything submitted so far is written; never waits.
    bool isIdle() const;
    Totals totals() const;
    QString lastError() const;

private:
    void run();

    DatabaseUrl url_;
    qsizetype maxWaiting_;
    std::thread thread_;
    mutable QMutex mutex_;
    QWaitCondition wake_;
    QWaitCondition idle_;
    std::deque<IngestBatch> queue_;
    qsizetype waitingItems_ = 0;
    bool busy_ = false;
    bool stopping_ = false;
    bool opened_ = false;
    QString openError_;
    QString lastError_;
    Totals totals_;
};
