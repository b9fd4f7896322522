/*
 * Runs a data logging page against real files in a throwaway folder and checks the bytes it
 * writes, the widgets it updates and the message boxes it raises. A test fills the page's slots
 * and edit boxes, starts a log, feeds rows through WriteSample(), OnTimer() or the real timer, and
 * reads the file back. A signal spy records the log file name the page reports, fake prompts stand
 * in for dialogs, and a settable clock makes the start time predictable. The environment must be
 * in place before the page is built, and the page goes before the objects it was given. A few
 * tests call the file writer directly for number, time and label formats.
 */
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/DataLogWriter.h"
#include "gui/pages/DataLoggingPage.h"
#include "gui/pages/DataLoggingPageIds.h"
#include "gui/widgets/DialogTemplate.h"
#include "settings/VirtualClock.h"
#include "support/FakePrompts.h"
#include "support/StdoutCapture.h"

using namespace DataLoggingPageIds;

namespace {

constexpr std::time_t kStartTime = 1700000000;  // Tue Nov 14 22:13:20 2023 UTC

// Gives the raw bytes, without text mode, so CR LF pairs stay visible to the comparisons. A file
// that cannot be opened yields a marker with its name, so a missing file does not pass for an
// empty one.
QByteArray ReadAll(const QString& name) {
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<cannot open " + name.toUtf8() + ">");
    return file.readAll();
}

// Lines of a log file; fails the check if any line end is not CR LF.
QList<QByteArray> Lines(const QByteArray& content) {
    // Content that ends in a line feed leaves an empty last piece, which is dropped so that the
    // size is the number of lines: "a\r\nb\r\n" splits into "a\r", "b\r" and "", and two lines
    // remain.
    QList<QByteArray> lines = content.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (QByteArray& line : lines) {
        // The marker replaces the whole list, so a check of the line count or of one line fails
        // and the offending line can show up in the output.
        if (!line.endsWith('\r'))
            return {"<line without CR: " + line + ">"};
        line.chop(1);
    }
    return lines;
}

// The C library keeps its own copy of the zone, so changing TZ is followed by tzset() to make it
// read the variable again.
void SetTimeZone(const char* zone) {
    qputenv("TZ", zone);
    tzset();
}

}  // namespace

// QtTest calls init() before and cleanup() after each test function and each data row, so no test
// sees another's files or page. A _data function runs before init(), which is why the tables
// cannot use m_dir and write "<dir>" instead.
class TestDataLogging : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    // Created before the page so that it is there for whatever the page asks; the tests read the
    // recorded boxes and save requests from it and preset the save dialog's answer.
    std::unique_ptr<CFakePrompts> m_prompts;
    std::unique_ptr<DataLogger> m_log;  // the board's user log, as the core holds it
    std::unique_ptr<CDataLoggingPage> m_page;
    // Holds one entry for each logFileChanged signal. The argument is the full path while a log is
    // open and an empty string once logging has ended.
    std::unique_ptr<QSignalSpy> m_status;
    // A plain member that outlives each page, since the page is handed its address; init() sets
    // its time again for each test.
    VirtualClock m_clock;

    QLineEdit* Field(int id) const { return m_page->Item<QLineEdit>(id); }
    QPushButton* Button(int id) const { return m_page->Item<QPushButton>(id); }
    // Returns an empty string both when no signal came and when the last one carried an empty
    // name, so a caller that must tell these apart also looks at m_status.
    QString LastStatus() const {
        return m_status->isEmpty() ? QString() : m_status->last().at(0).toString();
    }
    // Both boxes are filled before the call because Start takes its name and period from them.
    // setText() does not emit editingFinished, so the text reaches OnStartLogging() without the
    // correction that Return or leaving the box brings; samplingTimeIsTyped() covers that other
    // path.
    void Start(const QString& base, const QString& seconds = QStringLiteral("1")) {
        Field(kFileName)->setText(base);
        Field(kSamplingTime)->setText(seconds);
        m_page->OnStartLogging();
    }
    // The state after Stop and after a failed open or write is the same, so one helper checks it.
    // A failing check returns from this helper only: the calling test is marked failed but runs
    // on.
    void VerifyIdle() {
        QVERIFY(!m_page->IsLogging());
        QVERIFY(Button(kStart)->isEnabled());
        QVERIFY(!Button(kStop)->isEnabled());
        // Without this check, a page that never signalled would pass the next one, as LastStatus()
        // is empty then too.
        QVERIFY(!m_status->isEmpty());
        QVERIFY2(LastStatus().isEmpty(), qPrintable(LastStatus()));
    }
    // Builds the first three lines of a log: start time, a blank line and the sampling rate. The
    // column labels follow at index 3 and the first row at index 4, which is where the 4 in the
    // line counts and the value(4) lookups come from.
    static QByteArray StartLines(const char* ctimeText, int seconds) {
        return QByteArray("Start time:\t ") + ctimeText +
               "\r\n\r\nSampling rate: " + QByteArray::number(seconds) + "s\r\n";
    }

private slots:
    void initTestCase() {
        CDialogTemplate::InstallFontSubstitutions();
        // The expected start times are written out in UTC, so the machine's own zone must not
        // shift them.
        SetTimeZone("UTC");
    }

    // The order matters: the documents folder is redirected before the page exists, and the spy
    // and the clock are attached before InitDialog() so that it already runs with them.
    void init() {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        QVERIFY(QDir::setCurrent(m_dir->path()));
        // The user's documents folder is the test's folder: a bare name lands there.
        QVERIFY(QDir().mkdir(QStringLiteral("config")));
        // On desktop Unix systems Qt looks up the documents folder in user-dirs.dirs below
        // XDG_CONFIG_HOME, which takes a quoted path.
        QFile userDirs(m_dir->filePath(QStringLiteral("config/user-dirs.dirs")));
        QVERIFY(userDirs.open(QIODevice::WriteOnly));
        userDirs.write("XDG_DOCUMENTS_DIR=\"" + QFile::encodeName(m_dir->path()) + "\"\n");
        // Closing flushes the buffered line; a lookup before that could read an empty file.
        userDirs.close();
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir->filePath(QStringLiteral("config"))));
        m_prompts = std::make_unique<CFakePrompts>();
        m_log = std::make_unique<DataLogger>(CDataLoggingPage::kRowsPerFile);
        m_page = std::make_unique<CDataLoggingPage>(*m_log);
        m_status = std::make_unique<QSignalSpy>(m_page.get(), &CDataLoggingPage::logFileChanged);
        // Fixes the time written at Start: the logs of this fixture begin with "Tue Nov 14
        // 22:13:20 2023" unless a test moves the clock.
        m_clock.SetUtcStart(QDateTime::fromSecsSinceEpoch(kStartTime, Qt::UTC));
        m_page->SetClock(&m_clock);
        m_page->InitDialog();
    }

    // Tears down in reverse of init(): the spy before the page it watches, the page before the log
    // it was built on. Calling it twice is harmless because resetting an empty pointer does
    // nothing, and samplingTimeIsTyped() depends on that.
    void cleanup() {
        m_status.reset();
        m_page.reset();
        m_log.reset();
        m_prompts.reset();
        // Leaves the test's folder before m_dir removes it, because some systems refuse to delete
        // the current folder.
        QDir::setCurrent(QDir::tempPath());
        m_dir.reset();
    }

    void initDialogSetsFieldsButtonsAndTimer() {
        QCOMPARE(Field(kFileName)->text(), QStringLiteral("DataLogging"));
        QLineEdit* sampling = Field(kSamplingTime);
        QCOMPARE(sampling->text(), QStringLiteral("1"));
        QCOMPARE(sampling->alignment(), Qt::AlignCenter);
        sampling->clear();
        // The box takes the letters, the sign and the dot as typed; the correction comes with
        // Return. That is why the tool tip can quote "1a-2.5" whole while the text goes back to
        // "1".
        QTest::keyClicks(sampling, QStringLiteral("1a-2.5"));
        QTest::keyClick(sampling, Qt::Key_Return);
        QCOMPARE(sampling->text(), QStringLiteral("1"));
        QVERIFY2(sampling->toolTip().startsWith(QStringLiteral(
                     "\"1a-2.5\" is not a whole number; type digits only, e.g. 1 s.")),
                 qPrintable(sampling->toolTip()));
        QCOMPARE(Button(kStart)->text(), QStringLiteral("Start Logging"));
        QVERIFY(Button(kStart)->isEnabled());
        QCOMPARE(Button(kStop)->text(), QStringLiteral("Stop"));
        QVERIFY(!Button(kStop)->isEnabled());
        // The timer runs from InitDialog() on, not from Start, so ticks do arrive while the page
        // is idle and must be ignored.
        QVERIFY(m_page->SampleTimer().isActive());
        QCOMPARE(m_page->SampleTimer().interval(), 1000);
        // Nothing is written while no file is open.
        m_page->OnTimer(CDataLoggingPage::kSampleTimer);
        QCOMPARE(m_page->RowCounter(), 0);
        // entryList() does not descend into folders, so the file in "config" does not count here.
        QVERIFY(QDir().entryList(QDir::Files).isEmpty());
    }

    // The sampling time typed as the user types it: the period Start takes
    // and the reason the box gives for a value it had to change.
    void samplingTimeIsTyped() {
        struct Case {
            const char* typed;
            Qt::Key key;  // after typing; Tab leaves the box
            int period;   // the timer's, in seconds, after Start
            // Empty when the value is taken without a correction.
            QString reason;
        };
        // Covers the unit typed along with the number, both ends of the range and the keys that
        // change the value: Page Up adds ten, so 4 becomes 14, and Escape drops the typed 4 and
        // brings back 1.
        const QList<Case> cases = {
            {"5", Qt::Key_Return, 5, {}},
            {"7 s", Qt::Key_Tab, 7, {}},
            {"0", Qt::Key_Return, 1, "0 s is below the sampling range 1-2147483 s; set to 1 s."},
            {"3000000", Qt::Key_Return, CDataLoggingPage::kMaxSamplingSeconds,
             "3000000 s is above the sampling range 1-2147483 s; set to 2147483 s."},
            {"4", Qt::Key_PageUp, 14, {}},
            {"4", Qt::Key_Escape, 1, {}},
        };
        for (const Case& c : cases) {
            cleanup();  // each case on a fresh page
            init();
            QLineEdit* sampling = Field(kSamplingTime);
            // Typing then replaces the preset "1" instead of adding digits to it.
            sampling->selectAll();
            QTest::keyClicks(sampling, QString::fromUtf8(c.typed));
            if (c.key == Qt::Key_Tab) {
                // The focus event is sent straight to the box, so the result does not depend on
                // the test window having the keyboard focus.
                QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
                QApplication::sendEvent(sampling, &out);
            } else {
                QTest::keyClick(sampling, c.key);
            }
            m_page->OnStartLogging();
            QVERIFY2(m_page->SampleTimer().interval() == c.period * 1000, c.typed);
            QCOMPARE(sampling->text(), QString::number(c.period));
            // Checks both directions at once. With a reason, the tip must open with it on a line
            // of its own; without one the prefix is a bare line feed, which the tip must not start
            // with.
            QCOMPARE(sampling->toolTip().startsWith(c.reason + u'\n'), !c.reason.isEmpty());
            m_page->OnStopLogging();
        }
    }

    // The whole life of one log: header at Start, rows only on timer ticks,
    // header labels fixed at Start, Stop closes.
    void logFileHasHeaderThenOneRowPerTick() {
        // Pressure comes before flow here although its number is higher, which shows that the
        // columns follow the slots and not the order of the kinds.
        m_page->slotKind[0] = SensorKind::Pressure;
        m_page->slotKind[1] = SensorKind::LiquidFlow;
        m_page->slotKind[2] = SensorKind::None;
        m_page->slotKind[3] = static_cast<SensorKind>(9);  // combo box without a selection
        Start(QStringLiteral("run"), QStringLiteral("3"));

        QVERIFY(m_page->IsLogging());
        QVERIFY(!Button(kStart)->isEnabled());
        QVERIFY(Button(kStop)->isEnabled());
        QCOMPARE(LastStatus(), m_dir->filePath(QStringLiteral("run.txt")));
        QVERIFY(m_page->SampleTimer().isActive());
        QCOMPARE(m_page->SampleTimer().interval(), 3000);
        // Each label brings its own tab, so the label line ends in a tab before CR LF, while a row
        // has tabs only between its numbers.
        const QByteArray header = StartLines("Tue Nov 14 22:13:20 2023", 3) +
                                  "Time [#]\tPressure [mbar]\tLiq. Flow [ul/min]\tNONE\tNONE\t\r\n";
        // No row at Start: the first comes one sampling period later.
        QCOMPARE(ReadAll("run.txt"), header);

        // Slot 2 is left alone and must come out as 0. Values are cut to six significant digits,
        // so 12.3456789 is written as 12.3457.
        m_page->slotValue[0] = 125;
        m_page->slotValue[1] = 12.3456789;
        m_page->slotValue[3] = -0.5;
        m_page->OnTimer(CDataLoggingPage::kSampleTimer);
        // A kind changed while logging keeps the label of Start.
        m_page->slotKind[0] = SensorKind::GasFlow;
        m_page->slotValue[0] = 1234567;
        m_page->slotValue[2] = 0.000012;
        m_page->OnTimer(CDataLoggingPage::kSampleTimer);
        m_page->OnTimer(1);  // other timers write nothing
        // Each row is on disk before the next tick.
        QCOMPARE(ReadAll("run.txt"), header +
                                         "1\t125\t12.3457\t0\t-0.5\r\n"
                                         "2\t1.23457e+06\t12.3457\t1.2e-05\t-0.5\r\n");

        Field(kFileName)->setText(QStringLiteral("other"));  // no effect until the next Start
        m_page->OnStopLogging();
        VerifyIdle();
        m_page->OnTimer(CDataLoggingPage::kSampleTimer);
        // Three start lines, one label line and two rows make six; the tick after Stop must not
        // add a seventh.
        QCOMPARE(Lines(ReadAll("run.txt")).size(), 6);
        QVERIFY(!QFile::exists("other.txt"));
        QVERIFY(m_prompts->boxes.isEmpty());
    }

    // The page's own timer drives the rows (one second here).
    void sampleTimerWritesRows() {
        Start(QStringLiteral("timed"));
        // A row is due after one second; the long timeout leaves room for a slow machine, and the
        // wait ends as soon as the row is there.
        QTRY_VERIFY_WITH_TIMEOUT(m_page->RowCounter() >= 1, 15000);
        // value() gives an empty array for a missing index, so a short file fails the comparison
        // instead of stopping the program.
        QCOMPARE(Lines(ReadAll("timed.txt")).value(4), QByteArray("1\t0\t0\t0\t0"));
    }

    void stopThenStartTruncatesAndCountsFromOne() {
        QFile old("log.txt");
        QVERIFY(old.open(QIODevice::WriteOnly));
        // Longer than the logs that follow, so bytes left behind by an open without truncation
        // would show up at the end.
        old.write(QByteArray(1000, 'x'));
        old.close();
        Start(QStringLiteral("log"));
        for (int i = 0; i < 3; ++i)
            m_page->WriteSample();
        m_page->OnStopLogging();
        // The second log gets its own start time, which proves that the clock is read at each
        // Start. The epoch also shows the day padded to two places: "Jan  1".
        m_clock.SetUtcStart(QDateTime::fromSecsSinceEpoch(0, Qt::UTC));
        Start(QStringLiteral("log"), QStringLiteral("2"));
        m_page->WriteSample();
        QCOMPARE(ReadAll("log.txt"), StartLines("Thu Jan  1 00:00:00 1970", 2) +
                                         "Time [#]\tNONE\tNONE\tNONE\tNONE\t\r\n"
                                         "1\t0\t0\t0\t0\r\n");
    }

    // An empty name is not refused: the suffix alone becomes the file name, and the log gets its
    // four opening lines as usual.
    void emptyNameGivesDotTxt() {
        Start(QString());
        QVERIFY(m_page->IsLogging());
        QCOMPARE(LastStatus(), m_dir->filePath(QStringLiteral(".txt")));
        QCOMPARE(Lines(ReadAll(".txt")).size(), 4);
    }

    // The current folder and the documents folder are the same here;
    // bareNamesGoToTheDocumentsFolder() separates the two.
    void namesAreRelativeToTheCurrentFolder() {
        QVERIFY(QDir().mkdir("sub"));
        Start(QStringLiteral("sub/a b"));
        QVERIFY(QFile::exists(m_dir->filePath("sub/a b.txt")));
    }

    // A bare name goes to the documents folder wherever the program was
    // started; a name with a folder stays as typed. The working folder here is
    // "work", the documents folder the test's folder.
    void bareNamesGoToTheDocumentsFolder_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("file");  // in the test's folder
        QTest::newRow("bare") << "run"
                              << "run.txt";
        QTest::newRow("bare with spaces") << "my run"
                                          << "my run.txt";
        QTest::newRow("relative folder") << "sub/x"
                                         << "work/sub/x.txt";
        QTest::newRow("this folder") << "./here"
                                     << "work/here.txt";
        // "<dir>" is replaced in the test itself, once the temporary folder exists.
        QTest::newRow("absolute") << "<dir>/abs/y"
                                  << "abs/y.txt";
    }
    void bareNamesGoToTheDocumentsFolder() {
        QFETCH(QString, typed);
        QFETCH(QString, file);
        QVERIFY(QDir().mkpath(QStringLiteral("work/sub")));
        QVERIFY(QDir().mkpath(QStringLiteral("abs")));
        // Moves the working folder away from the documents folder set up by init(), so that the
        // two possible targets of a name differ.
        QVERIFY(QDir::setCurrent(m_dir->filePath(QStringLiteral("work"))));
        Start(typed.replace(QStringLiteral("<dir>"), m_dir->path()));
        QVERIFY(m_page->IsLogging());
        QCOMPARE(LastStatus(), m_dir->filePath(file));
        QVERIFY(QFile::exists(m_dir->filePath(file)));
        // Written there and nowhere else.
        QStringList logs;
        // Searches the whole tree, so a second log left in the working folder would also be found.
        QDirIterator it(m_dir->path(), {QStringLiteral("*.txt")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            logs << it.next();
        QCOMPARE(logs, QStringList{m_dir->filePath(file)});
    }

    // A documents folder that is not there yet is made for the log.
    void missingDocumentsFolderIsMade() {
        // Rewritten after init() has already built the page, so the new folder counts only because
        // it is looked up again at Start. Two levels are missing, so both have to be made.
        QFile userDirs(m_dir->filePath(QStringLiteral("config/user-dirs.dirs")));
        QVERIFY(userDirs.open(QIODevice::WriteOnly | QIODevice::Truncate));
        userDirs.write("XDG_DOCUMENTS_DIR=\"" + QFile::encodeName(m_dir->filePath("new/docs")) +
                       "\"\n");
        userDirs.close();
        Start(QStringLiteral("first"));
        QVERIFY(m_page->IsLogging());
        QVERIFY(QFile::exists(m_dir->filePath(QStringLiteral("new/docs/first.txt"))));
    }

    // The button beside the name asks for the file through the save dialog,
    // starting at where the typed name would go; the page adds ".txt" itself.
    void fileButtonChoosesTheFile_data() {
        QTest::addColumn<QString>("answer");  // empty: cancelled
        QTest::addColumn<QString>("field");
        QTest::newRow("cancelled") << ""
                                   << "DataLogging";
        QTest::newRow("with .txt") << "<dir>/logs/a.txt"
                                   << "<dir>/logs/a";
        // The suffix is removed whatever its case, or the log would end up as "b.TXT.txt". Any
        // other suffix stays part of the name, and "c.log" becomes "c.log.txt".
        QTest::newRow("with .TXT") << "<dir>/logs/b.TXT"
                                   << "<dir>/logs/b";
        QTest::newRow("other suffix") << "<dir>/logs/c.log"
                                      << "<dir>/logs/c.log";
    }
    void fileButtonChoosesTheFile() {
        QFETCH(QString, answer);
        QFETCH(QString, field);
        answer.replace(QStringLiteral("<dir>"), m_dir->path());
        field.replace(QStringLiteral("<dir>"), m_dir->path());
        QVERIFY(QDir().mkdir(QStringLiteral("logs")));
        // Set before the click, because the fake dialog answers during it.
        m_prompts->saveFile = answer;
        Button(kChooseFile)->click();
        QCOMPARE(m_prompts->saveRequests.size(), 1);
        QCOMPARE(m_prompts->saveRequests.first().suggested, m_dir->filePath("DataLogging.txt"));
        QCOMPARE(Field(kFileName)->text(), field);
        m_page->OnStartLogging();
        // After a cancel the field still holds the bare default name, which goes to the documents
        // folder; otherwise the chosen path gets its ".txt" back.
        const QString written =
            answer.isEmpty() ? m_dir->filePath("DataLogging.txt") : field + QStringLiteral(".txt");
        QCOMPARE(LastStatus(), written);
        QVERIFY(QFile::exists(written));
    }

    // Rows 1 to 32000 in the first file, then a file with only the header
    // (kinds as they are when it opens) and the counter going on.
    void row32001StartsTheFollowOnFile() {
        m_page->slotKind[0] = SensorKind::Analog1;
        Start(QStringLiteral("big"));
        // The follow-on name must come from the name used at Start, so this text must not turn up
        // in it.
        Field(kFileName)->setText(QStringLiteral("renamed"));
        // Stops after 31999 rows, one short of the limit, so that the switch can be watched on a
        // single call.
        for (int row = 1; row < CDataLoggingPage::kRowsPerFile; ++row)
            m_page->WriteSample();
        QVERIFY(!QFile::exists("big1.txt"));
        // Changed before the second file opens: its labels show Gas Flow, while those of the first
        // file keep NONE.
        m_page->slotKind[1] = SensorKind::GasFlow;
        m_page->slotValue[0] = 2.5;
        m_page->WriteSample();  // row 32000
        // The next file opens as soon as row 32000 is written and does not wait for row 32001.
        QCOMPARE(LastStatus(), m_dir->filePath(QStringLiteral("big1.txt")));
        const QByteArray followHeader = "Time [#]\tAnalog 1 [V]\tGas Flow [sccm]\tNONE\tNONE\t\r\n";
        // The follow-on file has no start time or sampling rate, so its rows begin right after the
        // label line.
        QCOMPARE(ReadAll("big1.txt"), followHeader);
        m_page->WriteSample();

        const QList<QByteArray> first = Lines(ReadAll("big.txt"));
        // The four opening lines are not counted as rows: 4 + 32000 = 32004 lines.
        QCOMPARE(first.size(), 4 + CDataLoggingPage::kRowsPerFile);
        QCOMPARE(first.at(3), QByteArray("Time [#]\tAnalog 1 [V]\tNONE\tNONE\tNONE\t"));
        QCOMPARE(first.at(4), QByteArray("1\t0\t0\t0\t0"));
        QCOMPARE(first.last(), QByteArray("32000\t2.5\t0\t0\t0"));
        QCOMPARE(ReadAll("big1.txt"), followHeader + "32001\t2.5\t0\t0\t0\r\n");
        QVERIFY(!QFile::exists("renamed1.txt"));
        QVERIFY(m_page->IsLogging());
    }

    void numbersAsPrintfG_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("zero") << 0.0 << QByteArray("0");
        QTest::newRow("fraction") << 12.5 << QByteArray("12.5");
        QTest::newRow("rounded") << 1234.5678 << QByteArray("1234.57");
        QTest::newRow("large") << 1234567.0 << QByteArray("1.23457e+06");
        QTest::newRow("small") << 0.000012 << QByteArray("1.2e-05");
        QTest::newRow("negative") << -3.25 << QByteArray("-3.25");
        // Six digits is the last plain form: 100000 has decimal exponent 5 and stays as it is,
        // 1000000 has 6 and turns into 1e+06. At the small end 0.0001, with exponent -4, is still
        // plain.
        QTest::newRow("six digits") << 100000.0 << QByteArray("100000");
        QTest::newRow("seven digits") << 1000000.0 << QByteArray("1e+06");
        QTest::newRow("1e-4") << 0.0001 << QByteArray("0.0001");
        QTest::newRow("integral") << 125.0 << QByteArray("125");
        QTest::newRow("volts") << 2048.0 * 5 / 4096 << QByteArray("2.5");
    }
    void numbersAsPrintfG() {
        QFETCH(double, value);
        QFETCH(QByteArray, text);
        QCOMPARE(CDataLogWriter::FormatNumber(value), text);
        char reference[64];
        // Holds the fixed texts against the C library as well, so a wrong table entry cannot pass
        // unnoticed.
        std::snprintf(reference, sizeof reference, "%g", value);  // C locale here
        QCOMPARE(CDataLogWriter::FormatNumber(value), QByteArray(reference));
    }

    // The user's locale must not reach the file: German has a decimal comma.
    void rowsIgnoreTheUsersLocale() {
        const QLocale savedDefault;
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        // Copied into a byte array because a later setlocale() may overwrite the string it
        // returned.
        const QByteArray savedNumeric = std::setlocale(LC_NUMERIC, nullptr);
        QTemporaryDir localeDir;
        bool commaLocale = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
        if (!commaLocale && localeDir.isValid() &&
            !QStandardPaths::findExecutable(QStringLiteral("localedef")).isEmpty()) {
            // Not installed here: build it from the system's locale sources.
            QProcess localedef;
            localedef.start(QStringLiteral("localedef"),
                            {QStringLiteral("-i"), QStringLiteral("de_DE"), QStringLiteral("-f"),
                             QStringLiteral("UTF-8"), localeDir.filePath("de_DE.UTF-8")});
            if (localedef.waitForFinished(120000) && localedef.exitCode() == 0) {
                // glibc looks for locales in this folder too, so it must be set before the second
                // attempt.
                qputenv("LOCPATH", localeDir.path().toLocal8Bit());
                commaLocale = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
            }
        }
        if (commaLocale) {
            // Proves that the C library really writes a comma now; otherwise the test could pass
            // without having tried anything.
            char probe[16];
            std::snprintf(probe, sizeof probe, "%g", 12.5);
            QCOMPARE(QByteArray(probe), QByteArray("12,5"));
        } else {
            qInfo("No German C locale here; checking with the German QLocale only");
        }
        QCOMPARE(QLocale().toString(12.5), QStringLiteral("12,5"));

        m_page->slotValue[0] = 12.5;
        m_page->slotValue[1] = 1234567.0;
        m_page->slotValue[2] = 0.000012;
        m_page->slotValue[3] = 1234.5678;
        // A German number format would group 1000 as "1.000", so this period also checks the
        // sampling rate line. It is long enough that the page's own timer adds no row here.
        Start(QStringLiteral("de"), QStringLiteral("1000"));
        m_page->WriteSample();

        // Put back before the file is checked, since a failing check leaves the function at once
        // and later tests would inherit the German settings.
        std::setlocale(LC_NUMERIC, savedNumeric.constData());
        qunsetenv("LOCPATH");
        QLocale::setDefault(savedDefault);
        const QList<QByteArray> lines = Lines(ReadAll("de.txt"));
        QCOMPARE(lines.size(), 5);
        QCOMPARE(lines.at(2), QByteArray("Sampling rate: 1000s"));
        QCOMPARE(lines.at(4), QByteArray("1\t12.5\t1.23457e+06\t1.2e-05\t1234.57"));
    }

    // ctime layout in local time with English names; the C library's own
    // ctime (always English) is the reference.
    void startTimeInCtimeLayout_data() {
        QTest::addColumn<qint64>("time");
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("epoch") << qint64(0) << QByteArray("UTC")
                               << QByteArray("Thu Jan  1 00:00:00 1970");
        QTest::newRow("leap day") << qint64(951782400) << QByteArray("UTC")
                                  << QByteArray("Tue Feb 29 00:00:00 2000");
        QTest::newRow("two digit day")
            << qint64(kStartTime) << QByteArray("UTC") << QByteArray("Tue Nov 14 22:13:20 2023");
        // In this notation the sign counts westwards: "XYZ-3" is three hours ahead of UTC, so
        // 22:13:20 becomes 01:13:20 on the next day, and "XYZ5" is five hours behind.
        QTest::newRow("east of UTC")
            << qint64(kStartTime) << QByteArray("XYZ-3") << QByteArray("Wed Nov 15 01:13:20 2023");
        QTest::newRow("west of UTC")
            << qint64(1704067199) << QByteArray("XYZ5") << QByteArray("Sun Dec 31 18:59:59 2023");
    }
    void startTimeInCtimeLayout() {
        QFETCH(qint64, time);
        QFETCH(QByteArray, zone);
        QFETCH(QByteArray, text);
        SetTimeZone(zone.constData());
        const std::time_t t = static_cast<std::time_t>(time);
        const QByteArray written = CDataLogWriter::CtimeText(t);
        // ctime() ends its text with a line feed, which is cut off here, and returns a shared
        // buffer, so the text is copied at once.
        const QByteArray reference = QByteArray(std::ctime(&t)).chopped(1);
        // Set back before the comparisons, so that a failure does not leave the zone changed for
        // the next test.
        SetTimeZone("UTC");
        QCOMPARE(written, text);
        QCOMPARE(written, reference);
    }

    void columnLabels_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QByteArray>("label");
        QTest::newRow("0") << 0 << QByteArray("NONE\t");
        QTest::newRow("1") << 1 << QByteArray("Liq. Flow [ul/min]\t");
        QTest::newRow("2") << 2 << QByteArray("Pressure [mbar]\t");
        QTest::newRow("3") << 3 << QByteArray("Therm. Conductivity []\t");
        QTest::newRow("4") << 4 << QByteArray("Analog 1 [V]\t");
        QTest::newRow("5") << 5 << QByteArray("Analog 2 [V]\t");
        QTest::newRow("6") << 6 << QByteArray("Analog 3 [V]\t");
        QTest::newRow("7") << 7 << QByteArray("Gas Flow [sccm]\t");
        // Numbers on either side of the known kinds, 8 and -1, fall back to NONE instead of
        // reading past a table.
        QTest::newRow("8") << 8 << QByteArray("NONE\t");
        QTest::newRow("-1") << -1 << QByteArray("NONE\t");
    }
    void columnLabels() {
        QFETCH(int, kind);
        QFETCH(QByteArray, label);
        QCOMPARE(QByteArray(CDataLogWriter::ColumnLabel(static_cast<SensorKind>(kind))), label);
    }

    // What Start makes of the sampling field: invalid entries log every second
    // and show "1"; periods too long for a timer are cut to the longest one.
    void samplingTime_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("error");
        QTest::newRow("1") << "1" << 1 << "1" << false;
        QTest::newRow("60") << "60" << 60 << "60" << false;
        // The timer takes milliseconds in an int: 2147483 s is 2147483000 ms and fits below
        // 2147483647, while 2147484 s would overflow. A period that is too long is cut without an
        // error.
        QTest::newRow("longest") << "2147483" << 2147483 << "2147483" << false;
        QTest::newRow("too long") << "2147484" << 2147483 << "2147483" << false;
        QTest::newRow("int max") << "2147483647" << 2147483 << "2147483" << false;
        QTest::newRow("empty") << "" << 1 << "1" << true;
        QTest::newRow("zero") << "0" << 1 << "1" << true;
        QTest::newRow("not a number") << "abc" << 1 << "1" << true;
        // Does not fit an int, so it counts as no number at all and gives 1 s with an error,
        // unlike 2147483647, which is read and then cut.
        QTest::newRow("above int") << "2147483648" << 1 << "1" << true;
        // This is 2^32 + 1 and would wrap to 1 in 32 bits. The seconds would look the same, so the
        // error column is what tells a refused entry from a wrapped one.
        QTest::newRow("above 32 bits") << "4294967297" << 1 << "1" << true;
    }
    void samplingTime() {
        QFETCH(QString, typed);
        QFETCH(int, seconds);
        QFETCH(QString, shown);
        QFETCH(bool, error);
#ifdef Q_OS_UNIX
        StdoutCapture out;
#endif
        Start(QStringLiteral("s"), typed);
#ifdef Q_OS_UNIX
        // Compares for equality, so a valid entry must also not print the error.
        QCOMPARE(out.Take().contains("ERROR!\n\n"), error);
#else
        Q_UNUSED(error);
#endif
        QCOMPARE(m_page->SamplingSeconds(), seconds);
        QCOMPARE(m_page->SampleTimer().interval(), seconds * 1000);
        QCOMPARE(Field(kSamplingTime)->text(), shown);
        QCOMPARE(Lines(ReadAll("s.txt")).value(2),
                 "Sampling rate: " + QByteArray::number(seconds) + "s");
        QVERIFY(m_prompts->boxes.isEmpty());
    }

    // A file that cannot be opened at Start is reported, and the page is idle.
    void unopenableFileIsReported_data() {
        QTest::addColumn<QString>("base");
        QTest::newRow("missing folder") << "missing/log";
    }
    void unopenableFileIsReported() {
        QFETCH(QString, base);
        QVERIFY(QDir().mkdir("folder.txt"));
#ifdef Q_OS_UNIX
        StdoutCapture out;
#endif
        Start(base);
#ifdef Q_OS_UNIX
        QVERIFY(out.Take().contains("ERROR!\n"));
#endif
        VerifyIdle();
        QCOMPARE(m_prompts->boxes.size(), 1);
        const CFakePrompts::Box& box = m_prompts->boxes.first();
        QCOMPARE(box.caption, QStringLiteral("Error"));
        QCOMPARE(box.icon, QMessageBox::Critical);
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QVERIFY2(box.text.contains(QDir::toNativeSeparators(base + ".txt")), qPrintable(box.text));
        // Opens the same path to get the system's own reason, so the test does not depend on the
        // wording or language of that message.
        QFile probe(base + ".txt");
        QVERIFY(!probe.open(QIODevice::WriteOnly));
        QVERIFY2(box.text.contains(probe.errorString()), qPrintable(box.text));
        // After a failed Start there is no open file, so a sample is dropped and not counted.
        m_page->WriteSample();
        QCOMPARE(m_page->RowCounter(), 0);
    }

    // The name is the user's own, placeholders included: the message keeps it.
    void unopenableFollowOnFileIsReported() {
        // A folder takes the follow-on name, so the second open fails. The "%2" in it would be
        // swallowed if the name were put into the message before later arguments are filled in.
        QVERIFY(QDir().mkdir("big%2_1.txt"));
        Start(QStringLiteral("big%2_"));
        QCOMPARE(LastStatus(), m_dir->filePath(QStringLiteral("big%2_.txt")));
        // Runs up to and including row 32000, the one that triggers the failing open.
        for (int row = 1; row <= CDataLoggingPage::kRowsPerFile; ++row)
            m_page->WriteSample();
        VerifyIdle();
        QCOMPARE(m_prompts->boxes.size(), 1);
        const QString text = m_prompts->boxes.first().text;
        QVERIFY2(text.contains(QStringLiteral("big%2_1.txt")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("after row 32000")), qPrintable(text));
        m_page->WriteSample();
        // Row 32000 had been written before the open failed, so the counter stays there and the
        // first file is complete.
        QCOMPARE(m_page->RowCounter(), CDataLoggingPage::kRowsPerFile);
        QCOMPARE(Lines(ReadAll("big%2_.txt")).size(), 4 + CDataLoggingPage::kRowsPerFile);
    }

    // Only a regular file is a log: a name that belongs to a folder, a device
    // or a pipe is refused with a box at once. A pipe without a reader would
    // otherwise hold the open, and the window with it, for as long as no
    // reader comes.
    void namesOfNonFilesAreRefused_data() {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("kind");
        QTest::newRow("folder") << "folder"
                                << "folder";
#ifdef Q_OS_UNIX
        QTest::newRow("pipe") << "pipe"
                              << "pipe";
        QTest::newRow("link to a pipe") << "pipelink"
                                        << "link to pipe";
        // Opening the null device for writing succeeds, so no open error would reveal it; the kind
        // of file itself has to be checked.
        QTest::newRow("device") << "device"
                                << "device";
#endif
    }
    void namesOfNonFilesAreRefused() {
        QFETCH(QString, base);
        QFETCH(QString, kind);
        const QString name = base + QStringLiteral(".txt");
        if (kind == QStringLiteral("folder")) {
            QVERIFY(QDir().mkdir(name));
        } else if (kind == QStringLiteral("device")) {
            QVERIFY(QFile::link(QStringLiteral("/dev/null"), name));
        } else {
#ifdef Q_OS_UNIX
            QCOMPARE(::mkfifo("fifo", 0600), 0);
            // The pipe either takes the log's name itself or is reached through a link, which
            // shows that links are followed before the kind is judged.
            if (kind == QStringLiteral("pipe"))
                QVERIFY(QFile::rename(QStringLiteral("fifo"), name));
            else
                QVERIFY(QFile::link(QStringLiteral("fifo"), name));
#endif
        }

        Start(base);

        VerifyIdle();
        QCOMPARE(m_prompts->boxes.size(), 1);
        const CFakePrompts::Box& box = m_prompts->boxes.first();
        QCOMPARE(box.caption, QStringLiteral("Error"));
        QCOMPARE(box.icon, QMessageBox::Critical);
        QVERIFY2(box.text.contains(QDir::toNativeSeparators(name)), qPrintable(box.text));
        QVERIFY2(box.text.contains(QStringLiteral("not to a file")), qPrintable(box.text));
        QVERIFY2(box.text.contains(QStringLiteral("Choose another file name")),
                 qPrintable(box.text));
        m_page->WriteSample();
        QCOMPARE(m_page->RowCounter(), 0);
    }

    // The writer itself takes a new or an existing regular file (truncated).
    void regularFilesAreTaken() {
        // Used without a page, the writer adds no start lines or labels, so the file holds just
        // the rows it was given.
        CDataLogWriter writer;
        QVERIFY2(writer.Open(QStringLiteral("new.txt")), qPrintable(writer.ErrorString()));
        QVERIFY(writer.WriteRow(1, {1, 2, 3, 4}));
        writer.Close();
        // The same writer can be opened again after Close(). The file must then hold the second
        // row alone, as the first is truncated away.
        QVERIFY(writer.Open(QStringLiteral("new.txt")));
        QVERIFY(writer.WriteRow(2, {0, 0, 0, 0}));
        writer.Close();
        QCOMPARE(ReadAll("new.txt"), QByteArray("2\t0\t0\t0\t0\r\n"));
    }

#ifdef Q_OS_UNIX
    // A file size limit of nothing stands in for a full disk: the start lines
    // cannot be written.
    void fullDiskAtStartIsReported() {
        struct sigaction ignore {};
        struct sigaction previous {};
        ignore.sa_handler = SIG_IGN;
        // Exceeding the limit raises SIGXFSZ, which ends the process by default; when it is
        // ignored, the write fails with an error the page can report.
        sigaction(SIGXFSZ, &ignore, &previous);
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit limit = saved;
        // Lowers the soft limit only. The hard limit stays, since an ordinary process could not
        // raise that one again afterwards.
        limit.rlim_cur = 0;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &limit), 0);
        Start(QStringLiteral("full"));
        // The limit covers the whole process, so it is lifted before the checks, whose own output
        // may go to a file.
        setrlimit(RLIMIT_FSIZE, &saved);
        sigaction(SIGXFSZ, &previous, nullptr);

        VerifyIdle();
        QCOMPARE(m_prompts->boxes.size(), 1);
        const QString text = m_prompts->boxes.first().text;
        QVERIFY2(text.contains(QStringLiteral("full.txt")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("Writing to the log file")), qPrintable(text));
    }

    // A file size limit stands in for a disk that fills up while logging.
    void failedRowWriteIsReported() {
        Start(QStringLiteral("limited"));
        m_page->WriteSample();
        // The row is already on disk at this point, so the size marks exactly where the next one
        // begins.
        const qint64 size = QFileInfo("limited.txt").size();
        struct sigaction ignore {};
        struct sigaction previous {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &previous);
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit limit = saved;
        // The second row needs 11 bytes, "2\t0\t0\t0\t0\r\n", and 4 still fit, so the write breaks
        // off in the middle of the row.
        limit.rlim_cur = static_cast<rlim_t>(size + 4);
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &limit), 0);
        StdoutCapture out;
        m_page->WriteSample();
        const QByteArray printed = out.Take();
        setrlimit(RLIMIT_FSIZE, &saved);
        sigaction(SIGXFSZ, &previous, nullptr);

        QVERIFY(printed.contains("ERROR!\n"));
        VerifyIdle();
        QCOMPARE(m_prompts->boxes.size(), 1);
        QVERIFY2(m_prompts->boxes.first().text.contains(QStringLiteral("limited.txt")),
                 qPrintable(m_prompts->boxes.first().text));
        m_page->WriteSample();
        // The row that failed was counted as number 2; the call after it finds no open log and
        // adds nothing.
        QCOMPARE(m_page->RowCounter(), 2);
        // The rows written before the failure are all there.
        const QByteArray content = ReadAll("limited.txt");
        // Looks at the old size only, because a piece of the failed row may follow it.
        QVERIFY2(content.left(static_cast<int>(size)).endsWith("\r\n1\t0\t0\t0\t0\r\n"),
                 content.constData());
    }
#endif
};

QTEST_MAIN(TestDataLogging)
#include "tst_datalogging.moc"
