#include <QApplication>
#include <QCoreApplication>
#include <QPointer>
#include <QTextStream>
#include <cstdio>
#include <memory>

#include "core/BoardRack.h"
#include "core/Instrument.h"
#include "gui/LabWindow.h"
#include "gui/lab/LabNetworkView.h"
#include "gui/widgets/DialogTemplate.h"
#include "programs/ApiSwitch.h"
#include "programs/CommandLine.h"
#include "programs/HeadlessApp.h"
#include "programs/LabSwitch.h"
#include "programs/ProcessSignals.h"
#include "programs/ProtocolCli.h"
#include "record/SessionRecordModule.h"
#include "settings/ApiSettings.h"
#include "settings/LabSettings.h"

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
    // Mistakes in --port are told before a display is needed.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    QString portError;
    const QList<BoardPort> ports = CommandLine::WindowPorts(arguments, &portError);
    if (portError.isEmpty()) {
        const BoardRack names;
        for (const BoardPort& port : ports) {
            if (!port.board.isEmpty() && !names.NameProblem(port.board).isEmpty()) {
                portError = QStringLiteral("--port %1=%2: %3")
                                .arg(port.board, port.port, names.NameProblem(port.board));
                break;
            }
        }
    }
    if (!portError.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(portError));
        return 2;
    }

    QApplication app(argc, argv);
    CDialogTemplate::InstallFontSubstitutions();
    // One core per board, each with its window in the lab window; without
    // --port one board on the remembered port, as always. The program ends
    // when the window closes.
    BoardRack rack;
    LabWindow window(rack);
    if (ports.isEmpty()) {
        window.AddBoard(QString());
    } else {
        for (const BoardPort& port : ports) {
            QString error;
            if (window.AddBoard(port.port, port.board, &error) == nullptr) {
                std::fprintf(stderr, "--port %s: %s\n", qPrintable(port.port), qPrintable(error));
                return 2;
            }
        }
    }
    window.ShowBoard(rack.Boards().front());
    // The automation interface, with the setting or --api for this run:
    // scripts drive the same cores and protocol runners as the window; a
    // board a script adds gets its window too. Destroyed before the window.
    ApiSwitch api(rack);
    // A script never removes the window's last board: the first one is kept,
    // and when the user removes that one, the next.
    api.KeepBoard(rack.Boards().front());
    const QMetaObject::Connection keep =
        QObject::connect(&rack, &BoardRack::boardRemoved, [&api, &rack](Instrument* board) {
            for (Instrument* other : rack.Boards()) {
                if (other != board) {
                    api.KeepBoard(other);
                    return;
                }
            }
        });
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
    window.SetApiSwitch([&api] { return api.IsOn(); },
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
    // The lab network, with the setting or --lab-broker for this run; its
    // module is loaded only then. The Lab view (from the Safety view) shows
    // the node and joins or leaves. Destroyed before the window.
    LabSwitch lab(rack);
    const LabArguments labArguments = LabArguments::Parse(QCoreApplication::arguments());
    const LabSettings labSettings = labArguments.asked ? labArguments.settings : LoadLabSettings();
    if (!labArguments.error.isEmpty()) {
        std::fprintf(stderr, "The lab network: %s\n", qPrintable(labArguments.error));
    } else if (labSettings.enabled) {
        QString error;
        if (!lab.TurnOn(labSettings, &error))
            std::fprintf(stderr, "The lab network: %s\n", qPrintable(error));
    }
    QPointer<LabNetworkView> labView;
    window.SetLabOpener([&window, &lab, &labView] {
        if (!labView)
            labView = new LabNetworkView({[&lab] { return lab.Service(); },
                                          [&lab](const LabSettings& settings) {
                                              QString error;
                                              lab.TurnOn(settings, &error);
                                              return error;
                                          },
                                          [&lab] { lab.TurnOff(); }},
                                         &window);
        labView->show();
        labView->raise();
    });
    // Closing the window switches every board off, those a script added too.
    window.exec();
    QObject::disconnect(keep);
    delete labView;
    lab.TurnOff();
    api.TurnOff();
    return 0;
}
