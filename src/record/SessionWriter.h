#pragma once

#include <QString>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "record/SessionTypes.h"

// One session's file and the thread that writes it. Producers append entries
// to a bounded queue and return at once; the thread takes the queue as a
// whole and writes it in one transaction, at least every flush interval, so a
// killed program loses at most the entries of the last interval and never
// half a row. Internal to the recorder; the recorder's header is the API.
class SessionWriter {
public:
    struct Entry {
        enum class Type : quint8 { Sample, Setpoint, Event, Meta };
        Type type = Type::Sample;
        int quantity = 0;  // SensorKind for samples and setpoints
        double value = 0.0;
        qint64 monoNs = 0;
        qint64 utcMs = 0;
        QString a, b, c, d;  // event: kind, source, text, verdict; meta: key, value
    };

    struct Options {
        QString folder;
        qint64 folderCapBytes = 0;  // 0: no cap
        int flushIntervalMs = 250;
        int queueCapacity = 65536;
    };

    // Called on the writer's thread.
    struct Callbacks {
        std::function<void(const QString& path)> started;
        std::function<void(const QString& message)> failed;  // once; the writer then stops
        std::function<void(const QString& path)> finished;
    };

    SessionWriter(Options options, SessionHeader header, qint64 startMonoNs, qint64 startUtcMs,
                  Callbacks callbacks);
    ~SessionWriter();  // finishes and joins
    SessionWriter(const SessionWriter&) = delete;
    SessionWriter& operator=(const SessionWriter&) = delete;

    // False when the queue is full or the writer has stopped; the entry is then
    // dropped (and counted), never waited for.
    bool Push(Entry&& entry);
    // Asks the thread to write what is queued and close the file.
    void Finish();
    void Join();
    bool Done() const { return m_done.load(); }
    int Backlog() const;
    quint64 Dropped() const { return m_droppedTotal.load(); }

private:
    void Run();

    Options m_options;
    SessionHeader m_header;
    qint64 m_startMonoNs;
    qint64 m_startUtcMs;
    Callbacks m_callbacks;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<Entry> m_queue;
    bool m_finish = false;
    std::atomic<bool> m_stopped{false};  // failed or finished: pushes are refused
    std::atomic<bool> m_done{false};
    std::atomic<quint64> m_droppedSinceWrite{0};
    std::atomic<quint64> m_droppedTotal{0};
    std::thread m_thread;
};
