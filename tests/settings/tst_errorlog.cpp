/*
 * Checks the lines LogError appends, where the log file lives and with what permissions, and how
 * TraceDebug cuts its text. The tests share process-wide state: XDG_DATA_HOME leads the log into a
 * temporary folder, a standing clock fixes the time stamps, and a message handler collects the
 * trace. initTestCase sets all this up and init removes the log, so each test starts without one.
 * A test that changes the clock or the variable has to put it back for those after it.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <sys/types.h>

#include "settings/ErrorLog.h"
#include "settings/VirtualClock.h"

namespace {
// Stands still at 09:05:59 local time on 1 March 2024.
const VirtualClock& FixedClock() {
    // Static because SetErrorLogClock is handed its address, so the clock has to outlive the
    // calling function. The start is given in local time and converted, since the log prints local
    // time; 09:05:59 must come out as 09:05, cut and not rounded.
    static VirtualClock clock;
    clock.SetUtcStart(QDateTime(QDate(2024, 3, 1), QTime(9, 5, 59)).toUTC());
    return clock;
}

// The permission bits, as ls shows them.
int Mode(const QString& path) {
    struct stat info {};
    // -1 can never equal a permission value, so a missing file fails the comparison. The mask
    // drops the file type: a regular file's 0100600 becomes 0600.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return static_cast<int>(info.st_mode & 07777);
}

QStringList g_trace;
QtMessageHandler g_previous = nullptr;
// Keeps only the trace category and hands everything else to the handler that was there before, so
// that other messages are still reported.
void CaptureTrace(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (qstrcmp(context.category, "pulsaverde.trace") == 0)
        g_trace << text;
    else
        g_previous(type, context, text);
}
}  // namespace

class TestErrorLog : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString DataHome() const { return m_dir.filePath(QStringLiteral("data")); }
    QString Cwd() const { return m_dir.filePath(QStringLiteral("cwd")); }

private slots:
    void initTestCase() {
        QVERIFY(QDir().mkpath(Cwd()));
        // The current directory is a known empty folder, so a log written there by mistake can be
        // detected.
        QVERIFY(QDir::setCurrent(Cwd()));
        qputenv("XDG_DATA_HOME", QFile::encodeName(DataHome()));
        SetErrorLogClock(&FixedClock());
        QLoggingCategory::setFilterRules(QStringLiteral("pulsaverde.trace.debug=true"));
        g_previous = qInstallMessageHandler(&CaptureTrace);
    }
    void cleanupTestCase() {
        qInstallMessageHandler(g_previous);
        SetErrorLogClock(nullptr);
    }

    void init() { QFile::remove(ErrorLogPath()); }

    void linesAreAppendedWithTimeStampAndCrLf() {
        QVERIFY(QDir().mkpath(QFileInfo(ErrorLogPath()).path()));
        QFile file(ErrorLogPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("earlier\r\n");
        file.close();
        LogError(QStringLiteral("Error on 'RegSetValueEx' (Comport)"));
        // The wide overload gets text with percent signs, which must arrive unchanged and not be
        // taken as a format.
        LogError(L"100% %s %i done");
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(),
                 QByteArray("earlier\r\n"
                            "09:05 01.03.2024\tError on 'RegSetValueEx' (Comport)\r\n"
                            "09:05 01.03.2024\t100% %s %i done\r\n"));
    }

    void realClockGivesTheSameForm() {
        SetErrorLogClock(nullptr);
        LogError(QStringLiteral("x"));  // creates the file
        // The fixed clock is back before the first check, because a failing QVERIFY leaves the
        // function at once.
        SetErrorLogClock(&FixedClock());
        QFile file(ErrorLogPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray line = file.readAll();
        QVERIFY2(QRegularExpression("^\\d\\d:\\d\\d \\d\\d\\.\\d\\d\\.\\d{4}\\tx\\r\\n$")
                     .match(QString::fromLatin1(line))
                     .hasMatch(),
                 line.constData());
    }

    void unwritableFolderLosesTheLineQuietly() {
        // The data folder cannot be made: a file stands where a folder should be.
        const QString blocked = m_dir.filePath(QStringLiteral("blocked"));
        QFile block(blocked);
        QVERIFY(block.open(QIODevice::WriteOnly));
        block.close();
        qputenv("XDG_DATA_HOME", QFile::encodeName(blocked + QStringLiteral("/data")));
        LogError(QStringLiteral("lost"));
        // Checked while the variable still points below the plain file, as ErrorLogPath() follows
        // it.
        QVERIFY(!QFile::exists(ErrorLogPath()));
        qputenv("XDG_DATA_HOME", QFile::encodeName(DataHome()));
    }

    // Under the user's data folder, the user's alone, never in the current directory.
    void logLivesInTheDataFolderForTheUserOnly() {
        QCOMPARE(ErrorLogPath(), DataHome() + QLatin1Char('/') +
                                     QCoreApplication::applicationName() +
                                     QStringLiteral("/ErrorLog.txt"));
        LogError(QStringLiteral("first"));
        QVERIFY(QFile::exists(ErrorLogPath()));
        QVERIFY(!QFile::exists(QDir(Cwd()).filePath(QStringLiteral("ErrorLog.txt"))));
        QCOMPARE(Mode(ErrorLogPath()), 0600);

        // A log an older version left readable by all is closed up at the next line.
        QCOMPARE(::chmod(QFile::encodeName(ErrorLogPath()).constData(), 0644), 0);
        LogError(QStringLiteral("second"));
        QCOMPARE(Mode(ErrorLogPath()), 0600);
    }

    // What another account may put where the log goes: nothing is written through it and
    // nothing waits for it.
    void foreignThingInPlaceOfTheLogIsLeftAlone_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("link to a file of the user's") << "link";
        QTest::newRow("link to a file not there yet") << "dangling";
        QTest::newRow("named pipe") << "fifo";
    }
    void foreignThingInPlaceOfTheLogIsLeftAlone() {
        QFETCH(QString, kind);
        const QString path = ErrorLogPath();
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        const QString target = m_dir.filePath(QStringLiteral("target-") + kind);
        QFile::remove(target);
        if (kind == QLatin1String("link")) {
            QFile t(target);
            QVERIFY(t.open(QIODevice::WriteOnly));
            t.write("precious\n");
        }
        // Opening a pipe without a reader for writing normally blocks, so a log that opened it
        // that way would hang this test.
        if (kind == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        else
            QVERIFY(QFile::link(target, path));

        LogError(QStringLiteral("not through here"));  // returns at once even for the pipe

        if (kind == QLatin1String("link")) {
            QFile t(target);
            QVERIFY(t.open(QIODevice::ReadOnly));
            QCOMPARE(t.readAll(), QByteArray("precious\n"));
        } else if (kind == QLatin1String("dangling")) {
            QVERIFY(!QFile::exists(target));
        }
        // isFile() follows links, hence the second half: a link to a file passes, while a regular
        // file put in place of the link or pipe fails.
        QVERIFY(!QFileInfo(path).isFile() || QFileInfo(path).isSymLink());
        QFile::remove(path);
    }

    // At most 255 characters are kept and a closing newline is dropped: 300 letters come out as
    // 255, while 254 letters and a newline just fit and come out as 254.
    void traceIsFormattedAndCut() {
        g_trace.clear();
        TraceDebug("Version %s %d.%02d %.1f\n", "App", 2, 1, 1.5);
        TraceDebug("%s", QByteArray(300, 'a').constData());
        TraceDebug("%s\n", QByteArray(254, 'b').constData());
        QCOMPARE(g_trace.size(), 3);
        QCOMPARE(g_trace[0], QString("Version App 2.01 1.5"));
        QCOMPARE(g_trace[1], QString(255, 'a'));
        QCOMPARE(g_trace[2], QString(254, 'b'));
    }
};

QTEST_GUILESS_MAIN(TestErrorLog)
#include "tst_errorlog.moc"
