// A program that records a session and can be killed or starved of disk
// space by the tests, which watch it from outside. Values follow a known
// rule, so the tests can tell a whole row from a torn one.
//
//   record_writer_helper kill FOLDER     2 h of virtual time at 10 values/s as fast as the
//                                        writer takes them ("BULK n" now and then), then
//                                        "LIVE", then one value per 100 ms ("V mono_ns")
//                                        until killed
//   record_writer_helper full FOLDER N   file size limit of N bytes, values until the record
//                                        fails, then more; prints "FAILED count" and ends
//   record_writer_helper live FOLDER [N [CAP]]
//                                        one value per 20 ms ("V mono_ns") from the start; after
//                                        N values ends the session and prints "DONE", else runs
//                                        until killed; CAP is the folder cap in bytes. A failed
//                                        record prints "FAILED message".
//
// Every helper starts its session at the same UTC time, so helpers started
// together ask for the same file name.
#include <sys/resource.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QThread>
#include <csignal>
#include <cstdio>

#include "record/SessionRecorder.h"

namespace {
constexpr qint64 kStepNs = 100'000'000;  // 10 values/s
constexpr qint64 kBulkValues = 2 * 3600 * 10;
const QDateTime kBase =
    QDateTime::fromString(QStringLiteral("2026-12-16T01:00:00.000Z"), Qt::ISODateWithMs);

double ValueAt(qint64 i) {
    return double(i) * 0.5 + 0.25;
}

void Record(SessionRecorder& recorder, qint64 i) {
    const qint64 mono = i * kStepNs;
    recorder.RecordValue(SensorKind::Pressure, ValueAt(i), mono, kBase.addMSecs(mono / 1'000'000));
}

// Keeps the queue below half full, so nothing is dropped in the fast part.
void Pace(SessionRecorder& recorder) {
    while (recorder.Backlog() > 30000)
        QThread::usleep(500);
}

SessionHeader Header() {
    SessionHeader h;
    h.programVersion = QStringLiteral("test");
    h.sensorSlots = {QStringLiteral("pressure")};
    return h;
}
}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3)
        return 2;
    SessionRecorder recorder;
    recorder.SetFolder(args.at(2));
    QString path;
    QObject::connect(&recorder, &SessionRecorder::sessionStarted, [&path](const QString& p) {
        path = p;
        std::printf("STARTED %s\n", qPrintable(p));
        std::fflush(stdout);
    });

    if (args.at(1) == QLatin1String("kill")) {
        recorder.Begin(Header(), 0, kBase);
        while (path.isEmpty())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        for (qint64 i = 0; i < kBulkValues; ++i) {
            Record(recorder, i);
            if (i % 1000 == 0) {
                Pace(recorder);
                std::printf("BULK %lld\n", static_cast<long long>(i));
                std::fflush(stdout);
            }
        }
        // The history is on disk before the live part starts: a slow machine's
        // writer may still be busy with the bulk's last batches.
        while (recorder.Backlog() > 0)
            QThread::msleep(5);
        QThread::msleep(600);
        std::printf("LIVE\n");
        std::fflush(stdout);
        for (qint64 i = kBulkValues;; ++i) {
            Record(recorder, i);
            std::printf("V %lld\n", static_cast<long long>(i * kStepNs));
            std::fflush(stdout);
            QThread::msleep(100);
            QCoreApplication::processEvents();
        }
    }

    if (args.at(1) == QLatin1String("live")) {
        const qint64 count = args.size() >= 4 ? args.at(3).toLongLong() : -1;
        if (args.size() >= 5)
            recorder.SetFolderCap(args.at(4).toLongLong());
        bool failed = false;
        QObject::connect(&recorder, &SessionRecorder::recordingFailed, [&](const QString& m) {
            failed = true;
            std::printf("FAILED %s\n", qPrintable(m));
            std::fflush(stdout);
        });
        recorder.Begin(Header(), 0, kBase);
        while (path.isEmpty() && !failed)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        for (qint64 i = 0; count < 0 || i < count; ++i) {
            Record(recorder, i);
            std::printf("V %lld\n", static_cast<long long>(i * kStepNs));
            std::fflush(stdout);
            QThread::msleep(20);
            QCoreApplication::processEvents();
        }
        bool finished = false;
        QObject::connect(&recorder, &SessionRecorder::sessionFinished,
                         [&finished](const QString&) { finished = true; });
        recorder.End();
        while (!finished && !failed)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        std::printf("DONE\n");
        std::fflush(stdout);
        return 0;
    }

    if (args.at(1) == QLatin1String("full") && args.size() >= 4) {
        // Past the limit, a write fails with EFBIG instead of the signal ending us.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlim_t limit = args.at(3).toULongLong();
        const rlimit rl{limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0)
            return 3;
        int failures = 0;
        QString message;
        QObject::connect(&recorder, &SessionRecorder::recordingFailed, [&](const QString& m) {
            ++failures;
            message = m;
        });
        recorder.Begin(Header(), 0, kBase);
        qint64 i = 0;
        // Well past the failure, so a second notice would show.
        qint64 afterFailure = -1;
        while (afterFailure < 0 || i < afterFailure + 2000) {
            Record(recorder, i++);
            if (i % 100 == 0) {
                QCoreApplication::processEvents();
                QThread::msleep(20);
            }
            if (failures > 0 && afterFailure < 0)
                afterFailure = i;
            if (i > 20'000'000)
                return 4;  // the limit never bit
        }
        const bool stillRecording = recorder.IsRecording();
        recorder.End();
        QCoreApplication::processEvents();
        std::printf("FAILED %d %s\nRECORDING %d\n", failures, qPrintable(message),
                    stillRecording ? 1 : 0);
        std::fflush(stdout);
        return 0;
    }
    return 2;
}
