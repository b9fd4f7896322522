#include "programs/HeadlessApp.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTimer>
#include <algorithm>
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
#include "programs/LabSwitch.h"
#include "programs/ProcessSignals.h"
#include "settings/ApiSettings.h"
#include "settings/LabSettings.h"

Q_LOGGING_CATEGORY(lcHeadless, "pv.headless")

namespace {

// Connects the board on name; done(true) once it is identified.
void ConnectBoard(Instrument& core, const QString& name, std::function<void(bool)> done) {
    CDeviceLink& link = core.Link();
    if (link.IsConnected() || link.IsConnecting() || !AvailablePortNames().contains(name)) {
        done(link.IsConnected() && link.portName == name);
        return;
    }
    core.Connect(name).then(&link, [&link, done = std::move(done)](bool ok) {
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
    ProcessSignals processSignals;
    if (!processSignals.Watch()) {
        std::perror("cannot watch for SIGTERM and SIGINT");
        return 1;
    }

    QString portsError;
    const QList<BoardPort> ports = CommandLine::BoardPorts(parser.values(port), &portsError);
    if (!portsError.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(portsError));
        return 2;
    }
    const LabArguments labArguments = LabArguments::Parse(app.arguments());
    if (!labArguments.error.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(labArguments.error));
        return 2;
    }

    // The boards' cores, each with its session record, runner and own
    // refresh; the first is the one the automation interface drives.
    BoardRack rack;
    for (int i = 0; i < std::max<qsizetype>(1, ports.size()); ++i) {
        QString error;
        if (!rack.Add(i < ports.size() ? ports.at(i).board : QString(), &error)) {
            std::fprintf(stderr, "--port %s: %s\n", qPrintable(ports.at(i).port),
                         qPrintable(error));
            return 2;
        }
    }
    Instrument& core = *rack.Boards().front();
    // A stopped record is told once.
    for (Instrument* board : rack.Boards())
        QObject::connect(
            &board->Session(), &SessionBinding::recordingFailed, &app,
            [](const QString& message) { std::fprintf(stderr, "%s\n", qPrintable(message)); });
    // The interface's module is loaded only when the interface is on.
    ApiSwitch api(core);
    // The lost board is back as the same device: the core connects it again,
    // outputs off, streams on again.
    for (Instrument* board : rack.Boards())
        QObject::connect(board, &Instrument::reconnected, board, [](const QString& name, bool ok) {
            qCInfo(lcHeadless) << "board back on" << name << (ok ? "connected" : "not answering");
        });
    // The lab network's module is loaded only when the node joins.
    LabSwitch lab(rack);

    // Ending: the board off through the gate (as closing the window does),
    // then the link's own switch-off and close, then out.
    bool ending = false;
    QObject::connect(&processSignals, &ProcessSignals::terminationRequested, &app, [&] {
        if (ending)
            return;
        ending = true;
        qCInfo(lcHeadless) << "signal: switching the boards off";
        auto left = std::make_shared<int>(0);
        for (Instrument* board : rack.Boards()) {
            if (!board->Link().IsConnected())
                continue;
            ++*left;
            board->Disconnect(CommandSource::Safety, QStringLiteral("program ends"))
                .then(&app, [left] {
                    if (--*left == 0)
                        QCoreApplication::quit();
                });
        }
        if (*left == 0)
            QCoreApplication::quit();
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

    const LabSettings labSettings = labArguments.asked ? labArguments.settings : LoadLabSettings();
    if (labSettings.enabled) {
        QString error;
        if (!lab.TurnOn(labSettings, &error)) {
            std::fprintf(stderr, "The lab network: %s\n", qPrintable(error));
            if (labArguments.asked)
                return 2;
        } else {
            // Each new trouble with the broker is told once, and so is its end.
            ILabService* service = lab.Service();
            auto told = std::make_shared<QString>();
            service->SetStatusListener([service, told] {
                const LabStatus status = service->Status();
                const QString now =
                    status.link == LabStatus::Link::Up && status.problem.isEmpty()
                        ? QStringLiteral("joined %1 as node %2").arg(status.broker, status.node)
                        : status.problem;
                if (now.isEmpty() || now == *told)
                    return;
                *told = now;
                std::fprintf(stderr, "The lab network: %s\n", qPrintable(now));
                std::fflush(stderr);
            });
        }
    }

    for (int i = 0; i < ports.size(); ++i) {
        Instrument& board = *rack.Boards().at(static_cast<std::size_t>(i));
        // Once the loop runs, so that a failure at once can still end it.
        QTimer::singleShot(0, &app, [&board, name = ports.at(i).port] {
            if (!AvailablePortNames().contains(name)) {
                std::fprintf(stderr, "There is no port named \"%s\"; the ports now: %s\n",
                             qPrintable(name), qPrintable(AvailablePortNames().join(u", ")));
                QCoreApplication::exit(1);
                return;
            }
            ConnectBoard(board, name, [name](bool ok) {
                if (ok) {
                    qCInfo(lcHeadless) << "connected to" << name;
                } else {
                    std::fprintf(stderr,
                                 "No board answered on %s: check the cable and the board's "
                                 "power\n",
                                 qPrintable(name));
                    QCoreApplication::exit(1);
                }
            });
        });
    }

    const int rc = app.exec();
    lab.TurnOff();
    api.TurnOff();
    // Whatever is still queued (the switch-off) reaches the boards before the ports close.
    for (Instrument* board : rack.Boards())
        board->Link().WaitIdle();
    return rc;
}
