// The Info dialog against the simulated board: firmware display, LED blink and
// the firmware update with a fake flashing tool, both as an object and as a
// real program in a package folder.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "SimBoard.h"
#include "core/FirmwarePackage.h"
#include "core/Instrument.h"
#include "gui/info/FlashTool.h"
#include "gui/info/InfoDialog.h"
#include "gui/info/InfoDlgIds.h"
#include "gui/widgets/DialogTemplate.h"
#include "link/DeviceLink.h"
#include "link/PortNames.h"
#include "support/AwaitFuture.h"
#include "support/FakePrompts.h"
#include "support/StdoutCapture.h"
#include "support/TestEnvironment.h"
#include "support/TraceCapture.h"

using namespace InfoDlgIds;

namespace {

constexpr int kFirstDate = 20230317;
constexpr int kFlashedDate = 20240501;

// Stands in for the tool; can look at the board while "flashing".
class CFakeFlashTool final : public IFlashTool {
public:
    FlashToolResult Run(const QString& program_, const QStringList& arguments_,
                        const QString& workingDirectory_, QWidget*) override {
        ++runs;
        program = program_;
        arguments = arguments_;
        workingDirectory = workingDirectory_;
        if (whileRunning)
            whileRunning();
        return result;
    }

    int runs = 0;
    QString program;
    QStringList arguments;
    QString workingDirectory;
    std::function<void()> whileRunning;
    FlashToolResult result = [] {
        FlashToolResult ok;
        ok.started = true;
        return ok;
    }();
};

struct Rig {
    Rig() : sim(Options()) {}
    ~Rig() { sim.Stop(); }

    static SimOptions Options() {
        SimOptions options;
        options.firmwareDate = kFirstDate;
        options.streamPeriodMs = 1000;
        return options;
    }

    bool Connect() {
        if (!sim.Start())
            return false;
        const QFuture<bool> connected = core.Connect(QStringLiteral("SIM1"));
        if (!AwaitFuture(connected) || !connected.result())
            return false;
        // The connect's own all-off is not what a test looks at.
        Flush();
        return true;
    }

    // What the board received since the last call (marker at the end).
    QStringList Flush() {
        const bool wasOpen = !link.portName.isEmpty();
        if (!wasOpen)
            return sim.Received();
        link.ToggleLed();
        if (!sim.WaitForReceived(QStringLiteral("LEDTOGGLE"), 10000))
            return {"<board silent>"};
        QStringList received = sim.Received();
        received.removeAll(QStringLiteral("LEDTOGGLE"));
        sim.ClearReceived();
        return received;
    }

    CSimBoard sim;
    Instrument core;
    CDeviceLink& link = core.Link();
    CFakePrompts prompts;
};

// How often the gate let the command through for the sender name.
qsizetype Recorded(Instrument& core, BoardCommand::Op op, const QString& sender) {
    const std::deque<CommandRecord>& history = core.Gate().History();
    return std::count_if(history.begin(), history.end(), [&](const CommandRecord& record) {
        return record.command.op == op && record.sourceName == sender && record.verdict.allowed;
    });
}

// The gate's all-off as the board receives it (valves to their safe position: closed).
QStringList AllOffLines() {
    return {"P1OFF", "P2OFF", "P3OFF", "P4OFF", "P5OFF", "P6OFF", "RP", "V1OFF", "V2OFF"};
}

// An update's lines on the wire: everything off and the port released, the
// board identified again, everything off as at every connect.
QStringList UpdateLines() {
    return AllOffLines() + QStringList{"POFF", "V", ""} + AllOffLines();
}

// A package folder; the tool is a shell script that records how it was run.
class CPackage {
public:
    explicit CPackage(const QString& name = QStringLiteral("package")) {
        folder = QDir(m_root.path()).filePath(name);
        QDir().mkpath(folder);
        for (const char* file :
             {"bootloader_qio_80m.bin", "boot_app0.bin", "app.ino.bin", "app.ino.partitions.bin"})
            Write(QString::fromLatin1(file), "\xe9 image");
    }

    void Write(const QString& name, const QByteArray& content) {
        QFile file(QDir(folder).filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    void Remove(const QString& name) { QFile::remove(QDir(folder).filePath(name)); }

    // The tool prints esptool-like output, records its arguments (one a line),
    // its working folder and NO_COLOR, then ends with the code or a signal.
    void WriteTool(const QString& ending, bool executable = true) {
        const QString record = m_record.path();
        const QString script =
            QStringLiteral(
                "#!/bin/sh\n"
                "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '%1/args'\n"
                "pwd -P > '%1/cwd'\n"
                "printf '%s\\n' \"$NO_COLOR\" > '%1/nocolor'\n"
                "printf 'Connecting....\\r\\nWriting at 0x00010000... (50 %%)\\r'\n"
                "printf 'Writing at 0x00020000... (100 %%)\\r\\n'\n"
                "echo 'last words of the tool'\n"
                "%2\n")
                .arg(record, ending);
        Write(FlashToolName(), script.toUtf8());
        QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner;
        if (executable)
            permissions |= QFile::ExeOwner;
        QFile::setPermissions(QDir(folder).filePath(FlashToolName()), permissions);
    }

    QStringList Recorded(const char* what) const {
        QFile file(QDir(m_record.path()).filePath(QString::fromLatin1(what)));
        if (!file.open(QIODevice::ReadOnly))
            return {"<not run>"};
        QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }

    QString folder;

private:
    QTemporaryDir m_root;
    QTemporaryDir m_record;
};

QString ConfirmText(const QString& base) {
    return QStringLiteral("Firmware-update package found: <") + base +
           QStringLiteral(">.\nAre you sure you want to update ? ");
}

// Starts the update as the button does and waits until the link has released
// the port, the tool has run and the link has connected again.
bool RunUpdate(CInfoDialog& dialog) {
    QSignalSpy finished(&dialog, &CInfoDialog::updateFinished);
    dialog.OnUpdate();
    return finished.count() == 1 || finished.wait(15000);
}

QString Shown(const CInfoDialog& dialog) {
    return dialog.Item<QLabel>(kFirmwareVersion)->text();
}

bool UpdateEnabled(const CInfoDialog& dialog) {
    return dialog.GetDlgItem(kUpdate)->isEnabled();
}

}  // namespace

class InfoDialogTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void showsNotConnectedBeforeAnyBoard();
    void blinksTheLedWhileOpen();
    void incompletePackageChangesNothing_data();
    void incompletePackageChangesNothing();
    void declinedUpdateSendsNothing_data();
    void declinedUpdateSendsNothing();
    void updateReleasesThePortAndReconnects_data();
    void updateReleasesThePortAndReconnects();
    void boardGoneAfterUpdateShowsNotConnected();
    void toolRunsAsAProgramInThePackageFolder_data();
    void toolRunsAsAProgramInThePackageFolder();
    void toolThatCannotStartIsShown();
    void takesTheFocusWhenActivatedAgain();
    void textsAreShownWhole();
    void closingWaitsForTheReconnection();

private:
    QTemporaryDir m_home;
    QTemporaryDir m_runtime;
};

void InfoDialogTest::initTestCase() {
    IsolateEnvironment(m_home, m_runtime);
    // The fonts the program itself takes.
    CDialogTemplate::InstallFontSubstitutions();
    CaptureTraceLines();
}

void InfoDialogTest::init() {
    CapturedTraces().clear();
}

void InfoDialogTest::showsNotConnectedBeforeAnyBoard() {
    Instrument core;
    CInfoDialog dialog(&core);
    QCOMPARE(Shown(dialog), QStringLiteral("<not connected>"));
    QVERIFY(!UpdateEnabled(dialog));
    QVERIFY(!dialog.IsLedTimerActive());
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Info"));
    // The links open the maker's pages in the browser.
    auto* datasheet = dialog.Item<QLabel>(kDatasheetLink);
    QVERIFY(datasheet->openExternalLinks());
    QCOMPARE(datasheet->toolTip(), QStringLiteral("Pulsaverde2_Datasheet.pdf"));
    QVERIFY(dialog.Item<QLabel>(kWebsiteLink)->openExternalLinks());
}

void InfoDialogTest::blinksTheLedWhileOpen() {
    Rig rig;
    QVERIFY(rig.Connect());
    CInfoDialog dialog(&rig.core);
    QCOMPARE(Shown(dialog), QString::number(kFirstDate));
    QVERIFY(UpdateEnabled(dialog));

    dialog.show();
    QTest::qWait(2500);
    const int toggles = rig.sim.LedToggles();
    QVERIFY2(toggles >= 2, qPrintable(QString::number(toggles)));
    // Every blink passed the gate, named after the dialog.
    QVERIFY(Recorded(rig.core, BoardCommand::Op::ToggleLed, QStringLiteral("Info")) >= 2);

    dialog.reject();
    QVERIFY(!dialog.IsLedTimerActive());
    QTest::qWait(1300);
    QCOMPARE(rig.sim.LedToggles(), toggles);
}

void InfoDialogTest::incompletePackageChangesNothing_data() {
    QTest::addColumn<QString>("remove");
    QTest::addColumn<QString>("add");
    QTest::newRow("no boot_app0.bin") << "boot_app0.bin"
                                      << "";
    QTest::newRow("partition table of another image") << "app.ino.partitions.bin"
                                                      << "other.ino.partitions.bin";
    QTest::newRow("no tool") << FlashToolName() << "";
}

void InfoDialogTest::incompletePackageChangesNothing() {
    QFETCH(QString, remove);
    QFETCH(QString, add);
    Rig rig;
    QVERIFY(rig.Connect());
    CPackage package;
    package.WriteTool(QStringLiteral("exit 0"));
    package.Remove(remove);
    if (!add.isEmpty())
        package.Write(add, "table");
    CFakeFlashTool tool;
    CInfoDialog dialog(&rig.core);
    dialog.SetFlashTool(&tool);
    rig.prompts.folder = package.folder;

    QTest::mouseClick(dialog.Item<QPushButton>(kUpdate), Qt::LeftButton);

    QCOMPARE(rig.prompts.folderRequests, 1);
    QCOMPARE(rig.prompts.boxes.size(), 1);
    QCOMPARE(rig.prompts.boxes[0].text, QStringLiteral("Missing files for Firmware-update"));
    QCOMPARE(rig.prompts.boxes[0].caption, QCoreApplication::applicationName());
    QCOMPARE(rig.prompts.boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(tool.runs, 0);
    QCOMPARE(rig.link.portName, QStringLiteral("SIM1"));
    QCOMPARE(rig.Flush(), QStringList());
}

void InfoDialogTest::declinedUpdateSendsNothing_data() {
    QTest::addColumn<QMessageBox::StandardButton>("answer");
    QTest::addColumn<QString>("ret");
    QTest::newRow("No") << QMessageBox::No << "Ret: 7";
    QTest::newRow("Cancel") << QMessageBox::Cancel << "Ret: 2";
}

void InfoDialogTest::declinedUpdateSendsNothing() {
    QFETCH(QMessageBox::StandardButton, answer);
    QFETCH(QString, ret);
    Rig rig;
    QVERIFY(rig.Connect());
    CPackage package;
    package.WriteTool(QStringLiteral("exit 0"));
    CFakeFlashTool tool;
    CInfoDialog dialog(&rig.core);
    dialog.SetFlashTool(&tool);
    rig.prompts.folder = package.folder;
    rig.prompts.answers = {answer};

    dialog.OnUpdate();

    QCOMPARE(rig.prompts.boxes.size(), 1);
    QCOMPARE(rig.prompts.boxes[0].text, ConfirmText(QStringLiteral("app")));
    QCOMPARE(rig.prompts.boxes[0].caption, QStringLiteral("Are you sure?"));
    QCOMPARE(rig.prompts.boxes[0].icon, QMessageBox::Question);
    QCOMPARE(rig.prompts.boxes[0].buttons,
             QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    QCOMPARE(tool.runs, 0);
    const qsizetype aborted = CapturedTraces().indexOf(QStringLiteral("Update Aborted"));
    QVERIFY(aborted >= 0);
    QCOMPARE(CapturedTraces().value(aborted + 1), ret);
    QVERIFY(rig.link.IsPortOpen());
    QCOMPARE(rig.Flush(), QStringList());
}

void InfoDialogTest::updateReleasesThePortAndReconnects_data() {
    QTest::addColumn<bool>("portClosedBefore");
    QTest::newRow("board connected") << false;
    // The main window closed the port; the date of the last board is still known.
    QTest::newRow("port closed by the main window") << true;
}

void InfoDialogTest::updateReleasesThePortAndReconnects() {
    QFETCH(bool, portClosedBefore);
    Rig rig;
    QVERIFY(rig.Connect());
    if (portClosedBefore) {
        QVERIFY(AwaitFuture(rig.link.Disconnect()));
        QVERIFY(rig.sim.WaitForReceived(QStringLiteral("POFF"), 10000));
        rig.sim.ClearReceived();
    }
    CPackage package;
    package.WriteTool(QStringLiteral("exit 0"));
    CFakeFlashTool tool;
    bool releasedWhileRunning = false;
    tool.whileRunning = [&] {
        rig.link.PollReplies();  // what the link's thread holds now
        releasedWhileRunning = rig.link.portName.isEmpty() && !rig.link.IsPortOpen();
        rig.sim.SetFirmwareDate(kFlashedDate);
    };
    CInfoDialog dialog(&rig.core);
    QCOMPARE(Shown(dialog), QString::number(kFirstDate));
    QVERIFY(UpdateEnabled(dialog));
    dialog.SetFlashTool(&tool);
    rig.prompts.folder = package.folder;
    rig.prompts.answers = {QMessageBox::Yes};
    QSignalSpy finished(&dialog, &CInfoDialog::updateFinished);

    dialog.OnUpdate();
    // The tool waits until the link's thread has released the port; meanwhile
    // the update cannot be started twice.
    QCOMPARE(tool.runs, 0);
    QVERIFY(!UpdateEnabled(dialog));
    QVERIFY(finished.wait(15000));

    QCOMPARE(tool.runs, 1);
    QVERIFY(releasedWhileRunning);
    QCOMPARE(tool.program, QDir(package.folder).filePath(FlashToolName()));
    QCOMPARE(tool.workingDirectory, package.folder);
    const QString port = portClosedBefore ? QString() : DevicePathFor(QStringLiteral("SIM1"));
    QCOMPARE(tool.arguments, FlashArguments(port, CheckFirmwarePackage(package.folder)));
    QVERIFY(tool.arguments.contains(QStringLiteral("app.ino.bin")));
    // The trace shows the command line as far as a trace line reaches.
    const QString commandLine = tool.program + QLatin1Char(' ') + tool.arguments.join(' ');
    QVERIFY(CapturedTraces().contains(commandLine.left(255)));

    // Back on the last port, identified anew.
    QCOMPARE(rig.link.portName, QStringLiteral("SIM1"));
    // With the port closed before, there is no board to switch off or release.
    const QStringList expected =
        portClosedBefore ? QStringList{"V", ""} + AllOffLines() : UpdateLines();
    QCOMPARE(rig.Flush(), expected);
    QCOMPARE(Shown(dialog), QString::number(kFlashedDate));
    QVERIFY(UpdateEnabled(dialog));
    QVERIFY(dialog.IsLedTimerActive());
    QCOMPARE(rig.prompts.boxes.size(), 1);  // the confirmation only
    // The release and the reconnection are in the gate's history (and so in
    // the session record); with no board there was nothing to switch off.
    QCOMPARE(Recorded(rig.core, BoardCommand::Op::AllOff, QStringLiteral("firmware update")),
             portClosedBefore ? 0 : 1);
    QVERIFY(Recorded(rig.core, BoardCommand::Op::AllOff, QStringLiteral("board connected")) >= 2);
}

void InfoDialogTest::boardGoneAfterUpdateShowsNotConnected() {
    Rig rig;
    QVERIFY(rig.Connect());
    CPackage package;
    package.WriteTool(QStringLiteral("exit 0"));
    CFakeFlashTool tool;
    // The board's port disappears while the tool runs (a new USB name, say).
    tool.whileRunning = [&] { rig.sim.Stop(); };
    CInfoDialog dialog(&rig.core);
    dialog.SetFlashTool(&tool);
    rig.prompts.folder = package.folder;
    rig.prompts.answers = {QMessageBox::Yes};

    QVERIFY(RunUpdate(dialog));

    QCOMPARE(tool.runs, 1);
    QVERIFY(rig.link.portName.isEmpty());
    QCOMPARE(Shown(dialog), QStringLiteral("<not connected>"));
    QVERIFY(!UpdateEnabled(dialog));
}

void InfoDialogTest::toolRunsAsAProgramInThePackageFolder_data() {
    QTest::addColumn<QString>("ending");
    QTest::addColumn<QString>("failure");  // empty: success, no message
    QTest::newRow("flashed") << "exit 0"
                             << "";
    QTest::newRow("tool fails") << "exit 2"
                                << "exit code 2";
    QTest::newRow("tool crashes") << "kill -SEGV $$"
                                  << "crashed";
}

void InfoDialogTest::toolRunsAsAProgramInThePackageFolder() {
    QFETCH(QString, ending);
    QFETCH(QString, failure);
    Rig rig;
    QVERIFY(rig.Connect());
    // Blanks, quotes and a semicolon: the folder must reach the tool unchanged.
    CPackage package(QStringLiteral("fw \"v2\" 'x'; touch injected"));
    package.WriteTool(ending);
    CInfoDialog dialog(&rig.core);
    rig.prompts.folder = package.folder;
    rig.prompts.answers = {QMessageBox::Yes};

    QVERIFY(RunUpdate(dialog));

    QCOMPARE(package.Recorded("args"), FlashArguments(DevicePathFor(QStringLiteral("SIM1")),
                                                      CheckFirmwarePackage(package.folder)));
    QCOMPARE(package.Recorded("cwd"), QStringList{QFileInfo(package.folder).canonicalFilePath()});
    QCOMPARE(package.Recorded("nocolor"), QStringList{"1"});
    QVERIFY(!QFileInfo::exists(QDir(package.folder).filePath("injected")));

    if (failure.isEmpty()) {
        QCOMPARE(rig.prompts.boxes.size(), 1);
        QVERIFY(CapturedTraces().contains(QStringLiteral("Firmware update DONE!")));
    } else {
        QCOMPARE(rig.prompts.boxes.size(), 2);
        const CFakePrompts::Box& box = rig.prompts.boxes[1];
        QCOMPARE(box.caption, QStringLiteral("Error"));
        QCOMPARE(box.icon, QMessageBox::Critical);
        QVERIFY2(box.text.contains(failure), qPrintable(box.text));
        QVERIFY2(box.text.contains(QStringLiteral("last words of the tool")), qPrintable(box.text));
        QVERIFY(!CapturedTraces().contains(QStringLiteral("Firmware update DONE!")));
    }
    // Reconnected either way.
    QCOMPARE(rig.link.portName, QStringLiteral("SIM1"));
    QCOMPARE(rig.Flush(), UpdateLines());
    QCOMPARE(Shown(dialog), QString::number(kFirstDate));
}

void InfoDialogTest::toolThatCannotStartIsShown() {
    Rig rig;
    QVERIFY(rig.Connect());
    CPackage package;
    package.WriteTool(QStringLiteral("exit 0"), false);
    CInfoDialog dialog(&rig.core);
    rig.prompts.folder = package.folder;
    rig.prompts.answers = {QMessageBox::Yes};

#ifdef Q_OS_UNIX
    StdoutCapture out;
#endif
    QVERIFY(RunUpdate(dialog));

#ifdef Q_OS_UNIX
    // The system's code and text: a tool without the execute permission.
    const QByteArray printed = out.Take();
    QVERIFY2(printed.contains("CreateProcess failed (" + QByteArray::number(EACCES) + "). " +
                              QByteArray(std::strerror(EACCES))),
             printed.constData());
    QVERIFY2(
        rig.prompts.boxes.value(1).text.contains(QString::fromLocal8Bit(std::strerror(EACCES))),
        qPrintable(rig.prompts.boxes.value(1).text));
#endif
    QCOMPARE(package.Recorded("args"), QStringList{"<not run>"});
    QCOMPARE(rig.prompts.boxes.size(), 2);
    QCOMPARE(rig.prompts.boxes[1].caption, QStringLiteral("Error"));
    QCOMPARE(rig.prompts.boxes[1].icon, QMessageBox::Critical);
    QVERIFY(rig.prompts.boxes[1].text.contains(QStringLiteral("could not be started")));
    // The port was released for the tool only: the board is back.
    QCOMPARE(rig.link.portName, QStringLiteral("SIM1"));
    QCOMPARE(rig.Flush(), UpdateLines());
    QVERIFY(UpdateEnabled(dialog));
}

// The dialog holds the keyboard focus whenever it is the active window: when
// shown, and when it becomes active again after another window was.
void InfoDialogTest::takesTheFocusWhenActivatedAgain() {
    CInfoDialog dialog(nullptr);
    auto focusInDialog = [&dialog] {
        QWidget* focus = QApplication::focusWidget();
        return focus != nullptr && (focus == &dialog || dialog.isAncestorOf(focus));
    };
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    QVERIFY(focusInDialog());

    QWidget other;
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    QVERIFY(!focusInDialog());

    auto focusName = [] {
        return QApplication::focusWidget() != nullptr
                   ? QApplication::focusWidget()->metaObject()->className()
                   : "no focus";
    };
    dialog.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    QVERIFY2(focusInDialog(), focusName());

    // A click into the dialog makes it active again, on its own background
    // and on a plain text alike, also where no window manager does it.
    for (QWidget* target :
         {static_cast<QWidget*>(&dialog), static_cast<QWidget*>(dialog.findChild<QLabel*>())}) {
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(2, 2));
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        QVERIFY2(focusInDialog(), focusName());
    }
}

// Every text is shown whole with the fonts at hand: no label is narrower than
// its text, none runs into its neighbour on the line, all lie inside the dialog.
void InfoDialogTest::textsAreShownWhole() {
    CInfoDialog dialog(nullptr);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto label = [&dialog](const QString& text) -> QLabel* {
        for (QLabel* candidate : dialog.findChildren<QLabel*>()) {
            if (candidate->text() == text)
                return candidate;
        }
        return nullptr;
    };
    const struct {
        QWidget* text;
        QWidget* next;  // the control to its right on the same line
    } lines[] = {
        {label(QStringLiteral("Website:")), dialog.GetDlgItem(kWebsiteLink)},
        {label(QStringLiteral("More information can be found")), dialog.GetDlgItem(kDatasheetLink)},
    };
    for (const auto& line : lines) {
        QVERIFY(line.text != nullptr && line.next != nullptr);
        for (QWidget* widget : {line.text, line.next}) {
            QVERIFY2(widget->width() >= widget->sizeHint().width(),
                     qPrintable(QStringLiteral("%1: %2 of %3 pixels wide")
                                    .arg(widget->objectName())
                                    .arg(widget->width())
                                    .arg(widget->sizeHint().width())));
            QVERIFY(dialog.rect().contains(widget->geometry()));
        }
        // Both texts sit at the left of their controls; a blank pixel at least between them.
        const int textEnd = line.text->geometry().left() + line.text->sizeHint().width() - 1;
        QVERIFY2(textEnd + 1 < line.next->geometry().left(),
                 qPrintable(QStringLiteral("text ends at %1, next begins at %2")
                                .arg(textEnd)
                                .arg(line.next->geometry().left())));
    }
}

// Escape while the port is being released for the tool: the dialog stays until
// the board is connected again, so the update is not left half done.
void InfoDialogTest::closingWaitsForTheReconnection() {
    Rig rig;
    QVERIFY(rig.Connect());
    CPackage package;
    package.WriteTool(QStringLiteral("exit 0"));
    CFakeFlashTool tool;
    CInfoDialog dialog(&rig.core);
    dialog.SetFlashTool(&tool);
    rig.prompts.folder = package.folder;
    rig.prompts.answers = {QMessageBox::Yes};
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QSignalSpy finished(&dialog, &CInfoDialog::updateFinished);

    dialog.OnUpdate();
    dialog.reject();
    QVERIFY(dialog.isVisible());
    QVERIFY(finished.wait(15000));

    QCOMPARE(tool.runs, 1);
    QCOMPARE(rig.link.portName, QStringLiteral("SIM1"));
    QVERIFY(rig.link.IsConnected());
    QCOMPARE(rig.Flush(), UpdateLines());
    dialog.reject();
    QVERIFY(!dialog.isVisible());
}

QTEST_MAIN(InfoDialogTest)
#include "tst_info_dialog.moc"
