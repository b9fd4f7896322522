#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "board/BoardCommand.h"
#include "board/DeviceTypes.h"
#include "record/SessionTypes.h"

// The gate's verdict as the record stores it: "allowed", or "refused (limit): why".
inline QString RecordedVerdictText(const Verdict& verdict) {
    if (verdict.allowed)
        return QStringLiteral("allowed");
    static const char* const kReasons[] = {"refused", "refused (limit)", "refused (owner)",
                                           "refused (no board)", "refused (bad argument)"};
    const int r = static_cast<int>(verdict.reason);
    QString text = QString::fromLatin1(r >= 0 && r < 5 ? kReasons[r] : kReasons[0]);
    if (!verdict.text.isEmpty())
        text += QStringLiteral(": ") + verdict.text;
    return text;
}

// What the program sees of the session record. The recorder itself (Qt SQL
// and the writer's thread) lives in a module loaded when the first session
// begins, so a window that never meets a board never loads it.
// Every call returns at once; the callbacks run on the caller's thread.
class ISessionRecord {
public:
    struct Callbacks {
        std::function<void(const QString& path)> started;
        // Once per session: the record stopped (full disk, unwritable folder).
        std::function<void(const QString& message)> failed;
        std::function<void(const QString& path)> finished;
    };

    virtual ~ISessionRecord() = default;  // finishes the open session's writes

    virtual void SetCallbacks(Callbacks callbacks) = 0;
    // Apply from the next Begin.
    virtual void SetFolder(const QString& folder) = 0;
    virtual void SetFolderCap(qint64 maxBytes) = 0;

    virtual void Begin(const SessionHeader& header, qint64 monoNs, const QDateTime& utc) = 0;
    virtual void End() = 0;
    virtual bool IsRecording() const = 0;
    virtual QString CurrentPath() const = 0;  // known once started was called

    virtual void RecordValue(SensorKind kind, double value, qint64 monoNs,
                             const QDateTime& utc) = 0;
    virtual void RecordSetpoint(SensorKind steered, double value, qint64 monoNs,
                                const QDateTime& utc) = 0;
    virtual void RecordEvent(SessionEventKind kind, const QString& source, const QString& text,
                             qint64 monoNs, const QDateTime& utc, const QString& verdict = {}) = 0;
    virtual void SetMeta(const QString& key, const QString& value) = 0;
};

// Finds and loads the record module. The module stays loaded for the rest of
// the run once loaded: the objects it made may live that long.
class SessionRecordLoader {
public:
    // Folders searched: next to the program (a build tree), then the installed
    // module folder.
    static QStringList DefaultFolders();
    // Null on failure; error says what to do.
    static std::unique_ptr<ISessionRecord> Create(const QStringList& folders, QString* error);

    // Runs the export from the module; returns the process exit code.
    static int RunExport(const QStringList& arguments);
};
