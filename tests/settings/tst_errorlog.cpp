#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "ErrorLog.h"

namespace {
QDateTime FixedClock() {
    return QDateTime(QDate(2024, 3, 1), QTime(9, 5, 59));
}

QStringList g_trace;
QtMessageHandler g_previous = nullptr;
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

private slots:
    void initTestCase() {
        QVERIFY(QDir::setCurrent(m_dir.path()));
        SetErrorLogClock(&FixedClock);
        QLoggingCategory::setFilterRules(QStringLiteral("pulsaverde.trace.debug=true"));
        g_previous = qInstallMessageHandler(&CaptureTrace);
    }
    void cleanupTestCase() {
        qInstallMessageHandler(g_previous);
        SetErrorLogClock(nullptr);
    }

    void linesAreAppendedWithTimeStampAndCrLf() {
        QFile file("ErrorLog.txt");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("earlier\r\n");
        file.close();
        LogError(QStringLiteral("Error on 'RegSetValueEx' (Comport)"));
        LogError(L"100% %s %i done");
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(),
                 QByteArray("earlier\r\n"
                            "09:05 01.03.2024\tError on 'RegSetValueEx' (Comport)\r\n"
                            "09:05 01.03.2024\t100% %s %i done\r\n"));
    }

    void realClockGivesTheSameForm() {
        SetErrorLogClock(nullptr);
        QFile::remove("ErrorLog.txt");
        LogError(QStringLiteral("x"));  // creates the file
        SetErrorLogClock(&FixedClock);
        QFile file("ErrorLog.txt");
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray line = file.readAll();
        QVERIFY2(QRegularExpression("^\\d\\d:\\d\\d \\d\\d\\.\\d\\d\\.\\d{4}\\tx\\r\\n$")
                     .match(QString::fromLatin1(line))
                     .hasMatch(),
                 line.constData());
    }

    void unwritableFolderLosesTheLineQuietly() {
        QTemporaryDir gone;
        QVERIFY(QDir::setCurrent(gone.path()));
        QVERIFY(gone.remove());  // the current directory no longer exists
        LogError(QStringLiteral("lost"));
        QVERIFY(!QFile::exists(gone.filePath("ErrorLog.txt")));
        QVERIFY(QDir::setCurrent(m_dir.path()));
    }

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
