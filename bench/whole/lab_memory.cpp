// The resident memory each board adds to the program: the lab window over a
// rack of simulated boards (in this process, started before the first
// figure), each board with its core, its session record and its window,
// connected and streaming two sensors every 100 ms. Usage:
//   lab_memory [boards] [window|shown|cores]     (default 8 window)
// "window": each board added as the command line adds them, the first one
// shown; a board's chart makes its picture once the board is first shown.
// "shown": each board shown as it is added (as "Add board..." does).
// "cores": the rack only, without windows, which tells the core's share from
// the window's. Goal: well under 3 MB per added board.
#include <QApplication>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <malloc.h>

#include "ProcStats.h"
#include "SimBoard.h"
#include "core/BoardRack.h"
#include "core/CommandGate.h"
#include "core/Instrument.h"
#include "core/SessionBinding.h"
#include "gui/LabWindow.h"
#include "gui/PulsaverdeDlg.h"
#include "gui/widgets/DialogTemplate.h"
#include "record/SessionRecordModule.h"

namespace {

void Run(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// What the process holds once the event loop has had its time and the
// allocator has given back what it could.
long SettledKb() {
    Run(1500);
    malloc_trim(0);
    return ProcStats::StatusKb("VmRSS:");
}

}  // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    QTemporaryDir runtime;
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    CDialogTemplate::InstallFontSubstitutions();
    const int boards = argc > 1 ? std::clamp(std::atoi(argv[1]), 2, BoardRack::kMaxBoards) : 8;
    const QByteArray mode = argc > 2 ? QByteArray(argv[2]) : QByteArray("window");
    if (mode != "window" && mode != "shown" && mode != "cores") {
        std::fprintf(stderr, "usage: lab_memory [boards] [window|shown|cores]\n");
        return 2;
    }
    const bool windows = mode != "cores";

    std::vector<std::unique_ptr<CSimBoard>> sims;
    for (int i = 0; i < boards; ++i) {
        SimOptions options;
        options.portName = QStringLiteral("SIM%1").arg(i + 1);
        sims.push_back(std::make_unique<CSimBoard>(options));
        if (!sims.back()->Start()) {
            std::fprintf(stderr, "simulated board %d did not start\n", i + 1);
            return 1;
        }
    }

    BoardRack rack;
    std::unique_ptr<LabWindow> window;
    const QStringList modules{QStringLiteral(PV_MODULE_DIR)};
    if (windows) {
        window = std::make_unique<LabWindow>(rack);
        window->UseModulesFrom(modules);
    }
    // Connected, the session recording, flow and pressure streaming.
    auto add = [&](int n) -> bool {
        const QString port = QStringLiteral("SIM%1").arg(n);
        Instrument* board = nullptr;
        if (window) {
            board = window->AddBoard(port);
            if (board && mode == "shown")
                window->ShowBoard(board);
        } else {
            board = rack.Add();
            if (board) {
                board->Session().SetFactory([modules](QString* error) {
                    return SessionRecordLoader::Create(modules, error);
                });
                board->Connect(port);
            }
        }
        if (board == nullptr)
            return false;
        for (int wait = 0; wait < 50 && !board->Link().IsConnected(); ++wait)
            Run(100);
        if (!board->Link().IsConnected())
            return false;
        for (SensorKind kind : {SensorKind::LiquidFlow, SensorKind::Pressure}) {
            Verdict verdict;
            board->Gate().SubmitForReply({BoardCommand::Op::StreamOn, 0, 0, kind},
                                         CommandSource::Manual, {}, verdict);
        }
        return true;
    };

    if (!add(1)) {
        std::fprintf(stderr, "the first board did not connect\n");
        return 1;
    }
    if (window)
        window->show();
    std::vector<long> kb{SettledKb()};
    for (int n = 2; n <= boards; ++n) {
        if (!add(n)) {
            std::fprintf(stderr, "board %d did not connect\n", n);
            return 1;
        }
        kb.push_back(SettledKb());
    }

    std::vector<long> added;
    std::printf("%s, %d boards: resident memory after each board\n",
                mode == "cores"   ? "cores only"
                : mode == "shown" ? "lab window, each board shown"
                                  : "lab window, the first board shown",
                boards);
    for (std::size_t i = 0; i < kb.size(); ++i) {
        if (i > 0)
            added.push_back(kb[i] - kb[i - 1]);
        std::printf("  %2zu boards: %7ld kB%s\n", i + 1, kb[i],
                    i > 0 ? qPrintable(QStringLiteral("  (+%1 kB)").arg(kb[i] - kb[i - 1])) : "");
    }
    std::sort(added.begin(), added.end());
    const long median = added[added.size() / 2];
    std::printf("per added board: median %ld kB, mean %.0f kB (goal well under 3072 kB)\n", median,
                double(kb.back() - kb.front()) / double(boards - 1));
    if (window)
        window->OnClose();
    return 0;
}
