#include <QApplication>
#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>
#include <memory>

#include "core/BoardRack.h"
#include "core/Instrument.h"
#include "gui/PulsaverdeDlg.h"
#include "gui/safety/SafetyControls.h"
#include "gui/widgets/DialogTemplate.h"
#include "programs/ApiSwitch.h"
#include "programs/CommandLine.h"
#include "programs/HeadlessApp.h"
#include "programs/ProcessSignals.h"
#include "programs/ProtocolCli.h"
#include "record/SessionRecordModule.h"
#include "settings/ApiSettings.h"

int main(int argc, char* argv[]) {
    ProcessSignals::IgnoreBrokenPipes();
    // Decided before any application object exists: only the window needs a display.
    const CommandLine::Mode mode = CommandLine::ModeOf(argc, argv);
    switch (mode) {
        case CommandLine::Mode::Help:
        case CommandLine::Mode::Version:
            return CommandLine::ShowInfo(argc, argv, mode);
        case CommandLine::Mode::Export: {
            QCoreApplication app(argc, argv);
            return SessionRecordLoader::RunExport(app.arguments());
        }
        case CommandLine::Mode::Run: {
            QCoreApplication app(argc, argv);
            return ProtocolCli::Run(app);
        }
        case CommandLine::Mode::Headless:
            return RunHeadless(argc, argv);
        case CommandLine::Mode::Window:
            break;
    }
    QApplication app(argc, argv);
    CDialogTemplate::InstallFontSubstitutions();
    // The window still shows one board: the first core of a rack that the
    // automation interface serves too (a script may add more boards, which
    // the window does not show, and cannot remove this one). Once the window
    // holds a rack of its own, that rack replaces this one here.
    BoardRack rack;
    const BoardPort first =
        CommandLine::WindowPorts(QCoreApplication::arguments(), nullptr).value(0);
    Instrument* core = rack.Add(first.board);
    if (!core)
        core = rack.Add();  // a refused name: the window still has its board
    // The one window runs modally; the program ends when it closes.
    CPulsaverdeDlg dialog(nullptr, first.port, core);
    // The automation interface, with the setting or --api for this run:
    // scripts drive the same core and protocol runner as the window.
    // Destroyed before the window.
    ApiSwitch api(rack);
    api.KeepBoard(core);
    const ApiArguments apiArguments = ApiArguments::Parse(QCoreApplication::arguments());
    auto turnOn = [&api, &apiArguments]() -> QString {
        if (!apiArguments.error.isEmpty())
            return apiArguments.error;
        QString error;
        if (!api.TurnOn(apiArguments.port, &error))
            return error;
        std::printf("API PORT %u\n", static_cast<unsigned>(api.Port()));
        std::fflush(stdout);
        return {};
    };
    if (apiArguments.asked || LoadApiEnabled()) {
        const QString error = turnOn();
        if (!error.isEmpty())
            std::fprintf(stderr, "The automation interface did not start: %s\n", qPrintable(error));
    }
    dialog.Safety()->SetApiSwitch([&api] { return api.IsOn(); },
                                  [&api, turnOn](bool on) -> QString {
                                      if (!on) {
                                          api.TurnOff();
                                          SaveApiEnabled(false);
                                          return {};
                                      }
                                      const QString error = turnOn();
                                      if (error.isEmpty())
                                          SaveApiEnabled(true);
                                      return error;
                                  });
    dialog.exec();
    // Boards a script added, which the window does not show: switched off as
    // closing the window switches off its own.
    api.TurnOff();
    for (Instrument* board : rack.Boards()) {
        if (board != core && board->Link().IsConnected()) {
            board->Disconnect(CommandSource::Safety, QStringLiteral("program ends"));
            board->Link().WaitIdle();
        }
    }
    return 0;
}
