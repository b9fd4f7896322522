// The interface over the program's real rack of cores, each against its own
// simulated board: a script's command reaches the one board it names and no
// other board's wire, All off reaches every board, and boards added, renamed
// and removed through the interface are the rack's.
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <memory>

#include "SimBoard.h"
#include "api/ApiHost.h"
#include "api/ApiTestClient.h"
#include "api/JsonRpc.h"
#include "core/BoardRack.h"
#include "core/Instrument.h"
#include "support/AwaitFuture.h"
#include "support/TestEnvironment.h"

namespace {

SimOptions Sim(const QString& port, bool silent = false) {
    SimOptions options;
    options.portName = port;
    options.unpaced = true;
    options.streamPeriodMs = 50;
    options.silent = silent;
    return options;
}

int ErrorCode(const QJsonObject& answer) {
    return answer.value(u"error")[u"code"].toInt();
}

// The commands the board received after its connect's own all off.
QStringList After(const CSimBoard& sim) {
    const QStringList all = sim.Received();
    return all.mid(all.lastIndexOf(QStringLiteral("V2OFF")) + 1);
}

}  // namespace

class TestApiHost : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    QTemporaryDir m_runtime;

    static bool Connect(Instrument& core, CSimBoard& sim) {
        const QFuture<bool> connected = core.Connect(sim.LinkPath().section(u'/', -1));
        return AwaitFuture(connected) && connected.result() &&
               sim.WaitForReceived(QStringLiteral("V2OFF"), 5000);
    }

    static std::unique_ptr<ApiTestClient> Client(ApiHost& host) {
        auto client = std::make_unique<ApiTestClient>();
        QFile file(host.Server().TokenPath());
        if (!file.open(QIODevice::ReadOnly) || !client->Open(host.Port()))
            return nullptr;
        const QJsonObject answer = client->Call(QStringLiteral("authenticate"),
                                                {{"token", QString::fromLatin1(file.readAll())}});
        return answer.value(u"result") == QJsonValue(true) ? std::move(client) : nullptr;
    }

private slots:
    void initTestCase() {
        IsolateEnvironment(m_home, m_runtime);
        QLoggingCategory::setFilterRules(
            QStringLiteral("pulsaverde.serial.debug=false\npulsaverde.api.info=false"));
    }

    void eachBoardGetsOnlyItsOwnCommands() {
        CSimBoard left(Sim(QStringLiteral("SIM1")));
        CSimBoard right(Sim(QStringLiteral("SIM2")));
        QVERIFY(left.Start() && right.Start());
        BoardRack rack;
        Instrument* l = rack.Add(QStringLiteral("left"));
        Instrument* r = rack.Add(QStringLiteral("right"));
        QVERIFY(Connect(*l, left));
        QVERIFY(Connect(*r, right));
        ApiHost host(rack);
        QString error;
        QVERIFY2(host.Start(0, &error), qPrintable(error));
        auto client = Client(host);
        QVERIFY(client);

        // Two boards: a command that names none reaches none.
        QCOMPARE(
            ErrorCode(client->Call(QStringLiteral("setChannel"), {{"channel", 1}, {"on", true}})),
            ApiCode::InvalidParams);
        QVERIFY(client
                    ->Call(QStringLiteral("setFrequency"),
                           {{"board", "right"}, {"group", 3}, {"value", 150}})
                    .contains(u"result"));
        QVERIFY(client
                    ->Call(QStringLiteral("setChannel"),
                           {{"board", "right"}, {"channel", 6}, {"on", true}})
                    .contains(u"result"));
        QVERIFY(right.WaitForReceived(QStringLiteral("P6V250"), 3000));
        // A stream's answer comes from that board.
        QVERIFY(client->Call(QStringLiteral("streamOn"), {{"board", "LEFT"}, {"kind", "pressure"}})
                    .contains(u"result"));
        QVERIFY(left.WaitForReceived(QStringLiteral("DPON"), 3000));
        QCOMPARE(After(left), QStringList({"DPON"}));
        QCOMPARE(After(right), QStringList({"F2=150", "P6V250"}));
        QVERIFY(r->State().IsChannelOn(5));
        QVERIFY(!l->State().IsChannelOn(5));

        // The state a script reads is the board's own.
        const QJsonObject state = client->Call(QStringLiteral("getState"), {{"board", "right"}})
                                      .value(u"result")
                                      .toObject();
        QCOMPARE(state.value(u"board"), QJsonValue("right"));
        QCOMPARE(state.value(u"channels")[5][u"on"], QJsonValue(true));
        QCOMPARE(state.value(u"streams"), QJsonValue(QJsonArray()));

        // All off without a board: every board, through its own gate.
        QVERIFY(client->Call(QStringLiteral("allOff")).contains(u"result"));
        QVERIFY(left.WaitForReceived(QStringLiteral("V2OFF"), 3000));
        QVERIFY(right.WaitForReceived(QStringLiteral("P6OFF"), 3000));
        QVERIFY(!r->State().IsChannelOn(5));
        for (Instrument* core : {l, r}) {
            const std::deque<CommandRecord>& history = core->Gate().History();
            QVERIFY(std::any_of(history.begin(), history.end(), [](const CommandRecord& c) {
                return c.command.op == BoardCommand::Op::AllOff && c.source == CommandSource::Api;
            }));
        }

        // listBoards: both, connected, known by the identity of their port.
        const QJsonArray boards =
            client->Call(QStringLiteral("listBoards")).value(u"result").toArray();
        QCOMPARE(boards.size(), 2);
        QCOMPARE(boards[0][u"name"], QJsonValue("left"));
        QCOMPARE(boards[1][u"port"], QJsonValue("SIM2"));
        QCOMPARE(boards[1][u"link"], QJsonValue("connected"));
        QTRY_VERIFY(!r->SettingsIdentity().isEmpty());
        QCOMPARE(client->Call(QStringLiteral("getState"), {{"board", r->SettingsIdentity()}})
                     .value(u"result")[u"board"],
                 QJsonValue("right"));
    }

    void boardsAddedRenamedAndRemovedAreTheRacks() {
        CSimBoard first(Sim(QStringLiteral("SIM1")));
        // Ports no other test here names: no name is kept for their boards yet.
        CSimBoard second(Sim(QStringLiteral("SIM5")));
        CSimBoard mute(Sim(QStringLiteral("SIM3"), true));
        QVERIFY(first.Start() && second.Start() && mute.Start());
        BoardRack rack;
        Instrument* kept = rack.Add(QStringLiteral("window"));
        ApiHost host(rack);
        host.KeepBoard(kept);
        QString error;
        QVERIFY2(host.Start(0, &error), qPrintable(error));
        auto client = Client(host);
        QVERIFY(client);
        const auto call = [&](const char* method, const QJsonObject& params = {}) {
            return client->Call(QString::fromLatin1(method), params);
        };

        const QJsonObject added = call("addBoard", {{"name", "left"}, {"port", "SIM1"}});
        QCOMPARE(added.value(u"result")[u"name"], QJsonValue("left"));
        QCOMPARE(added.value(u"result")[u"link"], QJsonValue("connected"));
        QCOMPARE(rack.Count(), 2);
        QVERIFY(rack.Find(QStringLiteral("left"))->Link().IsConnected());
        // The rack's own rule for names, and one board to a port.
        QCOMPARE(ErrorCode(call("addBoard", {{"name", "LEFT"}, {"port", "SIM5"}})),
                 ApiCode::BadArgument);
        QCOMPARE(ErrorCode(call("addBoard", {{"name", "a#b"}, {"port", "SIM5"}})),
                 ApiCode::BadArgument);
        QCOMPARE(ErrorCode(call("addBoard", {{"name", "again"}, {"port", "SIM1"}})),
                 ApiCode::Failed);
        QCOMPARE(ErrorCode(call("addBoard", {{"name", "nowhere"}, {"port", "SIM9"}})),
                 ApiCode::BadArgument);
        // No board answers on the port: the board goes again.
        QCOMPARE(ErrorCode(call("addBoard", {{"name", "mute"}, {"port", "SIM3"}})),
                 ApiCode::Failed);
        QCOMPARE(rack.Names(), QStringList({"window", "left"}));

        // Left out, the name kept for the board's identity, else the first free one.
        const QJsonObject unnamed = call("addBoard", {{"port", "SIM5"}});
        QCOMPARE(unnamed.value(u"result")[u"name"], QJsonValue("board 1"));

        QVERIFY(call("renameBoard", {{"board", "board 1"}, {"name", "right"}}).contains(u"result"));
        QCOMPARE(rack.Names(), QStringList({"window", "left", "right"}));
        QCOMPARE(ErrorCode(call("renameBoard", {{"board", "right"}, {"name", "Left"}})),
                 ApiCode::BadArgument);

        // Removed: switched off through its own gate, its link closed, gone.
        QVERIFY(call("setChannel", {{"board", "right"}, {"channel", 1}, {"on", true}})
                    .contains(u"result"));
        QVERIFY(second.WaitForReceived(QStringLiteral("P1V250"), 3000));
        QVERIFY(call("removeBoard", {{"board", "right"}}).contains(u"result"));
        QVERIFY(second.WaitForReceived(QStringLiteral("P1OFF"), 3000));
        QCOMPARE(rack.Names(), QStringList({"window", "left"}));
        QCOMPARE(ErrorCode(call("getState", {{"board", "right"}})), ApiCode::InvalidParams);
        // The board the window shows stays.
        QCOMPARE(ErrorCode(call("removeBoard", {{"board", "window"}})), ApiCode::Failed);
        QCOMPARE(rack.Count(), 2);

        // The window renames and removes boards too: the interface follows.
        QVERIFY(call("subscribe", {{"topics", QJsonArray{"events"}}}).contains(u"result"));
        QVERIFY(rack.Rename(rack.Find(QStringLiteral("left")), QStringLiteral("bench")));
        QTRY_VERIFY(!client->notifications.isEmpty());
        QCOMPARE(client->notifications.last().value(u"params")[u"name"],
                 QJsonValue("boardRenamed"));
        QCOMPARE(client->notifications.last().value(u"params")[u"from"], QJsonValue("left"));
        QCOMPARE(call("getState", {{"board", "bench"}}).value(u"result")[u"port"],
                 QJsonValue("SIM1"));
        rack.Remove(rack.Find(QStringLiteral("bench")));
        QCOMPARE(call("listBoards").value(u"result").toArray().size(), 1);
        // One board again: no name needed.
        QCOMPARE(call("getState").value(u"result")[u"board"], QJsonValue("window"));
    }

    // A waiting alarm acknowledged by name on the board named, as the
    // banner's Acknowledge does; the other board's alarm waits on.
    void alarmsAcknowledgedOnTheirBoard() {
        CSimBoard left(Sim(QStringLiteral("SIM6")));
        CSimBoard right(Sim(QStringLiteral("SIM7")));
        QVERIFY(left.Start() && right.Start());
        BoardRack rack;
        Instrument* l = rack.Add(QStringLiteral("left"));
        Instrument* r = rack.Add(QStringLiteral("right"));
        QVERIFY(Connect(*l, left));
        QVERIFY(Connect(*r, right));
        ApiHost host(rack);
        QString error;
        QVERIFY2(host.Start(0, &error), qPrintable(error));
        auto client = Client(host);
        QVERIFY(client);
        const auto call = [&](const char* method, const QJsonObject& params = {}) {
            return client->Call(QString::fromLatin1(method), params);
        };
        QCOMPARE(ErrorCode(call("acknowledgeAlarm", {{"board", "left"}})), ApiCode::Failed);
        QTRY_VERIFY(!l->SettingsIdentity().isEmpty() && !r->SettingsIdentity().isEmpty());
        AlarmSettings alarms;
        AlarmRule& rule = alarms.rules[static_cast<int>(SensorKind::Pressure)];
        rule.hasHigh = true;
        rule.high = -1e9;  // whatever the board says is above it
        rule.holdMs = 0;
        rule.action = AlarmAction::Warn;
        for (Instrument* core : {l, r}) {
            core->Alarms().SetSettings(alarms);
            QVERIFY(call("streamOn", {{"board", core->Name()}, {"kind", "pressure"}})
                        .contains(u"result"));
        }
        QTRY_VERIFY(l->Alarms().UnacknowledgedCount() > 0 && r->Alarms().UnacknowledgedCount() > 0);
        const QJsonArray waiting =
            call("getState", {{"board", "left"}}).value(u"result")[u"alarms"].toArray();
        QCOMPARE(waiting, QJsonArray({"pressureHigh"}));
        const QJsonObject unknown =
            call("acknowledgeAlarm", {{"board", "left"}, {"alarm", "flowLow"}});
        QCOMPARE(ErrorCode(unknown), ApiCode::Failed);
        QVERIFY2(unknown.value(u"error")[u"message"].toString().contains(u"pressureHigh"),
                 qPrintable(unknown.value(u"error")[u"message"].toString()));
        // Two boards: which one must be said.
        QCOMPARE(ErrorCode(call("acknowledgeAlarm", {{"alarm", "pressureHigh"}})),
                 ApiCode::InvalidParams);
        QVERIFY(call("acknowledgeAlarm", {{"board", "left"}, {"alarm", "pressureHigh"}})
                    .contains(u"result"));
        QCOMPARE(l->Alarms().UnacknowledgedCount(), 0);
        QVERIFY(r->Alarms().UnacknowledgedCount() > 0);
        QCOMPARE(call("getState", {{"board", "left"}}).value(u"result")[u"alarms"].toArray().size(),
                 0);
        // Left out: every alarm of the board.
        QVERIFY(call("acknowledgeAlarm", {{"board", "right"}}).contains(u"result"));
        QCOMPARE(r->Alarms().UnacknowledgedCount(), 0);
    }

    // A board removed while a script waits for it: the script gets its
    // answer, and nothing of the board is touched afterwards.
    void aBoardRemovedWhileAScriptWaitsAnswers() {
        CSimBoard mute(Sim(QStringLiteral("SIM1"), true));
        QVERIFY(mute.Start());
        BoardRack rack;
        rack.Add(QStringLiteral("left"));
        rack.Add(QStringLiteral("right"));
        ApiHost host(rack);
        QString error;
        QVERIFY2(host.Start(0, &error), qPrintable(error));
        auto client = Client(host);
        QVERIFY(client);
        client->SendText(QStringLiteral(
            R"({"jsonrpc":"2.0","id":1,"method":"connect","params":{"board":"left","port":"SIM1"}})"));
        QTRY_VERIFY(rack.Find(QStringLiteral("left"))->Link().IsConnecting());
        QVERIFY(
            client->Call(QStringLiteral("removeBoard"), {{"board", "left"}}).contains(u"result"));
        const QJsonObject answer = client->WaitAnswer(1);
        QCOMPARE(ErrorCode(answer), ApiCode::Failed);
        QVERIFY2(answer.value(u"error")[u"message"].toString().contains(u"removed"),
                 qPrintable(answer.value(u"error")[u"message"].toString()));
        QCOMPARE(rack.Names(), QStringList({"right"}));
        // One board left: no name needed.
        QCOMPARE(client->Call(QStringLiteral("getState")).value(u"result")[u"board"],
                 QJsonValue("right"));
        QTest::qWait(300);  // the removed board's late answers have nowhere to go
    }
};

QTEST_GUILESS_MAIN(TestApiHost)
#include "tst_api_host.moc"
