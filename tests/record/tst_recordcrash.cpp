#include <signal.h>

#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include "record/SessionFolder.h"
#include "record/SessionReader.h"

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

    // The index of the last value a helper handed to its recorder, -1 if none.
    static qint64 LastHanded(const Helper& helper) {
        qint64 last = -1;
        for (const QString& line : helper.lines) {
            if (line.startsWith(QLatin1String("V ")))
                last = line.mid(2).toLongLong() / kStepNs;
        }
        return last;
    }

    static QString StartedPath(Helper& helper, int timeoutMs) {
        return helper.WaitFor(QStringLiteral("STARTED "), timeoutMs).mid(8);
    }

    // Ages a file as if nothing had been written to it for days.
    static bool Age(const QString& path, int days) {
        QFile f(path);
        return f.open(QIODevice::ReadWrite) &&
               f.setFileTime(QDateTime::currentDateTimeUtc().addDays(-days),
                             QFileDevice::FileModificationTime);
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

    // Programs that start their sessions in the same second each get a file of
    // their own and record all their values.
    void sameSecondGetsAFileEach() {
        constexpr int kHelpers = 4;
        constexpr int kValues = 25;
        for (int round = 0; round < 3; ++round) {
            QTemporaryDir dir;
            Helper helpers[kHelpers];
            for (Helper& h : helpers)
                h.Start({QStringLiteral("live"), dir.path(), QString::number(kValues)});
            QSet<QString> paths;
            for (Helper& h : helpers) {
                QVERIFY(h.process.waitForFinished(30'000));
                h.Read();
                const QString lines = h.lines.join(QLatin1Char('\n'));
                QVERIFY2(h.lines.filter(QStringLiteral("FAILED")).isEmpty(), qPrintable(lines));
                QVERIFY2(h.lines.contains(QStringLiteral("DONE")), qPrintable(lines));
                const QString path = StartedPath(h, 0);
                QVERIFY2(!path.isEmpty(), qPrintable(lines));
                paths.insert(path);
                QCOMPARE(CheckRows(path), kValues);
            }
            QCOMPARE(paths.size(), kHelpers);
            QCOMPARE(SessionFolder::Sessions(dir.path()).size(), kHelpers);
        }
    }

    // Another program's folder cap leaves a session that is being written alone,
    // however old its main file looks while the writes go to its log.
    void capSparesAnotherProgramsLiveSession() {
        QTemporaryDir dir;
        constexpr qint64 kCap = 200 * 1024;
        QStringList old;
        for (int i = 1; i <= 3; ++i) {
            old << dir.filePath(QStringLiteral("session-2026110%1T000000Z.pvsession").arg(i));
            QFile f(old.last());
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(kCap, 'x'));
            f.close();
            QVERIFY(Age(old.last(), 5));
        }
        Helper a;
        a.Start({QStringLiteral("live"), dir.path(), QStringLiteral("150")});
        const QString path = StartedPath(a, 10'000);
        QVERIFY(!path.isEmpty());
        QVERIFY(!a.WaitFor(QStringLiteral("V %1").arg(10 * kStepNs), 10'000).isEmpty());
        QVERIFY(Age(path, 10));

        Helper b;
        b.Start({QStringLiteral("live"), dir.path(), QStringLiteral("5"), QString::number(kCap)});
        QVERIFY(b.process.waitForFinished(30'000));
        b.Read();
        QVERIFY2(b.lines.contains(QStringLiteral("DONE")), qPrintable(b.lines.join('\n')));
        for (const QString& o : old)
            QVERIFY2(!QFile::exists(o), qPrintable(o));  // the cap did its work

        QVERIFY(a.process.waitForFinished(30'000));
        a.Read();
        QVERIFY2(a.lines.contains(QStringLiteral("DONE")), qPrintable(a.lines.join('\n')));
        QVERIFY(QFile::exists(path));
        QCOMPARE(CheckRows(path), 150);
        QVERIFY(!QFile::exists(path + QStringLiteral(".lock")));
    }

    // After a kill the session file alone holds the session up to a few seconds
    // before the kill; the next start puts the rest into it.
    void killedSessionStandsAlone() {
        QTemporaryDir dir;
        QTemporaryDir copies;
        Helper helper;
        helper.Start({QStringLiteral("live"), dir.path()});
        const QString path = StartedPath(helper, 10'000);
        QVERIFY(!path.isEmpty());
        QVERIFY(!helper.WaitFor(QStringLiteral("V %1").arg(300 * kStepNs), 30'000).isEmpty());
        helper.Kill();
        const qint64 handed = LastHanded(helper) + 1;
        QVERIFY(QFile::exists(path + QStringLiteral("-wal")));

        const QString alone = copies.filePath(QStringLiteral("alone.pvsession"));
        QVERIFY(QFile::copy(path, alone));
        const qint64 aloneRows = CheckRows(alone);
        qInfo() << handed << "values handed," << aloneRows << "rows in the file alone";
        // Values come every 20 ms: three seconds are 150 values.
        QVERIFY2(aloneRows >= handed - 150, qPrintable(QString::number(aloneRows)));

        Helper next;
        next.Start({QStringLiteral("live"), dir.path(), QStringLiteral("5")});
        QVERIFY(next.process.waitForFinished(30'000));
        next.Read();
        QVERIFY2(next.lines.contains(QStringLiteral("DONE")), qPrintable(next.lines.join('\n')));
        QVERIFY(!QFile::exists(path + QStringLiteral("-wal")));
        QVERIFY(!QFile::exists(path + QStringLiteral(".lock")));
        const QString later = copies.filePath(QStringLiteral("later.pvsession"));
        QVERIFY(QFile::copy(path, later));
        const qint64 rows = CheckRows(later);
        // A second of values at most was still in the writer's queue.
        QVERIFY2(rows >= handed - 50 && rows <= handed,
                 qPrintable(QStringLiteral("%1 rows, %2 handed").arg(rows).arg(handed)));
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
