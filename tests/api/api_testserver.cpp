// The automation interface over fake boards, for the Python client's tests
// and the benchmarks: prints "PORT <n>" once it listens and stops when its
// standard input closes. Values stream every 10 ms while a stream is on.
#include <unistd.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>

#include "api/ApiServer.h"
#include "api/FakeApiRack.h"

namespace {

// Flow follows the running channels, pressure follows flow: enough to see a sweep.
QList<QuantitySample> Values(const ApiBoardState& s, double t) {
    // Recomputed from the state at each tick, with no delay or memory, so a changed amplitude
    // shows in the very next sample.
    double flow = 0;
    for (int c = 0; c < kChannelCount; ++c) {
        // The first four channels share frequency 0 and each later one has its own: index 4 uses
        // 1, index 5 uses 2.
        const int group = c < 4 ? 0 : c - 3;
        if (s.channelOn[c])
            flow += s.amplitude[c] * s.frequency[group] / 100.0;
    }
    QList<QuantitySample> values;
    // One sample per stream that is on, in the order the streams were switched on.
    for (SensorKind k : s.streamsOn) {
        switch (k) {
            case SensorKind::LiquidFlow:
                values.append({k, flow});
                break;
            case SensorKind::Pressure:
                values.append({k, flow * 0.4});
                break;
            default:
                // Other sensors show the running time, a value that visibly rises from tick to
                // tick.
                values.append({k, t});
                break;
        }
    }
    return values;
}

}  // namespace

// Sets up the boards first, then the server, the stream timer and the watch on standard input, and
// prints the port last. The rack is declared before the server, so it is destroyed after it.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("Port (0: any free one)."),
                                  QStringLiteral("port"), QStringLiteral("0"));
    QCommandLineOption connectedOption(QStringLiteral("connected"),
                                       QStringLiteral("Start with the board connected on SIM1."));
    QCommandLineOption boardsOption(
        QStringLiteral("boards"),
        QStringLiteral("The boards' names, comma-separated (default: one, \"board 1\"); with "
                       "--connected each is connected on SIM1, SIM2, ..."),
        QStringLiteral("names"), QStringLiteral("board 1"));
    parser.addOptions({portOption, connectedOption, boardsOption});
    parser.process(app);

    FakeApiRack rack;
    // Empty parts count as names: "a,,b" makes three boards, the second without a name.
    const QStringList names = parser.value(boardsOption).split(u',');
    for (qsizetype i = 0; i < names.size(); ++i) {
        FakeApiBoard& board = rack.Add(names[i]);
        // Long enough for a client to hold or abort a run, short enough to wait for its end.
        board.protocolMillis = 300;
        board.identity = QStringLiteral("fake:%1").arg(i + 1);
        // With several, two ports more than boards, for boards a script adds.
        for (qsizetype p = board.ports.size(); names.size() > 1 && p < names.size() + 2; ++p)
            board.ports << QStringLiteral("SIM%1").arg(p + 1);
        // Writes the state directly instead of calling Connect, so no callback is involved. Three
        // boards get SIM1 to SIM3, all in the list the loop above has extended to SIM5.
        if (parser.isSet(connectedOption)) {
            board.state.connected = true;
            board.state.port = QStringLiteral("SIM%1").arg(i + 1);
            board.state.firmwareDate = 20240115;
        }
    }
    ApiServer server(rack);
    QString error;
    // Text that is not a number converts to 0, which stands for any free port, as the option says.
    if (!server.Start(static_cast<quint16>(parser.value(portOption).toUInt()), &error)) {
        // Errors go to standard error, so a client reading standard output finds nothing but the
        // PORT line.
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }

    QTimer stream;
    // Counts ticks, not real time: 100 ticks make 1.0 even if the timer runs late.
    double t = 0;
    QObject::connect(&stream, &QTimer::timeout, [&] {
        t += 0.01;
        // The count is read anew at each tick because clients add and remove boards while the
        // server runs.
        for (int i = 0; i < rack.Count(); ++i) {
            FakeApiBoard& board = rack.Board(i);
            if (board.state.connected && !board.state.streamsOn.isEmpty())
                board.Sample(Values(board.state, t));
        }
    });
    stream.start(10);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        // What arrives is read and thrown away, since unread input would keep the notifier firing.
        // A result of 0 is the closed end and a negative one an error; both stop the server.
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            app.quit();
    });

    // Asks the server for the port, since with 0 on the command line the number is known only
    // after Start.
    std::printf("PORT %u\n", static_cast<unsigned>(server.Port()));
    // Into a pipe, standard output is held in a buffer, and the client would wait for the line
    // without this flush.
    std::fflush(stdout);
    return app.exec();
}
