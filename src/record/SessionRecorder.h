#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <memory>
#include <vector>

#include "board/BoardCommand.h"
#include "board/DeviceTypes.h"
#include "record/SessionTypes.h"

class SessionWriter;

// The session record: from Begin to End, every value and event goes to one
// file in the data folder, written on a thread of its own. Every call here
// returns at once: entries wait in a bounded queue, and when the writer falls
// that far behind, entries are dropped and the file says how many.
//
// Times come from the caller (monotonic time and UTC of the value's arrival),
// so tests and simulations can run on a clock of their own.
class SessionRecorder : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kDefaultFolderCapBytes = qint64(2) * 1024 * 1024 * 1024;

    explicit SessionRecorder(QObject* parent = nullptr);
    ~SessionRecorder() override;  // finishes the open session's writes

    // The data folder and its size cap apply from the next Begin.
    void SetFolder(const QString& folder) { m_folder = folder; }
    QString Folder() const { return m_folder; }
    void SetFolderCap(qint64 maxBytes) { m_folderCap = maxBytes; }
    qint64 FolderCap() const { return m_folderCap; }
    // How often queued entries are committed; at most what a killed program loses.
    void SetFlushInterval(int ms) { m_flushIntervalMs = ms; }
    void SetQueueCapacity(int entries) { m_queueCapacity = entries; }

    // Starts a new session file; a session still open is ended first.
    void Begin(const SessionHeader& header, qint64 monoNs, const QDateTime& utc);
    void Begin(const SessionHeader& header);  // now
    void End();
    bool IsRecording() const;  // between Begin and End, until the writer fails
    QString CurrentPath() const { return m_currentPath; }  // known once sessionStarted came

    void RecordValue(SensorKind kind, double value, qint64 monoNs, const QDateTime& utc);
    // A target for a quantity (the regulation target steers the flow), stored
    // with the quantity it steers.
    void RecordSetpoint(SensorKind steered, double value, qint64 monoNs, const QDateTime& utc);
    void RecordEvent(SessionEventKind kind, const QString& source, const QString& text,
                     qint64 monoNs, const QDateTime& utc, const QString& verdict = {});
    void RecordCommand(const BoardCommand& command, CommandSource source, const Verdict& verdict,
                       qint64 monoNs, const QDateTime& utc, const QString& sourceName = {});
    // The user's note: kept whether or not the Data Logging page is logging.
    void RecordUserNote(const QString& text, qint64 monoNs, const QDateTime& utc);
    // Header entries that become known later (a protocol started).
    void SetMeta(const QString& key, const QString& value);

    // Entries queued and not yet written, and entries dropped, for the open session.
    int Backlog() const;
    quint64 Dropped() const;

    static QString SourceName(CommandSource source);
    static QString VerdictText(const Verdict& verdict);

signals:
    void sessionStarted(const QString& path);
    // Once per session: the record stopped (full disk, unwritable folder);
    // what was written before stays in the file.
    void recordingFailed(const QString& message);
    void sessionFinished(const QString& path);

private:
    void Push(int type, int quantity, double value, qint64 monoNs, const QDateTime& utc,
              QString a = {}, QString b = {}, QString c = {}, QString d = {});
    void ReapFinished();

    QString m_folder;
    qint64 m_folderCap = kDefaultFolderCapBytes;
    int m_flushIntervalMs = 250;
    int m_queueCapacity = 65536;
    std::unique_ptr<SessionWriter> m_writer;
    std::vector<std::unique_ptr<SessionWriter>> m_finishing;
    QString m_currentPath;
    quint64 m_session = 0;  // tells a late notice of an ended session from the current one
    bool m_failed = false;
};
