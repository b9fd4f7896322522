#include "programs/HeadlessApp.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTimer>
#include <cstdio>
#include <functional>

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

    // The board's core, with its session record, runner and own refresh.
    Instrument core;
    // A stopped record is told once.
    QObject::connect(
        &core.Session(), &SessionBinding::recordingFailed, &app,
        [](const QString& message) { std::fprintf(stderr, "%s\n", qPrintable(message)); });
    CDeviceLink& link = core.Link();
    // The interface's module is loaded only when the interface is on.
    ApiSwitch api(core);
    // The lost board is back as the same device: the core connects it again,
    // outputs off, streams on again.
    QObject::connect(&core, &Instrument::reconnected, &core, [](const QString& name, bool ok) {
        qCInfo(lcHeadless) << "board back on" << name << (ok ? "connected" : "not answering");
    });

    // Ending: the board off through the gate (as closing the window does),
    // then the link's own switch-off and close, then out.
    bool ending = false;
    QObject::connect(&processSignals, &ProcessSignals::terminationRequested, &app, [&] {
        if (ending)
            return;
        ending = true;
        qCInfo(lcHeadless) << "signal: switching the board off";
        if (link.IsConnected()) {
            core.Disconnect(CommandSource::Safety, QStringLiteral("program ends")).then(&app, [] {
                QCoreApplication::quit();
            });
        } else {
            QCoreApplication::quit();
        }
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

    if (parser.isSet(port)) {
        // Once the loop runs, so that a failure at once can still end it.
        QTimer::singleShot(0, &app, [&core, name = parser.value(port)] {
            if (!AvailablePortNames().contains(name)) {
                std::fprintf(stderr, "There is no port named \"%s\"; the ports now: %s\n",
                             qPrintable(name), qPrintable(AvailablePortNames().join(u", ")));
                QCoreApplication::exit(1);
                return;
            }
            ConnectBoard(core, name, [name](bool ok) {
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
    api.TurnOff();
    // Whatever is still queued (the switch-off) reaches the board before the port closes.
    link.WaitIdle();
    return rc;
}
