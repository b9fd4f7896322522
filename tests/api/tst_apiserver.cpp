// The automation interface end to end: real WebSocket clients on loopback
// against the server, a fake instrument and a fake gate with a fake wire.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonArray>
#include <QNetworkInterface>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QtTest>
#include <cmath>
#include <memory>

#include "api/ApiConnection.h"
#include "api/ApiPeer.h"
#include "api/ApiScheduler.h"
#include "api/ApiServer.h"
#include "api/ApiTestClient.h"
#include "api/ApiToken.h"
#include "api/ApiWebSocket.h"
#include "api/FakeApiBoard.h"
#include "api/FakeApiRack.h"
#include "api/JsonRpc.h"

namespace {

// Seconds on the steady clock, moved by the test; step is added at each
// reading, as if every reading took that long.
class FakeClock : public IClock {
public:
    // Starts at 5000 so that stamps can be checked against fixed text. Mutable because SteadyNs is
    // const and still moves the time on by step.
    mutable double now = 5000.0;
    double step = 0;

    // Adds step before answering, so with step 0.01 three readings in a row from 5000 give
    // 5000.01, 5000.02 and 5000.03 seconds, each in nanoseconds. With step 0 time stands still
    // until a test moves now, which makes rate limits exact: nothing refills behind the test's
    // back.
    qint64 SteadyNs() const override {
        now += step;
        return std::llround(now * 1e9);
    }
    // A fixed date plus now, without adding step. 5000 s are 1 h 23 min 20 s, so 03:04:05 becomes
    // 04:27:25.000, the time the tests expect in getState and in the first values notification.
    QDateTime Utc() const override {
        return QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC)
            .addMSecs(static_cast<qint64>(now * 1000));
    }
    // Wake-ups are dropped, so nothing asked for through this clock ever fires. The timeouts
    // tested below therefore run on real time.
    void WakeAt(qint64, std::function<void()>) override {}
    void CancelWake() override {}
};

// An answer without an error gives 0, since indexing a missing JSON value yields undefined and
// toInt turns that into 0. An empty object gives 0 as well, so a test that wants success checks
// for result instead.
int ErrorCode(const QJsonObject& answer) {
    return answer.value(u"error")[u"code"].toInt();
}

// A client's frame: first byte (FIN, bits, opcode), masked or not.
QByteArray RawFrame(quint8 first, const QByteArray& payload, bool masked = true) {
    QByteArray f(1, static_cast<char>(first));
    const char mask = masked ? char(0x80) : char(0);
    // Below 126 bytes the length sits in the second byte beside the mask bit: 5 bytes masked give
    // 0x85. Longer payloads put 126 there and the length in the next two bytes, high byte first:
    // 60000 is 0xEA60 and becomes EA 60. Payloads must stay below 65536 bytes, the most that two
    // bytes can tell.
    if (payload.size() < 126) {
        f.append(static_cast<char>(mask | payload.size()));
    } else {
        f.append(static_cast<char>(mask | 126));
        f.append(static_cast<char>(payload.size() >> 8));
        f.append(static_cast<char>(payload.size() & 0xFF));
    }
    if (!masked)
        return f + payload;
    // Masking XORs the payload with the four key bytes in turn; the receiver undoes it with the
    // same key, which is sent ahead of the body. WebSocket demands it of clients, so an unmasked
    // frame is a breach the server must refuse. A fixed key will do for a test.
    const QByteArray key("\x1f\x2e\x3d\x4c", 4);
    QByteArray body = payload;
    for (qsizetype i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(body[i] ^ key[i % 4]);
    return f + key + body;
}

QByteArray Frame(const QByteArray& text) {
    return RawFrame(0x81, text);
}

// The close code of the first close frame among the server's frames, or 0.
int CloseCodeIn(QByteArray frames) {
    // Walks the frames from the front, dropping each from the local copy once read. Server frames
    // are not masked, so the payload follows the header directly. A frame cut short ends the
    // search with 0, as does running out of frames.
    while (frames.size() >= 2) {
        const int opcode = static_cast<quint8>(frames[0]) & 0x0F;
        qsizetype length = static_cast<quint8>(frames[1]) & 0x7F;
        qsizetype header = 2;
        if (length == 126) {
            if (frames.size() < 4)
                return 0;
            length = (static_cast<quint8>(frames[2]) << 8) | static_cast<quint8>(frames[3]);
            header = 4;
        }
        if (frames.size() < header + length)
            return 0;
        // The close code is the first two payload bytes, high byte first: 03 EA is 1002. A close
        // frame without a payload carries no code and is passed over.
        if (opcode == 0x8 && length >= 2)
            return (static_cast<quint8>(frames[header]) << 8) |
                   static_cast<quint8>(frames[header + 1]);
        frames.remove(0, header + length);
    }
    return 0;
}

mode_t Mode(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    // Keeps the permission bits and drops the file type, so the result compares directly with 0600
    // or 0700. A missing file gives 0, which matches neither.
    return st.st_mode & 07777;
}

}  // namespace

class TestApiServer : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_runtime;
    FakeClock m_clock;
    std::unique_ptr<FakeApiRack> m_rack;
    FakeApiBoard* m_instrument = nullptr;  // the rack's one board
    FakeApiGate* m_gate = nullptr;
    std::unique_ptr<ApiServer> m_server;

    // Read from the file at each call, as a client would do, because a restart writes a new token.
    // Empty when there is no file.
    QByteArray Token() const {
        QFile file(m_server->TokenPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Opens a client and proves it with the token. Returns null when either the connection or the
    // proof fails, so callers check the pointer before they use it.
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

    // A raw client with a tiny receive buffer, past the WebSocket handshake;
    // what it does not read fills the kernel's buffers soon. sendBuffer: its
    // kernel send buffer, 0 the system's.
    bool OpenRaw(QTcpSocket& raw, int sendBuffer = 0) {
        // Made by hand because the receive buffer has to be set before the connection exists: its
        // size decides the window offered to the server. The blocking connect returns although the
        // server's event loop is not running, as the kernel completes connections to a listening
        // socket by itself.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return false;
        int size = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        if (sendBuffer > 0)
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        if (sendBuffer > 0)
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_server->Port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            !raw.setSocketDescriptor(fd))
            return false;
        // Without this limit Qt would keep reading into memory of its own and the client would
        // never stall. With it, Qt holds at most 4096 bytes and the rest backs up in the kernel
        // and then in the server.
        raw.setReadBufferSize(4096);
        raw.write(
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n");
        QByteArray reply;
        for (int i = 0; i < 100 && !reply.contains("\r\n\r\n"); ++i) {
            QTest::qWait(20);  // the server runs on this thread too
            reply += raw.readAll();
        }
        // The accept value is the base64 of the SHA-1 of the key sent above joined with a fixed
        // text from the WebSocket standard, so a fixed key has one right answer. Comparing it
        // proves that the server computed it from this key.
        return reply.startsWith("HTTP/1.1 101") &&
               reply.contains("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n");
    }

    // The same, authenticated.
    bool OpenStalledClient(QTcpSocket& stalled, int sendBuffer = 0) {
        if (!OpenRaw(stalled, sendBuffer))
            return false;
        stalled.write(
            Frame("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"authenticate\","
                  "\"params\":{\"token\":\"" +
                  Token() + "\"}}"));
        // Allows up to 250 times 20 ms, 5 s, for the server to take the token. The answer stays
        // unread; the server's side is asked instead. That looks at the first connection, so this
        // client must be opened before the others.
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
        // Owner-only rights on the runtime folder, and the variable set before the first server
        // starts: the token's path is derived from it, as the token test checks.
        QFile::setPermissions(m_runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                    QFileDevice::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        QLoggingCategory::setFilterRules(QStringLiteral("pulsaverde.api.info=false"));
    }

    void init() {
        m_clock.now = 5000.0;
        m_clock.step = 0;
        m_rack = std::make_unique<FakeApiRack>();
        m_instrument = &m_rack->Add(QStringLiteral("board 1"));
        m_instrument->state.connected = true;
        m_gate = &m_rack->Gate(0);
        m_server = std::make_unique<ApiServer>(*m_rack, &m_clock);
        QString error;
        QVERIFY2(m_server->Start(0, &error), qPrintable(error));
    }

    void cleanup() {
        m_server.reset();
        m_gate = nullptr;
        m_instrument = nullptr;
        m_rack.reset();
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
        // Mode and content are both checked after the restart. Writing into the existing file
        // could keep its wider rights, and a token equal to the first would mean that a restart
        // does not make a new one.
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
            // The wait blocks without running the server, but that hides nothing: the kernel would
            // complete the connection by itself if anything listened on this address.
            QVERIFY2(!socket.waitForConnected(2000), qPrintable(a.toString()));
            ++tried;
        }
        // With no outside address the loop has tried nothing, and a pass would claim more than was
        // tested.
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
    // Each row is the first message on a new connection. It is answered with NotAuthenticated,
    // even text that is no JSON and a notification without an id, and then the connection is
    // closed. Neither the gate nor the wire may have seen it.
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

    // Sixty-four zeros have the right length, so it is the content that fails. Having proved
    // itself before does not help the client: a wrong token ends the connection.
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
        // Browsers send an origin with a WebSocket request, so a missing one points to a program
        // and is let in, while the literal text null is refused. The last row shows that the host
        // must match as a whole: beginning with localhost is not enough.
        QTest::newRow("no origin") << "" << true;
        QTest::newRow("null, a sandboxed frame of any site") << "null" << false;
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
        // Expected texts come from the fake gate's own WireText, so the rows check how a request
        // becomes a command and not how a command is spelled. Requests count channels and groups
        // from 1 and commands from 0: channel 2 is index 1, group 3 is index 2. Valves keep their
        // number, 2 stays 2.
        const auto w = [](Op op, int index = 0, int value = 0, SensorKind k = SensorKind::None) {
            return FakeApiGate::WireText(BoardCommand{op, index, value, k});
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
        // startRegulation is refused while no type is selected, so one is set before the client
        // connects.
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

    // A flow goes to the core's flow loops with the client's name; their
    // refusal comes back as the error, and malformed params never get there.
    void setFlowReachesTheFlowLoops_data() {
        QTest::addColumn<QJsonObject>("params");
        QTest::addColumn<bool>("refuse");  // the loops refuse it
        QTest::addColumn<int>("code");     // 0: true comes back
        QTest::addColumn<int>("calls");
        QTest::newRow("open loop")
            << QJsonObject{{"channel", 5}, {"flow", 50.5}} << false << 0 << 1;
        QTest::newRow("closed loop")
            << QJsonObject{{"channel", 6}, {"flow", 900}, {"closedLoop", true}} << false << 0 << 1;
        QTest::newRow("uncalibrated")
            << QJsonObject{{"channel", 1}, {"flow", 50}} << true << ApiCode::BadArgument << 1;
        // The two kinds of refusal differ in the calls column. A missing curve is found by the
        // flow loops, which are called once and answer BadArgument. A negative flow, channel 7 or
        // a wrong type stops at the check of the parameters, with InvalidParams and no call.
        QTest::newRow("negative") << QJsonObject{{"channel", 1}, {"flow", -1}} << false
                                  << ApiCode::InvalidParams << 0;
        QTest::newRow("channel 7")
            << QJsonObject{{"channel", 7}, {"flow", 10}} << false << ApiCode::InvalidParams << 0;
        QTest::newRow("flow as text")
            << QJsonObject{{"channel", 2}, {"flow", "10"}} << false << ApiCode::InvalidParams << 0;
        QTest::newRow("loop as number")
            << QJsonObject{{"channel", 2}, {"flow", 10}, {"closedLoop", 1}} << false
            << ApiCode::InvalidParams << 0;
    }
    void setFlowReachesTheFlowLoops() {
        QFETCH(QJsonObject, params);
        QFETCH(bool, refuse);
        QFETCH(int, code);
        QFETCH(int, calls);
        m_instrument->flows.clear();
        m_instrument->flowVerdict =
            refuse ? Verdict{false, Verdict::Reason::BadArgument,
                             QStringLiteral("CH1 has no flow curve; calibrate it first.")}
                   : Verdict{};
        auto client = Authenticated();
        QVERIFY(client);
        const QJsonObject answer = client->Call(QStringLiteral("setFlow"), params);
        if (code == 0)
            QCOMPARE(answer.value(u"result"), QJsonValue(true));
        else
            QCOMPARE(ErrorCode(answer), code);
        QCOMPARE(m_instrument->flows.size(), calls);
        if (calls == 1) {
            const FakeApiBoard::FlowCall call = m_instrument->flows.first();
            QCOMPARE(call.channel, params.value(u"channel").toInt() - 1);
            QCOMPARE(call.flow, params.value(u"flow").toDouble());
            QCOMPARE(call.closedLoop, params.value(u"closedLoop").toBool(false));
            QVERIFY(call.sourceName.startsWith(u"api#"));
        }
        if (refuse)
            QVERIFY(answer.value(u"error")[u"message"].toString().contains(u"calibrate"));
        QVERIFY(m_instrument->wire.isEmpty());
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
        // The limits depend on the channel: 79 is too little here, while channel 2 takes 42 in
        // another test.
        QTest::newRow("amplitude under CH6")
            << "setAmplitude" << QJsonObject{{"channel", 6}, {"value", 79}} << ApiCode::Limit
            << "limit" << 0;
        // The wire test sends 150 to this same channel and is accepted, so the upper limit in
        // force here lies between the two.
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
        // Set before the client connects: in row 1 a protocol owns the output, in row 2 there is
        // no board. The requests themselves are well formed, so what refuses them is the state and
        // not the check of the parameters.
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
        // 61440 characters, still within the size limit: the text is read, found to be no JSON and
        // answered. Past the limit the connection is closed instead, as the next test shows.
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

    // A script that has spent its requests can still stop the pumps.
    void switchOffsAreNeverRateLimited_data() {
        QTest::addColumn<QString>("method");
        QTest::newRow("allOff") << "allOff";
        QTest::newRow("abortProtocol") << "abortProtocol";
    }
    void switchOffsAreNeverRateLimited() {
        QFETCH(QString, method);
        m_instrument->state.protocolState = QStringLiteral("running");
        auto client = Authenticated();
        QVERIFY(client);
        // The clock stands still, so nothing is refilled while these are sent: the allowance is
        // used up and the last ten are refused. The getState that follows proves that it is still
        // spent before the switch-off is tried.
        const int count = static_cast<int>(ApiConnection::kBurst) + 10;
        for (int i = 0; i < count; ++i)
            client->SendText(
                QStringLiteral(R"({"jsonrpc":"2.0","id":%1,"method":"getState"})").arg(1000 + i));
        QTRY_COMPARE_WITH_TIMEOUT(client->answers.size(), count, 20000);
        QCOMPARE(ErrorCode(client->Call(QStringLiteral("getState"))), ApiCode::TooManyRequests);
        const quint64 allOffs = m_instrument->allOffs;
        const QJsonObject answer = client->Call(method);
        QVERIFY2(answer.contains(u"result"), QJsonDocument(answer).toJson().constData());
        QCOMPARE(m_instrument->allOffs, allOffs + 1);
    }

    void floodIsRateLimitedAndEveryRequestAnswered() {
        // Sent at once, read at once: a whole burst of big answers is answered.
        auto client = Authenticated();
        QVERIFY(client);
        // With the clock at rest the numbers are exact: of kBurst + 100 requests kBurst get a
        // result and 100 the error TooManyRequests. That the results reach the full burst shows
        // that the authentication before took nothing from it.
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

    void allOffGoesAheadOfCostlyRequests_data() {
        QTest::addColumn<QString>("method");
        QTest::newRow("allOff") << "allOff";
        QTest::newRow("abortProtocol") << "abortProtocol";
    }
    void allOffGoesAheadOfCostlyRequests() {
        QFETCH(QString, method);
        m_instrument->state.protocolState = QStringLiteral("running");
        // Each listPorts now takes 2 ms, so the 40 requests keep the server busy for some 80 ms,
        // long enough for the switch-off to arrive while most still wait.
        m_instrument->listPortsMicros = 2000;
        auto busy = Authenticated();
        auto safety = Authenticated();
        QVERIFY(busy && safety);
        // As many costly requests at once as the rate limit lets through.
        const int count = 40;
        for (int i = 0; i < count; ++i)
            busy->SendText(
                QStringLiteral(R"({"jsonrpc":"2.0","id":%1,"method":"listPorts"})").arg(100 + i));
        // The switch-off is sent while the first of them is being served.
        m_instrument->onFirstListPorts = [&] {
            safety->SendText(
                QStringLiteral(R"({"jsonrpc":"2.0","id":1,"method":"%1"})").arg(method));
            // Pushed into the kernel at once: the hook runs inside the server's work on the same
            // thread, and without the flush the bytes would wait for the event loop to come round.
            safety->socket.flush();
        };
        busy->socket.flush();
        QTRY_VERIFY(m_instrument->listPortsCalls > 0);
        // The fake notes how many listPorts had run when the switch-off came. Served in plain
        // order of arrival it could come after all 40; fewer than 20 shows that it overtook them.
        QTRY_VERIFY(!m_instrument->listPortsCallsAtSwitchOff.isEmpty());
        // Switched off while most of them still waited for their turn.
        QVERIFY2(m_instrument->listPortsCallsAtSwitchOff.first() < count / 2,
                 qPrintable(QString::number(m_instrument->listPortsCallsAtSwitchOff.first())));
        // And none of them is lost.
        QTRY_COMPARE_WITH_TIMEOUT(busy->answers.size(), count, 10000);
        for (const QJsonObject& a : std::as_const(busy->answers))
            QCOMPARE(a.value(u"result").toArray().size(), 2);
    }

    void requestsSentBeforeAllOffAreNotCarriedOutAfterIt_data() {
        QTest::addColumn<bool>("ownAllOff");  // the waiting client sends All off, else another
        QTest::addColumn<QString>("method");
        QTest::addColumn<QJsonObject>("params");
        QTest::addColumn<bool>("carriedOut");
        const QJsonObject on{{"channel", 1}, {"on", true}};
        const QJsonObject protocol{
            {"protocol", QJsonObject{{"steps", QJsonArray{QJsonObject{{"step", "note"}}}}}}};
        // The rows split by what a late request could do. Switching a channel on, setting an
        // amplitude or starting a protocol would work against the All off and is answered with an
        // error; reading the state or stopping a stream is still carried out. For a channel
        // switched on, it makes no difference whose All off it was.
        QTest::newRow("own channel on") << true << "setChannel" << on << false;
        QTest::newRow("other's channel on") << false << "setChannel" << on << false;
        QTest::newRow("other's amplitude")
            << false << "setAmplitude" << QJsonObject{{"channel", 2}, {"value", 90}} << false;
        QTest::newRow("other's protocol") << false << "runProtocol" << protocol << false;
        QTest::newRow("own getState") << true << "getState" << QJsonObject{} << true;
        QTest::newRow("other's stream off")
            << false << "streamOff" << QJsonObject{{"kind", "flow"}} << true;
    }
    // Forty slow listPorts stand ahead of request 1 in its client's queue. Once the first has been
    // called the All off is sent; it overtakes, and request 1 gets its turn afterwards. The wire
    // then tells the outcome: a refused request leaves the All off as the single entry.
    void requestsSentBeforeAllOffAreNotCarriedOutAfterIt() {
        QFETCH(bool, ownAllOff);
        QFETCH(QString, method);
        QFETCH(QJsonObject, params);
        QFETCH(bool, carriedOut);
        m_instrument->listPortsMicros = 2000;
        auto busy = Authenticated();
        auto safety = Authenticated();
        QVERIFY(busy && safety);
        for (int i = 0; i < 40; ++i)
            busy->SendText(
                QStringLiteral(R"({"jsonrpc":"2.0","id":%1,"method":"listPorts"})").arg(100 + i));
        QJsonObject request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}};
        if (!params.isEmpty())
            request.insert(QStringLiteral("params"), params);
        busy->SendText(QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)));
        busy->socket.flush();
        QTRY_VERIFY(m_instrument->listPortsCalls > 0);
        (ownAllOff ? busy : safety)
            ->SendText(QStringLiteral(R"({"jsonrpc":"2.0","id":2,"method":"allOff"})"));
        const QJsonObject answer = busy->WaitAnswer(1, 10000);
        QVERIFY(!answer.isEmpty());
        QCOMPARE(answer.contains(u"result"), carriedOut);
        if (!carriedOut) {
            QCOMPARE(ErrorCode(answer), ApiCode::Failed);
            QVERIFY(answer.value(u"error")[u"message"].toString().contains(u"All off"));
            // Nothing after the All off, and no protocol started.
            QCOMPARE(m_instrument->wire.size(), 1);
            QCOMPARE(m_instrument->state.protocolState, QStringLiteral("idle"));
        }
    }

    // Shows that overtaking is kept to the switch-off. Request 3 is answered first although sent
    // third; 1, the long one and 4 keep their order, so the long text does not let a short one
    // slip past. The two sent before the All off are still answered with results, since listing
    // ports and reading the state switch nothing on.
    void longRequestsWaitTheirTurnInOrder() {
        auto client = Authenticated();
        QVERIFY(client);
        // A long id makes a long text; it is decoded in the client's turn.
        const QString longId(20000, u'x');
        client->SendText(QStringLiteral(R"({"jsonrpc":"2.0","id":1,"method":"listPorts"})"));
        client->SendText(
            QStringLiteral(R"({"jsonrpc":"2.0","id":"%1","method":"getState"})").arg(longId));
        client->SendText(QStringLiteral(R"({"jsonrpc":"2.0","id":3,"method":"allOff"})"));
        client->SendText(QStringLiteral(R"({"jsonrpc":"2.0","id":4,"method":"listPorts"})"));
        QTRY_COMPARE(client->answers.size(), 4);
        QList<QJsonValue> ids;
        for (const QJsonObject& a : std::as_const(client->answers)) {
            QVERIFY(a.contains(u"result"));
            ids.append(a.value(u"id"));
        }
        // All off first; the rest in the order sent.
        QCOMPARE(ids, (QList<QJsonValue>{3, 1, longId, 4}));
    }

    // What counts here is the amount of text one client has waiting. Exceeding it costs the
    // flooding client its connection, while a second client is answered as before.
    void floodOfLongRequestsClosesOnlyThatClient() {
        QTcpSocket flooding;
        QVERIFY(OpenStalledClient(flooding, 8 * 1024 * 1024));
        // A QPointer turns null when the server deletes the connection, which a plain pointer
        // could not tell.
        const QPointer<ApiConnection> watch(m_server->Connections().first());
        auto other = Authenticated();
        QVERIFY(other);
        // Long requests, all in the kernel's buffers before the program reads one.
        const QByteArray frame =
            Frame(QStringLiteral(R"({"jsonrpc":"2.0","id":"%1","method":"getState"})")
                      .arg(QString(60000, u'x'))
                      .toUtf8());
        qsizetype queued = 0;
        for (int i = 0; i < 200; ++i) {
            // Sent straight to the kernel, past Qt's own buffer, and without waiting for room. No
            // event loop runs here, so the server has read none of it when the loop ends. A
            // partial send means that the kernel is full; going on would put the next frame in the
            // middle of this one.
            const auto n = ::send(int(flooding.socketDescriptor()), frame.constData(),
                                  size_t(frame.size()), MSG_DONTWAIT);
            if (n <= 0)
                break;
            queued += n;
            if (n < frame.size())
                break;
        }
        // Guards the test itself: if the kernel took too little, the server would not reach its
        // bound and the wait below would fail for the wrong reason.
        QVERIFY2(queued > 2 * ApiScheduler::kMaxWaitingChars, qPrintable(QString::number(queued)));
        QTRY_VERIFY_WITH_TIMEOUT(watch.isNull(), 20000);
        QCOMPARE(other->Call(QStringLiteral("getState")).value(u"result")[u"connected"],
                 QJsonValue(true));
        QCOMPARE(m_server->Connections().size(), 1);
    }

    // One long conversation on one connection. The steps build on each other, and their effects
    // are read back through getState. Call takes its own answer out of the list, so at the end
    // answers would hold just what nobody had waited for.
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
        // The order walks through the runner's states: resume is refused while running, accepted
        // once held, and a second abort is refused because the first left nothing to stop.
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
        // Nothing comes back for a notification, so its effect is awaited on the wire. The
        // getState after it serves as a fence: an answer wrongly sent for the notification would
        // have arrived ahead of it and be left in answers.
        QTRY_VERIFY(m_instrument->wire.contains(FakeApiGate::WireText(
            BoardCommand{BoardCommand::Op::SetFluid, 0, 1, SensorKind::None})));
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
            // A sample every 10 ms of clock time for 1 s: at 10 a second, one goes out each 0.1 s,
            // ten in all, and one more may carry the last sample. Hence 10 or 11 below.
            m_instrument->Sample(
                {{SensorKind::LiquidFlow, double(i)}, {SensorKind::Pressure, 1.5}});
            m_clock.now += 0.01;
            QCoreApplication::processEvents();
        }
        // The clock stands still from here and no further sample comes, so the server has to send
        // the held-back sample 99 of its own accord.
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
        // The stamp is that of the sample, taken before the clock was moved on for the first time.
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
        // Without topics it drops all that are left. The getState calls after the alarm make sure
        // that anything wrongly sent would have arrived before the lists are looked at.
        QVERIFY(client->Call(QStringLiteral("unsubscribe")).contains(u"result"));
        m_instrument->RaiseAlarm(QStringLiteral("flowLow"), false);
        QVERIFY(client->Call(QStringLiteral("getState")).contains(u"result"));
        QVERIFY(client->notifications.isEmpty());
        QVERIFY(quiet->Call(QStringLiteral("getState")).contains(u"result"));
        QVERIFY(quiet->notifications.isEmpty());
    }

    void subscribeKeepsTheRateUnlessGiven_data() {
        QTest::addColumn<QJsonObject>("first");  // empty: no first call
        QTest::addColumn<QJsonObject>("second");
        QTest::addColumn<double>("rate");
        const QJsonArray values{"values"};
        const QJsonArray events{"events"};
        QTest::newRow("rate, then a topic") << QJsonObject{{"topics", values}, {"maxRate", 10}}
                                            << QJsonObject{{"topics", events}} << 10.0;
        QTest::newRow("rate, then the same topic")
            << QJsonObject{{"topics", values}, {"maxRate", 2.5}} << QJsonObject{{"topics", values}}
            << 2.5;
        QTest::newRow("rate, then another rate")
            << QJsonObject{{"topics", values}, {"maxRate", 10}}
            << QJsonObject{{"topics", events}, {"maxRate", 20}} << 20.0;
        QTest::newRow("never given") << QJsonObject{} << QJsonObject{{"topics", events}} << 100.0;
    }
    void subscribeKeepsTheRateUnlessGiven() {
        QFETCH(QJsonObject, first);
        QFETCH(QJsonObject, second);
        QFETCH(double, rate);
        auto client = Authenticated();
        QVERIFY(client);
        if (!first.isEmpty())
            QVERIFY(client->Call(QStringLiteral("subscribe"), first).contains(u"result"));
        const QJsonObject answer = client->Call(QStringLiteral("subscribe"), second);
        QCOMPARE(answer.value(u"result")[u"maxRate"], QJsonValue(rate));
        QCOMPARE(m_server->Connections().first()->MaxRate(), rate);
    }

    void errorsWithoutDetailsHaveNoDataMember_data() {
        QTest::addColumn<int>("kind");  // 0 busy, 1 too many requests, 2 wrong token
        QTest::addColumn<int>("code");
        QTest::newRow("busy") << 0 << ApiCode::Busy;
        QTest::newRow("too many requests") << 1 << ApiCode::TooManyRequests;
        QTest::newRow("wrong token") << 2 << ApiCode::NotAuthenticated;
    }
    void errorsWithoutDetailsHaveNoDataMember() {
        QFETCH(int, kind);
        QFETCH(int, code);
        auto client = Authenticated();
        QVERIFY(client);
        QJsonObject answer;
        if (kind == 0) {
            // The fake keeps the first connect unanswered, and the second, for another port, meets
            // it. FinishConnect then answers the first so that it does not stay pending at the
            // end.
            m_instrument->holdConnect = true;
            m_instrument->state.connected = false;
            client->SendText(QStringLiteral(
                R"({"jsonrpc":"2.0","id":1,"method":"connect","params":{"port":"SIM1"}})"));
            QTRY_VERIFY(m_instrument->pendingConnect != nullptr);
            answer = client->Call(QStringLiteral("connect"), {{"port", "SIM2"}});
            m_instrument->FinishConnect();
        } else if (kind == 1) {
            const int count = static_cast<int>(ApiConnection::kBurst) + 1;
            for (int i = 0; i < count; ++i)
                client->SendText(QStringLiteral(R"({"jsonrpc":"2.0","id":%1,"method":"getState"})")
                                     .arg(100 + i));
            // One request more than the burst, at a clock that stands still: the last id is the
            // one refused.
            answer = client->WaitAnswer(100 + count - 1, 20000);
        } else {
            answer = client->Call(QStringLiteral("authenticate"), {{"token", QString(64, u'0')}});
        }
        QCOMPARE(ErrorCode(answer), code);
        QVERIFY(!answer.value(u"error")[u"message"].toString().isEmpty());
        // A missing data member is wanted, not an empty one: JSON-RPC lets an error leave it out,
        // and a client that tests for its presence should not find a null.
        QVERIFY(!answer.value(u"error").toObject().contains(u"data"));
    }

    // Notifications for a client that does not read are dropped beyond a fixed number, and the
    // client is kept. A second client with the same subscription runs beside it and must still get
    // the newest value. First the kernel's buffers have to fill, which is why the loop may go on
    // for up to 400000 samples until 1000 are dropped.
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
            // Ten milliseconds a sample is slower than the 1000 a second both clients asked for,
            // so the rate limit holds nothing back and what is dropped is dropped for want of
            // room.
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
        // Both are left: falling behind on notifications does not close a connection, whereas
        // unread answers do, as the next test shows.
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

    // The connect outlives its asker: the board answers after the client is gone, and the answer
    // has to be dropped without touching the deleted connection. The last call shows that the
    // place of the one connect in progress is free again.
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

    void waitingConnectionsTakeNoClientsPlace() {
        // Connections that never authenticate: only a few from one peer...
        const auto idle = [this](int count) {
            // Gives back an empty list if a connection fails to open, so that the size check at
            // the call catches it. The list owns the clients: clearing it closes them.
            std::vector<std::unique_ptr<ApiTestClient>> list;
            for (int i = 0; i < count; ++i) {
                list.push_back(std::make_unique<ApiTestClient>());
                if (!list.back()->Open(m_server->Port()))
                    return decltype(list){};
            }
            return list;
        };
        auto waiting = idle(ApiServer::kMaxUnauthenticatedPerPeer);
        QCOMPARE(waiting.size(), size_t(ApiServer::kMaxUnauthenticatedPerPeer));
        ApiTestClient extra;
        // Whether this one opens is left unchecked, since the server may drop it during or after
        // the handshake; that it ends closed is what counts.
        extra.Open(m_server->Port());
        QVERIFY(extra.WaitClosed());
        // ...a page of this machine has its own few...
        ApiTestClient page(QStringLiteral("http://localhost:8000"));
        QVERIFY(page.Open(m_server->Port()));
        // False means still open after 300 ms: a page's origin makes it another peer, with a count
        // of its own.
        QVERIFY(!page.WaitClosed(300));
        waiting.clear();
        QTRY_COMPARE(m_server->Connections().size(), 1);

        // ...and none of them takes the place of a client that authenticated.
        std::vector<std::unique_ptr<ApiTestClient>> clients;
        for (int i = 0; i < ApiServer::kMaxClients; ++i) {
            clients.push_back(Authenticated());
            QVERIFY2(clients.back(), qPrintable(QString::number(i)));
        }
        // One fewer than the peer may have waiting, so the next connection is still let in, and it
        // is the limit on clients, not the one on waiting connections, that refuses it.
        waiting = idle(ApiServer::kMaxUnauthenticatedPerPeer - 1);
        QCOMPARE(waiting.size(), size_t(ApiServer::kMaxUnauthenticatedPerPeer - 1));
        ApiTestClient oneTooMany;
        QVERIFY(oneTooMany.Open(m_server->Port()));
        const QJsonObject refused = oneTooMany.Call(QStringLiteral("authenticate"),
                                                    {{"token", QString::fromLatin1(Token())}});
        // The token is right; the refusal comes at authentication, where a waiting connection
        // would become a client. Its text tells it from a wrong token, for which the code is the
        // same.
        QCOMPARE(ErrorCode(refused), ApiCode::NotAuthenticated);
        QVERIFY(refused.value(u"error")[u"message"].toString().contains(u"Too many clients"));
        QVERIFY(oneTooMany.WaitClosed());
        clients.pop_back();
        auto client = Authenticated();
        QVERIFY(client);
        QVERIFY(client->Call(QStringLiteral("getState")).contains(u"result"));
    }

    void aCrowdOfPagesCannotKeepAScriptOut() {
        // Pages of this machine (each its own peer) fill every waiting place...
        m_server->SetAuthenticationTimeout(60000);
        std::vector<std::unique_ptr<ApiTestClient>> pages;
        // Each origin has its own port and so is a peer of its own with a few places; this many
        // fill them all. The division must leave no remainder, or the count awaited below would
        // not be reached.
        const int origins = ApiServer::kMaxUnauthenticated / ApiServer::kMaxUnauthenticatedPerPeer;
        for (int o = 0; o < origins; ++o) {
            for (int i = 0; i < ApiServer::kMaxUnauthenticatedPerPeer; ++i) {
                pages.push_back(std::make_unique<ApiTestClient>(
                    QStringLiteral("http://localhost:%1").arg(8000 + o)));
                QVERIFY(pages.back()->Open(m_server->Port()));
            }
        }
        QTRY_COMPARE(m_server->Connections().size(), ApiServer::kMaxUnauthenticated);
        // ...and a script still gets in: a page's place is freed for it.
        auto script = Authenticated();
        QVERIFY(script);
        const auto closed = [&] {
            return std::count_if(pages.begin(), pages.end(),
                                 [](const auto& p) { return p->closed; });
        };
        // Exactly one page made way, and the total stays the same: one place fewer for the pages,
        // one more for the script.
        QTRY_COMPARE(closed(), qsizetype(1));
        QCOMPARE(m_server->Connections().size(), ApiServer::kMaxUnauthenticated);
        QVERIFY(script->Call(QStringLiteral("getState")).contains(u"result"));
    }

    void protocolBreachesClose_data() {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<int>("code");
        // Carried out, the first would authenticate: it must not be.
        QTest::newRow("unmasked") << QByteArray("authenticate") << 1002;
        // 0xC1 is a final text frame with a reserved bit set, 0x83 has an opcode the standard
        // leaves undefined, 0x89 is a ping and may carry at most 125 bytes, and 0x09 is a ping
        // without the final bit, which control frames must have. 0x80 continues a message that was
        // never begun.
        QTest::newRow("reserved bit") << RawFrame(0xC1, "{}") << 1002;
        QTest::newRow("unknown opcode") << RawFrame(0x83, "{}") << 1002;
        QTest::newRow("long ping") << RawFrame(0x89, QByteArray(126, 'p')) << 1002;
        QTest::newRow("fragmented ping") << RawFrame(0x09, "p") << 1002;
        QTest::newRow("stray continuation") << RawFrame(0x80, "{}") << 1002;
        QTest::newRow("text within text") << RawFrame(0x01, "{") + RawFrame(0x81, "}") << 1002;
        QTest::newRow("binary") << RawFrame(0x82, "{}") << 1003;
        QTest::newRow("not UTF-8") << RawFrame(0x81, "\xff\xfe") << 1007;
        // The header alone: 0xFF is the mask bit with length 127, so eight length bytes follow,
        // here 0x100000 or 1048576. Nothing comes after them, so the server has to refuse on the
        // announced length without waiting for the data.
        QTest::newRow("too big") << QByteArray("\x81\xff\x00\x00\x00\x00\x00\x10\x00\x00", 10)
                                 << 1009;
        // 03 E7 is 999, below the 1000 where valid close codes begin.
        QTest::newRow("bad close code") << RawFrame(0x88, QByteArray("\x03\xe7", 2)) << 1002;
    }
    void protocolBreachesClose() {
        QFETCH(QByteArray, frame);
        QFETCH(int, code);
        // The data function runs before init has started the server, so there is no token yet to
        // put in the row. The frame is built here, with a valid token but no mask, so the missing
        // mask is its one fault.
        if (frame == "authenticate")
            frame = RawFrame(0x81,
                             "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"authenticate\","
                             "\"params\":{\"token\":\"" +
                                 Token() + "\"}}",
                             false);
        QTcpSocket raw;
        QVERIFY(OpenRaw(raw));
        raw.write(frame);
        QByteArray received;
        for (int i = 0; i < 250 && raw.state() == QAbstractSocket::ConnectedState; ++i) {
            QTest::qWait(20);
            received += raw.readAll();
        }
        received += raw.readAll();
        QCOMPARE(raw.state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(CloseCodeIn(received), code);
        QVERIFY2(!received.contains("result"), received.constData());
        QTRY_VERIFY(m_server->Connections().isEmpty());
    }

    void fragmentsWithAPingBetweenAreUnderstood() {
        QTcpSocket raw;
        QVERIFY(OpenRaw(raw));
        const QByteArray text =
            "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"authenticate\","
            "\"params\":{\"token\":\"" +
            Token() + "\"}}";
        // The text goes in three pieces, of 20 bytes, 30 and the rest: 0x01 begins a text message,
        // 0x00 continues it and 0x80 ends it. Control frames may come between fragments, so the
        // ping sits after the first piece and must not break the message.
        raw.write(RawFrame(0x01, text.left(20)) + RawFrame(0x89, "hi") +
                  RawFrame(0x00, text.mid(20, 30)) + RawFrame(0x80, text.mid(50)));
        QByteArray received;
        for (int i = 0; i < 250 && !received.contains("\"result\":true"); ++i) {
            QTest::qWait(20);
            received += raw.readAll();
        }
        // 0x8A is a pong and 02 its length, with the ping's own payload sent back. It comes first,
        // as the message is not complete until two frames later.
        QVERIFY2(received.startsWith(QByteArray("\x8a\x02hi", 4)), received.toHex().constData());
        QVERIFY(received.contains("\"id\":7"));
        QVERIFY(received.contains("\"result\":true"));
        QTRY_VERIFY(!m_server->Connections().isEmpty() &&
                    m_server->Connections().first()->IsAuthenticated());
    }

    void badHandshakesAreRefused_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("status");
        // The lines a correct request needs apart from the version, so that each row using them
        // has one thing wrong.
        const QByteArray rest =
            "Host: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
        QTest::newRow("not GET") << "POST / HTTP/1.1\r\n" + rest +
                                        "Sec-WebSocket-Version: 13\r\n\r\n"
                                 << QByteArray("400");
        QTest::newRow("old version")
            << "GET / HTTP/1.1\r\n" + rest + "Sec-WebSocket-Version: 8\r\n\r\n"
            << QByteArray("426");
        QTest::newRow("no key") << QByteArray(
                                       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                       "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n")
                                << QByteArray("400");
        QTest::newRow("null origin")
            << "GET / HTTP/1.1\r\n" + rest + "Origin: null\r\nSec-WebSocket-Version: 13\r\n\r\n"
            << QByteArray("403");
        // The header has no blank line at its end and would never be complete; the limit on its
        // size has to end it.
        QTest::newRow("endless header")
            << "GET / HTTP/1.1\r\nX: " + QByteArray(ApiWebSocket::kMaxHandshakeBytes, 'x')
            << QByteArray("431");
    }
    void badHandshakesAreRefused() {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, status);
        QTcpSocket raw;
        raw.connectToHost(QHostAddress::LocalHost, m_server->Port());
        QVERIFY(raw.waitForConnected(2000));
        raw.write(request);
        QByteArray received;
        // A refused request gets an HTTP status and not a close frame, as there is no WebSocket
        // yet. The server then closes, within the 5 s given here.
        for (int i = 0; i < 250 && raw.state() == QAbstractSocket::ConnectedState; ++i) {
            QTest::qWait(20);
            received += raw.readAll();
        }
        received += raw.readAll();
        QVERIFY2(received.startsWith("HTTP/1.1 " + status), received.constData());
        QCOMPARE(raw.state(), QAbstractSocket::UnconnectedState);
        QVERIFY(m_server->Connections().isEmpty());
    }

    void pingFloodHoldsBoundedMemory() {
        // Pings at the allowed rate (each reading of the clock comes a ping
        // later) from a client that never reads: one pong waits for the latest
        // of them, no more.
        m_server->SetAuthenticationTimeout(60000);
        QTcpSocket raw;
        QVERIFY(OpenRaw(raw));
        QTRY_COMPARE(m_server->Connections().size(), 1);
        const QPointer<ApiConnection> server(m_server->Connections().first());
        // 125 bytes is the longest payload a ping may have. With two header bytes and four of mask
        // each frame is 131 bytes, so 20000 of them make 2.62 MB.
        const QByteArray ping = RawFrame(0x89, QByteArray(125, 'p'));
        qint64 most = 0;
        // Each look at the clock now moves it by the time one ping takes at the allowed rate, so
        // the allowance keeps up with the flood and the client is not closed for its rate.
        m_clock.step = 1.0 / ApiWebSocket::kControlRate;
        for (int i = 0; i < 20000 && server; ++i) {
            raw.write(ping);
            if (i % 64 == 0) {
                QCoreApplication::processEvents();
                if (server)
                    most = std::max(most, server->Socket()->BytesToWrite());
            }
        }
        QTRY_COMPARE_WITH_TIMEOUT(raw.bytesToWrite(), qint64(0), 20000);
        QCoreApplication::processEvents();
        QVERIFY(server);  // within the rate: not closed
        most = std::max(most, server->Socket()->BytesToWrite());
        qInfo("2.6 MB of pings; at most %lld bytes waited to be sent", most);
        // Queueing a pong for each ping would come to about as much as was sent, far more than
        // this bound; it holds because older pongs give way to the latest.
        QVERIFY2(most <= ApiWebSocket::kPongRoom + 256, qPrintable(QString::number(most)));
    }

    void pingsAboveTheRateClose() {
        QTcpSocket raw;
        QVERIFY(OpenRaw(raw));
        // Twice the burst at a clock that stands still: nothing is refilled, so the allowance runs
        // out on the way.
        for (int i = 0; i < 2 * ApiWebSocket::kControlBurst; ++i)
            raw.write(RawFrame(0x89, "p"));
        QByteArray received;
        for (int i = 0; i < 250 && raw.state() == QAbstractSocket::ConnectedState; ++i) {
            QTest::qWait(20);
            received += raw.readAll();
        }
        QCOMPARE(raw.state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(CloseCodeIn(received), int(ApiWebSocket::kClosePolicyViolated));
    }

    void aConnectionThatStaysClosingIsAborted() {
        // Refused, it gets a close frame and never answers it.
        QTcpSocket raw;
        QVERIFY(OpenRaw(raw));
        raw.write(Frame(R"({"jsonrpc":"2.0","id":1,"method":"getState"})"));
        // Measures in real time, as the fake clock stands still. Below, the lower bound shows that
        // the client is given its time to answer the close frame, and the upper one that the
        // server does not wait much beyond it.
        QElapsedTimer clock;
        clock.start();
        QByteArray received;
        while (clock.elapsed() < 10000 && raw.state() == QAbstractSocket::ConnectedState) {
            QTest::qWait(20);
            received += raw.readAll();
        }
        QCOMPARE(raw.state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(CloseCodeIn(received), int(ApiWebSocket::kClosePolicyViolated));
        // A coarse timer may fire up to 5 % early.
        QVERIFY2(clock.elapsed() >= ApiWebSocket::kClosingTimeoutMs * 0.94 &&
                     clock.elapsed() < ApiWebSocket::kClosingTimeoutMs + 2000,
                 qPrintable(QString::number(clock.elapsed())));
        QVERIFY(m_server->Connections().isEmpty());
    }

    void halfOpenConnectionsAreCappedAndTimedOut() {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, m_server->Port());
        QVERIFY(probe.waitForConnected(2000));
        // Before any handshake the peer is named by the account at the other end, here the test's
        // own, so all sockets of this process count together.
        QCOMPARE(ApiPeer::Of(probe), QStringLiteral("uid %1").arg(::getuid()));
        QTRY_COMPARE(m_server->Handshakes(), 1);
        probe.abort();
        QTRY_COMPARE(m_server->Handshakes(), 0);

        m_server->SetHandshakeTimeout(500);
        // One peer: some send a request line only, some nothing at all.
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        // Three times what one peer may have. waitForConnected succeeds even for those over the
        // limit, since the kernel completes the connection before the server sees it; the server
        // closes them afterwards.
        for (int i = 0; i < 3 * ApiServer::kMaxHandshakesPerPeer; ++i) {
            sockets.push_back(std::make_unique<QTcpSocket>());
            sockets.back()->connectToHost(QHostAddress::LocalHost, m_server->Port());
            QVERIFY(sockets.back()->waitForConnected(2000));
            if (i % 2 == 0)
                sockets.back()->write("GET / HTTP/1.1\r\n");
        }
        const auto open = [&] {
            return std::count_if(sockets.begin(), sockets.end(), [](const auto& s) {
                return s->state() == QAbstractSocket::ConnectedState;
            });
        };
        // This count has to be seen within the 500 ms set above; after that the rest time out as
        // well, whether they sent half a request or nothing.
        QTRY_COMPARE(open(), qsizetype(ApiServer::kMaxHandshakesPerPeer));
        QCOMPARE(m_server->Handshakes(), ApiServer::kMaxHandshakesPerPeer);
        QTRY_COMPARE_WITH_TIMEOUT(open(), qsizetype(0), 3000);
        QCOMPARE(m_server->Handshakes(), 0);
        QVERIFY(Authenticated());
    }

    void aReserveOfDescriptorsIsKept() {
        rlimit old{};
        QVERIFY(::getrlimit(RLIMIT_NOFILE, &old) == 0);
        // dup gives the lowest free descriptor, which tells where new ones will start. With 20 as
        // the lowest free one the limit becomes 20 plus the reserve plus 6, and six descriptors
        // are three connections with two ends each.
        const int lowestFree = ::dup(0);
        QVERIFY(lowestFree >= 0);
        ::close(lowestFree);
        // Room for three connections (a client's and the server's descriptor
        // each) above the reserve.
        rlimit low = old;
        low.rlim_cur = static_cast<rlim_t>(lowestFree + ApiServer::kReservedDescriptors + 6);
        QVERIFY(::setrlimit(RLIMIT_NOFILE, &low) == 0);
        // Puts the limit back on every way out, also when a failed check returns early; the tests
        // after this one would otherwise run short.
        struct Restore {
            rlimit limit;
            ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
        } restore{old};

        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        for (int i = 0; i < 8; ++i) {
            sockets.push_back(std::make_unique<QTcpSocket>());
            sockets.back()->connectToHost(QHostAddress::LocalHost, m_server->Port());
            QVERIFY(sockets.back()->waitForConnected(2000));
            QTest::qWait(20);
        }
        QTest::qWait(200);
        const auto open = std::count_if(sockets.begin(), sockets.end(), [](const auto& s) {
            return s->state() == QAbstractSocket::ConnectedState;
        });
        QVERIFY2(open >= 1 && open <= 3, qPrintable(QString::number(open)));
        QCOMPARE(m_server->Handshakes(), int(open));
        // What is left is left for the board, the record and the log.
        std::vector<std::unique_ptr<QFile>> files;
        // Proves the reserve by using it: all but eight of its descriptors are taken by opening
        // files.
        for (int i = 0; i < ApiServer::kReservedDescriptors - 8; ++i) {
            files.push_back(std::make_unique<QFile>(m_server->TokenPath()));
            QVERIFY2(files.back()->open(QIODevice::ReadOnly), qPrintable(QString::number(i)));
        }
    }

    void anotherAccountCannotCrowdOutTheUser() {
        if (::getuid() != 0)
            QSKIP("Needs root to open connections as another account");
        int ready[2];
        QVERIFY(::pipe(ready) == 0);
        const quint16 port = m_server->Port();
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        // The child uses system calls alone and leaves by _exit, so that neither Qt's clean-up nor
        // the parent's objects are run through a second time. It gives up the group before the
        // user, as it could not change the group once it is no longer root.
        if (child == 0) {
            // Another account: as many half-open connections as it can make.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(1);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // The descriptors are never closed; the child holds them open in pause until it is
            // killed. They are non-blocking, so that a full queue at the server does not stop the
            // loop.
            for (int i = 0; i < 2 * ApiServer::kMaxHandshakes; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                if (fd >= 0)
                    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            }
            (void)!::write(ready[1], "r", 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char byte = 0;
        // Waits for the child's byte. The parent closed its own write end first, so if the child
        // gave up early the read sees the end of the pipe instead of waiting for ever.
        const bool childReady = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        // Twice the total limit was asked for, yet one peer's share is all that is held, which
        // leaves room for the user's own client.
        QTRY_COMPARE(m_server->Handshakes(), ApiServer::kMaxHandshakesPerPeer);
        auto client = Authenticated();
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        QVERIFY(childReady);
        QVERIFY(client);
    }

    void challengeProvesBothSides_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("the client's proof") << "client" << true;
        QTest::newRow("the server's proof sent back") << "server" << false;
        QTest::newRow("a proof for another port") << "port" << false;
        QTest::newRow("a proof without a challenge") << "unasked" << false;
        QTest::newRow("a second challenge") << "twice" << false;
        QTest::newRow("a short nonce") << "short" << false;
    }
    // Each side shows that it knows the token without sending it: the client sends a nonce, the
    // server answers with its own nonce and a proof over both, and the client returns its proof.
    // Every row but the first breaks one part of this and must end with the connection closed.
    void challengeProvesBothSides() {
        QFETCH(QString, how);
        QFETCH(bool, accepted);
        const QByteArray token = Token();
        const quint16 port = m_server->Port();
        const QByteArray clientNonce = how == u"short" ? "abc" : ApiToken::Generate();
        ApiTestClient client;
        QVERIFY(client.Open(port));
        // In the row without a challenge there is no server nonce, so the proof is made over this
        // text and must be refused.
        QByteArray serverNonce = "none";
        if (how != u"unasked") {
            const QJsonObject answer = client.Call(QStringLiteral("challenge"),
                                                   {{"nonce", QString::fromLatin1(clientNonce)}});
            if (how == u"short") {
                QCOMPARE(ErrorCode(answer), ApiCode::NotAuthenticated);
                QVERIFY(client.WaitClosed());
                return;
            }
            serverNonce = answer.value(u"result")[u"nonce"].toString().toLatin1();
            QCOMPARE(serverNonce.size(), 64);
            // Recomputed here from the token file: side, port and both nonces go into the proof,
            // so a server that does not hold the token could not produce it.
            QCOMPARE(
                answer.value(u"result")[u"proof"].toString().toLatin1(),
                ApiToken::Proof(token, ApiToken::Side::Server, port, clientNonce, serverNonce));
        }
        if (how == u"twice") {
            const QJsonObject again = client.Call(QStringLiteral("challenge"),
                                                  {{"nonce", QString::fromLatin1(clientNonce)}});
            QCOMPARE(ErrorCode(again), ApiCode::NotAuthenticated);
            QVERIFY(client.WaitClosed());
            return;
        }
        // The proof names its side, so the server's own proof sent back is not taken for the
        // client's. In the same way one made for port + 1 fails at this server.
        const ApiToken::Side side =
            how == u"server" ? ApiToken::Side::Server : ApiToken::Side::Client;
        const QByteArray proof = ApiToken::Proof(token, side, how == u"port" ? port + 1 : port,
                                                 clientNonce, serverNonce);
        const QJsonObject answer =
            client.Call(QStringLiteral("authenticate"), {{"proof", QString::fromLatin1(proof)}});
        if (accepted) {
            QCOMPARE(answer.value(u"result"), QJsonValue(true));
            QVERIFY(client.Call(QStringLiteral("getState")).contains(u"result"));
        } else {
            QCOMPARE(ErrorCode(answer), ApiCode::NotAuthenticated);
            QVERIFY(client.WaitClosed());
        }
    }

    void aTakenPortOnEitherLoopbackKeepsTheInterfaceOff_data() {
        QTest::addColumn<QHostAddress>("taken");
        QTest::newRow("127.0.0.1") << QHostAddress(QHostAddress::LocalHost);
        QTest::newRow("::1") << QHostAddress(QHostAddress::LocalHostIPv6);
    }
    void aTakenPortOnEitherLoopbackKeepsTheInterfaceOff() {
        QFETCH(QHostAddress, taken);
        m_server->Stop();
        QTcpServer squatter;
        if (!squatter.listen(taken, 0))
            QSKIP("This machine has no such loopback address");
        ApiServer server(*m_rack, &m_clock);
        QString error;
        QVERIFY(!server.Start(squatter.serverPort(), &error));
        QVERIFY2(error.contains(taken.toString()) && error.contains(u"--api-port"),
                 qPrintable(error));
        QVERIFY(server.ListeningAddresses().isEmpty());
        QVERIFY(!QFile::exists(ApiToken::DefaultPath()));
    }

    void aSecondInstanceLeavesTheFirstOnesToken() {
        const QString path = m_server->TokenPath();
        const QByteArray first = Token();
        {
            ApiServer second(*m_rack, &m_clock);
            QString error;
            QVERIFY(!second.Start(m_server->Port(), &error));
            QCOMPARE(Token(), first);
        }
        QCOMPARE(Token(), first);
        QVERIFY(Authenticated());
        // One that starts on another port writes its own; the first, stopping,
        // leaves that one alone, and each removes only its own.
        ApiServer third(*m_rack, &m_clock);
        QString error;
        QVERIFY(third.Start(0, &error));
        const QByteArray thirds = Token();
        QVERIFY(thirds != first && thirds.size() == 64);
        m_server->Stop();
        QCOMPARE(Token(), thirds);
        third.Stop();
        QVERIFY(!QFile::exists(path));
    }
};

QTEST_GUILESS_MAIN(TestApiServer)
#include "tst_apiserver.moc"
