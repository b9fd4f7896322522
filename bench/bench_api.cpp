// The automation interface under load, on loopback. The server and a fake
// board streaming values every 10 ms run on their own thread (as the window's
// thread in the program); clients run on this one.
//
//   bench_api roundtrip [--requests N]
//       getState and setAmplitude (answered once the gate has put it on the
//       wire) one after the other; percentiles of the round trip.
//   bench_api load [--clients 10] [--rate 100] [--seconds 60]
//       each client sends rate requests a second; errors, lost answers, round
//       trip percentiles, and how late a 10 ms timer on the server's thread
//       fires (its event-loop latency).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "api/ApiServer.h"
#include "api/FakeApiRack.h"

namespace {

// Times in milliseconds. The zero defaults are what Measure returns for an empty list, so a row of
// 0.000 means that nothing was measured.
struct Percentiles {
    double p50 = 0, p99 = 0, max = 0;
};

// Takes its own copy, so sorting leaves the caller's list in order of arrival. The index is the
// rank rounded down and capped at the last element: with 2000 values p50 reads index 1000 and p99
// index 1980, and with a single value both read index 0.
Percentiles Measure(std::vector<double> v) {
    if (v.empty())
        return {};
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) {
        return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
    };
    return {at(0.50), at(0.99), v.back()};
}

// The server side on its own thread: the interface, a board that streams, and
// a 10 ms timer that records how late it fires.
class ServerSide : public QObject {
public:
    FakeApiRack rack;
    // Initialised from rack, so rack has to stay declared above it.
    FakeApiBoard& instrument = rack.Add(QStringLiteral("board 1"));
    std::unique_ptr<ApiServer> server;
    // Written on the server's thread and read from the clients' thread.
    std::atomic<quint16> port{0};
    QString tokenPath;
    // Guards lateMs, which the server's timer appends to while main clears and copies it.
    std::mutex lateMutex;
    std::vector<double> lateMs;

    // Has to run on the server's thread, after moveToThread: the timers are children of this
    // object, and Qt wants a child created, and a timer started, in the thread its parent lives
    // in. tokenPath has no lock because main reads it only after the blocking call to Start has
    // returned.
    void Start() {
        instrument.state.connected = true;
        instrument.state.streamsOn = {SensorKind::LiquidFlow,   SensorKind::Pressure,
                                      SensorKind::ThermConduct, SensorKind::Analog1,
                                      SensorKind::Analog2,      SensorKind::Analog3,
                                      SensorKind::GasFlow};
        server = std::make_unique<ApiServer>(rack);
        QString error;
        if (!server->Start(0, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            std::exit(1);
        }
        tokenPath = server->TokenPath();
        auto* stream = new QTimer(this);
        // One call is one tick of the board: all seven kinds get the same value, which grows by
        // 0.01 each time.
        QObject::connect(stream, &QTimer::timeout, this, [this] {
            static double t = 0;
            t += 0.01;
            QList<QuantitySample> values;
            for (SensorKind k : instrument.state.streamsOn)
                values.append({k, t});
            instrument.Sample(values);
            // The wire of the fake grows with every command: keep it short.
            if (instrument.wire.size() > 1000)
                instrument.wire.clear();
        });
        stream->setTimerType(Qt::PreciseTimer);
        stream->start(10);
        auto* tick = new QTimer(this);
        tick->setTimerType(Qt::PreciseTimer);
        m_tickClock.start();
        QObject::connect(tick, &QTimer::timeout, this, [this] {
            // Lateness is counted from the previous firing, not from a fixed schedule: firing 13
            // ms after the last one records 3 ms, and firing 8 ms after it gives -2, stored as 0.
            // The 10.0 has to match the interval given to tick->start.
            const double late = static_cast<double>(m_tickClock.nsecsElapsed()) / 1e6 - 10.0;
            m_tickClock.restart();
            std::lock_guard<std::mutex> lock(lateMutex);
            lateMs.push_back(std::max(0.0, late));
        });
        tick->start(10);
        port = server->Port();
    }

private:
    QElapsedTimer m_tickClock;
};

// One connection that matches answers to requests by id. An entry stays in sentAt from Send until
// its answer arrives, so whatever is left there is unanswered. The clock belongs to the caller, is
// shared by all clients and has to outlive them.
class Client : public QObject {
public:
    QWebSocket socket;
    QHash<int, qint64> sentAt;  // id -> ns
    std::vector<double> roundTripMs;
    // An error answer counts in both answers and errors, and its time is in roundTripMs too.
    int answers = 0, errors = 0, sent = 0;
    QElapsedTimer* clock;
    // Ids start at 1 because toInt() gives 0 for a missing or non-numeric id, so such a message
    // can never match a request.
    int nextId = 1;

    explicit Client(QElapsedTimer* c) : clock(c) {
        QObject::connect(
            &socket, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
                const QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
                if (o.contains(u"method"))
                    return;  // a notification
                const int id = o.value(u"id").toInt();
                const auto it = sentAt.find(id);
                // An id that is unknown or already answered is ignored, so a request is counted at
                // most once.
                if (it == sentAt.end())
                    return;
                roundTripMs.push_back(static_cast<double>(clock->nsecsElapsed() - *it) / 1e6);
                sentAt.erase(it);
                ++answers;
                if (o.contains(u"error"))
                    ++errors;
            });
    }
    // Only the connected signal or the 5 s timer ends the loop, so a refused connection also takes
    // the full 5 s; the socket's state then tells the two apart. True means that authenticate was
    // sent, not accepted: the caller has to call WaitAll, and a refusal shows up in errors.
    bool Open(quint16 port, const QByteArray& token) {
        QEventLoop loop;
        QObject::connect(&socket, &QWebSocket::connected, &loop, &QEventLoop::quit);
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(port)));
        loop.exec();
        if (socket.state() != QAbstractSocket::ConnectedState)
            return false;
        Send(QStringLiteral("authenticate"), {{"token", QString::fromLatin1(token)}});
        return true;
    }
    int Send(const QString& method, const QJsonObject& params = {}) {
        const int id = nextId++;
        QJsonObject r{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
        if (!params.isEmpty())
            r.insert(QStringLiteral("params"), params);
        // Stamped before the request is turned into text, so the round trip includes that work.
        sentAt.insert(id, clock->nsecsElapsed());
        ++sent;
        socket.sendTextMessage(QString::fromUtf8(QJsonDocument(r).toJson(QJsonDocument::Compact)));
        return id;
    }
    // Polls without blocking, so an answer is handled soon after it arrives. On a timeout it
    // returns false and leaves the unanswered ids in sentAt.
    bool WaitAll(int timeoutMs) {
        QElapsedTimer t;
        t.start();
        while (!sentAt.isEmpty() && t.elapsed() < timeoutMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return sentAt.isEmpty();
    }
};

QByteArray ReadToken(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The fallback covers a flag that is absent or has nothing after it; text that is not a number
// gives 0.
int Arg(const QStringList& args, const QString& name, int fallback) {
    const int i = args.indexOf(name);
    return i >= 0 && i + 1 < args.size() ? args[i + 1].toInt() : fallback;
}

void Print(const char* what, const Percentiles& p) {
    std::printf("%-28s p50 %7.3f ms   p99 %7.3f ms   max %7.3f ms\n", what, p.p50, p.p99, p.max);
}

}  // namespace

int main(int argc, char** argv) {
    // Its own runtime folder: the token file of a program running here stays untouched.
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    // The XDG rules want the runtime folder accessible to its owner only, mode 0700.
    QFile::setPermissions(runtime.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString mode = args.size() > 1 ? args[1] : QStringLiteral("roundtrip");

    QThread serverThread;
    // The thread has to be running before the blocking call below, which waits for its event loop
    // to run Start.
    serverThread.start();
    ServerSide side;
    side.moveToThread(&serverThread);
    // Moving side takes along only its QObject children; the board is reached through a member, so
    // it is moved by itself.
    side.instrument.moveToThread(&serverThread);
    QMetaObject::invokeMethod(
        &side, [&side] { side.Start(); }, Qt::BlockingQueuedConnection);
    const QByteArray token = ReadToken(side.tokenPath);

    QElapsedTimer clock;
    clock.start();
    int status = 0;

    if (mode == u"roundtrip") {
        const int requests = Arg(args, QStringLiteral("--requests"), 2000);
        Client c(&clock);
        if (!c.Open(side.port, token) || !c.WaitAll(5000))
            return 1;
        // A subscriber of every value, as a logging script would be.
        c.Send(QStringLiteral("subscribe"), {{"topics", QJsonArray{"values"}}});
        c.WaitAll(5000);
        std::vector<double> getState, setAmplitude;
        for (int i = 0; i < requests; ++i) {
            // Emptied before each request so that only the time of the one just sent is copied;
            // the first pass also drops authenticate and subscribe.
            c.roundTripMs.clear();
            c.Send(QStringLiteral("getState"));
            c.WaitAll(5000);
            getState.insert(getState.end(), c.roundTripMs.begin(), c.roundTripMs.end());
            c.roundTripMs.clear();
            c.Send(QStringLiteral("setAmplitude"), {{"channel", 1}, {"value", 1 + i % 250}});
            c.WaitAll(5000);
            setAmplitude.insert(setAmplitude.end(), c.roundTripMs.begin(), c.roundTripMs.end());
            // Requests 5 ms apart, as a script that polls would send them.
            QTimer::singleShot(5, &app, [] {});
            // Sleeps until some event arrives; the empty timer above makes sure that one does,
            // even if no value comes in.
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        std::printf("round trip on loopback, board streaming 7 values every 10 ms, %d each:\n",
                    requests);
        Print("getState", Measure(getState));
        Print("setAmplitude (to the wire)", Measure(setAmplitude));
        status = c.errors == 0 ? 0 : 1;
    } else {
        const int clients = Arg(args, QStringLiteral("--clients"), 10);
        const int rate = Arg(args, QStringLiteral("--rate"), 100);
        const int seconds = Arg(args, QStringLiteral("--seconds"), 60);
        std::vector<std::unique_ptr<Client>> list;
        for (int i = 0; i < clients; ++i) {
            list.push_back(std::make_unique<Client>(&clock));
            if (!list.back()->Open(side.port, token))
                return 1;
        }
        // Authentication has to be answered before the load starts: the totals below take one
        // request and one answer off each client and skip its first round trip.
        for (auto& c : list)
            c->WaitAll(5000);
        {
            // Drops the lateness recorded while the clients were connecting.
            std::lock_guard<std::mutex> lock(side.lateMutex);
            side.lateMs.clear();
        }
        QTimer pace;
        pace.setTimerType(Qt::PreciseTimer);
        qint64 ticks = 0;
        const qint64 start = clock.nsecsElapsed();
        QObject::connect(&pace, &QTimer::timeout, &app, [&] {
            // Keep the rate exact whatever the timer's jitter: catch up to the schedule.
            const qint64 due = (clock.nsecsElapsed() - start) * rate / 1000000000LL;
            // One tick is one request from each client. At rate 100, 35 ms after the start gives
            // due = 3; if the timer next fires at 57 ms, due is 5 and two rounds go out at once.
            // Even ticks read the state, odd ones set an amplitude.
            for (; ticks < due; ++ticks) {
                for (auto& c : list) {
                    if (ticks % 2 == 0)
                        c->Send(QStringLiteral("getState"));
                    else
                        c->Send(QStringLiteral("setAmplitude"),
                                {{"channel", 2}, {"value", 1 + static_cast<int>(ticks % 250)}});
                }
            }
            if (clock.nsecsElapsed() - start >= seconds * 1000000000LL)
                pace.stop();
        });
        // Whole milliseconds only: a rate of 300 gives 3 ms, and above 1000 the interval is 0. The
        // catch-up in the handler, not this interval, sets the rate.
        pace.start(1000 / rate);
        while (pace.isActive())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        int sent = 0, answers = 0, errors = 0, lost = 0;
        std::vector<double> all;
        for (auto& c : list) {
            // All sockets share this thread's event loop, so waiting for one client also takes in
            // the answers of the others.
            c->WaitAll(10000);
            sent += c->sent - 1;  // without authenticate
            answers += c->answers - 1;
            errors += c->errors;
            lost += static_cast<int>(c->sentAt.size());
            all.insert(all.end(), c->roundTripMs.begin() + 1, c->roundTripMs.end());
        }
        std::vector<double> late;
        {
            // Copied under the lock because the server's timer is still running; the sorting
            // happens later, without holding it up.
            std::lock_guard<std::mutex> lock(side.lateMutex);
            late = side.lateMs;
        }
        std::printf(
            "%d clients x %d requests/s for %d s: %d sent, %d answered, %d errors, "
            "%d lost\n",
            clients, rate, seconds, sent, answers, errors, lost);
        Print("round trip", Measure(all));
        Print("server thread timer lateness", Measure(late));
        status = errors == 0 && lost == 0 ? 0 : 1;
    }

    // The server and the timers are destroyed on the thread they live in, while its event loop
    // still runs; the blocking call makes sure this is done before quit.
    QMetaObject::invokeMethod(
        &side,
        [&side] {
            side.server.reset();
            qDeleteAll(side.findChildren<QTimer*>());
        },
        Qt::BlockingQueuedConnection);
    serverThread.quit();
    // A QThread must not be destroyed while it runs, and side must outlive the thread's use of it.
    serverThread.wait();
    return status;
}
