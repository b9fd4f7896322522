// The automation interface over several boards: real WebSocket clients on
// loopback against the server and a rack of fake boards, each behind its own
// fake gate with its own wire. A command names its board; it never reaches
// another board's wire, and with more than one board a command that names
// none is refused with what to do.
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <memory>

#include "api/ApiServer.h"
#include "api/ApiTestClient.h"
#include "api/FakeApiRack.h"
#include "api/JsonRpc.h"
#include "settings/VirtualClock.h"

namespace {

using Op = BoardCommand::Op;

// A board's place here is its index in the rack, and Serve derives its port and identity from it:
// index 2 is "back" on SIM3 with usb:serial-3. Four names are the most that Serve can hand out.
const QStringList kNames{"left", "right", "back", "front"};

// An answer without an error gives 0 here, so comparing with an expected code also fails when the
// call went through.
int ErrorCode(const QJsonObject& answer) {
    return answer.value(u"error")[u"code"].toInt();
}

QString ErrorText(const QJsonObject& answer) {
    return answer.value(u"error")[u"message"].toString();
}

// The expected text comes from the fake gate's own WireText, so the tests compare commands and do
// not depend on how the fake spells them. The index is the command's, not the script's: channels
// count from 0 in it, valves keep their number.
QString Wire(Op op, int index = 0, int value = 0, SensorKind kind = SensorKind::None) {
    return FakeApiGate::WireText(BoardCommand{op, index, value, kind});
}

// Params that pass the method's checks: the first value each rule allows.
QJsonObject ValidParams(const MethodSignature& m) {
    QJsonObject params;
    for (const ParamRule& rule : m.params) {
        // A name in exactlyOneOf is not marked required, yet one of the group has to be there.
        // Only the group's first name is filled in: with a group of two, the first goes in and the
        // second is skipped.
        const bool oneOf = m.exactlyOneOf.contains(rule.name);
        // Optional rules are left out, and "board" is one of them. The test of missing boards
        // depends on that, as it adds the board itself.
        if ((!rule.required && !oneOf) || (oneOf && rule.name != m.exactlyOneOf.first()))
            continue;
        switch (rule.type) {
            case ParamType::Bool:
                params.insert(rule.name, true);
                break;
            case ParamType::Int:
            case ParamType::Number:
                // The low end of the range serves for whole numbers and for fractions alike.
                params.insert(rule.name, rule.minimum);
                break;
            case ParamType::String:
                // One text stands in for every free string, whatever the parameter means. That is
                // enough because the calls made with these params are to be refused for their
                // board before the value matters.
                params.insert(rule.name, QStringLiteral("SIM1"));
                break;
            case ParamType::FileName:
                params.insert(rule.name, QStringLiteral("prime.pvp"));
                break;
            case ParamType::Choice:
                // This takes for granted that a rule with choices has at least one, as does the
                // list below.
                params.insert(rule.name, rule.choices.first());
                break;
            case ParamType::ChoiceList:
                params.insert(rule.name, QJsonArray{rule.choices.first()});
                break;
            case ParamType::Object:
                params.insert(rule.name, QJsonObject{{"steps", QJsonArray()}});
                break;
        }
    }
    return params;
}

}  // namespace

// Each test calls Serve for a fresh rack and server, logs in through Client, and then compares
// answers, notifications and Wires. The boards are fakes, so a test may change their state
// directly at any point after Serve.
class TestApiRack : public QObject {
    Q_OBJECT

    QTemporaryDir m_runtime;
    // One clock for all tests, and cleanup does not set it back: it only moves forward, and only
    // when a test advances it.
    VirtualClock m_clock;
    std::unique_ptr<FakeApiRack> m_rack;
    // The server is given a reference to the rack and a pointer to the clock. Declared after both,
    // it is destroyed before them.
    std::unique_ptr<ApiServer> m_server;

    // count boards named from kNames, each connected on its own port.
    void Serve(int count) {
        // The old server has to go before the rack it refers to is replaced on the next line.
        m_server.reset();
        m_rack = std::make_unique<FakeApiRack>();
        for (int i = 0; i < count; ++i) {
            FakeApiBoard& board = m_rack->Add(kNames[i]);
            // Every board sees the same five ports. SIM5 stays free even with four boards, and
            // COM9 and SIM9 are not in the list, which boardsComeAndGo uses.
            board.ports = {"SIM1", "SIM2", "SIM3", "SIM4", "SIM5"};
            board.state.connected = true;
            board.state.port = QStringLiteral("SIM%1").arg(i + 1);
            board.identity = QStringLiteral("usb:serial-%1").arg(i + 1);
        }
        // The boards are in the rack before the server is made, so the tests begin with boards the
        // server did not see being added.
        m_server = std::make_unique<ApiServer>(*m_rack, &m_clock);
        QString error;
        // Port 0 leaves the choice of a free port to the system; Client asks the server which one
        // it got.
        QVERIFY2(m_server->Start(0, &error), qPrintable(error));
    }

    // Gives a connected client that is already authenticated, or null when the token file, the
    // connection or the token fails. Callers check it with QVERIFY before use.
    std::unique_ptr<ApiTestClient> Client() {
        auto client = std::make_unique<ApiTestClient>();
        QFile file(m_server->TokenPath());
        if (!file.open(QIODevice::ReadOnly) || !client->Open(m_server->Port()))
            return nullptr;
        // The token is sent exactly as the file holds it, with nothing trimmed.
        const QJsonObject answer = client->Call(QStringLiteral("authenticate"),
                                                {{"token", QString::fromLatin1(file.readAll())}});
        return answer.value(u"result") == QJsonValue(true) ? std::move(client) : nullptr;
    }

    // One entry for each board in rack order, its commands joined with a bar. A board that
    // received nothing gives an empty string, so a single comparison shows both what arrived and
    // that nothing strayed: {"", "x"} means only the second board got x.
    QStringList Wires() const {
        QStringList lines;
        for (int i = 0; i < m_rack->Count(); ++i)
            lines << m_rack->Board(i).wire.join(u'|');
        return lines;
    }

private slots:
    void initTestCase() {
        QVERIFY(m_runtime.isValid());
        // The XDG rules want the runtime directory open to its owner alone, so the temporary one
        // is given the same permissions.
        QFile::setPermissions(m_runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                    QFileDevice::ExeOwner);
        // Set before any test starts a server, so that the runtime directory it finds is the
        // temporary one and not the user's.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        QLoggingCategory::setFilterRules(QStringLiteral("pulsaverde.api.info=false"));
        m_clock.AdvanceTo(std::chrono::seconds(100));
    }

    void cleanup() {
        // Qt Test runs this after every data row, also after a failed one. The order matters as in
        // Serve: the server first, then the rack it refers to.
        m_server.reset();
        m_rack.reset();
    }

    // Every method that acts on or reads a board, with two and with four boards.
    void withSeveralBoardsEachMethodNamesItsBoard_data() {
        // The rows come from the method table itself, so a method added there is tested without a
        // change here.
        QTest::addColumn<int>("boards");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QJsonObject>("params");
        for (const MethodSignature& m : MethodTable()) {
            // allOff without a board is every board's (below).
            if (!ActsOnBoard(m.name) || m.name == u"allOff")
                continue;
            // Two is the smallest number at which a missing name is ambiguous; four uses every
            // name in kNames.
            for (int boards : {2, 4})
                QTest::addRow("%s, %d boards", qPrintable(m.name), boards)
                    << boards << m.name << ValidParams(m);
        }
    }
    void withSeveralBoardsEachMethodNamesItsBoard() {
        QFETCH(int, boards);
        QFETCH(QString, method);
        QFETCH(QJsonObject, params);
        Serve(boards);
        auto client = Client();
        QVERIFY(client);

        // Without a board: refused, saying what to do, nothing anywhere.
        const QJsonObject missing = client->Call(method, params);
        // The params are otherwise valid, so this code can only be about the board. The field
        // checked next confirms it.
        QCOMPARE(ErrorCode(missing), ApiCode::InvalidParams);
        QCOMPARE(missing.value(u"error")[u"data"][u"field"], QJsonValue("board"));
        const QString text = ErrorText(missing);
        // With two boards the text must hold "2 boards" and the words add "board", so a script's
        // author can see what to change.
        QVERIFY2(text.contains(QStringLiteral("%1 boards").arg(boards)) &&
                     text.contains(u"add \"board\""),
                 qPrintable(text));
        for (int i = 0; i < boards; ++i)
            QVERIFY2(text.contains(kNames[i]), qPrintable(text));

        // A board that is not there: refused, naming those that are.
        QJsonObject unknown = params;
        // Put into a copy of the same valid params, so the unknown name is the only thing wrong.
        unknown.insert(QStringLiteral("board"), QStringLiteral("middle"));
        const QJsonObject refused = client->Call(method, unknown);
        QCOMPARE(ErrorCode(refused), ApiCode::InvalidParams);
        // The code is the same as for a missing board, so the text tells the two apart. Looking
        // for the last board's name, "right" of two or "front" of four, shows that the list goes
        // to its end.
        QVERIFY2(ErrorText(refused).contains(u"\"middle\"") &&
                     ErrorText(refused).contains(kNames[boards - 1]),
                 qPrintable(ErrorText(refused)));

        QCOMPARE(Wires(), QStringList(boards, QString()));
        // Stricter than looking at the wires: a gate notes its sender even when nothing goes out,
        // as the unconnected board in the allOff test shows.
        for (int i = 0; i < boards; ++i)
            QVERIFY(m_rack->Gate(i).senders.isEmpty());
        QCOMPARE(m_rack->Count(), boards);  // neither removed nor renamed
        for (int i = 0; i < boards; ++i)
            QCOMPARE(m_rack->Board(i).name, kNames[i]);
    }

    // A command named for one board reaches its gate and wire, and no other.
    void aCommandReachesOnlyItsBoard_data() {
        QTest::addColumn<int>("boards");
        // An index into the rack, counted from 0.
        QTest::addColumn<int>("target");
        QTest::addColumn<QString>("key");  // how the board is named
        QTest::addColumn<QString>("method");
        QTest::addColumn<QJsonObject>("params");
        QTest::addColumn<QString>("wire");
        struct Command {
            const char* method;
            QJsonObject params;
            QString wire;
        };
        // The wire column shows how the numbers are carried over: channel 2 becomes index 1, while
        // valve 2 stays 2.
        const Command commands[] = {
            {"setChannel", {{"channel", 2}, {"on", true}}, Wire(Op::ChannelOn, 1)},
            {"setAmplitude", {{"channel", 1}, {"value", 120}}, Wire(Op::SetAmplitude, 0, 120)},
            {"setValve", {{"valve", 2}, {"open", true}}, Wire(Op::OpenValve, 2)},
            {"streamOn", {{"kind", "pressure"}}, Wire(Op::StreamOn, 0, 0, SensorKind::Pressure)},
            {"allOff", {}, Wire(Op::AllOff)},
        };
        // Four rows for each command cover the ways to name a board: its exact name, its name in
        // other case ("LEFT", "Front") and its identity. The identity usb:serial-3 belongs to
        // index 2, because Serve numbers from 1.
        for (const Command& c : commands) {
            QTest::addRow("%s to right of 2", c.method)
                << 2 << 1 << "right" << c.method << c.params << c.wire;
            QTest::addRow("%s to LEFT of 2", c.method)
                << 2 << 0 << "LEFT" << c.method << c.params << c.wire;
            QTest::addRow("%s to the third of 4 by identity", c.method)
                << 4 << 2 << "usb:serial-3" << c.method << c.params << c.wire;
            QTest::addRow("%s to front of 4", c.method)
                << 4 << 3 << "Front" << c.method << c.params << c.wire;
        }
    }
    void aCommandReachesOnlyItsBoard() {
        QFETCH(int, boards);
        QFETCH(int, target);
        QFETCH(QString, key);
        QFETCH(QString, method);
        QFETCH(QJsonObject, params);
        QFETCH(QString, wire);
        Serve(boards);
        auto client = Client();
        QVERIFY(client);
        params.insert(QStringLiteral("board"), key);
        const QJsonObject answer = client->Call(method, params);
        QVERIFY2(answer.value(u"result") == QJsonValue(true), qPrintable(ErrorText(answer)));
        // For target 2 of four boards this becomes {"", "", wire, ""}: the command in its own
        // place and nothing in the others.
        QStringList expected(boards, QString());
        expected[target] = wire;
        QCOMPARE(Wires(), expected);
        // Exactly one sender at the target also shows that the command went through the gate, and
        // went once.
        for (int i = 0; i < boards; ++i)
            QCOMPARE(m_rack->Gate(i).senders.size(), i == target ? 1 : 0);
    }

    // allOff without a board: every board, each through its own gate; one
    // that is not connected has nothing on and does not make it fail.
    void allOffWithoutABoardReachesEveryWire_data() {
        QTest::addColumn<int>("boards");
        QTest::addColumn<int>("unconnected");  // -1: all connected
        QTest::newRow("2 boards") << 2 << -1;
        QTest::newRow("4 boards") << 4 << -1;
        // Index 1 is "right", so a board in the middle of the rack is skipped and those after it
        // must still be reached.
        QTest::newRow("4 boards, one not connected") << 4 << 1;
    }
    void allOffWithoutABoardReachesEveryWire() {
        QFETCH(int, boards);
        QFETCH(int, unconnected);
        Serve(boards);
        if (unconnected >= 0)
            m_rack->Board(unconnected).state.connected = false;
        auto client = Client();
        QVERIFY(client);
        QCOMPARE(client->Call(QStringLiteral("allOff")).value(u"result"), QJsonValue(true));
        QStringList expected;
        // With index 1 unconnected the four entries are all off, empty, all off, all off.
        for (int i = 0; i < boards; ++i)
            expected << (i == unconnected ? QString() : Wire(Op::AllOff));
        QCOMPARE(Wires(), expected);
        for (int i = 0; i < boards; ++i) {
            // The unconnected board's gate is asked as well, although nothing reaches its wire.
            QCOMPARE(m_rack->Gate(i).senders.size(), 1);
            QCOMPARE(m_rack->Gate(i).senders.first().first, CommandSource::Api);
        }

        // No board connected at all: nothing was switched off, as with one board.
        for (int i = 0; i < boards; ++i)
            m_rack->Board(i).state.connected = false;
        // One unconnected board among others was no error; only when none is connected does the
        // call fail. The wires must then still read as after the first call.
        QCOMPARE(ErrorCode(client->Call(QStringLiteral("allOff"))), ApiCode::NoBoard);
        QCOMPARE(Wires(), expected);
    }

    // Three parts share one server and one subscription: which board a notification names, how
    // values are limited for each board, and what a rename changes. The notifications are cleared
    // between the parts so that the indexes start at 0 again.
    void notificationsCarryTheBoard() {
        Serve(4);
        auto client = Client();
        QVERIFY(client);
        QVERIFY(client
                    ->Call(QStringLiteral("subscribe"),
                           {{"topics", QJsonArray({"values", "events", "alarms", "protocol"})},
                            {"maxRate", 10}})
                    .contains(u"result"));
        m_rack->Board(1).RaiseAlarm(QStringLiteral("pressureHigh"), true);
        QVERIFY(
            client->Call(QStringLiteral("runProtocol"), {{"board", "back"}, {"file", "prime.pvp"}})
                .contains(u"result"));
        QVERIFY(
            client->Call(QStringLiteral("startLogging"), {{"board", "front"}, {"file", "run.csv"}})
                .contains(u"result"));
        // Waiting for the count first keeps the indexes below in range. The checks then also rely
        // on the notifications arriving in the order in which they were caused.
        QTRY_COMPARE(client->notifications.size(), 3);
        // Reads the client's present list on each call, so it can be used again after the list has
        // been cleared.
        const auto board = [&](int i) {
            return client->notifications[i].value(u"params")[u"board"].toString();
        };
        QCOMPARE(client->notifications[0].value(u"method"), QJsonValue("alarm"));
        QCOMPARE(board(0), QStringLiteral("right"));
        QCOMPARE(client->notifications[1].value(u"method"), QJsonValue("protocol"));
        QCOMPARE(board(1), QStringLiteral("back"));
        QCOMPARE(client->notifications[2].value(u"method"), QJsonValue("event"));
        QCOMPARE(board(2), QStringLiteral("front"));
        // The boards log into one folder: another board's file is not taken.
        const QJsonObject taken =
            client->Call(QStringLiteral("startLogging"), {{"board", "left"}, {"file", "run.csv"}});
        QCOMPARE(ErrorCode(taken), ApiCode::Failed);
        // The refusal names the board that holds the file, here "front".
        QVERIFY2(ErrorText(taken).contains(u"front"), qPrintable(ErrorText(taken)));
        QVERIFY(!m_rack->Board(0).state.logging);

        // Values of two boards every 10 ms, at most 10 a second each: each
        // board has its own turn, and the newest of each is never lost.
        client->notifications.clear();
        // A hundred steps of 10 ms make one second on the virtual clock. The values of the two
        // boards do not overlap, 0 to 99 for "left" and 1000 to 1099 for "back", so a mixed-up
        // board would show.
        for (int i = 0; i < 100; ++i) {
            m_rack->Board(0).Sample({{SensorKind::LiquidFlow, double(i)}});
            m_rack->Board(2).Sample({{SensorKind::Pressure, double(1000 + i)}});
            m_clock.AdvanceBy(std::chrono::milliseconds(10));
            // The event loop has to run within every step, so that the server can send while the
            // clock is still moving.
            QCoreApplication::processEvents();
        }
        QMap<QString, QList<double>> values;
        // QTRY_VERIFY calls this again and again until it holds, so it starts from an empty map
        // each time; otherwise the same notifications would be counted more than once.
        const auto collect = [&] {
            values.clear();
            for (const QJsonObject& n : std::as_const(client->notifications)) {
                const QJsonObject params = n.value(u"params").toObject();
                const QJsonObject v = params.value(u"values").toObject();
                values[params.value(u"board").toString()]
                    << (v.contains(u"flow") ? v.value(u"flow") : v.value(u"pressure")).toDouble();
            }
            // A board without values gives -1, which matches neither of the expected last samples.
            const auto last = [&](const char* name) {
                const QList<double> v = values.value(QString::fromLatin1(name));
                return v.isEmpty() ? -1.0 : v.last();
            };
            return last("left") == 99 && last("back") == 1099;
        };
        QTRY_VERIFY(collect());
        // QMap keeps its keys sorted, hence "back" before "left".
        QCOMPARE(values.keys(), QStringList({"back", "left"}));
        // One value every 100 ms over 1000 ms makes ten, or eleven when both ends count. A limit
        // shared by the two boards would leave each with about half.
        for (const QList<double>& v : std::as_const(values))
            QVERIFY2(v.size() >= 10 && v.size() <= 11, qPrintable(QString::number(v.size())));

        // A renamed board's notifications come with its new name.
        client->notifications.clear();
        QVERIFY(client->Call(QStringLiteral("renameBoard"), {{"board", "right"}, {"name", "rig 2"}})
                    .contains(u"result"));
        // Lowers the alarm raised at the start of the test, so the second notification comes from
        // the same board after its rename.
        m_rack->Board(1).RaiseAlarm(QStringLiteral("pressureHigh"), false);
        QTRY_COMPARE(client->notifications.size(), 2);
        QCOMPARE(client->notifications[0].value(u"params")[u"name"], QJsonValue("boardRenamed"));
        QCOMPARE(client->notifications[0].value(u"params")[u"from"], QJsonValue("right"));
        QCOMPARE(board(0), QStringLiteral("rig 2"));
        QCOMPARE(board(1), QStringLiteral("rig 2"));
    }

    // Each board is put into a different link state: connected, connecting, lost and disconnected.
    void listBoardsTellsEachBoard() {
        Serve(4);
        m_rack->Board(1).state.connected = false;
        m_rack->Board(1).state.connecting = true;
        m_rack->Board(2).state.connected = false;
        m_rack->Board(2).state.lost = true;
        m_rack->Board(3).state.connected = false;
        // With no port and no identity the answer must still have both fields, as empty strings.
        m_rack->Board(3).state.port.clear();
        m_rack->Board(3).identity.clear();
        m_rack->Board(0).state.protocolState = QStringLiteral("running");
        m_rack->Board(0).state.protocolName = QStringLiteral("prime");
        m_rack->Board(0).state.protocolStep = QStringLiteral("step 2 (wait)");
        m_rack->Board(0).RaiseAlarm(QStringLiteral("flowLow"), true);
        m_rack->Board(0).RaiseAlarm(QStringLiteral("pressureHigh"), true);
        auto client = Client();
        QVERIFY(client);
        const QJsonArray boards =
            client->Call(QStringLiteral("listBoards")).value(u"result").toArray();
        const QJsonObject running{
            {"state", "running"}, {"name", "prime"}, {"step", "step 2 (wait)"}};
        const QJsonArray expected{
            QJsonObject{{"name", "left"},
                        {"identity", "usb:serial-1"},
                        {"port", "SIM1"},
                        {"link", "connected"},
                        {"alarms", 2},
                        {"protocol", running}},
            QJsonObject{{"name", "right"},
                        {"identity", "usb:serial-2"},
                        {"port", "SIM2"},
                        {"link", "connecting"},
                        {"alarms", 0},
                        {"protocol", QJsonValue::Null}},
            QJsonObject{{"name", "back"},
                        {"identity", "usb:serial-3"},
                        {"port", "SIM3"},
                        {"link", "lost"},
                        {"alarms", 0},
                        {"protocol", QJsonValue::Null}},
            QJsonObject{{"name", "front"},
                        {"identity", ""},
                        {"port", ""},
                        {"link", "disconnected"},
                        {"alarms", 0},
                        {"protocol", QJsonValue::Null}},
        };
        // The whole array is compared, so the order of the boards counts, and a field too many or
        // too few fails as well.
        QCOMPARE(boards, expected);
        // getState names its board too.
        const QJsonObject state = client->Call(QStringLiteral("getState"), {{"board", "back"}})
                                      .value(u"result")
                                      .toObject();
        QCOMPARE(state.value(u"board"), QJsonValue("back"));
        QCOMPARE(state.value(u"link"), QJsonValue("lost"));
    }

    // What the window can do to a board, through the interface: add one on a
    // port, rename it, remove it; each told to every subscriber.
    void boardsComeAndGo() {
        Serve(1);
        auto client = Client();
        QVERIFY(client);
        const auto call = [&](const char* method, const QJsonObject& params = {}) {
            return client->Call(QString::fromLatin1(method), params);
        };
        // Subscribed before the first change, because the list checked near the end must hold
        // every addition, rename and removal.
        QVERIFY(call("subscribe", {{"topics", QJsonArray{"events"}}}).contains(u"result"));

        // One board: "board" may be left out.
        QVERIFY(call("setValve", {{"valve", 1}, {"open", true}}).contains(u"result"));

        // A port another board uses, and one that is not there, add nothing.
        QCOMPARE(ErrorCode(call("addBoard", {{"name", "right"}, {"port", "SIM1"}})),
                 ApiCode::Failed);
        // The codes differ on purpose of the check: a port in use is Failed, while a port not in
        // the list or a name with a slash is BadArgument.
        QCOMPARE(ErrorCode(call("addBoard", {{"name", "right"}, {"port", "COM9"}})),
                 ApiCode::BadArgument);
        QCOMPARE(ErrorCode(call("addBoard", {{"name", "a/b"}, {"port", "SIM2"}})),
                 ApiCode::BadArgument);
        QCOMPARE(m_rack->Count(), 1);
        // No board answers there: it is removed again.
        m_rack->silentPorts = {QStringLiteral("SIM9")};
        // This one fails later than the three above: the board is added, does not answer and is
        // taken out again. Subscribers therefore see an addition and a removal.
        QCOMPARE(ErrorCode(call("addBoard", {{"name", "right"}, {"port", "SIM9"}})),
                 ApiCode::Failed);
        QCOMPARE(m_rack->Count(), 1);

        const QJsonObject added = call("addBoard", {{"name", "right"}, {"port", "SIM2"}});
        QCOMPARE(added.value(u"result")[u"name"], QJsonValue("right"));
        QCOMPARE(added.value(u"result")[u"link"], QJsonValue("connected"));
        QCOMPARE(m_rack->Count(), 2);
        // Now the board must be named; the new one's commands are its own.
        QCOMPARE(ErrorCode(call("setValve", {{"valve", 1}, {"open", true}})),
                 ApiCode::InvalidParams);
        QVERIFY(call("setValve", {{"board", "right"}, {"valve", 2}, {"open", true}})
                    .contains(u"result"));
        // The first entry is the command sent while "left" was the only board. The refused command
        // in between has left nothing on either wire.
        QCOMPARE(Wires(), QStringList({Wire(Op::OpenValve, 1), Wire(Op::OpenValve, 2)}));

        // Renamed: known by the new name only; a refused name changes nothing.
        QCOMPARE(ErrorCode(call("renameBoard", {{"board", "right"}, {"name", "x/y"}})),
                 ApiCode::BadArgument);
        QVERIFY(
            call("renameBoard", {{"board", "right"}, {"name", "pump rig"}}).contains(u"result"));
        QCOMPARE(ErrorCode(call("getState", {{"board", "right"}})), ApiCode::InvalidParams);
        // Found in other case, the board still answers with its name as it was given.
        QCOMPARE(call("getState", {{"board", "PUMP RIG"}}).value(u"result")[u"board"],
                 QJsonValue("pump rig"));

        // Removed: gone from the list; the one left needs no name again.
        QVERIFY(call("removeBoard", {{"board", "left"}}).contains(u"result"));
        QCOMPARE(m_rack->Count(), 1);
        QCOMPARE(ErrorCode(call("getState", {{"board", "left"}})), ApiCode::InvalidParams);
        QCOMPARE(call("getState").value(u"result")[u"board"], QJsonValue("pump rig"));

        QStringList told;
        // Read without waiting: messages on one socket arrive in order, and calls made after the
        // last removal have already been answered.
        for (const QJsonObject& n : std::as_const(client->notifications)) {
            const QJsonObject p = n.value(u"params").toObject();
            if (p.value(u"name").toString().startsWith(u"board"))
                told << p.value(u"name").toString() + u' ' + p.value(u"board").toString();
        }
        // The first pair is the silent port's board. The additions refused at once and the refused
        // rename do not appear, and the rename is told under the new name.
        QCOMPARE(told, QStringList({"boardAdded right", "boardRemoved right", "boardAdded right",
                                    "boardRenamed pump rig", "boardRemoved left"}));

        // The last one removed: a command has no board to go to.
        QVERIFY(call("removeBoard").contains(u"result"));
        // With an empty rack the code is NoBoard and no longer InvalidParams, since naming a board
        // would not help. Listing the boards still succeeds, with an empty array.
        QCOMPARE(ErrorCode(call("getState")), ApiCode::NoBoard);
        QCOMPARE(ErrorCode(call("allOff")), ApiCode::NoBoard);
        QCOMPARE(call("listBoards").value(u"result"), QJsonValue(QJsonArray()));
    }

    // addBoard answers once the board is identified; a second one meanwhile
    // is told to wait, and a connect of another board is not held up.
    void addBoardWaitsForTheBoard() {
        Serve(2);
        // "right" has to be unconnected so that it has something to connect while the addition is
        // pending.
        m_rack->Board(1).state.connected = false;
        // New boards now stay in the middle of connecting until the test calls FinishConnect.
        m_rack->holdNewBoards = true;
        auto client = Client();
        QVERIFY(client);
        // Sent as plain text because Call would wait for the answer, which is not to come yet.
        client->SendText(QStringLiteral(
            R"({"jsonrpc":"2.0","id":1,"method":"addBoard","params":{"name":"back","port":"SIM3"}})"));
        // The new board is in the rack while it is still connecting, so the count rises before the
        // answer is sent.
        QTRY_COMPARE(m_rack->Count(), 3);
        QCOMPARE(ErrorCode(client->Call(QStringLiteral("addBoard"),
                                        {{"name", "front"}, {"port", "SIM4"}})),
                 ApiCode::Busy);
        QVERIFY(client->Call(QStringLiteral("connect"), {{"board", "right"}, {"port", "SIM2"}})
                    .contains(u"result"));
        // The other two calls have been answered, but request 1 must still be open.
        QVERIFY(client->answers.isEmpty());
        m_rack->Board(2).FinishConnect();
        const QJsonObject added = client->WaitAnswer(1);
        QCOMPARE(added.value(u"result")[u"name"], QJsonValue("back"));
        QCOMPARE(added.value(u"result")[u"port"], QJsonValue("SIM3"));
        QCOMPARE(m_rack->Count(), 3);
    }

    // All off on one board voids what waits for that board, and nothing of
    // another board's.
    void allOffOfOneBoardVoidsOnlyItsOwnWaitingRequests_data() {
        QTest::addColumn<QString>("allOff");  // the board switched off
        QTest::addColumn<bool>("carriedOut");
        QTest::newRow("the same board") << "left" << false;
        QTest::newRow("another board") << "right" << true;
    }
    void allOffOfOneBoardVoidsOnlyItsOwnWaitingRequests() {
        QFETCH(QString, allOff);
        QFETCH(bool, carriedOut);
        Serve(2);
        // Each listPorts now takes 2 ms, so the forty requests below make about 80 ms of work for
        // the later ones to wait behind.
        m_rack->Board(0).listPortsMicros = 2000;
        auto busy = Client();
        // All off comes over a second connection, so it does not stand in line behind the first
        // client's requests.
        auto safety = Client();
        QVERIFY(busy && safety);
        // Ids 100 to 139 keep clear of 1 and 2, the two requests that matter.
        for (int i = 0; i < 40; ++i)
            busy->SendText(
                QStringLiteral(R"({"jsonrpc":"2.0","id":%1,"method":"listPorts"})").arg(100 + i));
        busy->SendText(QStringLiteral(
            R"({"jsonrpc":"2.0","id":1,"method":"setChannel","params":{"board":"left","channel":1,"on":true}})"));
        busy->socket.flush();
        // All off is sent only once the queue is being worked on, so that setChannel is already
        // waiting when it arrives.
        QTRY_VERIFY(m_rack->Board(0).listPortsCalls > 0);
        safety->SendText(
            QStringLiteral(R"({"jsonrpc":"2.0","id":2,"method":"allOff","params":{"board":"%1"}})")
                .arg(allOff));
        const QJsonObject answer = busy->WaitAnswer(1, 10000);
        QVERIFY(!answer.isEmpty());
        // A voided request is still answered, with an error in place of a result.
        QCOMPARE(answer.contains(u"result"), carriedOut);
        const int off = allOff == u"left" ? 0 : 1;
        // All off must be the first thing on its board's wire in both rows, although it was sent
        // last.
        QCOMPARE(m_rack->Board(off).wire.first(), Wire(Op::AllOff));
        // Channel 1 is index 0. The wire has to agree with the answer: switched on only where the
        // answer held a result.
        QCOMPARE(m_rack->Board(0).wire.contains(Wire(Op::ChannelOn, 0)), carriedOut);
    }
};

// Runs on a QCoreApplication: the sockets get their event loop and no display is needed.
QTEST_GUILESS_MAIN(TestApiRack)
#include "tst_api_rack.moc"
