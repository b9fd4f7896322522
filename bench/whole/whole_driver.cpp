// The whole program under load, in-process and set up as main() does: the
// simulated board (its own process) streams all seven sensors at a short
// period, the window connects to the remembered port, the four slots show four
// kinds, the Graph page is shown and data logging writes a row every second.
// After set-up it runs the event loop for --seconds and prints its CPU time and
// peak memory; scripts/figures.sh and scripts/soak.sh read what it prints.
// With --boards N the lab window serves N boards of one simulated board
// process, each set up the same way (scripts/boards-figures.sh).
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "ProcStats.h"
#include "board/DeviceTypes.h"
#include "core/BoardRack.h"
#include "gui/LabWindow.h"
#include "gui/MainDlgIds.h"
#include "gui/PulsaverdeDlg.h"
#include "gui/pages/DataLoggingPage.h"
#include "gui/pages/DataLoggingPageIds.h"
#include "gui/widgets/DialogTemplate.h"
#include "gui/widgets/TabCtrlEx.h"
#include "link/PortNames.h"
#include "settings/SettingsStore.h"

namespace {

int IntOption(const QStringList& args, const QString& name, int fallback) {
    const qsizetype at = args.indexOf(name);
    return at >= 0 ? args.value(at + 1).toInt() : fallback;
}

int Fail(const char* what) {
    std::fprintf(stderr, "whole_driver: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    // Private settings, ports folder and working folder (log files), before Qt reads any.
    QTemporaryDir home;
    QTemporaryDir runtime;
    if (!home.isValid() || !runtime.isValid())
        return Fail("no temporary folders");
    QFile::setPermissions(runtime.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path()));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    QDir::setCurrent(home.path());
    // The data log's bare name goes to the documents folder: this run's own.
    QFile userDirs(home.filePath(QStringLiteral("user-dirs.dirs")));
    if (!userDirs.open(QIODevice::WriteOnly))
        return Fail("no documents folder setting");
    userDirs.write("XDG_DOCUMENTS_DIR=\"" + QFile::encodeName(home.path()) + "\"\n");
    userDirs.close();

    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const int seconds = IntOption(args, QStringLiteral("--seconds"), 60);
    const int periodMs = IntOption(args, QStringLiteral("--period-ms"), 10);
    // The Graph page unless told otherwise: a lighter page shows what the chart costs.
    const int tab = IntOption(args, QStringLiteral("--tab"), 2);
    // --boards N: the lab window over a rack of N boards, one simulated board
    // process serving them all, each board set up as the one board is.
    const int boards = IntOption(args, QStringLiteral("--boards"), 0);

    QProcess sim;
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // All seven streams from the board's start, paced at the line speed as a real
    // UART sends them; the slots below switch on four of them as a user would.
    QStringList simArguments{QStringLiteral("--stream-all"), QStringLiteral("--period-ms"),
                             QString::number(periodMs)};
    if (boards > 0)
        simArguments << QStringLiteral("--boards") << QString::number(boards);
    sim.start(QStringLiteral(PV_SIM_PROGRAM), simArguments);
    if (!sim.waitForStarted(10000))
        return Fail("the simulated board did not start");
    const QString link = VirtualPortsDir() + QStringLiteral("/SIM%1").arg(std::max(1, boards));
    QElapsedTimer waited;
    waited.start();
    while (!QFileInfo::exists(link)) {
        if (waited.elapsed() > 10000)
            return Fail("the simulated board made no port link");
        QThread::msleep(10);
    }

    SaveMainSettings(QStringLiteral("SIM1"), false);
    CDialogTemplate::InstallFontSubstitutions();
    BoardRack rack;
    std::unique_ptr<LabWindow> lab;
    std::unique_ptr<CPulsaverdeDlg> single;
    std::vector<CPulsaverdeDlg*> windows;
    if (boards > 0) {
        lab = std::make_unique<LabWindow>(rack);
        for (int i = 1; i <= boards; ++i) {
            QString error;
            Instrument* board = lab->AddBoard(QStringLiteral("SIM%1").arg(i),
                                              QStringLiteral("rig %1").arg(i), &error);
            if (board == nullptr)
                return Fail(qPrintable(error));
            windows.push_back(lab->WindowOf(board));
        }
        lab->ShowBoard(rack.Boards().front());
        lab->show();
    } else {
        single = std::make_unique<CPulsaverdeDlg>();
        single->show();
        windows.push_back(single.get());
    }
    for (std::size_t b = 0; b < windows.size(); ++b) {
        CPulsaverdeDlg& dlg = *windows[b];
        const QString port = QStringLiteral("SIM%1").arg(b + 1);
        // Connected once the window shows the board's firmware date, however long
        // Connect takes and on whichever thread it runs.
        auto* firmware = dlg.Item<QLabel>(MainDlg::IDC_FIRMWARE);
        QElapsedTimer connecting;
        connecting.start();
        while (firmware != nullptr && firmware->text().isEmpty() && connecting.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (firmware == nullptr || firmware->text().isEmpty() || dlg.Link().portName != port)
            return Fail("a window did not connect to its board");

        // The four slots as the user picks them.
        const SensorKind slotKinds[4] = {SensorKind::LiquidFlow, SensorKind::Pressure,
                                         SensorKind::ThermConduct, SensorKind::Analog1};
        for (int i = 0; i < 4; ++i) {
            auto* combo = dlg.Item<QComboBox>(MainDlg::kSlotKindIds[i]);
            if (combo == nullptr)
                return Fail("slot list missing");
            combo->setCurrentIndex(static_cast<int>(slotKinds[i]));
        }
        dlg.TabCtrl()->SetCurrentIndex(tab);
        auto* start = dlg.DataLoggingPage()->Item<QPushButton>(DataLoggingPageIds::kStart);
        if (start == nullptr)
            return Fail("no Start Logging button");
        start->click();
        if (!dlg.DataLoggingPage()->IsLogging())
            return Fail("logging did not start");
    }
    CPulsaverdeDlg& dlg = *windows.front();

    int exitCode = 0;
    QTimer::singleShot(2000, [&] {
        const double cpu0 = ProcStats::CpuSeconds();
        const int rows0 = dlg.DataLoggingPage()->RowCounter();
        std::printf("setup_vmrss_kb %ld\n", ProcStats::StatusKb("VmRSS:"));
        std::fflush(stdout);
        QTimer::singleShot(seconds * 1000, [&, cpu0, rows0] {
            const double cpu = ProcStats::CpuSeconds() - cpu0;
            const int rows = dlg.DataLoggingPage()->RowCounter() - rows0;
            std::printf("cpu_s %.3f\ncpu_percent %.3f\nvmhwm_kb %ld\nvmrss_kb %ld\n", cpu,
                        100.0 * cpu / seconds, ProcStats::StatusKb("VmHWM:"),
                        ProcStats::StatusKb("VmRSS:"));
            std::printf("log_rows %d\nslot_texts %s | %s | %s | %s\n", rows,
                        qPrintable(dlg.slotText[0]), qPrintable(dlg.slotText[1]),
                        qPrintable(dlg.slotText[2]), qPrintable(dlg.slotText[3]));
            std::fflush(stdout);
            // A figure taken without streaming or logging would be worthless.
            for (CPulsaverdeDlg* window : windows) {
                if (!window->Link().IsConnected() || (window == &dlg && rows < seconds / 2))
                    exitCode = Fail("the run was not streaming and logging throughout");
            }
            QCoreApplication::quit();
        });
    });
    app.exec();

    if (lab)
        lab->OnClose();
    else
        dlg.OnClose();
    sim.terminate();
    sim.waitForFinished(5000);
    return exitCode;
}
