// The hub's reading of the nodes' messages: topics, values, events, backlogs,
// births and wills, as the nodes send them and as other versions might.
#include <QJsonDocument>
#include <QTest>

#include "hub/LabMessage.h"
#include "hub/LabTopic.h"

class TestLabMessage : public QObject {
    Q_OBJECT
private slots:
    void topics_data();
    void topics();
    void values_data();
    void values();
    void events_data();
    void events();
    void backlog();
    void status_data();
    void status();
    void alarms_data();
    void alarms();
};

void TestLabMessage::topics_data() {
    QTest::addColumn<QString>("topic");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("node");
    QTest::addColumn<QString>("board");
    QTest::addColumn<QString>("user");
    using K = LabTopic::Kind;
    QTest::newRow("status") << "pulsaverde/v1/rig-1/status" << int(K::Status) << "rig-1"
                            << ""
                            << "";
    QTest::newRow("state") << "pulsaverde/v1/rig-1/left/state" << int(K::State) << "rig-1"
                           << "left"
                           << "";
    QTest::newRow("values") << "pulsaverde/v1/n/b/values" << int(K::Values) << "n"
                            << "b"
                            << "";
    QTest::newRow("events") << "pulsaverde/v1/n/b/events" << int(K::Events) << "n"
                            << "b"
                            << "";
    QTest::newRow("backlog") << "pulsaverde/v1/n/b/backlog" << int(K::Backlog) << "n"
                             << "b"
                             << "";
    QTest::newRow("command") << "pulsaverde/v1/n/b/cmd/alice" << int(K::Command) << "n"
                             << "b"
                             << "alice";
    QTest::newRow("unknown leaf") << "pulsaverde/v1/n/b/other" << int(K::Other) << "n"
                                  << "b"
                                  << "";
    QTest::newRow("deeper") << "pulsaverde/v1/n/b/values/x" << int(K::Other) << "n"
                            << "b"
                            << "";
    QTest::newRow("other version") << "pulsaverde/v2/n/b/values" << int(K::Invalid) << ""
                                   << ""
                                   << "";
    QTest::newRow("dot dot node") << "pulsaverde/v1/../b/values" << int(K::Invalid) << ""
                                  << ""
                                  << "";
    QTest::newRow("space in board") << "pulsaverde/v1/n/a b/values" << int(K::Other) << "n"
                                    << ""
                                    << "";
    QTest::newRow("empty node") << "pulsaverde/v1//status" << int(K::Invalid) << ""
                                << ""
                                << "";
    QTest::newRow("quote in user") << "pulsaverde/v1/n/b/cmd/a'b" << int(K::Other) << "n"
                                   << "b"
                                   << "";
    QTest::newRow("long node") << "pulsaverde/v1/" + QString(65, 'a') + "/status" << int(K::Invalid)
                               << ""
                               << ""
                               << "";
}

void TestLabMessage::topics() {
    QFETCH(QString, topic);
    QFETCH(int, kind);
    QFETCH(QString, node);
    QFETCH(QString, board);
    QFETCH(QString, user);
    const LabTopic t = LabTopic::Parse(topic);
    QCOMPARE(int(t.kind), kind);
    QCOMPARE(t.node, node);
    QCOMPARE(t.board, board);
    QCOMPARE(t.user, user);
}

void TestLabMessage::values_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("expected");  // quantity@t=value|unit, joined by ';'
    // 2026-01-05T10:00:00.000Z
    QTest::newRow("node batch")
        << QByteArray(
               R"({"board":"left","values":[)"
               R"({"quantity":"pressure","value":12.5,"unit":"mbar","time":"2026-01-05T10:00:00.000Z","monotonic":5.1},)"
               R"({"quantity":"flow","value":480,"unit":"ul/min","time":"2026-01-05T10:00:00.100Z","monotonic":5.2}]})")
        << "pressure@1767607200000=12.5|mbar;flow@1767607200100=480|ul/min";
    QTest::newRow("map with one time")
        << QByteArray(
               R"({"t":1767607200000,"values":{"flow":1.5,"pressure":{"value":2,"unit":"mbar"}}})")
        << "flow@1767607200000=1.5|;pressure@1767607200000=2|mbar";
    QTest::newRow("seconds and short names")
        << QByteArray(R"([{"q":"flow","v":3,"t":1767607200.5}])") << "flow@1767607200500=3|";
    QTest::newRow("no time takes the arrival")
        << QByteArray(R"({"values":[{"quantity":"flow","value":7}]})") << "flow@1000=7|";
    QTest::newRow("unknown members kept out")
        << QByteArray(
               R"({"values":[{"quantity":"flow","value":1,"time":1767607200000,"future":{"x":1}}],"extra":true})")
        << "flow@1767607200000=1|";
    QTest::newRow("not numbers dropped")
        << QByteArray(
               R"({"values":[{"quantity":"flow","value":"1"},{"quantity":"p","value":null},{"quantity":"ok","value":2,"t":1767607200000}]})")
        << "ok@1767607200000=2|";
    QTest::newRow("slash in a name dropped")
        << QByteArray(R"({"values":{"a/b":1,"c":2},"t":1767607200000})") << "c@1767607200000=2|";
    QTest::newRow("events are no values")
        << QByteArray(R"({"board":"b","events":[{"kind":"note","text":"x"}]})") << "";
}

namespace {
QString Describe(const QVector<LabSample>& samples) {
    QStringList parts;
    for (const LabSample& s : samples) {
        parts << QStringLiteral("%1@%2=%3|%4").arg(s.quantity).arg(s.tMs).arg(s.value).arg(s.unit);
    }
    return parts.join(';');
}
}  // namespace

void TestLabMessage::values() {
    QFETCH(QByteArray, payload);
    QFETCH(QString, expected);
    bool ok = false;
    const QJsonValue json = LabMessage::Json(payload, &ok);
    QVERIFY(ok);
    QCOMPARE(Describe(LabMessage::ParseValues(json, 1000)), expected);
}

void TestLabMessage::events_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QStringList>("kinds");
    QTest::addColumn<qint64>("firstMs");
    QTest::newRow("node batch")
        << QByteArray(
               R"({"board":"left","events":[{"kind":"command","source":"alice","text":"P1OFF","verdict":"allowed","time":"2026-01-05T10:00:00.250Z","monotonic":1},{"kind":"alarm","text":"pressure high","time":"2026-01-05T10:00:01.000Z"}]})")
        << QStringList{"command", "alarm"} << qint64(1767607200250);
    QTest::newRow("one event, type member")
        << QByteArray(R"({"type":"note","text":"hello","t":1767607200000})") << QStringList{"note"}
        << qint64(1767607200000);
    QTest::newRow("without kind dropped")
        << QByteArray(R"({"events":[{"text":"what"},{"kind":"note","text":"x"}]})")
        << QStringList{"note"} << qint64(5);
    QTest::newRow("no time takes the arrival")
        << QByteArray(R"([{"kind":"connected"}])") << QStringList{"connected"} << qint64(5);
}

void TestLabMessage::events() {
    QFETCH(QByteArray, payload);
    QFETCH(QStringList, kinds);
    QFETCH(qint64, firstMs);
    bool ok = false;
    const QVector<NodeEvent> events = LabMessage::ParseEvents(LabMessage::Json(payload, &ok), 5);
    QStringList got;
    for (const NodeEvent& e : events) {
        got << e.kind;
    }
    QCOMPARE(got, kinds);
    QCOMPARE(events.first().tMs, firstMs);
    // The whole event is kept, members the hub does not know included.
    QVERIFY(!events.first().body.isEmpty());
}

void TestLabMessage::backlog() {
    bool ok = false;
    QVector<LabSample> samples;
    QVector<NodeEvent> events;
    // A node sends its backlog in the shapes of its live messages.
    LabMessage::ParseBacklog(
        LabMessage::Json(
            R"({"board":"b","values":[{"quantity":"flow","value":1,"time":"2026-01-05T10:00:00.000Z"}]})",
            &ok),
        0, &samples, &events);
    LabMessage::ParseBacklog(
        LabMessage::Json(
            R"({"board":"b","events":[{"kind":"note","text":"x","time":"2026-01-05T10:00:00.000Z"}]})",
            &ok),
        0, &samples, &events);
    // Entries mixed in one list are told apart by their shape.
    LabMessage::ParseBacklog(
        LabMessage::Json(
            R"([{"quantity":"p","value":2,"t":1767607200000},{"kind":"alarm","name":"pressureHigh","t":1767607200000}])",
            &ok),
        0, &samples, &events);
    QCOMPARE(Describe(samples), QStringLiteral("flow@1767607200000=1|;p@1767607200000=2|"));
    QCOMPARE(events.size(), 2);
    QCOMPARE(events[0].kind, QStringLiteral("note"));
    QCOMPARE(events[1].kind, QStringLiteral("alarm"));
}

void TestLabMessage::status_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("online");
    QTest::addColumn<QStringList>("boards");
    QTest::newRow("birth")
        << QByteArray(
               R"({"status":"online","version":"2.1.0","boards":["left","right"],"started":"2026-01-05T09:00:00.000Z","remoteControl":true})")
        << true << QStringList{"left", "right"};
    QTest::newRow("will as JSON text") << QByteArray("\"offline\"") << false << QStringList{};
    QTest::newRow("will as bare word") << QByteArray("offline") << false << QStringList{};
    QTest::newRow("empty (retained cleared)") << QByteArray() << false << QStringList{};
    QTest::newRow("online false") << QByteArray(R"({"online":false})") << false << QStringList{};
    QTest::newRow("boards as objects")
        << QByteArray(R"({"status":"online","boards":[{"name":"a","port":"SIM1"}]})") << true
        << QStringList{"a"};
    QTest::newRow("garbage") << QByteArray("{not json") << false << QStringList{};
}

void TestLabMessage::status() {
    QFETCH(QByteArray, payload);
    QFETCH(bool, online);
    QFETCH(QStringList, boards);
    const NodeBirth s = LabMessage::ParseStatus(payload, 42);
    QCOMPARE(s.online, online);
    QCOMPARE(s.boards, boards);
}

void TestLabMessage::alarms_data() {
    QTest::addColumn<QByteArray>("event");
    QTest::addColumn<bool>("isAlarm");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("active");
    QTest::addColumn<int>("severityRank");
    QTest::newRow("raised")
        << QByteArray(
               R"({"kind":"alarm","alarm":"pressureHigh","severity":"warn","active":true,"text":"p > 500"})")
        << true << "pressureHigh" << true << 1;
    QTest::newRow("cleared") << QByteArray(
                                    R"({"kind":"alarm","alarm":"pressureHigh","active":false})")
                             << true << "pressureHigh" << false << -1;
    QTest::newRow("acknowledged")
        << QByteArray(R"({"kind":"alarmAcknowledged","alarm":"flowLow","source":"bob"})") << true
        << "flowLow" << false << -1;
    QTest::newRow("critical by level")
        << QByteArray(R"({"kind":"alarm","name":"portLost","level":"CRITICAL"})") << true
        << "portLost" << true << 3;
    QTest::newRow("a command") << QByteArray(R"({"kind":"command","text":"P1OFF"})") << false << ""
                               << false << -1;
}

void TestLabMessage::alarms() {
    QFETCH(QByteArray, event);
    QFETCH(bool, isAlarm);
    QFETCH(QString, name);
    QFETCH(bool, active);
    QFETCH(int, severityRank);
    bool ok = false;
    const QVector<NodeEvent> events = LabMessage::ParseEvents(LabMessage::Json(event, &ok), 1);
    QCOMPARE(events.size(), 1);
    BoardAlarm alarm;
    QCOMPARE(LabMessage::AlarmOf(events[0], &alarm), isAlarm);
    if (isAlarm) {
        QCOMPARE(alarm.name, name);
        QCOMPARE(alarm.active, active);
        QCOMPARE(LabMessage::SeverityRank(alarm.severity), severityRank);
    }
}

QTEST_GUILESS_MAIN(TestLabMessage)
#include "tst_lab_message.moc"
