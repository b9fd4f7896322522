// The one data logger of the page and the interface: rows numbered on across
// follow-on files when a row limit is given, one file when not, and every
// failure closes the log and says which file.
#include <QtTest>

#include "core/DataLogger.h"

namespace {

const DataLogger::Kinds kKinds = {SensorKind::Pressure, SensorKind::None, SensorKind::None,
                                  SensorKind::None};

QList<QByteArray> Lines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll().split('\n');
}

}  // namespace

class TestDataLogger : public QObject {
    Q_OBJECT

private slots:
    void rowsPerFile_data() {
        QTest::addColumn<int>("rowsPerFile");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QList<int>>("rowsInFile");  // data rows in log.txt, log1.txt, ...
        QTest::newRow("one file") << 0 << 7 << QList<int>{7};
        QTest::newRow("three a file") << 3 << 7 << QList<int>{3, 3, 1};
        QTest::newRow("full last file opens the next") << 3 << 6 << QList<int>{3, 3, 0};
    }
    void rowsPerFile() {
        QFETCH(int, rowsPerFile);
        QFETCH(int, rows);
        QFETCH(QList<int>, rowsInFile);
        QTemporaryDir dir;
        const QString first = dir.filePath(QStringLiteral("log.txt"));
        DataLogger logger(rowsPerFile);
        QCOMPARE(logger.Start(first, 0, 1, kKinds), DataLogger::Result::Ok);
        for (int i = 1; i <= rows; ++i) {
            const DataLogger::Values values = {double(i), 0, 0, 0};
            QCOMPARE(logger.WriteRow(kKinds, values), DataLogger::Result::Ok);
        }
        QCOMPARE(logger.Rows(), rows);
        logger.Stop();
        int row = 0;
        for (int f = 0; f < rowsInFile.size(); ++f) {
            const QString path = f == 0 ? first : DataLogger::FollowOnName(first, f);
            const QList<QByteArray> lines = Lines(path);
            // Start lines only in the first file; the header in each; a final empty split.
            const int head = f == 0 ? 4 : 1;
            QCOMPARE(lines.size(), head + rowsInFile[f] + 1);
            QVERIFY(lines.at(head - 1).startsWith("Time [#]\tPressure"));
            for (int r = 0; r < rowsInFile[f]; ++r) {
                ++row;
                QCOMPARE(lines.at(head + r),
                         QByteArray::number(row) + '\t' + QByteArray::number(row) + "\t0\t0\t0\r");
            }
        }
        QVERIFY(!QFile::exists(DataLogger::FollowOnName(first, rowsInFile.size())));
    }

    void followOnNames_data() {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::newRow("plain") << "log.txt"
                               << "log1.txt";
        QTest::newRow("folder") << "/a/b/log.txt"
                                << "/a/b/log1.txt";
        QTest::newRow("dots in the name") << "my.log.txt"
                                          << "my.log1.txt";
        QTest::newRow("no suffix") << "/a/log"
                                   << "/a/log1";
    }
    void followOnNames() {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QCOMPARE(DataLogger::FollowOnName(first, 1), second);
    }

    void failuresCloseTheLog() {
        QTemporaryDir dir;
        const QString first = dir.filePath(QStringLiteral("log.txt"));
        // The first file cannot be opened: a folder has its name.
        QVERIFY(QDir().mkdir(first));
        DataLogger logger(2);
        QCOMPARE(logger.Start(first, 0, 1, kKinds), DataLogger::Result::OpenFailed);
        QVERIFY(!logger.IsOpen());
        QCOMPARE(logger.FileName(), first);
        QVERIFY(!logger.ErrorString().isEmpty());
        QVERIFY(QDir().rmdir(first));

        // The follow-on file cannot be opened: the rows so far stay, the log stops.
        QVERIFY(QDir().mkdir(DataLogger::FollowOnName(first, 1)));
        QCOMPARE(logger.Start(first, 0, 1, kKinds), DataLogger::Result::Ok);
        const DataLogger::Values values = {1, 2, 3, 4};
        QCOMPARE(logger.WriteRow(kKinds, values), DataLogger::Result::Ok);
        QCOMPARE(logger.WriteRow(kKinds, values), DataLogger::Result::NextFileFailed);
        QVERIFY(!logger.IsOpen());
        QCOMPARE(logger.Rows(), 2);
        QCOMPARE(logger.FileName(), DataLogger::FollowOnName(first, 1));
        QCOMPARE(Lines(first).size(), 4 + 2 + 1);
        // Nothing more is written once stopped.
        QCOMPARE(logger.WriteRow(kKinds, values), DataLogger::Result::WriteFailed);
        QCOMPARE(logger.Rows(), 2);
    }
};

QTEST_GUILESS_MAIN(TestDataLogger)
#include "tst_datalogger.moc"
