#include "HeadlessApp.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>

#include "ApiLoader.h"
#include "ApiSettings.h"
#include "CommandGate.h"
#include "DeviceLink.h"
#include "Instrument.h"
#include "PortNames.h"
#include "ProtocolBinding.h"
#include "SessionBinding.h"

Q_LOGGING_CATEGORY(lcHeadless, "pv.headless")

namespace {

int g_signalFds[2] = {-1, -1};

// Only async-signal-safe work here; the event loop does the rest.
void OnSignal(int) {
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalFds[0], &c, 1);
}

bool InstallSignalPipe() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalFds) != 0)
        return false;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &sa, nullptr) == 0 && ::sigaction(SIGTERM, &sa, nullptr) == 0;
}

// Connects the board on name; done(true) once it is identified.
void ConnectBoard(CDeviceLink& link, const QString& name, std::function<void(bool)> done) {
    if (link.IsConnected() || link.IsConnecting() || !AvailablePortNames().contains(name)) {
        done(link.IsConnected() && link.portName == name);
        return;
    }
    link.portName = name;
    link.Connect().then(&link, [&link, done = std::move(done)](bool ok) {
        if (ok)
            link.PollReplies();
        done(ok);
    });
}

}  // namespace

bool WantsHeadless(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--headless") == 0)
            return true;
    return false;
}

int RunHeadless(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("pulsaverde"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Pulsaverde2 control program without a window."));
    parser.addHelpOption();
    const QCommandLineOption headless(QStringLiteral("headless"),
                                      QStringLiteral("Run without a window."));
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("Connect to the board on this port at start."),
                                  QStringLiteral("name"));
    const QCommandLineOption apiOption(QStringLiteral("api"),
                                       QStringLiteral("Start the automation interface."));
    const QCommandLineOption apiPort(
        QStringLiteral("api-port"),
        QStringLiteral("Port of the automation interface (default 7464; 0: a free one, printed)."),
        QStringLiteral("n"), QString::number(IApiService::kDefaultPort));
    parser.addOptions({headless, port, apiOption, apiPort});
    parser.process(app);

    bool portOk = false;
    const uint apiPortNumber = parser.value(apiPort).toUInt(&portOk);
    if (!portOk || apiPortNumber > 65535) {
        std::fprintf(stderr, "--api-port must be a number from 0 to 65535, not \"%s\"\n",
                     qPrintable(parser.value(apiPort)));
        return 2;
    }
    if (!InstallSignalPipe()) {
        std::perror("cannot watch for SIGTERM and SIGINT");
        return 1;
    }

    Instrument core;
    // Every connection goes into the session record; a stopped record is told once.
    SessionBinding record(core);
    QObject::connect(&record, &SessionBinding::recordingFailed, &app, [](const QString& message) {
        std::fprintf(stderr, "%s\n", qPrintable(message));
    });
    CDeviceLink& link = core.Link();
    CommandGate& gate = core.Gate();
    // The instrument's one runner, here so that its runs go into the record too.
    ProtocolBinding protocols(core);
    record.AttachRunner(&protocols.MakeRunner(nullptr));
    // The interface's module is loaded only when the interface is on.
    ApiSwitch api(core, &protocols);
    // The lost board is back as the same device: the core connects it again,
    // outputs off, streams on again.
    QObject::connect(&core, &Instrument::reconnected, &core, [](const QString& name, bool ok) {
        qCInfo(lcHeadless) << "board back on" << name << (ok ? "connected" : "not answering");
    });

    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &core, &Instrument::Tick);
    tick.start(Instrument::kTickMs);

    // Ending: the board off through the gate (as closing the window does),
    // then the link's own switch-off and close, then out.
    bool ending = false;
    QSocketNotifier signalNotifier(g_signalFds[1], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [&] {
        char c = 0;
        [[maybe_unused]] const ssize_t n = ::read(g_signalFds[1], &c, 1);
        if (ending)
            return;
        ending = true;
        qCInfo(lcHeadless) << "signal: switching the board off";
        if (link.IsConnected()) {
            gate.AllOff(CommandSource::Safety, QStringLiteral("program ends"));
            link.Disconnect().then(&app, [] { QCoreApplication::quit(); });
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
        QTimer::singleShot(0, &app, [&link, name = parser.value(port)] {
            if (!AvailablePortNames().contains(name)) {
                std::fprintf(stderr, "There is no port named \"%s\"; the ports now: %s\n",
                             qPrintable(name), qPrintable(AvailablePortNames().join(u", ")));
                QCoreApplication::exit(1);
                return;
            }
            ConnectBoard(link, name, [name](bool ok) {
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
