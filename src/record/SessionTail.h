#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QVector>
#include <memory>

// What a plot needs of a session, read in pieces: the rows written since the
// last read, as time-value arrays per quantity. Lives on a thread of its own,
// so a big file never holds up the window; the file may still be growing.
struct SessionChunk {
    struct Series {
        QString unit;
        QVector<double> t;  // seconds since the epoch (UTC), from the monotonic time
        QVector<double> v;
    };
    struct Event {
        double t = 0.0;
        QString kind, source, text, verdict;
    };
    quint64 generation = 0;  // which Open the chunk belongs to
    QString path;
    bool first = false;   // the first chunk after Open: meta below is valid
    QString error;        // set when the file cannot be read
    double startT = 0.0;  // session start, seconds since the epoch
    bool ended = false;   // the session was closed by its writer
    QString board;        // the board's name, or its port in a file from before names
    QHash<QString, Series> series;
    QList<Event> events;
};
using SessionChunkPtr = std::shared_ptr<const SessionChunk>;
Q_DECLARE_METATYPE(SessionChunkPtr)

class SessionReader;

class SessionTail : public QObject {
    Q_OBJECT
public:
    explicit SessionTail(QObject* parent = nullptr);
    ~SessionTail() override;

    // Call on the tail's thread (queued); each answers with chunkRead.
    void Open(const QString& path, quint64 generation);
    void ReadMore();

signals:
    void chunkRead(SessionChunkPtr chunk);

private:
    std::unique_ptr<SessionReader> m_reader;
    quint64 m_generation = 0;
    qint64 m_lastSampleId = 0;
    qint64 m_lastEventId = 0;
    qint64 m_startMonoNs = 0;
    double m_startT = 0.0;
    QString m_board;
};
