#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QThread>
#include <functional>

// One piece of what a board's record holds for a span the node did not send.
struct LabBacklogQuery {
    QString path;         // the session file
    bool events = false;  // events, else values
    qint64 fromNs = 0;    // after this time (the last one sent)...
    qint64 toNs = 0;      // ...up to this one, both of the steady clock
    qint64 afterId = 0;   // rows after this one of the file (the last piece's)
    int limit = 500;
};

struct LabBacklogChunk {
    QByteArray list;  // the entries, as LabPayloads writes them
    int rows = 0;
    qint64 lastId = 0;
    qint64 lastNs = 0;  // the newest row's time
    QString error;      // the file could not be read
};

// Reads a board's session record back on a thread of its own (the program's
// thread never waits for a file) and writes the rows as the node sends them;
// made when a first backlog is asked for. What is read is sent and then
// forgotten: nothing is kept besides the record itself.
class LabBacklogReader : public QObject {
    Q_OBJECT
public:
    static constexpr int kOpenFiles = 4;  // session files kept open between pieces

    explicit LabBacklogReader(QObject* parent = nullptr);
    ~LabBacklogReader() override;  // waits for the piece being read

    // done runs on this object's thread, unless this object is gone first.
    void Read(const LabBacklogQuery& query, std::function<void(const LabBacklogChunk&)> done);

private:
    class Worker;
    QThread m_thread;
    Worker* m_worker = nullptr;
};
