// The automation interface end to end: real WebSocket clients on loopback
// against the server, a fake instrument and a fake gate with a fake wire.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonArray>
#include <QNetworkInterface>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QtTest>
#include <memory>

#include "ApiConnection.h"
#include "ApiServer.h"
#include "ApiTestClient.h"
#include "FakeInstrument.h"
#include "JsonRpc.h"

namespace {

struct FakeClock {
    double now = 5000.0;
    ApiClock Clock() {
        return ApiClock{[this] {
                            return QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC)
                                .addMSecs(static_cast<qint64>(now * 1000));
                        },
                        [this] { return now; }};
    }
};

int ErrorCode(const QJsonObject& answer) {
    return answer.value(u"error")[u"code"].toInt();
}

QByteArray Frame(const QByteArray& text) {
    // A masked text frame; a zero mask is as valid as any.
    QByteArray f("\x81", 1);
    if (text.size() < 126) {
        f.append(static_cast<char>(0x80 | text.size()));
    } else {
        f.append(static_cast<char>(0x80 | 126));
        f.append(static_cast<char>(text.size() >> 8));
        f.append(static_cast<char>(text.size() & 0xFF));
    }
    f.append(QByteArray(4, '\0'));
    return f + text;
}

mode_t Mode(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

}  // namespace

class TestApiServer : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_runtime;
    FakeClock m_clock;
    std::unique_ptr<FakeInstrument> m_instrument;
    std::unique_ptr<FakeGate> m_gate;
    std::unique_ptr<ApiServer> m_server;

    QByteArray Token() const {
        QFile file(m_server->TokenPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    std::unique_ptr<ApiTestClient> Authenticated() {
        auto client = std::make_unique<ApiTestClient>();
        if (!client->Open(m_server->Port()))
            return nullptr;
        const QJsonObject answer =
            client->Call(QStringLiteral("authenticate"), {{"token", QString::fromLatin1(Token())}});
        if (answer.value(u"result") != QJsonValue(true))
            return nullptr;
        return client;
    }

    ApiConnection* ServerSide(const QString& name) const {
        for (ApiConnection* c : m_server->Connections()) {
            if (c->Name() == name)
                return c;
        }
        return nullptr;
    }

    // A raw client with a tiny receive buffer, authenticated; what it does
    // not read fills the kernel's buffers soon.
    bool OpenStalledClient(QTcpSocket& stalled) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return false;
        int size = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_server->Port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            !stalled.setSocketDescriptor(fd))
            return false;
        stalled.setReadBufferSize(4096);
        stalled.write(
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n");
        QByteArray reply;
        for (int i = 0; i < 100 && !reply.contains("\r\n\r\n"); ++i) {
            QTest::qWait(20);  // the server runs on this thread too
            reply += stalled.readAll();
        }
        if (!reply.startsWith("HTTP/1.1 101"))
            return false;
        stalled.write(
            Frame("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"authenticate\","
                  "\"params\":{\"token\":\"" +
                  Token() + "\"}}"));
        for (int i = 0; i < 250; ++i) {
            QTest::qWait(20);
            const QList<ApiConnection*> all = m_server->Connections();
            if (!all.isEmpty() && all.first()->IsAuthenticated())
                return true;
        }
        return false;
    }

private slots:
    void initTestCase() {
        QVERIFY(m_runtime.isValid());
        QFile::setPermissions(m_runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                    QFileDevice::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        QLoggingCategory::setFilterRules(QStringLiteral("pulsaverde.api.info=false"));
    }

    void init() {
        m_clock.now = 5000.0;
        m_instrument = std::make_unique<FakeInstrument>();
        m_instrument->state.connected = true;
        m_gate = std::make_unique<FakeGate>(*m_instrument);
        m_server = std::make_unique<ApiServer>(*m_instrument, *m_gate, m_clock.Clock());
        QString error;
        QVERIFY2(m_server->Start(0, &error), qPrintable(error));
    }

    void cleanup() {
        m_server.reset();
        m_gate.reset();
        m_instrument.reset();
    }

    void tokenFileIsPrivateAndGoesWithTheServer() {
        const QString path = m_server->TokenPath();
        QCOMPARE(path, m_runtime.path() + QStringLiteral("/pulsaverde/api-token"));
        QCOMPARE(Mode(path), mode_t(0600));
        QCOMPARE(Mode(m_runtime.path() + QStringLiteral("/pulsaverde")), mode_t(0700));
        const QByteArray first = Token();
        QCOMPARE(first.size(), 64);

        // A file from an earlier run that anyone could read is replaced, not reused.
        m_server->Stop();
        QVERIFY(!QFile::exists(path));
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old");
        old.close();
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ReadOther | QFileDevice::ReadGroup));
        QString error;
        QVERIFY(m_server->Start(0, &error));
        QCOMPARE(Mode(path), mode_t(0600));
        QVERIFY(Token() != first);
        QCOMPARE(Token().size(), 64);
    }

    void listensOnLoopbackOnly() {
        const QList<QHostAddress> addresses = m_server->ListeningAddresses();
        QVERIFY(!addresses.isEmpty());
        QVERIFY(addresses.contains(QHostAddress(QHostAddress::LocalHost)));
        for (const QHostAddress& a : addresses)
            QVERIFY2(a.isLoopback(), qPrintable(a.toString()));
        if (addresses.contains(QHostAddress(QHostAddress::LocalHostIPv6))) {
            ApiTestClient v6;
            QVERIFY(v6.Open(m_server->Port(), QStringLiteral("[::1]")));
        }
        int tried = 0;
        for (const QHostAddress& a : QNetworkInterface::allAddresses()) {
            if (a.isLoopback() || a.isLinkLocal())
                continue;
            QTcpSocket socket;
            socket.connectToHost(a, m_server->Port());
            QVERIFY2(!socket.waitForConnected(2000), qPrintable(a.toString()));
            ++tried;
        }
        if (tried == 0)
            QSKIP("This machine has no address but loopback to try from");
    }

    void refusedBeforeAuthentication_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("answered");
        QTest::newRow("call first") << R"({"jsonrpc":"2.0","id":1,"method":"getState"})" << true;
        QTest::newRow("command first") << R"({"jsonrpc":"2.0","id":1,"method":"allOff"})" << true;
        QTest::newRow("wrong token")
            << R"({"jsonrpc":"2.0","id":1,"method":"authenticate","params":{"token":"00"}})"
            << true;
        QTest::newRow("garbage") << "hello" << true;
        QTest::newRow("notification") << R"({"jsonrpc":"2.0","method":"allOff"})" << true;
    }
    void refusedBeforeAuthentication() {
        QFETCH(QString, text);
        QFETCH(bool, answered);
        ApiTestClient client;
        QVERIFY(client.Open(m_server->Port()));
        const QJsonObject answer = client.Raw(text);
        QCOMPARE(!answer.isEmpty(), answered);
        QCOMPARE(ErrorCode(answer), ApiCode::NotAuthenticated);
        QVERIFY(client.WaitClosed());
        QVERIFY(m_instrument->wire.isEmpty());
        QVERIFY(m_gate->senders.isEmpty());
        QTRY_VERIFY(m_server->Connections().isEmpty());
    }

    void wrongTokenLaterClosesToo() {
        auto client = Authenticated();
        QVERIFY(client);
        const QJsonObject answer =
            client->Call(QStringLiteral("authenticate"), {{"token", QString(64, u'0')}});
        QCOMPARE(ErrorCode(answer), ApiCode::NotAuthenticated);
        QVERIFY(client->WaitClosed());
    }

    void silentClientIsClosed() {
        m_server->SetAuthenticationTimeout(100);
        ApiTestClient client;
        QVERIFY(client.Open(m_server->Port()));
        QVERIFY(client.WaitClosed());
    }

    void originRule_data() {
        QTest::addColumn<QString>("origin");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("no origin") << "" << true;
        QTest::newRow("null") << "null" << true;
        QTest::newRow("local page") << "http://localhost:8000" << true;
        QTest::newRow("other site") << "https://example.org" << false;
        QTest::newRow("lookalike") << "http://localhost.example.org" << false;
    }
    void originRule() {
        QFETCH(QString, origin);
        QFETCH(bool, accepted);
        ApiTestClient client(origin);
        QCOMPARE(client.Open(m_server->Port()), accepted);
        QTRY_COMPARE(m_server->Connections().size(), accepted ? 1 : 0);
    }

    void commandReachesTheWire_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QJsonObject>("params");
        QTest::addColumn<QString>("wire");
        using Op = BoardCommand::Op;
        const auto w = [](Op op, int index = 0, int value = 0, SensorKind k = SensorKind::None) {
            return FakeGate::WireText(BoardCommand{op, index, value, k});
        };
        QTest::newRow("channel on")
            << "setChannel" << QJsonObject{{"channel", 2}, {"on", true}} << w(Op::ChannelOn, 1);
        QTest::newRow("channel off")
            << "setChannel" << QJsonObject{{"channel", 6}, {"on", false}} << w(Op::ChannelOff, 5);
        QTest::newRow("amplitude") << "setAmplitude" << QJsonObject{{"channel", 5}, {"value", 150}}
                                   << w(Op::SetAmplitude, 4, 150);
        QTest::newRow("frequency") << "setFrequency" << QJsonObject{{"group", 3}, {"value", 200}}
                                   << w(Op::SetFrequency, 2, 200);
        QTest::newRow("shape") << "setShape" << QJsonObject{{"group", 2}, {"shape", 3}}
                               << w(Op::SetShape, 1, 3);
        QTest::newRow("valve open")
            << "setValve" << QJsonObject{{"valve", 2}, {"open", true}} << w(Op::OpenValve, 2);
        QTest::newRow("valve close")
            << "setValve" << QJsonObject{{"valve", 1}, {"open", false}} << w(Op::CloseValve, 1);
        QTest::newRow("fluid") << "setFluid" << QJsonObject{{"fluid", "ipa"}}
                               << w(Op::SetFluid, 0, 1);
        QTest::newRow("stream on") << "streamOn" << QJsonObject{{"kind", "pressure"}}
                                   << w(Op::StreamOn, 0, 0, SensorKind::Pressure);
        QTest::newRow("stream off") << "streamOff" << QJsonObject{{"kind", "gasFlow"}}
                                    << w(Op::StreamOff, 0, 0, SensorKind::GasFlow);
        QTest::newRow("regulation") << "selectRegulation" << QJsonObject{{"type", "volume"}}
                                    << w(Op::SelectRegulation, 0, kFlowControlVolume);
        QTest::newRow("target") << "setRegulationTarget" << QJsonObject{{"value", 250}}
                                << w(Op::SetRegulationTarget, 0, 250);
        QTest::newRow("start") << "startRegulation" << QJsonObject{} << w(Op::StartRegulation);
        QTest::newRow("stop") << "stopRegulation" << QJsonObject{} << w(Op::StopRegulation);
        QTest::newRow("all off") << "allOff" << QJsonObject{} << w(Op::AllOff);
    }
    void commandReachesTheWire() {
        QFETCH(QString, method);
        QFETCH(QJsonObject, params);
        QFETCH(QString, wire);
        m_instrument->state.regulationType = kFlowControlLowDirect;
        auto client = Authenticated();
        QVERIFY(client);
        const QJsonObject answer = client->Call(method, params);
        QCOMPARE(answer.value(u"result"), QJsonValue(true));
        QCOMPARE(m_instrument->wire, QStringList{wire});
        QCOMPARE(m_gate->senders.size(), 1);
        QCOMPARE(m_gate->senders.first().first, CommandSource::Api);
        QVERIFY(m_gate->senders.first().second.startsWith(u"api#"));
    }

    void refusedCommandNeverReachesTheWire_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QJsonObject>("params");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<int>("setup");  // 0 none, 1 a protocol owns CH3, 2 no board
        QTest::newRow("amplitude over")
            << "setAmplitude" << QJsonObject{{"channel", 1}, {"value", 251}} << ApiCode::Limit
            << "limit" << 0;
        QTest::newRow("amplitude under CH6")
            << "setAmplitude" << QJsonObject{{"channel", 6}, {"value", 79}} << ApiCode::Limit
            << "limit" << 0;
        QTest::newRow("second CH5 driver range")
            << "setAmplitude" << QJsonObject{{"channel", 5}, {"value", 200}} << ApiCode::Limit
            << "limit" << 0;
        QTest::newRow("frequency over")
            << "setFrequency" << QJsonObject{{"group", 1}, {"value", 801}} << ApiCode::Limit
            << "limit" << 0;
        QTest::newRow("owned") << "setChannel" << QJsonObject{{"channel", 3}, {"on", true}}
                               << ApiCode::Owner << "owner" << 1;
        QTest::newRow("no board") << "setValve" << QJsonObject{{"valve", 1}, {"open", true}}
                                  << ApiCode::NoBoard << "noBoard" << 2;
        QTest::newRow("no regulation selected")
            << "startRegulation" << QJsonObject{} << ApiCode::BadArgument << "badArgument" << 0;
    }
    void refusedCommandNeverReachesTheWire() {
        QFETCH(QString, method);
        QFETCH(QJsonObject, params);
        QFETCH(int, code);
        QFETCH(QString, reason);
        QFETCH(int, setup);
        if (setup == 1)
            QVERIFY(m_gate->TakeOutput(Output::Ch3, CommandSource::Protocol));
        if (setup == 2)
            m_instrument->state.connected = false;
        auto client = Authenticated();
        QVERIFY(client);
        const QJsonObject answer = client->Call(method, params);
        QCOMPARE(ErrorCode(answer), code);
        QCOMPARE(answer.value(u"error")[u"data"][u"reason"].toString(), reason);
        QVERIFY(!answer.value(u"error")[u"message"].toString().isEmpty());
        QVERIFY(!answer.contains(u"result"));
        QVERIFY(m_instrument->wire.isEmpty());
        // The connection stays usable.
        QCOMPARE(client->Call(QStringLiteral("listPorts")).value(u"result").toArray().size(), 2);
    }

    void badRequestsAreAnsweredAndTheConnectionGoesOn_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("code");
        QTest::newRow("not json") << "{nope" << ApiCode::ParseError;
        QTest::newRow("batch") << R"([{"jsonrpc":"2.0","id":1,"method":"getState"}])"
                               << ApiCode::InvalidRequest;
        QTest::newRow("unknown") << R"({"jsonrpc":"2.0","id":1,"method":"selfDestruct"})"
                                 << ApiCode::MethodNotFound;
        QTest::newRow("wrong type")
            << R"({"jsonrpc":"2.0","id":1,"method":"setChannel","params":{"channel":"1","on":true}})"
            << ApiCode::InvalidParams;
        QTest::newRow("missing")
            << R"({"jsonrpc":"2.0","id":1,"method":"setValve","params":{"valve":1}})"
            << ApiCode::InvalidParams;
        QTest::newRow("extra")
            << R"({"jsonrpc":"2.0","id":1,"method":"allOff","params":{"now":true}})"
            << ApiCode::InvalidParams;
        QTest::newRow("path in a file name")
            << R"({"jsonrpc":"2.0","id":1,"method":"startLogging","params":{"file":"../../x"}})"
            << ApiCode::InvalidParams;
        QTest::newRow("large junk") << QString(60 * 1024, u'x') << ApiCode::ParseError;
    }
    void badRequestsAreAnsweredAndTheConnectionGoesOn() {
        QFETCH(QString, text);
        QFETCH(int, code);
        auto client = Authenticated();
        QVERIFY(client);
        QCOMPARE(ErrorCode(client->Raw(text)), code);
        QVERIFY(m_instrument->wire.isEmpty());
        QVERIFY(m_gate->senders.isEmpty());
        QCOMPARE(client->Call(QStringLiteral("getState")).value(u"result")[u"connected"],
                 QJsonValue(true));
    }

    void oversizedMessageClosesOnlyItsConnection() {
        auto big = Authenticated();
        auto other = Authenticated();
        QVERIFY(big && other);
        big->SendText(QString(kMaxRequestBytes + 100, u'x'));
        QVERIFY(big->WaitClosed());
        QVERIFY(other->Call(QStringLiteral("getState")).contains(u"result"));
        QTRY_COMPARE(m_server->Connections().size(), 1);
    }

    void floodIsRateLimitedAndEveryRequestAnswered() {
        // Sent at once, read at once: a whole burst of big answers is answered.
        auto client = Authenticated();
        QVERIFY(client);
        const int count = static_cast<int>(ApiConnection::kBurst) + 100;
        for (int i = 0; i < count; ++i)
            client->SendText(
                QStringLiteral(R"({"jsonrpc":"2.0","id":%1,"method":"getState"})").arg(1000 + i));
        QTRY_COMPARE_WITH_TIMEOUT(client->answers.size(), count, 20000);
        int ok = 0, limited = 0;
        QSet<int> ids;
        for (const QJsonObject& a : std::as_const(client->answers)) {
            ids.insert(a.value(u"id").toInt());
            ok += a.contains(u"result") ? 1 : 0;
            limited += ErrorCode(a) == ApiCode::TooManyRequests ? 1 : 0;
        }
        QCOMPARE(ids.size(), count);
        QCOMPARE(ok, static_cast<int>(ApiConnection::kBurst));
        QCOMPARE(limited, 100);
        // A second later the bucket has filled again.
        m_clock.now += 1.0;
        QVERIFY(client->Call(QStringLiteral("listPorts")).contains(u"result"));
    }

    void otherMethodsResultsAndEffects() {
        auto client = Authenticated();
        QVERIFY(client);
        const auto call = [&](const char* method, const QJsonObject& params = {}) {
            return client->Call(QString::fromLatin1(method), params);
        };
        QCOMPARE(call("listPorts").value(u"result").toArray(), QJsonArray({"SIM1", "SIM2"}));
        QCOMPARE(call("disconnect").value(u"result"), QJsonValue(true));
        QCOMPARE(call("getState").value(u"result")[u"connected"], QJsonValue(false));
        QCOMPARE(ErrorCode(call("connect", {{"port", "COM99"}})), ApiCode::BadArgument);
        QCOMPARE(call("connect", {{"port", "SIM2"}}).value(u"result"), QJsonValue(true));

        // getState reports what the commands did and who owns what.
        QVERIFY(call("setAmplitude", {{"channel", 2}, {"value", 42}}).contains(u"result"));
        QVERIFY(call("setChannel", {{"channel", 2}, {"on", true}}).contains(u"result"));
        QVERIFY(call("setValve", {{"valve", 2}, {"open", true}}).contains(u"result"));
        QVERIFY(call("streamOn", {{"kind", "flow"}}).contains(u"result"));
        QVERIFY(m_gate->TakeOutput(Output::Regulation, CommandSource::Protocol));
        m_instrument->Sample({{SensorKind::LiquidFlow, 12.5}});
        m_instrument->RaiseAlarm(QStringLiteral("pressureHigh"), true);
        const QJsonObject state = call("getState").value(u"result").toObject();
        QCOMPARE(state.value(u"port"), QJsonValue("SIM2"));
        QCOMPARE(state.value(u"firmwareDate"), QJsonValue(20240115));
        QCOMPARE(state.value(u"drivers")[u"salva"], QJsonValue(true));
        QCOMPARE(state.value(u"drivers")[u"altis"], QJsonValue(false));
        QCOMPARE(state.value(u"channels")[1][u"on"], QJsonValue(true));
        QCOMPARE(state.value(u"channels")[1][u"amplitude"], QJsonValue(42));
        QCOMPARE(state.value(u"channels")[0][u"on"], QJsonValue(false));
        QCOMPARE(state.value(u"valves"), QJsonValue(QJsonArray({false, true})));
        QCOMPARE(state.value(u"streams"), QJsonValue(QJsonArray({"flow"})));
        QCOMPARE(state.value(u"values")[u"flow"][u"value"], QJsonValue(12.5));
        QCOMPARE(state.value(u"values")[u"flow"][u"unit"], QJsonValue("ul/min"));
        QVERIFY(state.value(u"values")[u"flow"][u"ageSeconds"].isDouble());
        QCOMPARE(state.value(u"alarms"), QJsonValue(QJsonArray({"pressureHigh"})));
        QCOMPARE(state.value(u"owners")[u"regulation"], QJsonValue("protocol"));
        QCOMPARE(state.value(u"owners")[u"ch1"], QJsonValue("manual"));
        QCOMPARE(state.value(u"regulation")[u"type"], QJsonValue("none"));
        QCOMPARE(state.value(u"time"), QJsonValue("2026-01-02T04:27:25.000Z"));
        QCOMPARE(state.value(u"monotonic"), QJsonValue(5000.0));
        QVERIFY(state.value(u"client")[u"name"].toString().startsWith(u"api#"));

        // Protocols: run, hold, resume, abort; the runner's refusals come back as errors.
        QCOMPARE(ErrorCode(call("runProtocol", {{"file", "missing.pvp"}})), ApiCode::Failed);
        QCOMPARE(call("runProtocol", {{"file", "prime.pvp"}}).value(u"result"), QJsonValue(true));
        QCOMPARE(ErrorCode(call("resumeProtocol")), ApiCode::Failed);
        QVERIFY(call("holdProtocol").contains(u"result"));
        QCOMPARE(call("getState").value(u"result")[u"protocol"][u"state"], QJsonValue("held"));
        QVERIFY(call("resumeProtocol").contains(u"result"));
        QVERIFY(call("abortProtocol").contains(u"result"));
        QCOMPARE(ErrorCode(call("abortProtocol")), ApiCode::Failed);
        QVERIFY(call("runProtocol", {{"protocol", QJsonObject{{"steps", QJsonArray()}}}})
                    .contains(u"result"));

        // Logging.
        QVERIFY(call("startLogging", {{"file", "run.csv"}, {"seconds", 60}}).contains(u"result"));
        QCOMPARE(call("getState").value(u"result")[u"logging"][u"file"], QJsonValue("run.csv"));
        QVERIFY(call("stopLogging").contains(u"result"));
        QCOMPARE(ErrorCode(call("stopLogging")), ApiCode::Failed);

        // A notification (no id) is carried out and not answered.
        client->SendText(
            QStringLiteral(R"({"jsonrpc":"2.0","method":"setFluid","params":{"fluid":"ipa"}})"));
        QTRY_VERIFY(m_instrument->wire.contains(
            FakeGate::WireText(BoardCommand{BoardCommand::Op::SetFluid, 0, 1, SensorKind::None})));
        QVERIFY(call("getState").contains(u"result"));
        QVERIFY(client->answers.isEmpty());
    }

    void notificationsFollowTheSubscription() {
        auto client = Authenticated();
        auto quiet = Authenticated();
        QVERIFY(client && quiet);
        const QJsonObject subscribed =
            client
                ->Call(QStringLiteral("subscribe"),
                       {{"topics", QJsonArray({"values", "alarms", "protocol", "events"})},
                        {"maxRate", 10}})
                .value(u"result")
                .toObject();
        QCOMPARE(subscribed.value(u"maxRate"), QJsonValue(10));
        QCOMPARE(subscribed.value(u"topics").toArray().size(), 4);

        // Values at 10 ms, at most 10 a second: one in ten, and the newest is never lost.
        for (int i = 0; i < 100; ++i) {
            m_instrument->Sample(
                {{SensorKind::LiquidFlow, double(i)}, {SensorKind::Pressure, 1.5}});
            m_clock.now += 0.01;
            QCoreApplication::processEvents();
        }
        QTRY_VERIFY(!client->notifications.isEmpty() &&
                    client->notifications.last().value(u"params")[u"values"][u"flow"] ==
                        QJsonValue(99));
        const qsizetype values = client->notifications.size();
        QVERIFY2(values >= 10 && values <= 11, qPrintable(QString::number(values)));
        const QJsonObject first = client->notifications.first();
        QCOMPARE(first.value(u"method"), QJsonValue("values"));
        QCOMPARE(first.value(u"params")[u"values"][u"flow"], QJsonValue(0));
        QCOMPARE(first.value(u"params")[u"values"][u"pressure"], QJsonValue(1.5));
        QCOMPARE(first.value(u"params")[u"time"], QJsonValue("2026-01-02T04:27:25.000Z"));
        QCOMPARE(first.value(u"params")[u"monotonic"], QJsonValue(5000.0));
        QVERIFY(!first.contains(u"id"));

        client->notifications.clear();
        m_instrument->RaiseAlarm(QStringLiteral("flowLow"), true);
        QVERIFY(client->Call(QStringLiteral("runProtocol"), {{"file", "prime.pvp"}})
                    .contains(u"result"));
        QVERIFY(
            client->Call(QStringLiteral("startLogging"), {{"file", "a.csv"}}).contains(u"result"));
        QTRY_COMPARE(client->notifications.size(), 3);
        QCOMPARE(client->notifications[0].value(u"method"), QJsonValue("alarm"));
        QCOMPARE(client->notifications[0].value(u"params")[u"name"], QJsonValue("flowLow"));
        QCOMPARE(client->notifications[0].value(u"params")[u"active"], QJsonValue(true));
        QCOMPARE(client->notifications[1].value(u"method"), QJsonValue("protocol"));
        QCOMPARE(client->notifications[1].value(u"params")[u"state"], QJsonValue("running"));
        QCOMPARE(client->notifications[2].value(u"method"), QJsonValue("event"));
        QCOMPARE(client->notifications[2].value(u"params")[u"name"], QJsonValue("logging"));

        // Unsubscribed topics and clients that never subscribed get nothing.
        QCOMPARE(client->Call(QStringLiteral("unsubscribe"), {{"topics", QJsonArray({"values"})}})
                     .value(u"result")[u"topics"]
                     .toArray()
                     .size(),
                 3);
        client->notifications.clear();
        m_instrument->Sample({{SensorKind::LiquidFlow, 1.0}});
        m_clock.now += 1;
        QVERIFY(client->Call(QStringLiteral("unsubscribe")).contains(u"result"));
        m_instrument->RaiseAlarm(QStringLiteral("flowLow"), false);
        QVERIFY(client->Call(QStringLiteral("getState")).contains(u"result"));
        QVERIFY(client->notifications.isEmpty());
        QVERIFY(quiet->Call(QStringLiteral("getState")).contains(u"result"));
        QVERIFY(quiet->notifications.isEmpty());
    }

    void clientThatStopsReadingHoldsBoundedMemory() {
        // It authenticates, subscribes and then never reads again, while the values stream.
        QTcpSocket stalled;
        QVERIFY(OpenStalledClient(stalled));
        stalled.write(Frame(R"({"jsonrpc":"2.0","id":2,"method":"subscribe",)"
                            R"("params":{"topics":["values"],"maxRate":1000}})"));
        QTRY_VERIFY(!m_server->Connections().isEmpty() &&
                    m_server->Connections().first()->Topics().contains(QStringLiteral("values")));
        ApiConnection* slow = m_server->Connections().first();

        auto reader = Authenticated();
        QVERIFY(reader);
        QVERIFY(reader
                    ->Call(QStringLiteral("subscribe"),
                           {{"topics", QJsonArray({"values"})}, {"maxRate", 1000}})
                    .contains(u"result"));

        // Bound: what the socket may hold, plus the ring of notifications.
        const qint64 bound =
            ApiConnection::kSocketHighWater + 1024 + ApiConnection::kMaxNotifications * qint64(512);
        int i = 0;
        qint64 most = 0;
        for (; i < 400000 && slow->DroppedNotifications() < 1000; ++i) {
            m_clock.now += 0.01;
            m_instrument->Sample({{SensorKind::LiquidFlow, double(i)},
                                  {SensorKind::Pressure, 100.0 + i},
                                  {SensorKind::GasFlow, 3.25}});
            if (i % 64 == 0) {
                QCoreApplication::processEvents();
                reader->notifications.clear();
                most = std::max(most, slow->Queued());
                QVERIFY2(slow->Queued() <= bound, qPrintable(QString::number(slow->Queued())));
            }
        }
        QVERIFY2(
            slow->DroppedNotifications() >= 1000,
            qPrintable(
                QStringLiteral("%1 samples, %2 dropped").arg(i).arg(slow->DroppedNotifications())));
        QVERIFY(slow->QueuedNotifications() <= ApiConnection::kMaxNotifications);
        qInfo("%d samples; the stalled client held at most %lld bytes, dropped %llu", i, most,
              static_cast<unsigned long long>(slow->DroppedNotifications()));

        // The reading client got everything up to the newest value and is answered at once.
        QTRY_VERIFY(!reader->notifications.isEmpty() &&
                    reader->notifications.last().value(u"params")[u"values"][u"flow"] ==
                        QJsonValue(double(i - 1)));
        QVERIFY(reader->Call(QStringLiteral("getState")).contains(u"result"));
        QCOMPARE(m_server->Connections().size(), 2);
    }

    void clientThatReadsNoAnswersIsClosed() {
        QTcpSocket stalled;
        QVERIFY(OpenStalledClient(stalled));
        ApiConnection* slow = m_server->Connections().first();
        const QPointer<ApiConnection> watch(slow);
        auto other = Authenticated();
        QVERIFY(other);
        // Big answers, asked for faster than anyone reads them (the clock
        // moves on so that the rate limit lets them all through).
        int sent = 0;
        for (; sent < 20000 && watch; ++sent) {
            m_clock.now += 0.01;
            stalled.write(Frame(QStringLiteral(R"({"jsonrpc":"2.0","id":%1,"method":"getState"})")
                                    .arg(sent + 10)
                                    .toUtf8()));
            if (sent % 32 == 0) {
                QCoreApplication::processEvents();
                if (watch)
                    QVERIFY2(watch->Queued() <= ApiConnection::kMaxAnswerBytes +
                                                    ApiConnection::kSocketHighWater + 4096,
                             qPrintable(QString::number(watch->Queued())));
            }
        }
        QTRY_VERIFY(watch.isNull());
        qInfo("closed after %d requests", sent);
        QCOMPARE(m_server->Connections().size(), 1);
        QVERIFY(other->Call(QStringLiteral("getState")).contains(u"result"));
    }

    void clientThatVanishesMidCallIsHarmless() {
        m_instrument->holdConnect = true;
        m_instrument->state.connected = false;
        auto leaving = Authenticated();
        auto staying = Authenticated();
        QVERIFY(leaving && staying);
        leaving->SendText(QStringLiteral(
            R"({"jsonrpc":"2.0","id":1,"method":"connect","params":{"port":"SIM1"}})"));
        QTRY_VERIFY(m_instrument->pendingConnect != nullptr);
        // One connect at a time.
        QCOMPARE(ErrorCode(staying->Call(QStringLiteral("connect"), {{"port", "SIM2"}})),
                 ApiCode::Busy);
        leaving->socket.abort();
        QTRY_COMPARE(m_server->Connections().size(), 1);
        m_instrument->FinishConnect();  // the answer has nobody to go to
        QCoreApplication::processEvents();
        m_instrument->holdConnect = false;
        QCOMPARE(staying->Call(QStringLiteral("connect"), {{"port", "SIM2"}}).value(u"result"),
                 QJsonValue(true));
    }

    void tooManyClientsAreTurnedAway() {
        std::vector<std::unique_ptr<ApiTestClient>> clients;
        for (int i = 0; i < ApiServer::kMaxClients; ++i) {
            clients.push_back(std::make_unique<ApiTestClient>());
            QVERIFY(clients.back()->Open(m_server->Port()));
        }
        QTRY_COMPARE(m_server->Connections().size(), ApiServer::kMaxClients);
        ApiTestClient extra;
        extra.Open(m_server->Port());
        QVERIFY(extra.WaitClosed());
        clients.pop_back();
        QTRY_COMPARE(m_server->Connections().size(), ApiServer::kMaxClients - 1);
        auto client = Authenticated();
        QVERIFY(client);
    }
};

QTEST_GUILESS_MAIN(TestApiServer)
#include "tst_apiserver.moc"
