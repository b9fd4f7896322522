// All off through the automation interface while other clients load it: the
// headless program against the simulated board on a pty (in this process, on
// the board's own thread), N clients sending listPorts or a 62 kB protocol to
// runProtocol at a given rate (default 500 a second each, the request limit
// before costly requests counted for more; 50 listPorts or 2 such protocols a
// second is what the limit allows now), and one more client sending allOff at
// random moments. Measured
// from handing allOff to the socket to the board receiving the last all-off
// command (V2OFF), both on the steady clock, as alloff_latency times it.
// Usage: alloff_api_load <pulsaverde> listPorts|runProtocol|none [clients] [trials]
// [requests a second per client] (defaults: 8 clients, 40 trials, 500 a second).
// Goal: max <= 50 ms.
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebSocket>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "SimBoard.h"

#include "EventLoopTiming.h"

using EventLoopTiming::Percentile;
using EventLoopTiming::RunUntil;
using EventLoopTiming::SteadyNs;

namespace {

constexpr int kSendEveryMs = 10;
constexpr qint64 kMaxUnsent = 1024 * 1024;  // the bench does not pile up on its own side

QString Request(int id, const QString& method, const QJsonObject& params = {}) {
    QJsonObject r{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.isEmpty())
        r.insert(QStringLiteral("params"), params);
    return QString::fromUtf8(QJsonDocument(r).toJson(QJsonDocument::Compact));
}

// About 62 kB of set steps; the ask step at the end makes the check refuse it,
// so every request is parsed and checked in full and nothing runs.
QJsonObject BigProtocol() {
    QJsonArray steps;
    for (int i = 0; steps.size() < 1180; ++i)
        steps.append(QJsonObject{{"step", "set"},
                                 {"channel", QStringLiteral("CH%1").arg(i % 4 + 1)},
                                 {"amplitude", 90 + i % 50}});
    steps.append(QJsonObject{{"step", "ask"}, {"text", "Tube in?"}});
    return QJsonObject{{"name", "load"}, {"steps", steps}};
}

struct Client {
    QWebSocket socket;
    int answers = 0;
    int refused = 0;
};

std::unique_ptr<Client> Open(quint16 port, const QByteArray& token) {
    auto c = std::make_unique<Client>();
    Client* raw = c.get();
    QObject::connect(&c->socket, &QWebSocket::textMessageReceived, [raw](const QString& text) {
        ++raw->answers;
        if (text.contains(QStringLiteral("\"error\"")))
            ++raw->refused;
    });
    bool up = false;
    QObject::connect(&c->socket, &QWebSocket::connected, [&up] { up = true; });
    c->socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(port)));
    if (!RunUntil([&] { return up; }, 5000))
        return nullptr;
    c->socket.sendTextMessage(
        Request(0, QStringLiteral("authenticate"), {{"token", QString::fromLatin1(token)}}));
    if (!RunUntil([&] { return raw->answers > 0; }, 5000) || raw->refused > 0)
        return nullptr;
    raw->answers = 0;
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    QTemporaryDir root;
    const QString runtime = root.path();
    qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
    qputenv("XDG_CONFIG_HOME", (runtime + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_DATA_HOME", (runtime + QStringLiteral("/data")).toUtf8());
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: alloff_api_load <pulsaverde> listPorts|runProtocol|none "
                     "[clients] [trials]\n");
        return 2;
    }
    const QString program = QString::fromLocal8Bit(argv[1]);
    const QString method = QString::fromLatin1(argv[2]);
    const int clients = method == u"none" ? 0 : argc > 3 ? std::max(0, std::atoi(argv[3])) : 8;
    const int trials = argc > 4 ? std::max(1, std::atoi(argv[4])) : 40;
    const double perSecond = argc > 5 ? std::max(0.1, std::atof(argv[5])) : 500.0;

    SimOptions options;
    options.drivers = QStringLiteral("4AT");
    options.streamPeriodMs = 10;
    CSimBoard sim(options);
    if (!sim.Start()) {
        std::fprintf(stderr, "the simulated board did not start\n");
        return 1;
    }
    std::atomic<qint64> wireNs{0};
    sim.SetCommandHook([&wireNs](const QString& command) {
        if (command == QStringLiteral("V2OFF"))
            wireNs.store(SteadyNs());
    });

    QProcess headless;
    headless.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    headless.start(program, {QStringLiteral("--headless"), QStringLiteral("--api"),
                             QStringLiteral("--api-port"), QStringLiteral("0"),
                             QStringLiteral("--port"), QStringLiteral("SIM1")});
    if (!RunUntil(
            [&] { return headless.canReadLine() || headless.state() == QProcess::NotRunning; },
            10000) ||
        !headless.canReadLine()) {
        std::fprintf(stderr, "the program did not start\n");
        return 1;
    }
    const QByteArray line = headless.readLine();
    if (!line.startsWith("API PORT ")) {
        std::fprintf(stderr, "the program said: %s\n", line.constData());
        return 1;
    }
    const auto port = static_cast<quint16>(line.mid(9).trimmed().toUInt());
    QFile tokenFile(runtime + QStringLiteral("/pulsaverde/api-token"));
    if (!tokenFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "no token file\n");
        return 1;
    }
    const QByteArray token = tokenFile.readAll().trimmed();

    auto probe = Open(port, token);
    if (!probe) {
        std::fprintf(stderr, "the measuring client could not authenticate\n");
        return 1;
    }
    // The board must be there before All off can reach it.
    bool connected = false;
    QObject::connect(&probe->socket, &QWebSocket::textMessageReceived,
                     [&connected](const QString& text) {
                         if (text.contains(QStringLiteral("\"connected\":true")))
                             connected = true;
                     });
    for (int i = 0; i < 50 && !connected; ++i) {
        probe->socket.sendTextMessage(Request(1, QStringLiteral("getState")));
        RunUntil([&] { return connected; }, 100);
    }
    if (!connected) {
        std::fprintf(stderr, "the program did not connect to the board\n");
        return 1;
    }

    std::vector<std::unique_ptr<Client>> load;
    for (int i = 0; i < clients; ++i) {
        auto c = Open(port, token);
        if (!c) {
            std::fprintf(stderr, "load client %d could not authenticate\n", i);
            return 1;
        }
        load.push_back(std::move(c));
    }
    const QString loadRequest = method == u"runProtocol"
                                    ? Request(7, method, {{"protocol", BigProtocol()}})
                                    : Request(7, QStringLiteral("listPorts"));
    QTimer sender;
    double due = 0;  // requests each client owes by now
    const qint64 loadStartNs = SteadyNs();
    int sent = 0;
    QObject::connect(&sender, &QTimer::timeout, [&] {
        due = double(SteadyNs() - loadStartNs) / 1e9 * perSecond;
        for (; sent < int(due); ++sent) {
            for (auto& c : load) {
                if (c->socket.state() == QAbstractSocket::ConnectedState &&
                    c->socket.bytesToWrite() < kMaxUnsent)
                    c->socket.sendTextMessage(loadRequest);
            }
        }
    });
    sender.start(kSendEveryMs);
    RunUntil([] { return false; }, 1000);  // let the load build up

    std::vector<double> ms;
    int lost = 0;
    for (int t = 0; t < trials; ++t) {
        RunUntil([] { return false; }, 100 + QRandomGenerator::global()->bounded(200));
        wireNs.store(0);
        const qint64 sentNs = SteadyNs();
        probe->socket.sendTextMessage(Request(100 + t, QStringLiteral("allOff")));
        probe->socket.flush();
        if (!RunUntil([&] { return wireNs.load() != 0; }, 5000)) {
            ++lost;
            continue;
        }
        ms.push_back(double(wireNs.load() - sentNs) / 1e6);
    }
    sender.stop();
    int answers = 0, refused = 0, closed = 0;
    for (const auto& c : load) {
        answers += c->answers;
        refused += c->refused;
        closed += c->socket.state() == QAbstractSocket::ConnectedState ? 0 : 1;
    }
    if (ms.empty()) {
        std::fprintf(stderr, "no all-off reached the board\n");
        return 1;
    }
    std::printf(
        "allOff -> all off on the wire, %d clients sending %s at %g/s each "
        "(%zu trials, %d lost; load answers %d, of them errors %d; %d clients closed)\n",
        clients, qPrintable(clients > 0 ? method : QStringLiteral("nothing")), perSecond, ms.size(),
        lost, answers, refused, closed);
    std::printf("median %.1f ms  p99 %.1f ms  max %.1f ms  (goal max <= 50 ms)\n",
                Percentile(ms, 0.5), Percentile(ms, 0.99), Percentile(ms, 1.0));
    for (auto& c : load)
        c->socket.abort();
    probe->socket.abort();
    headless.terminate();
    headless.waitForFinished(10000);
    sim.Stop();
    return 0;
}
