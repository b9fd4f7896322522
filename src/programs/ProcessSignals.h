#pragma once

#include <QObject>
#include <memory>

class QSocketNotifier;

// What the process hears from the system. A reader that goes away (a pipe, a
// socket) must cost a failed write, which the writer reports, never the whole
// program with its pumps left running; SIGINT and SIGTERM must switch the
// board off before the program ends, so they are handed to the event loop.
class ProcessSignals : public QObject {
    Q_OBJECT

public:
    // Call once at start, before any file or socket is written.
    static void IgnoreBrokenPipes();

    explicit ProcessSignals(QObject* parent = nullptr);
    // Puts back the handlers that were there before Watch.
    ~ProcessSignals() override;

    // From now on SIGINT and SIGTERM arrive as terminationRequested on this
    // object's thread. One watcher at a time. False, with errno set, when they
    // cannot be watched.
    bool Watch();

signals:
    void terminationRequested(int signal);

private:
    std::unique_ptr<QSocketNotifier> m_notifier;
    bool m_watching = false;
};
