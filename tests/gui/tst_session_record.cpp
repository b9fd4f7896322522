// The session record as the program keeps it: one session per connection of
// the simulated board, with its header, values and events; a protocol's steps
// at their times; a full disk told to the user once.
#include <signal.h>
#include <sys/resource.h>

#include <csignal>

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QMutex>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>
#include <memory>

#include "SimBoard.h"
#include "core/CommandGate.h"
#include "core/Instrument.h"
#include "core/SessionBinding.h"
#include "gui/MainDlgIds.h"
#include "gui/PulsaverdeDlg.h"
#include "protocol/ProtocolRunner.h"
#include "record/SessionReader.h"
#include "settings/RecordSettings.h"
#include "settings/SettingsStore.h"
#include "settings/Version.h"
#include "settings/VirtualClock.h"
#include "support/FakePrompts.h"
#include "support/InstrumentRig.h"
#include "support/TestEnvironment.h"
#include "support/UserInput.h"

using namespace std::chrono_literals;

namespace {

// Returned by value, so each test can build its own board from the same options.
SimOptions Board() {
    SimOptions options;
    options.streamPeriodMs = 50;
    options.unpaced = true;
    return options;
}

// The factory passes its error pointer on to the loader, so the reason for a failed load gets back
// to the binding that called it.
SessionBinding::Factory ModuleFactory() {
    return [](QString* error) {
        return SessionRecordLoader::Create({QStringLiteral(PV_MODULE_DIR)}, error);
    };
}

// Reads the events in id order, which lets the tests speak of a first and a last event. The
// callback returns true to go on to the next one.
QList<SessionReader::Event> Events(const SessionReader& reader) {
    QList<SessionReader::Event> events;
    SessionReader::Filter inOrder;
    inOrder.inIdOrder = true;
    reader.ForEachEvent(inOrder, [&](const SessionReader::Event& e) {
        events << e;
        return true;
    });
    return events;
}

// One line per event, as kind|source|text|verdict, used to show the whole record when a check
// fails.
QString Describe(const QList<SessionReader::Event>& events) {
    QStringList lines;
    for (const SessionReader::Event& e : events)
        lines << e.kind + QLatin1Char('|') + e.source + QLatin1Char('|') + e.text +
                     QLatin1Char('|') + e.verdict;
    return lines.join(QLatin1Char('\n'));
}

// Every message logged while installed, from any thread.
struct LogCapture {
    // Qt takes a plain function as message handler, which cannot carry an object, so the state is
    // static. Only one capture may exist at a time: a second would overwrite the handler to go
    // back to.
    static inline QMutex mutex;
    static inline QStringList lines;
    static inline QtMessageHandler previous = nullptr;
    static void Handler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        {
            // The lock covers only the append. The earlier handler is called after it is released,
            // so a handler that logs something itself does not wait on its own lock.
            QMutexLocker lock(&mutex);
            lines << text;
        }
        if (previous)
            previous(type, context, text);
    }
    LogCapture() {
        // Held until the constructor ends: a message from another thread that reaches the new
        // handler meanwhile waits here, and then finds the previous handler already stored.
        QMutexLocker lock(&mutex);
        lines.clear();
        previous = qInstallMessageHandler(&Handler);
    }
    ~LogCapture() { qInstallMessageHandler(previous); }
    // Matches any line that contains the text, under the lock because other threads may still be
    // logging.
    static QStringList Containing(const QString& text) {
        QMutexLocker lock(&mutex);
        return lines.filter(text);
    }
};

}  // namespace

// Plays connections of a simulated board and reads the resulting session files back with
// SessionReader. Three tests drive an Instrument and its SessionBinding directly, and the last
// goes through the whole window. In each, the recorder's modules, data folder and signal spies
// must be in place before the board has answered, because the session opens in the course of
// connecting. Every test has its own board and data folder, so no records are shared between them.
class TestSessionRecord : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    QTemporaryDir m_runtime;

private slots:
    void initTestCase() {
        IsolateEnvironment(m_home, m_runtime);
        QLoggingCategory::setFilterRules(QStringLiteral("pulsaverde.serial.debug=false"));
    }

    // A connection from identification to its end: the header, the values with
    // their units, the commands with source and verdict, an alarm and its
    // acknowledgement, and how it ended. Nothing before or after goes in.
    void oneSessionPerConnection_data() {
        // The second column is the kind of the last event expected in the file: an ordered end and
        // a lost board must be told apart.
        QTest::addColumn<bool>("unplug");
        QTest::addColumn<QString>("lastKind");
        QTest::newRow("disconnected") << false << "disconnect";
        QTest::newRow("board pulled") << true << "loss";
    }
    void oneSessionPerConnection() {
        QFETCH(bool, unplug);
        QFETCH(QString, lastKind);
        QTemporaryDir folder;
        CSimBoard sim(Board());
        QVERIFY(sim.Start());
        Instrument instrument;
        SessionBinding& binding = instrument.Session();
        binding.SetFactory(ModuleFactory());
        RecordSettings settings;
        settings.dataFolder = folder.path();
        binding.SetSettings(settings);
        // Supplies the four slot names for the header, which is read back below as a JSON array of
        // four entries.
        binding.SetSlotsProvider([] { return QStringList{"pressure", "none", "flow", "none"}; });
        QSignalSpy started(&binding, &SessionBinding::sessionStarted);
        QSignalSpy finished(&binding, &SessionBinding::sessionFinished);

        // Refused before a board is there: not part of any session.
        instrument.Gate().Submit({BoardCommand::Op::ChannelOn, 0, 0, SensorKind::None},
                                 CommandSource::Manual);
        QVERIFY(ConnectTo(instrument));
        // The spy's wait counts only a signal that arrives during the call, so this also expects
        // the session to start after ConnectTo has returned.
        QVERIFY(started.wait(5000));
        QVERIFY(binding.IsRecording());

        AlarmSettings alarms;
        AlarmRule& rule = alarms.rules[int(SensorKind::Pressure)];
        rule.hasHigh = true;
        rule.high = -1e9;  // whatever the board says is above it
        rule.holdMs = 100;
        rule.action = AlarmAction::Warn;
        instrument.Alarms().SetSettings(alarms);
        const BoardCommand streamOn{BoardCommand::Op::StreamOn, 0, 0, SensorKind::Pressure};
        Verdict verdict;
        // This command is submitted again after the session has ended; the record must hold it
        // exactly once.
        instrument.Gate().SubmitForReply(streamOn, CommandSource::Manual, {}, verdict);
        QVERIFY(verdict.allowed);
        // Refused because of its amplitude, yet it belongs in the record: the source is kept
        // together with the client's name, as api:script.
        const BoardCommand tooHigh{BoardCommand::Op::SetAmplitude, 0, 9999, SensorKind::None};
        QVERIFY(!instrument.Gate().Submit(tooHigh, CommandSource::Api, "script").allowed);
        // Leaves two traces: a command event, and a sample named setpoint:flow with the value 300.
        const BoardCommand target{BoardCommand::Op::SetRegulationTarget, 0, 300, SensorKind::None};
        QVERIFY(instrument.Gate().Submit(target, CommandSource::Manual).allowed);
        int values = 0;
        connect(&instrument, &Instrument::samplesTaken, this,
                [&](const std::vector<LinkSample>& s) { values += int(s.size()); });
        // Both conditions matter later: five values for the sample count, and an open alarm so
        // that there is something to acknowledge.
        QVERIFY(TickUntil(
            instrument,
            [&] { return values >= 5 && instrument.Alarms().UnacknowledgedCount() > 0; }, 5000));
        instrument.Alarms().AcknowledgeAll();
        binding.RecordUserNote(QStringLiteral("bubble in the line"));

        if (unplug) {
            sim.Unplug();
            // The loss is noticed while the instrument is being ticked, whereas Disconnect below
            // ends the link by a direct call.
            QVERIFY(TickUntil(
                instrument, [&] { return !instrument.Link().IsConnected(); }, 3000));
        } else {
            instrument.Link().Disconnect();
        }
        // Compares the count instead of using the spy's wait, because the signal may already have
        // come while the lost board was being ticked, and wait would miss it.
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 5000);
        QVERIFY(!binding.IsRecording());
        instrument.Gate().Submit(streamOn, CommandSource::Manual);  // after the end

        const QStringList files = QDir(folder.path()).entryList({"*.pvsession"}, QDir::Files);
        // A single file shows that the commands before and after the connection opened no session
        // of their own.
        QCOMPARE(files.size(), 1);
        QCOMPARE(finished.first().first().toString(), binding.CurrentPath());
        SessionReader reader(binding.CurrentPath());
        QVERIFY2(reader.IsOpen(), qPrintable(reader.ErrorText()));

        const QMap<QString, QString> meta = reader.Meta();
        QCOMPARE(meta.value("program_version"), QStringLiteral(PV_PRODUCT_VERSION));
        QCOMPARE(meta.value("firmware_date"), QStringLiteral("20230317"));
        // Lists are kept in the header as JSON text, so they are parsed before comparing and their
        // spacing does not matter.
        QCOMPARE(QJsonDocument::fromJson(meta.value("drivers").toUtf8()).array().toVariantList(),
                 QVariantList({"kv-Altis4", "kv-Altis", "kv-Tovan"}));
        QCOMPARE(QJsonDocument::fromJson(meta.value("slots").toUtf8()).array().size(), 4);
        const QJsonObject limits = QJsonDocument::fromJson(meta.value("limits").toUtf8()).object();
        // Limits are stored under readable names with text values; CH1 is index 0 in the gate's
        // limits.
        QCOMPARE(limits.value("CH1 max amplitude").toString(),
                 QString::number(instrument.Gate().Limits().maxAmplitude[0]));
        QVERIFY(limits.contains("valve 2 safe position"));

        QVERIFY(reader.SampleCount() >= 5);
        // Holds the last time seen and also serves as the failure mark. Times 100, 200, 150 set it
        // to -1 at the third value, which ends the reading; 0 at the end means that no pressure
        // value was found.
        qint64 lastMono = 0;
        QList<double> setpoints;
        reader.ForEachSample({}, [&](const SessionReader::Sample& s) {
            // Setpoints are collected apart and leave before the pressure check, which would
            // otherwise fail on their name.
            if (s.quantity == QLatin1String("setpoint:flow")) {
                setpoints << s.value;
                return true;
            }
            if (s.quantity != QLatin1String("pressure") || s.unit != QLatin1String("mbar") ||
                s.monoNs < lastMono)
                lastMono = -1;
            else
                lastMono = s.monoNs;
            return lastMono >= 0;
        });
        QVERIFY2(lastMono > 0, "every value is a pressure in mbar, in time order");
        QCOMPARE(setpoints, QList<double>{300});  // the regulation target, beside the flow

        const QList<SessionReader::Event> events = Events(reader);
        const QString all = Describe(events);
        // Guards the first and last lookups below against an empty list; the events themselves are
        // checked by name further down.
        QVERIFY2(events.size() >= 6, qPrintable(all));
        QCOMPARE(events.first().kind, QStringLiteral("connect"));
        QVERIFY2(events.first().text.contains("SIM1"), qPrintable(all));
        QCOMPARE(events.last().kind, lastKind);
        // Kind and source must match exactly, the text only in part, and the verdict by its
        // beginning, so that a reason may follow the word refused.
        auto has = [&](const QString& kind, const QString& source, const QString& text,
                       const QString& verdictStart) {
            return std::any_of(events.begin(), events.end(), [&](const SessionReader::Event& e) {
                return e.kind == kind && e.source == source && e.text.contains(text) &&
                       e.verdict.startsWith(verdictStart);
            });
        };
        QVERIFY2(has("command", "manual", CommandText(streamOn), "allowed"), qPrintable(all));
        QVERIFY2(has("command", "api:script", CommandText(tooHigh), "refused"), qPrintable(all));
        QVERIFY2(has("alarm", "warn", "alarm 1", ""), qPrintable(all));
        QVERIFY2(has("ack", "user", "alarm 1 acknowledged", ""), qPrintable(all));
        QVERIFY2(has("note", "user", "bubble in the line", ""), qPrintable(all));
        // Only this connection's commands: the one before and the one after are not there.
        auto count = [&](const BoardCommand& command) {
            // Unlike the search above, this compares the full command text, so that a similar
            // command is not counted.
            return std::count_if(events.begin(), events.end(), [&](const auto& e) {
                return e.kind == QLatin1String("command") && e.text == CommandText(command);
            });
        };
        QCOMPARE(count({BoardCommand::Op::ChannelOn, 0, 0, SensorKind::None}), 0);
        QCOMPARE(count(streamOn), 1);
    }

    // Five steps on a virtual clock: five step events at the times they started.
    void protocolStepsAtTheirTimes() {
        QTemporaryDir folder;
        CSimBoard sim(Board());
        QVERIFY(sim.Start());
        Instrument instrument;
        VirtualClock clock;
        const QDateTime base = QDateTime::fromString("2026-12-16T02:00:00.000Z", Qt::ISODateWithMs);
        SessionBinding& binding = instrument.Session();
        binding.SetFactory(ModuleFactory());
        // Ties the clock's zero to a calendar time, so 1000 ms on the clock is 02:00:01.000 in the
        // record.
        clock.SetUtcStart(base);
        binding.SetClock(&clock);
        RecordSettings settings;
        settings.dataFolder = folder.path();
        binding.SetSettings(settings);
        // The runner and the binding share one clock; with two, the step times could not be
        // compared exactly.
        ProtocolRunner runner(instrument.Gate(), clock, nullptr, nullptr);
        binding.AttachRunner(&runner);
        QSignalSpy started(&binding, &SessionBinding::sessionStarted);
        QSignalSpy finished(&binding, &SessionBinding::sessionFinished);
        QVERIFY(ConnectTo(instrument));
        QVERIFY(started.wait(5000));

        // Moves off zero first, so a step time counted from the protocol's start instead of the
        // clock's would be noticed.
        clock.AdvanceTo(1000ms);
        Protocol protocol;
        protocol.name = QStringLiteral("five waits");
        // Mixes half a second with a full hour. The steps start at 1000, 31000, 31500, 96250 and
        // 3696250 ms, so the fifth begins at 03:01:36.250 UTC.
        const qint64 durations[5] = {30'000, 500, 64'750, 3'600'000, 1'000};
        for (qint64 ms : durations) {
            ProtocolStep step;
            step.type = ProtocolStep::Type::Wait;
            step.durationMs = ms;
            protocol.steps.push_back(step);
        }
        QString error;
        QVERIFY2(runner.Start(protocol, {}, &error), qPrintable(error));
        // One jump passes over all five steps and ends 10 ms after the last, at 3697260 ms. Each
        // event must still carry its own step's start, not the time the jump ends.
        clock.AdvanceTo(
            std::chrono::milliseconds(1000 + 30'000 + 500 + 64'750 + 3'600'000 + 1'000 + 10));
        QCOMPARE(runner.GetState(), ProtocolRunner::State::Finished);
        instrument.Link().Disconnect();
        QVERIFY(finished.wait(5000));

        SessionReader reader(binding.CurrentPath());
        QCOMPARE(reader.Meta().value("protocol_name"), protocol.name);
        // The expected value comes from the same function, so this checks that the checksum of
        // this protocol was stored, not how it is worked out.
        QCOMPARE(reader.Meta().value("protocol_checksum"),
                 SessionBinding::ProtocolChecksum(protocol));
        QList<SessionReader::Event> steps;
        QStringList notes;
        for (const SessionReader::Event& e : Events(reader)) {
            if (e.kind == QLatin1String("protocolStep"))
                steps << e;
            if (e.kind == QLatin1String("protocolNote"))
                notes << e.text;
        }
        QCOMPARE(steps.size(), 5);
        qint64 at = 1000;
        for (int i = 0; i < 5; ++i) {
            // The record keeps nanoseconds and the test counts milliseconds, hence the factor of a
            // million.
            QCOMPARE(steps[i].monoNs, at * 1'000'000);
            QCOMPARE(steps[i].utc, base.addMSecs(at).toString(Qt::ISODateWithMs));
            QVERIFY2(steps[i].text.startsWith(QStringLiteral("step %1").arg(i + 1)),
                     qPrintable(steps[i].text));
            at += durations[i];
        }
        // One note for the start, which names the protocol, and one for the end, which gives the
        // outcome.
        QCOMPARE(notes.size(), 2);
        QVERIFY(notes.first().contains("five waits"));
        QVERIFY(notes.last().contains("Completed"));
    }

    // A stopped record reaches the user once: through recordingFailed, which the
    // window shows and the programs without one print. Nothing logs it besides.
    void failureToldOnce_data() {
        QTest::addColumn<bool>("moduleMissing");
        QTest::newRow("unwritable data folder") << false;
        QTest::newRow("recorder module missing") << true;
    }
    void failureToldOnce() {
        QFETCH(bool, moduleMissing);
        QTemporaryDir folder;
        // A plain file stands where a parent folder would have to be. No folder can be made
        // beneath it, whatever rights the user running the test has.
        QFile blocker(folder.filePath(QStringLiteral("file")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        CSimBoard sim(Board());
        QVERIFY(sim.Start());
        Instrument instrument;
        SessionBinding& binding = instrument.Session();
        const QString empty = folder.path();
        // The temporary folder holds only the blocking file, so the loader finds no module there.
        // The data folder is unusable in this row too, but the message expected is the one about
        // the module.
        binding.SetFactory(moduleMissing ? SessionBinding::Factory([empty](QString* error) {
            return SessionRecordLoader::Create({empty}, error);
        })
                                         : ModuleFactory());
        RecordSettings settings;
        settings.dataFolder = blocker.fileName() + QStringLiteral("/sessions");
        binding.SetSettings(settings);
        QSignalSpy failed(&binding, &SessionBinding::recordingFailed);
        QString message;
        {
            // Installed before connecting and removed at the end of this block, so it covers the
            // whole time in which the failure is reported.
            LogCapture log;
            QVERIFY(ConnectTo(instrument));
            QVERIFY(failed.wait(5000));
            // Leaves time for a second report before the count is checked.
            QTest::qWait(300);
            QCOMPARE(failed.size(), 1);
            message = failed.first().first().toString();
            QVERIFY2(message.contains(moduleMissing ? "Reinstall the program"
                                                    : "Choose another data folder"),
                     qPrintable(message));
            // The first 40 characters are enough to recognise the message, even in a log line that
            // adds to it or cuts it short. The check before this one makes sure that the message
            // is not empty.
            QCOMPARE(LogCapture::Containing(message.left(40)), QStringList());
        }
        QVERIFY(!binding.IsRecording());
    }

    // The window records its connection and shows it in the history plot; a
    // disk that fills up stops the record and the user is told once, however
    // many values still come.
    void windowRecordsShowsAndTellsFullDiskOnce() {
        QTemporaryDir folder;
        CSimBoard sim(Board());
        QVERIFY(sim.Start());
        RecordSettings settings;
        settings.dataFolder = folder.path();
        // Both settings are saved before the window is built, because it takes its data folder and
        // port from them.
        SaveRecordSettings(settings);
        SaveMainSettings(QStringLiteral("SIM1"), false);
        // Declared before the window, so it outlives it, and any message box raised up to the end
        // is caught.
        CFakePrompts prompts;
        auto dlg = std::make_unique<CPulsaverdeDlg>();
        // Before the board's answer comes: the window looks for the modules
        // next to the program, which a test is not.
        dlg->UseModulesFrom({QStringLiteral(PV_MODULE_DIR)});
        QCOMPARE(dlg->Recording().DataFolder(), folder.path());
        QSignalSpy started(&dlg->Recording(), &SessionBinding::sessionStarted);
        QSignalSpy failed(&dlg->Recording(), &SessionBinding::recordingFailed);
        QVERIFY(started.wait(5000));

        // A slot the user picks goes into the open session's header.
        PickEntry(dlg->Item<QComboBox>(MainDlg::IDC_SLOT2_KIND), int(SensorKind::Pressure));

        // History shows the session being recorded, following it.
        auto* history = dlg->findChild<QToolButton*>("historyButton");
        QVERIFY(history);
        history->click();
        QWidget* plot = dlg->HistoryWindow();
        QVERIFY(plot && plot->isWindow() && plot->isVisible());
        QCOMPARE(plot->metaObject()->className(), "HistoryPlot");
        // The plot names the file it opened in its title.
        QVERIFY2(plot->windowTitle().endsWith(QFileInfo(dlg->Recording().CurrentPath()).fileName()),
                 qPrintable(plot->windowTitle()));
        // The menu's "Open session..." lists the data folder, this session in it.
        QAction* browse = nullptr;
        for (QAction* action : history->menu()->actions()) {
            if (action->text() == "Open session...")
                browse = action;
        }
        QVERIFY(browse);
        // The list must open without blocking, since the following lines look at it while it is
        // still on screen.
        browse->trigger();
        auto* sessions = plot->findChild<QTableView*>("sessionTable");
        QVERIFY(sessions && sessions->isVisible());
        QVERIFY(sessions->model()->rowCount() >= 1);
        sessions->window()->close();

        // The status bar shows the record apart from the data log, uncoloured,
        // its size following the record with the clock's tick.
        const QRegularExpression recording(QStringLiteral("^Recording, (\\d+(\\.\\d)?) MB$"));
        // Called by hand so the pane is refreshed now instead of at the timer's next tick.
        dlg->OnTimer(1);
        const QRegularExpressionMatch before =
            recording.match(dlg->StatusText(CPulsaverdeDlg::kRecordPane));
        QVERIFY2(before.hasMatch(), qPrintable(dlg->StatusText(CPulsaverdeDlg::kRecordPane)));
        QVERIFY(!dlg->StatusWarns(CPulsaverdeDlg::kRecordPane));
        QCOMPARE(dlg->StatusToolTip(CPulsaverdeDlg::kRecordPane),
                 QDir::toNativeSeparators(dlg->Recording().CurrentPath()));
        QCOMPARE(dlg->StatusText(CPulsaverdeDlg::kMessagePane), QStringLiteral("Data log off"));
        QVERIFY(!dlg->StatusWarns(CPulsaverdeDlg::kMessagePane));
        // The pane shows at most one decimal, so a handful of values would not change the figure;
        // this many are sent in one go.
        std::vector<LinkSample> many(40'000);
        for (std::size_t i = 0; i < many.size(); ++i)
            many[i] = {SensorKind::Pressure, double(i), qint64(i) * 1000};
        emit dlg->Core().samplesTaken(many);
        // The macro evaluates its expression again on each try, so the lambda ticks the clock and
        // reads the pane afresh until the size has grown or ten seconds are over.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                dlg->OnTimer(1);
                const QRegularExpressionMatch now =
                    recording.match(dlg->StatusText(CPulsaverdeDlg::kRecordPane));
                return now.hasMatch() && now.captured(1).toDouble() > before.captured(1).toDouble();
            }(),
            10000);

        // A file size limit stands in for the full disk.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        QVERIFY(getrlimit(RLIMIT_FSIZE, &old) == 0);
        rlimit small = old;
        // Only the soft limit is lowered. The hard one stays, so the old value can be put back
        // without special rights.
        small.rlim_cur = 256 * 1024;
        QVERIFY(setrlimit(RLIMIT_FSIZE, &small) == 0);
        std::vector<LinkSample> burst(20'000);
        for (std::size_t i = 0; i < burst.size(); ++i)
            burst[i] = {SensorKind::Pressure, double(i), qint64(i) * 1000};
        QElapsedTimer waited;
        waited.start();
        // Keeps sending until the first failure is reported or 20 seconds have passed. The short
        // wait runs the event loop, so a report from another thread can be delivered.
        while (failed.isEmpty() && waited.elapsed() < 20'000) {
            emit dlg->Core().samplesTaken(burst);
            QTest::qWait(50);
        }
        // Another 100,000 values after the failure, none of which may bring a second report.
        for (int i = 0; i < 5; ++i) {
            emit dlg->Core().samplesTaken(burst);
            QTest::qWait(50);
        }
        // The limit holds for every file this process writes. It is lifted before the checks,
        // because a failed check leaves the function at once and would carry the limit into
        // whatever runs next.
        setrlimit(RLIMIT_FSIZE, &old);
        QCOMPARE(failed.size(), 1);
        QVERIFY(!dlg->Recording().IsRecording());
        const QWidget* notice = dlg->findChild<QWidget*>("recordNotice");
        // This test never calls show on the window, and isVisible depends on the parents too;
        // isHidden asks only about the notice itself.
        QVERIFY(notice && !notice->isHidden());
        QVERIFY(dlg->findChild<QLabel*>("recordNoticeText")->text().contains("What was recorded"));
        QVERIFY(prompts.boxes.isEmpty());  // nothing stopped the window
        // The record's pane says so in colour, why on hover; the data log's is untouched.
        QCOMPARE(dlg->StatusText(CPulsaverdeDlg::kRecordPane), QStringLiteral("Not recording"));
        QVERIFY(dlg->StatusWarns(CPulsaverdeDlg::kRecordPane));
        QVERIFY(dlg->StatusToolTip(CPulsaverdeDlg::kRecordPane).contains("What was recorded"));
        QCOMPARE(dlg->StatusText(CPulsaverdeDlg::kMessagePane), QStringLiteral("Data log off"));
        QVERIFY(!dlg->StatusWarns(CPulsaverdeDlg::kMessagePane));
        // The path still names the stopped record, which must open and hold the values written
        // before the limit was reached.
        SessionReader reader(dlg->Recording().CurrentPath());
        QVERIFY(reader.SampleCount() > 0);
        // The slot picked while the session was open is slot 2, the second entry here.
        QCOMPARE(reader.Meta().value("slots"),
                 QStringLiteral(R"(["none","pressure","none","none"])"));
        dlg->close();
    }
};

QTEST_MAIN(TestSessionRecord)
#include "tst_session_record.moc"
