// One user session with the real program: it runs as its own process on an
// Xvfb display and gets real X input (xdotool) while the simulated board records
// every command it receives. Where to click, and what the window should show
// there, is taken from a second, never shown main window built in this process
// with the same code and fonts on the same display, so no coordinate or picture
// is written down twice.

#include <xcb/xcb.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <memory>

#include "gui/MainDlgIds.h"
#include "gui/PulsaverdeDlg.h"
#include "gui/pages/ControlPage.h"
#include "gui/pages/ControlPageIds.h"
#include "gui/pages/DataLoggingPage.h"
#include "gui/pages/DataLoggingPageIds.h"
#include "gui/pages/RegulationPage.h"
#include "gui/pages/RegulationPageIds.h"
#include "gui/pages/TimerPage.h"
#include "gui/pages/TimerPageIds.h"
#include "gui/widgets/DialogTemplate.h"
#include "gui/widgets/TabCtrlEx.h"

namespace {

// Points at the QTemporaryDir that lives on the stack of main(). RootPath() dereferences it
// unchecked, so it may be called only between the assignment in main() and the end of main().
QTemporaryDir* g_root = nullptr;  // made before the application object exists

QString RootPath(const QString& name) {
    return g_root->filePath(name);
}

// Asks the window to close as a window manager's close button does.
bool SendDeleteWindow(quint32 window) {
    // A null display name makes xcb read DISPLAY, so the message goes to the same X server that
    // the program and xdotool use.
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection))
        return false;
    // The 0 for only_if_exists lets the server create an atom that it doesn't know yet. The reply
    // belongs to the caller and has to be freed; without a reply the result is XCB_ATOM_NONE.
    auto atom = [connection](const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(qstrlen(name)), name),
            nullptr);
        const xcb_atom_t value = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        free(reply);
        return value;
    };
    // Format 32 makes the server treat the data as 32-bit words: first the protocol atom, then a
    // timestamp. The event mask is empty when it is sent, which by the X protocol delivers it to
    // the client that created the window.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // Checked, so that the server has taken the request before we hang up: a
    // message only flushed is now and then lost with the connection.
    xcb_generic_error_t* error = xcb_request_check(
        connection, xcb_send_event_checked(connection, 0, window, XCB_EVENT_MASK_NO_EVENT,
                                           reinterpret_cast<const char*>(&event)));
    // xcb_request_check() returns null when the request succeeded, and free() accepts that null.
    const bool sent = error == nullptr;
    free(error);
    xcb_disconnect(connection);
    return sent;
}

}  // namespace

// The slots run in the order of their declaration and form one session, so they can't be reordered
// or run singly. The port chosen first carries all later commands, the two slots fix the columns
// of the data log, and the CH5 amplitude is compared with the settings after the close. Input goes
// to the real window through Click() and Key(); results come back through the simulator's record
// or a picture of the window.
class TestUserSession : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void picksTheSimulatedBoard();
    void showsPressureAndFlowInTwoSlots();
    void switchesCh5OnAndChangesItsAmplitude();
    void runsATimerCycleOnCh1();
    void logsAFewSecondsOfData();
    void runsTheRegulation();
    void closingSavesAndSwitchesTheBoardOff();

private:
    QString Xdo(const QStringList& args);
    void Click(const QPoint& local);
    void Key(const QStringList& keys);
    QPoint CentreOf(QWidget* widget) const;
    QPoint CentreOfId(int id) const;
    QPoint CentreOfPageItem(CPageBase* page, int id) const;
    void SelectTab(int index);
    QImage OnScreen(QWidget* modelWidget) const;
    bool WaitUntilShown(QWidget* modelWidget, const QList<QImage>& looks) const;
    QStringList Recorded() const;
    bool WaitForRecorded(const QString& command, int timeoutMs, int after = 0) const;
    int IndexOf(const QString& command, int after = 0) const;

    std::unique_ptr<QProcess> m_sim;
    std::unique_ptr<QProcess> m_program;
    std::unique_ptr<CPulsaverdeDlg> m_model;  // never shown: tells where the controls are
    // The X window id as the decimal text xdotool prints. It is passed back to xdotool as it is,
    // and converted to a number for xcb and for grabbing the screen.
    QString m_window;
    // Set from the last amplitude the board received in the CH5 test, and expected under
    // "Amplitude5" in the settings file once the program has ended.
    int m_ch5Amplitude = 0;
    // Screen position of the window, read once in initTestCase(). Click() adds it to each point,
    // so the window has to stay where it is for the whole run.
    QPoint m_origin;
    QProcessEnvironment m_env;
};

// Runs one xdotool command to its end and returns its trimmed output. A command that can't start
// or takes longer than 20 s gives an empty string, the same as one that prints nothing.
QString TestUserSession::Xdo(const QStringList& args) {
    QProcess xdo;
    xdo.start(QStringLiteral("xdotool"), args);
    if (!xdo.waitForFinished(20000))
        return {};
    return QString::fromLocal8Bit(xdo.readAllStandardOutput()).trimmed();
}

// Takes a point in main window coordinates: with the window at (100, 50), a local point (30, 20)
// is clicked at (130, 70) on the screen. The pauses give the program time to handle the pointer's
// arrival before the press, and the click before the next input, as xdotool doesn't report when
// the program has reacted.
void TestUserSession::Click(const QPoint& local) {
    const QPoint at = m_origin + local;
    Xdo({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())});
    QThread::msleep(100);
    Xdo({QStringLiteral("click"), QStringLiteral("1")});
    QThread::msleep(400);
}

// The keys go to whatever has the keyboard focus, so a Click() on the intended control comes
// first. They are typed 120 ms apart in one xdotool call.
void TestUserSession::Key(const QStringList& keys) {
    QStringList args{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("120")};
    args += keys;
    Xdo(args);
    QThread::msleep(400);
}

// mapTo() requires the widget to be a descendant of the model window. The result can go straight
// to Click(), because the model and the real window share one layout.
QPoint TestUserSession::CentreOf(QWidget* widget) const {
    return widget->mapTo(m_model.get(), widget->rect().center());
}

// An id without a control gives the point (0, 0), which Click() turns into the top left corner of
// the window.
QPoint TestUserSession::CentreOfId(int id) const {
    QWidget* widget = m_model->GetDlgItem(id);
    return widget != nullptr ? CentreOf(widget) : QPoint();
}

QPoint TestUserSession::CentreOfPageItem(CPageBase* page, int id) const {
    QWidget* widget = page->GetDlgItem(id);
    return widget != nullptr ? CentreOf(widget) : QPoint();
}

// tabRect() is in the tab bar's own coordinates, so its centre is mapped from the bar and not from
// the tab control. The index counts from 0 in the order of the tabs.
void TestUserSession::SelectTab(int index) {
    QTabBar* bar = m_model->TabCtrl()->TabBar();
    Click(bar->mapTo(m_model.get(), bar->tabRect(index).center()));
}

// What the program's window shows where the model has the widget.
QImage TestUserSession::OnScreen(QWidget* modelWidget) const {
    // The grab below takes its offset relative to the window, not to the screen, so m_origin plays
    // no part here.
    const QPoint at = modelWidget->mapTo(m_model.get(), QPoint(0, 0));
    // QImage compares format and size as well as pixels. Drawn() converts to RGB32 too; without
    // that, two pictures that look the same could count as different.
    return QGuiApplication::primaryScreen()
        ->grabWindow(m_window.toULongLong(), at.x(), at.y(), modelWidget->width(),
                     modelWidget->height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

// Waits until the window shows the widget as one of the pictures, which the
// model drew of itself in the expected states: the same code, fonts and display.
bool TestUserSession::WaitUntilShown(QWidget* modelWidget, const QList<QImage>& looks) const {
    QElapsedTimer clock;
    clock.start();
    // The window is compared at least once, then again after pauses of 200 ms until 10 s have
    // passed. A match has to be exact in each pixel, so the model widget must be in the same state
    // as the real one, down to its text and tick.
    do {
        if (looks.contains(OnScreen(modelWidget)))
            return true;
        QThread::msleep(200);
    } while (clock.elapsed() < 10000);
    return false;
}

namespace {
// grab() renders the widget into a pixmap without its window being on the screen, which is what
// makes a hidden model usable as the reference.
QImage Drawn(QWidget* widget) {
    return widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}
// Changes the model's field and leaves the text in it. The returned picture is a copy, so several
// expected looks can be made one after the other from the same field.
QImage FieldShowing(QLineEdit* field, const QString& text) {
    field->setText(text);
    return Drawn(field);
}
}  // namespace

// Reads the whole file afresh on each call, because the simulator goes on adding to it. While the
// file can't be opened the list is empty, which the waiting callers treat as nothing received yet.
QStringList TestUserSession::Recorded() const {
    QFile file(RootPath(QStringLiteral("received.txt")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromLatin1(file.readAll()).split(QLatin1Char('\n'));
    // A final line break leaves an empty part at the end of the split: "V\nDPON\n" gives "V",
    // "DPON" and "". Only that last part goes; an empty line further up keeps its place, so
    // indexes match the order of receipt.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Compares whole lines, so "RR" isn't found inside a longer command. The search includes the
// position "after" itself, and the result counts from the start of the record, or is -1.
int TestUserSession::IndexOf(const QString& command, int after) const {
    return Recorded().indexOf(command, after);
}

// Polls the record every 100 ms. To wait for something later than a line already found, callers
// pass that line's index plus one; to ignore all earlier tests, they pass the size the record had
// before the input.
bool TestUserSession::WaitForRecorded(const QString& command, int timeoutMs, int after) const {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        if (IndexOf(command, after) >= 0)
            return true;
        QThread::msleep(100);
    }
    return false;
}

void TestUserSession::initTestCase() {
    const QString runtime = RootPath(QStringLiteral("runtime"));
    const QString config = RootPath(QStringLiteral("config"));
    const QString work = RootPath(QStringLiteral("work"));
    for (const QString& dir : {runtime, config, work})
        QVERIFY(QDir().mkpath(dir));
    // The XDG convention wants a runtime directory that only its owner can access.
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // Short Timer cycle for CH1, stored as the Timer page keeps it.
    {
        // QSettings writes its file at the latest when it is destroyed, so the block makes sure
        // that the values are on disk before the program starts and reads them.
        QSettings settings(config + QStringLiteral("/Qeto/Pulsaverde.conf"), QSettings::IniFormat);
        settings.setValue(QStringLiteral("OnTime1"), 82802);
        settings.setValue(QStringLiteral("OffTime1"), 82802);
    }

    // The user's documents folder, where a bare data log name goes, is the
    // run's own; the program makes it when it first logs.
    {
        // user-dirs.dirs belongs in the directory that the program gets as XDG_CONFIG_HOME.
        // Leaving the block closes the file, and so flushes it, before the program is started.
        QFile userDirs(config + QStringLiteral("/user-dirs.dirs"));
        QVERIFY(userDirs.open(QIODevice::WriteOnly));
        userDirs.write("XDG_DOCUMENTS_DIR=\"" +
                       QFile::encodeName(RootPath(QStringLiteral("documents"))) + "\"\n");
    }

    // main() has already put the model's directories into this process's environment, and the copy
    // taken here contains them. Both variables are therefore overwritten for the child processes.
    // Simulator and program must get the same runtime directory, since the simulated port appears
    // in it.
    m_env = QProcessEnvironment::systemEnvironment();
    m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    // The session record of this run stays beside its settings.
    m_env.insert(QStringLiteral("XDG_DATA_HOME"), config + QStringLiteral("/data"));

    m_sim = std::make_unique<QProcess>();
    m_sim->setProcessEnvironment(m_env);
    // Only the error output is forwarded. Standard output stays with this QProcess, since
    // waitForReadyRead() below takes the simulator's first output as the sign that it is up.
    m_sim->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_sim->start(QStringLiteral(PV_SIM_PATH),
                 {QStringLiteral("--name"), QStringLiteral("SIM1"), QStringLiteral("--drivers"),
                  QStringLiteral("4AST"), QStringLiteral("--period-ms"), QStringLiteral("100"),
                  QStringLiteral("--record"), RootPath(QStringLiteral("received.txt"))});
    QVERIFY(m_sim->waitForStarted());
    QVERIFY(m_sim->waitForReadyRead(10000));
    QVERIFY(QFileInfo::exists(runtime + QStringLiteral("/pulsaverde-ports/SIM1")));

    m_program = std::make_unique<QProcess>();
    m_program->setProcessEnvironment(m_env);
    // The program starts in an otherwise unused directory, so that the logging test can tell
    // whether a file was wrongly placed in the working directory.
    m_program->setWorkingDirectory(work);
    m_program->setProcessChannelMode(QProcess::ForwardedChannels);
    m_program->start(QStringLiteral(PV_PROGRAM_PATH), {});
    QVERIFY(m_program->waitForStarted());

    const QString pid = QString::number(m_program->processId());
    QElapsedTimer clock;
    clock.start();
    // A started process has no window at once, so the search is repeated for up to 30 s. If
    // several windows match, the first line of the output is used.
    while (m_window.isEmpty() && clock.elapsed() < 30000) {
        m_window =
            Xdo({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                 pid, QStringLiteral("--name"), QStringLiteral("Pulsaverde")})
                .section(QLatin1Char('\n'), 0, 0);
        if (m_window.isEmpty())
            QThread::msleep(200);
    }
    QVERIFY2(!m_window.isEmpty(), "the main window did not appear");
    QThread::msleep(800);  // let it settle at its place

    const QString geometry =
        Xdo({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), m_window});
    // The output has lines such as "X=100" and "Y=50", which give the origin (100, 50). The
    // optional minus sign covers a window that begins left of or above the screen.
    const auto x = QRegularExpression(QStringLiteral("X=(-?\\d+)")).match(geometry);
    const auto y = QRegularExpression(QStringLiteral("Y=(-?\\d+)")).match(geometry);
    QVERIFY2(x.hasMatch() && y.hasMatch(), qPrintable(geometry));
    m_origin = QPoint(x.captured(1).toInt(), y.captured(1).toInt());

    m_model = std::make_unique<CPulsaverdeDlg>();
}

void TestUserSession::cleanupTestCase() {
    m_model.reset();
    // Normally the program has already ended in the closing test. It still runs here if that test
    // failed or wasn't reached, and is then killed without the orderly close.
    if (m_program && m_program->state() != QProcess::NotRunning) {
        m_program->kill();
        m_program->waitForFinished(5000);
    }
    if (m_sim && m_sim->state() != QProcess::NotRunning) {
        // The simulator is first asked to end, and is killed only if it hasn't done so within 5 s.
        m_sim->terminate();
        if (!m_sim->waitForFinished(5000))
            m_sim->kill();
    }
}

void TestUserSession::picksTheSimulatedBoard() {
    const QString title = Xdo({QStringLiteral("getwindowname"), m_window});
    QVERIFY2(title.startsWith(QStringLiteral("Pulsaverde App ")), qPrintable(title));
    QVERIFY2(title.endsWith(QStringLiteral(" - Tervane Fluidik GmbH")), qPrintable(title));

    // The list drops down freshly filled: "NONE", then the ports, SIM1 last.
    Click(CentreOfId(MainDlg::IDC_PORT));
    // End jumps to the last entry however many other ports the machine has, so the choice doesn't
    // depend on a count of Down keys.
    Key({QStringLiteral("End"), QStringLiteral("Return")});

    QVERIFY2(WaitForRecorded(QStringLiteral("V"), 10000), "the board was not asked for its date");
    // The search begins at the place of "V", so a matching line received before it doesn't count.
    QVERIFY2(WaitForRecorded(QString(), 10000, IndexOf(QStringLiteral("V"))),
             "the board was not asked for its drivers");

    // The board's firmware date and its four drivers (4AST) appear in the panel.
    auto* firmware = m_model->Item<QLabel>(MainDlg::IDC_FIRMWARE);
    QVERIFY(firmware != nullptr);
    // The model gets the value that the real window is expected to show, and its picture then
    // serves as the reference.
    firmware->setText(QStringLiteral("20230317"));
    QVERIFY2(WaitUntilShown(firmware, {Drawn(firmware)}), "the firmware date is not shown");
    for (int id : MainDlg::kDriverIds) {
        auto* box = m_model->Item<QCheckBox>(id);
        QVERIFY(box != nullptr);
        box->setChecked(true);
        QVERIFY2(WaitUntilShown(box, {Drawn(box)}), qPrintable(box->text() + " is not ticked"));
    }
}

void TestUserSession::showsPressureAndFlowInTwoSlots() {
    Click(CentreOfId(MainDlg::IDC_SLOT1_KIND));
    // Down moves on from the entry chosen at that moment, so the number of keys depends on the
    // slot's starting entry. Two steps reach pressure here; one step reaches flow in the second
    // slot.
    Key({QStringLiteral("Down"), QStringLiteral("Down"), QStringLiteral("Return")});
    QVERIFY2(WaitForRecorded(QStringLiteral("DPON"), 10000), "slot 1 did not switch pressure on");

    Click(CentreOfId(MainDlg::IDC_SLOT2_KIND));
    Key({QStringLiteral("Down"), QStringLiteral("Return")});
    QVERIFY2(WaitForRecorded(QStringLiteral("DFON"), 10000), "slot 2 did not switch flow on");

    // Their values: no pump runs yet, so no flow, and a pressure of a few mbar of noise.
    auto* pressure = m_model->Item<QLineEdit>(MainDlg::kSlotValueIds[0]);
    auto* flow = m_model->Item<QLineEdit>(MainDlg::kSlotValueIds[1]);
    QVERIFY(pressure != nullptr && flow != nullptr);
    QVERIFY2(WaitUntilShown(flow, {FieldShowing(flow, QStringLiteral("0 ul/min"))}),
             "slot 2 does not show the flow");
    // The reading is noisy, so each of three pictures is accepted. One poll at which the window
    // shows any of them is enough.
    QVERIFY2(WaitUntilShown(pressure, {FieldShowing(pressure, QStringLiteral("0 mbar")),
                                       FieldShowing(pressure, QStringLiteral("1 mbar")),
                                       FieldShowing(pressure, QStringLiteral("2 mbar"))}),
             "slot 1 does not show the pressure");
}

void TestUserSession::switchesCh5OnAndChangesItsAmplitude() {
    CControlPage* control = m_model->ControlPage();
    SelectTab(0);
    // The record's length before the click. Lines up to here stem from earlier tests and are cut
    // off below.
    const int before = Recorded().size();
    auto ch5Amplitudes = [this, before] {
        QList<int> values;
        for (const QString& line : Recorded().mid(before)) {
            // "P5V150" gives 150 from its fourth character on, while "P5OFF" doesn't match the
            // prefix and is left out.
            if (line.startsWith(QStringLiteral("P5V")))
                values << line.mid(3).toInt();
        }
        return values;
    };
    // Returns whatever has arrived by the time the count is reached or 10 s are over, so the
    // callers have to check the size before they use an element.
    auto waitForCh5 = [&ch5Amplitudes](int count) {
        QElapsedTimer clock;
        clock.start();
        while (ch5Amplitudes().size() < count && clock.elapsed() < 10000)
            QThread::msleep(100);
        return ch5Amplitudes();
    };

    // With a kv-Salva on CH5 the amplitude is at most 150.
    Click(CentreOfPageItem(control, ControlPageIds::kOnOffButton[4]));
    QList<int> sent = waitForCh5(1);
    QVERIFY2(!sent.isEmpty(), "CH5 was not switched on with its amplitude");
    QCOMPARE(sent.first(), 150);

    // A click left of the handle pages the amplitude down; the update loop sends it.
    QWidget* slider = control->GetDlgItem(ControlPageIds::kAmplitudeTrackBar[4]);
    QVERIFY(slider != nullptr);
    // The amplitude stands at its maximum, so the handle is at the right end and a quarter of the
    // width lies well to its left. On a slider of 200 by 30 pixels the click goes to (50, 15).
    Click(slider->mapTo(m_model.get(), QPoint(slider->width() / 4, slider->height() / 2)));
    sent = waitForCh5(2);
    QVERIFY2(sent.size() >= 2, "the changed CH5 amplitude did not reach the board");
    QVERIFY2(sent.at(1) >= 1 && sent.at(1) < 150, qPrintable(QString::number(sent.at(1))));
    // The last value is kept, not the second, because the settings can only hold the latest
    // amplitude if the slider caused more than one command.
    m_ch5Amplitude = sent.last();
}

void TestUserSession::runsATimerCycleOnCh1() {
    CTimerPage* timer = m_model->TimerPage();
    SelectTab(1);
    const int before = Recorded().size();
    Click(CentreOfPageItem(timer, TimerPageIds::kActiveButton[0]));

    // On 2 s, off 2 s: on at the click, off after about 2-3 s, on again after 2-3 s more.
    QVERIFY2(WaitForRecorded(QStringLiteral("P1V250"), 10000, before), "CH1 was not switched on");
    // Each search starts behind the previous find, which proves the order and not just the
    // presence. If "P1V250" is at 20, "P1OFF" is sought from 21; found at 23, it makes the next
    // search start at 24.
    const int on = IndexOf(QStringLiteral("P1V250"), before);
    QVERIFY2(WaitForRecorded(QStringLiteral("P1OFF"), 10000, on + 1), "CH1 was not switched off");
    const int off = IndexOf(QStringLiteral("P1OFF"), on + 1);
    QVERIFY2(WaitForRecorded(QStringLiteral("P1V250"), 10000, off + 1),
             "CH1 was not switched on again");

    // Stopping the schedule switches the channel off.
    const int running = Recorded().size();
    // The same button that started the schedule stops it. The search starts at the record's length
    // just before this click, so the switching off seen earlier in the cycle can't satisfy it.
    Click(CentreOfPageItem(timer, TimerPageIds::kActiveButton[0]));
    QVERIFY2(WaitForRecorded(QStringLiteral("P1OFF"), 10000, running),
             "stopping the schedule did not switch CH1 off");
}

void TestUserSession::logsAFewSecondsOfData() {
    CDataLoggingPage* logging = m_model->DataLoggingPage();
    SelectTab(3);
    Click(CentreOfPageItem(logging, DataLoggingPageIds::kStart));
    // At one row per second this leaves time for the two rows checked below, with some margin for
    // a slow start.
    QThread::msleep(3600);
    Click(CentreOfPageItem(logging, DataLoggingPageIds::kStop));

    QFile file(RootPath(QStringLiteral("documents/DataLogging.txt")));
    QVERIFY2(file.open(QIODevice::ReadOnly), "no log file in the documents folder");
    QVERIFY(!QFileInfo::exists(RootPath(QStringLiteral("work/DataLogging.txt"))));
    const QList<QByteArray> lines = file.readAll().split('\n');
    // Four heading lines, two rows and the empty part after the last line break make seven.
    // Splitting at "\n" alone leaves the "\r" of each line in place, which is why the expected
    // texts end with it.
    QVERIFY2(lines.size() >= 7, "fewer than two rows were logged");
    QVERIFY(lines[0].startsWith("Start time:\t "));
    QCOMPARE(lines[1], QByteArray("\r"));
    QCOMPARE(lines[2], QByteArray("Sampling rate: 1s\r"));
    // The columns follow the slots of the main window: pressure and flow as chosen in the earlier
    // test, and two slots left at NONE.
    QCOMPARE(lines[3], QByteArray("Time [#]\tPressure [mbar]\tLiq. Flow [ul/min]\tNONE\tNONE\t\r"));
    QVERIFY(lines[4].startsWith("1\t"));
    // Four tabs separate the row number and the four slot values. The heading has a fifth one
    // behind its last name.
    QCOMPARE(lines[4].count('\t'), 4);
    QVERIFY(lines[5].startsWith("2\t"));
    // The pressure column carries the board's live values, not zeros.
    QVERIFY2(lines[5].split('\t').at(1).toDouble() > 0.0, lines[5].constData());
}

void TestUserSession::runsTheRegulation() {
    CRegulationPage* regulation = m_model->RegulationPage();
    SelectTab(4);
    const int before = Recorded().size();

    // "Low Direct Flow": the board has a kv-Salva and the flow stream is on.
    Click(CentreOfPageItem(regulation, RegulationPageIds::kFlowControlType));
    Key({QStringLiteral("Down"), QStringLiteral("Return")});
    QVERIFY2(WaitForRecorded(QStringLiteral("RSLF"), 10000, before), "no regulation selected");

    Click(CentreOfPageItem(regulation, RegulationPageIds::kTarget));
    // Ctrl+A selects the old target, so the digits replace it instead of being added to it; the
    // board must then receive exactly "RT300".
    Key({QStringLiteral("ctrl+a"), QStringLiteral("3"), QStringLiteral("0"), QStringLiteral("0")});
    Click(CentreOfPageItem(regulation, RegulationPageIds::kSet));
    QVERIFY2(WaitForRecorded(QStringLiteral("RT300"), 10000, before), "the target was not set");

    Click(CentreOfPageItem(regulation, RegulationPageIds::kStart));
    QVERIFY2(WaitForRecorded(QStringLiteral("RR"), 10000, before), "the regulation did not start");
    Click(CentreOfPageItem(regulation, RegulationPageIds::kStop));
    QVERIFY2(WaitForRecorded(QStringLiteral("RP"), 10000, before), "the regulation did not stop");
}

void TestUserSession::closingSavesAndSwitchesTheBoardOff() {
    const int before = Recorded().size();
    QVERIFY(SendDeleteWindow(m_window.toUInt()));
    if (!m_program->waitForFinished(20000)) {
        // Whatever holds it up is most likely on the screen.
        const QString picture = QDir::current().filePath(QStringLiteral("user_session_close.png"));
        // Window 0 stands for the whole screen, so a message box in the way is in the picture too.
        // It is saved in the current directory because the temporary root is deleted when main()
        // ends.
        QGuiApplication::primaryScreen()->grabWindow(0).save(picture);
        QFAIL(qPrintable(QStringLiteral("the program did not end after its close; the screen: ") +
                         picture));
    }
    QCOMPARE(m_program->exitStatus(), QProcess::NormalExit);

    // Streams off in the link's order, then all pumps off.
    const QStringList after = Recorded().mid(before);
    const int pressureOff = after.indexOf(QStringLiteral("DPOFF"));
    const int flowOff = after.indexOf(QStringLiteral("DFOFF"));
    const int pumpsOff = after.indexOf(QStringLiteral("POFF"));
    // A missing command has the index -1. Testing only the first against 0 is enough, since each
    // of the others must be greater than the one before: 0, 1, 2 passes, 0, 1, -1 fails.
    QVERIFY2(pressureOff >= 0 && flowOff > pressureOff && pumpsOff > flowOff,
             qPrintable(after.join(QLatin1Char(' '))));

    // Read only after the process has ended, when the program can no longer change the file.
    QSettings settings(RootPath(QStringLiteral("config/Qeto/Pulsaverde.conf")),
                       QSettings::IniFormat);
    QCOMPARE(settings.value(QStringLiteral("Comport")).toString(), QStringLiteral("SIM1"));
    QCOMPARE(settings.value(QStringLiteral("Amplitude5")).toInt(), m_ch5Amplitude);
    QCOMPARE(settings.value(QStringLiteral("OnTime1")).toInt(), 82802);
}

int main(int argc, char* argv[]) {
    // Declared first and so destroyed last: the directory outlasts the application and the test
    // object, whose processes and model use it.
    QTemporaryDir root;
    if (!root.isValid())
        return 1;
    g_root = &root;
    // The never shown model window lives apart from the program's settings and ports.
    const QString modelConfig = root.filePath(QStringLiteral("model-config"));
    const QString modelRuntime = root.filePath(QStringLiteral("model-runtime"));
    QDir().mkpath(modelConfig);
    QDir().mkpath(modelRuntime);
    QFile::setPermissions(modelRuntime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Set before QApplication is created, so that everything in this process sees the model's
    // directories from the start.
    qputenv("XDG_CONFIG_HOME", modelConfig.toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", modelRuntime.toLocal8Bit());

    QApplication app(argc, argv);
    // Has to come before initTestCase() builds the model, whose pictures are compared pixel by
    // pixel with the program's text.
    CDialogTemplate::InstallFontSubstitutions();
    TestUserSession test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_user_session.moc"
