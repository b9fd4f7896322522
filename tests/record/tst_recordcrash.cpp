#include <signal.h>

#include <QProcess>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include "SessionFolder.h"
#include "SessionReader.h"

// The record survives the death of its program and a full disk. The writer
// runs in a helper process (record_writer_helper) that the test kills.
class TestRecordCrash : public QObject {
    Q_OBJECT

private:
    static constexpr qint64 kStepNs = 100'000'000;

    struct Helper {
        QProcess process;
        QStringList lines;
        QString pending;
        void Start(const QStringList& args) {
            process.start(QStringLiteral(PV_RECORD_HELPER), args);
            QVERIFY2(process.waitForStarted(5000), qPrintable(process.errorString()));
        }
        void Read() {
            pending += QString::fromLatin1(process.readAllStandardOutput());
            qsizetype nl;
            while ((nl = pending.indexOf(QLatin1Char('\n'))) >= 0) {
                lines << pending.left(nl);
                pending.remove(0, nl + 1);
            }
        }
        // Waits for a line starting with prefix; returns it, or an empty string.
        QString WaitFor(const QString& prefix, int timeoutMs) {
            QDeadlineTimer deadline(timeoutMs);
            qsizetype seen = 0;
            for (;;) {
                Read();
                for (; seen < lines.size(); ++seen) {
                    if (lines[seen].startsWith(prefix))
                        return lines[seen];
                }
                if (deadline.hasExpired() || process.state() == QProcess::NotRunning)
                    break;
                process.waitForReadyRead(50);
            }
            return {};
        }
        void Kill() {
            ::kill(static_cast<pid_t>(process.processId()), SIGKILL);
            process.waitForFinished(5000);
            Read();
        }
    };

    // Every row follows the helper's rule (value = i * 0.5 + 0.25 at i * 100 ms, in
    // mbar, UTC 01:00 + mono), the rows form an unbroken run from 0, and SQLite
    // finds the file sound. Returns the number of rows, -1 on a fault.
    static qint64 CheckRows(const QString& path) {
        {
            QSqlDatabase db =
                QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
            db.setDatabaseName(path);
            if (!db.open())
                return -1;
            QSqlQuery q(db);
            if (!q.exec(QStringLiteral("PRAGMA integrity_check")) || !q.next() ||
                q.value(0).toString() != QLatin1String("ok")) {
                qWarning() << "integrity:" << q.value(0).toString();
                return -1;
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("check"));

        SessionReader reader(path);
        if (!reader.IsOpen())
            return -1;
        const QDateTime base =
            QDateTime::fromString(QStringLiteral("2026-12-16T01:00:00.000Z"), Qt::ISODateWithMs);
        qint64 n = 0;
        bool whole = true;
        SessionReader::Filter all;
        all.inIdOrder = true;
        reader.ForEachSample(all, [&](const SessionReader::Sample& s) {
            const qint64 mono = n * kStepNs;
            whole = s.quantity == QLatin1String("pressure") && s.unit == QLatin1String("mbar") &&
                    s.monoNs == mono && s.value == double(n) * 0.5 + 0.25 &&
                    s.utc == base.addMSecs(mono / 1'000'000).toString(Qt::ISODateWithMs);
            if (!whole)
                qWarning() << "torn or missing row at" << n << s.quantity << s.value << s.utc
                           << s.monoNs;
            ++n;
            return whole;
        });
        return whole ? n : -1;
    }

    static qint64 LastMono(const QString& path) {
        SessionReader reader(path);
        qint64 last = -1;
        SessionReader::Filter all;
        all.inIdOrder = true;
        reader.ForEachSample(all, [&](const SessionReader::Sample& s) {
            last = s.monoNs;
            return true;
        });
        return last;
    }

private slots:
    // Killed while it records live: nothing older than a second before the kill is missing.
    void killWhileLive() {
        QTemporaryDir dir;
        Helper helper;
        helper.Start({QStringLiteral("kill"), dir.path()});
        QVERIFY2(!helper.WaitFor(QStringLiteral("LIVE"), 120'000).isEmpty(),
                 "the bulk part did not end");
        const int delay = QRandomGenerator::global()->bounded(300, 3000);
        qInfo() << "killing" << delay << "ms into the live part";
        QTest::qWait(delay);
        helper.Kill();
        qint64 lastHanded = -1;
        for (const QString& line : helper.lines) {
            if (line.startsWith(QLatin1String("V ")))
                lastHanded = line.mid(2).toLongLong();
        }
        QVERIFY(lastHanded > 0);
        const QList<QFileInfo> sessions = SessionFolder::Sessions(dir.path());
        QCOMPARE(sessions.size(), 1);
        const QString path = sessions.first().absoluteFilePath();
        const qint64 rows = CheckRows(path);
        QVERIFY(rows >= 2 * 3600 * 10);
        const qint64 last = LastMono(path);
        // Virtual time runs at real pace in the live part, so a second is ten values.
        QVERIFY2(last >= lastHanded - 1'000'000'000,
                 qPrintable(QStringLiteral("last %1, handed %2").arg(last).arg(lastHanded)));
        QVERIFY(last <= lastHanded + kStepNs);
    }

    // Killed in the middle of the fast part, when batches are big: the file opens
    // and holds an unbroken run of whole rows.
    void killWhileBulk() {
        QTemporaryDir dir;
        Helper helper;
        helper.Start({QStringLiteral("kill"), dir.path()});
        QVERIFY(!helper.WaitFor(QStringLiteral("STARTED"), 10'000).isEmpty());
        const int target = QRandomGenerator::global()->bounded(30, 70) * 1000;
        QVERIFY(!helper.WaitFor(QStringLiteral("BULK %1").arg(target), 120'000).isEmpty());
        helper.Kill();
        const QList<QFileInfo> sessions = SessionFolder::Sessions(dir.path());
        QCOMPARE(sessions.size(), 1);
        const qint64 rows = CheckRows(sessions.first().absoluteFilePath());
        qInfo() << "killed after" << target << "values handed," << rows << "rows in the file";
        QVERIFY(rows >= 0);
        QVERIFY(rows <= target + 1000);
    }

    // The file may grow to a limit only: the record stops, says so once, and
    // what it wrote before stays readable.
    void fullDisk() {
        QTemporaryDir dir;
        Helper helper;
        helper.Start({QStringLiteral("full"), dir.path(), QStringLiteral("262144")});
        QVERIFY(helper.process.waitForFinished(120'000));
        helper.Read();
        QCOMPARE(helper.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(helper.process.exitCode(), 0);
        const QString failed = helper.WaitFor(QStringLiteral("FAILED "), 0);
        QVERIFY2(failed.startsWith(QLatin1String("FAILED 1 ")), qPrintable(failed));
        // Over the size limit, SQLite sees an I/O error rather than a full disk.
        QVERIFY2(failed.contains(QLatin1String("What was recorded until now is kept")),
                 qPrintable(failed));
        QCOMPARE(helper.WaitFor(QStringLiteral("RECORDING"), 0), QStringLiteral("RECORDING 0"));
        const QList<QFileInfo> sessions = SessionFolder::Sessions(dir.path());
        QCOMPARE(sessions.size(), 1);
        const qint64 rows = CheckRows(sessions.first().absoluteFilePath());
        qInfo() << rows << "rows kept";
        QVERIFY(rows > 1000);
    }
};

QTEST_GUILESS_MAIN(TestRecordCrash)
#include "tst_recordcrash.moc"
