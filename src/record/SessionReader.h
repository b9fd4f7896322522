#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <limits>

// Reads a session file, also one still being written or left by a killed
// program (SQLite replays its write-ahead log on opening). Use on one thread.
class SessionReader {
public:
    struct Sample {
        qint64 id = 0;
        QString quantity;  // quantity key, or setpoint prefix + key
        double value = 0.0;
        QString unit;
        QString utc;
        qint64 monoNs = 0;
    };
    struct Event {
        qint64 id = 0;
        QString kind, source, text, verdict, utc;
        qint64 monoNs = 0;
    };
    // Rows after afterId whose time lies in the range (both ends included).
    // Absolute bounds are ISO texts as stored (FormatUtcIso); empty means open.
    struct Filter {
        qint64 afterId = 0;
        qint64 fromMonoNs = std::numeric_limits<qint64>::min();
        qint64 toMonoNs = std::numeric_limits<qint64>::max();
        QString fromUtc, toUtc;
        bool inIdOrder = false;  // the order written, cheaper than time order on a big file
    };

    // What a list of sessions shows, read from the header and the last rows
    // only, so a folder of many big sessions is listed quickly.
    struct Summary {
        qint64 startUtcMs = 0;
        double seconds = 0.0;  // from the start to the last row written
        bool ended = false;    // closed by its writer
        QString firmwareDate;
        QStringList drivers;
        QString protocolName;
        QStringList notes;      // the user's notes, oldest first
        QString boardName;      // as the session began; empty in a file from before names
        QString boardIdentity;  // USB serial number or device path; empty likewise
        QString port;           // the port it was connected on, from its connect event
        // The board as lists and plots name it: its name, else the port.
        QString Board() const { return boardName.isEmpty() ? port : boardName; }
    };

    explicit SessionReader(const QString& path);
    ~SessionReader();
    SessionReader(const SessionReader&) = delete;
    SessionReader& operator=(const SessionReader&) = delete;

    bool IsOpen() const { return m_open; }
    QString ErrorText() const { return m_error; }
    QString Path() const { return m_path; }

    QMap<QString, QString> Meta() const;
    qint64 StartMonoNs() const;
    qint64 StartUtcMs() const;

    // (quantity, unit) pairs present in the range, in the order quantities are numbered.
    QList<QPair<QString, QString>> Quantities(const Filter& filter) const;
    // Streams the rows in time order; return false from fn to stop. False on a read error.
    bool ForEachSample(const Filter& filter, const std::function<bool(const Sample&)>& fn) const;
    bool ForEachEvent(const Filter& filter, const std::function<bool(const Event&)>& fn) const;
    qint64 SampleCount() const;
    Summary ReadSummary() const;

private:
    QString m_path;
    QString m_connection;
    bool m_open = false;
    mutable QString m_error;
};
