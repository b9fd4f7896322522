#include "programs/HeadlessApp.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <memory>

#include "core/BoardRack.h"
#include "core/CommandGate.h"
#include "core/Instrument.h"
#include "core/SessionBinding.h"
#include "link/DeviceLink.h"
#include "link/PortNames.h"
#include "programs/ApiSwitch.h"
#include "programs/CommandLine.h"
#include "programs/ProcessSignals.h"
#include "settings/ApiSettings.h"

Q_LOGGING_CATEGORY(lcHeadless, "pv.headless")

namespace {

// Connects the board on name; done(true) once it is identified.
void ConnectBoard(Instrument& core, const QString& name, std::function<void(bool)> done) {
    CDeviceLink& link = core.Link();
    if (link.IsConnected() || link.IsConnecting() || !AvailablePortNames().contains(name)) {
        done(link.IsConnected() && link.portName == name);
        return;
    }
    // The program's context: a board still connecting at the end goes with its link.
    core.Connect(name).then(QCoreApplication::instance(), [&link, done = std::move(done)](bool ok) {
        if (ok)
            link.PollReplies();
        done(ok);
    });
}

}  // namespace

int RunHeadless(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("pulsaverde"));

    QCommandLineParser parser;
    parser.setApplicationDescription(CommandLine::Description());
    parser.addHelpOption();
    const QCommandLineOption port = CommandLine::Port();
    const QCommandLineOption apiOption = CommandLine::Api();
    const QCommandLineOption apiPort = CommandLine::ApiPort();
    parser.addOptions(CommandLine::HeadlessOptions());
    parser.process(app);

    bool portOk = false;
    const uint apiPortNumber = parser.value(apiPort).toUInt(&portOk);
    if (!portOk || apiPortNumber > 65535) {
        std::fprintf(stderr, "--api-port must be a number from 0 to 65535, not \"%s\"\n",
                     qPrintable(parser.value(apiPort)));
        return 2;
    }
    QString portsError;
    const QList<BoardPort> boardPorts = CommandLine::BoardPorts(parser.values(port), &portsError);
    if (!portsError.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(portsError));
        return 2;
    }
    ProcessSignals processSignals;
    if (!processSignals.Watch()) {
        std::perror("cannot watch for SIGTERM and SIGINT");
        return 1;
    }

    // The boards' cores, each with its session record, runner and own
    // refresh; a lost one never holds up the others, its own watch connects
    // it again when it is back.
    BoardRack rack;
    // With several boards, what is told names the board.
    const auto who = [&rack](const Instrument* core) {
        return rack.Count() > 1 ? core->Name() + QStringLiteral(": ") : QString();
    };
    const auto tell = [&rack](const Instrument* core) {
        QDebug line = QMessageLogger().info(lcHeadless());
        if (rack.Count() > 1)
            line << core->Name();
        return line;
    };
    QObject::connect(&rack, &BoardRack::boardAdded, &app, [&who, &tell](Instrument* core) {
        // A stopped record is told once.
        QObject::connect(&core->Session(), &SessionBinding::recordingFailed, core,
                         [&who, core](const QString& message) {
                             std::fprintf(stderr, "%s%s\n", qPrintable(who(core)),
                                          qPrintable(message));
                         });
        // The lost board is back as the same device: the core connects it
        // again, outputs off, streams on again.
        QObject::connect(
            core, &Instrument::reconnected, core, [&tell, core](const QString& name, bool ok) {
                tell(core) << "board back on" << name << (ok ? "connected" : "not answering");
            });
    });
    // Without --port one board all the same, which a script connects (connect).
    if (boardPorts.isEmpty())
        rack.Add();
    for (const BoardPort& given : boardPorts) {
        QString error;
        if (!rack.Add(given.board, &error)) {
            const QString value =
                given.board.isEmpty() ? given.port : given.board + u'=' + given.port;
            std::fprintf(stderr, "--port %s: %s\n", qPrintable(value), qPrintable(error));
            return 2;
        }
    }
    // The interface's module is loaded only when the interface is on.
    ApiSwitch api(rack);

    // Ending: every board off through its gate (as closing the window does),
    // then each link's own switch-off and close, then out with code.
    bool ending = false;
    const auto end = [&](int code) {
        if (ending)
            return;
        ending = true;
        auto left = std::make_shared<int>(0);
        for (Instrument* core : rack.Boards()) {
            if (!core->Link().IsConnected())
                continue;
            ++*left;
            core->Disconnect(CommandSource::Safety, QStringLiteral("program ends"))
                .then(&app, [left, code] {
                    if (--*left == 0)
                        QCoreApplication::exit(code);
                });
        }
        if (*left == 0)
            QCoreApplication::exit(code);
    };
    QObject::connect(&processSignals, &ProcessSignals::terminationRequested, &app, [&] {
        if (!ending)
            qCInfo(lcHeadless) << (rack.Count() > 1 ? "signal: switching the boards off"
                                                    : "signal: switching the board off");
        end(0);
    });

    if (parser.isSet(apiOption) || LoadApiEnabled()) {
        QString error;
        if (!api.TurnOn(static_cast<quint16>(apiPortNumber), &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
        // Scripts and tests that asked for a free port read it here.
        std::printf("API PORT %u\n", static_cast<unsigned>(api.Port()));
        std::fflush(stdout);
    }

    // Once the loop runs, so that a failure at once can still end it. A port
    // that is not there or a board that does not answer ends the program,
    // the boards connected by then switched off first.
    for (qsizetype i = 0; i < boardPorts.size(); ++i) {
        Instrument* core = rack.Boards()[static_cast<std::size_t>(i)];
        QTimer::singleShot(0, &app, [&end, &tell, core, name = boardPorts[i].port] {
            if (!AvailablePortNames().contains(name)) {
                std::fprintf(stderr, "There is no port named \"%s\"; the ports now: %s\n",
                             qPrintable(name), qPrintable(AvailablePortNames().join(u", ")));
                end(1);
                return;
            }
            ConnectBoard(*core, name, [&end, &tell, core, name](bool ok) {
                if (ok) {
                    tell(core) << "connected to" << name;
                } else {
                    std::fprintf(stderr,
                                 "No board answered on %s: check the cable and the board's "
                                 "power\n",
                                 qPrintable(name));
                    end(1);
                }
            });
        });
    }

    const int rc = app.exec();
    api.TurnOff();
    // Whatever is still queued (the switch-off) reaches each board before its port closes.
    for (Instrument* core : rack.Boards())
        core->Link().WaitIdle();
    return rc;
}
