// The record module: the recorder behind the program's interface, and the
// export from the command line. The two entries the loader looks for.
#include <QObject>
#include <QTextStream>
#include <cstdio>

#include "record/CsvExport.h"
#include "record/SessionRecordModule.h"
#include "record/SessionRecorder.h"

namespace {

// Adapts one SessionRecorder to ISessionRecord: calls pass straight through, and the recorder's
// three signals come back as plain callbacks.
class ModuleRecord : public ISessionRecord {
public:
    ModuleRecord() {
        // The recorder is also the context object, so the lambda runs on its thread and the
        // connection ends with it. m_callbacks is read when the signal comes, so callbacks set
        // after construction still count.
        QObject::connect(&m_recorder, &SessionRecorder::sessionStarted, &m_recorder,
                         [this](const QString& path) {
                             if (m_callbacks.started)
                                 m_callbacks.started(path);
                         });
        QObject::connect(&m_recorder, &SessionRecorder::recordingFailed, &m_recorder,
                         [this](const QString& message) {
                             if (m_callbacks.failed)
                                 m_callbacks.failed(message);
                         });
        QObject::connect(&m_recorder, &SessionRecorder::sessionFinished, &m_recorder,
                         [this](const QString& path) {
                             if (m_callbacks.finished)
                                 m_callbacks.finished(path);
                         });
    }

    // Replaces all three callbacks at once, so one left empty goes silent. There is no lock: call
    // it on the recorder's thread, where the lambdas above read them.
    void SetCallbacks(Callbacks callbacks) override { m_callbacks = std::move(callbacks); }
    void SetFolder(const QString& folder) override { m_recorder.SetFolder(folder); }
    void SetFolderCap(qint64 maxBytes) override { m_recorder.SetFolderCap(maxBytes); }
    void Begin(const SessionHeader& header, qint64 monoNs, const QDateTime& utc) override {
        m_recorder.Begin(header, monoNs, utc);
    }
    void End() override { m_recorder.End(); }
    bool IsRecording() const override { return m_recorder.IsRecording(); }
    QString CurrentPath() const override { return m_recorder.CurrentPath(); }
    void RecordValue(SensorKind kind, double value, qint64 monoNs, const QDateTime& utc) override {
        m_recorder.RecordValue(kind, value, monoNs, utc);
    }
    void RecordSetpoint(SensorKind steered, double value, qint64 monoNs,
                        const QDateTime& utc) override {
        m_recorder.RecordSetpoint(steered, value, monoNs, utc);
    }
    void RecordEvent(SessionEventKind kind, const QString& source, const QString& text,
                     qint64 monoNs, const QDateTime& utc, const QString& verdict) override {
        m_recorder.RecordEvent(kind, source, text, monoNs, utc, verdict);
    }
    void SetMeta(const QString& key, const QString& value) override {
        m_recorder.SetMeta(key, value);
    }

private:
    Callbacks m_callbacks;
    SessionRecorder m_recorder;  // last: its final notices still find the callbacks
};

}  // namespace

// C linkage keeps the exported name unmangled for a lookup by name. Each call makes a separate
// recorder, and the module keeps no pointer to it, so its release is up to the caller.
extern "C" Q_DECL_EXPORT ISessionRecord* pv_create_session_record() {
    return new ModuleRecord;
}

// The pointer is dereferenced at once and must not be null. Both streams flush as they go out of
// scope, before the caller gets the exit code.
extern "C" Q_DECL_EXPORT int pv_run_export(const QStringList* arguments) {
    QTextStream out(stdout);
    QTextStream err(stderr);
    return CsvExport::RunCommandLine(*arguments, out, err);
}
