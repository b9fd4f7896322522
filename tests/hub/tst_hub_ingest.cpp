// The hub against a real broker and a node that publishes as the lab's nodes
// do, on SQLite and on PostgreSQL: the history has no gap after the broker
// was gone, what the backlog sends again is kept once, and a node that
// vanishes is marked lost.
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include "FakeNode.h"
#include "HubTestServices.h"
#include "hub/HubService.h"
#include "hub/HubStore.h"
#include "hub/LabIngest.h"
#include "hub/LabModel.h"
#include "hub/MqttClient.h"
#include "hub/StoreWriter.h"

class TestHubIngest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void noGapAfterBrokerRestart_data() { backends(); }
    void noGapAfterBrokerRestart();
    void vanishedNodeIsLost_data() { backends(); }
    void vanishedNodeIsLost();
    void boundsPerNode();

private:
    void backends();
    std::unique_ptr<HubService> startHub(quint16 port);

    HubTest::Postgres postgres_;
    QTemporaryDir dir_;
    int serial_ = 0;
};

void TestHubIngest::initTestCase() {
    QString error;
    QVERIFY2(postgres_.start(&error), qPrintable(error));
}

void TestHubIngest::cleanupTestCase() {
    postgres_.stop();
}

void TestHubIngest::backends() {
    QTest::addColumn<QString>("backend");
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
}

std::unique_ptr<HubService> TestHubIngest::startHub(quint16 port) {
    QFETCH(QString, backend);
    ++serial_;
    HubConfig config;
    config.name = QStringLiteral("test%1").arg(serial_);
    QString error;
    config.database =
        backend == QLatin1String("sqlite")
            ? dir_.filePath(QStringLiteral("hub%1.db").arg(serial_))
            : postgres_.createDatabase(QStringLiteral("ingest%1").arg(serial_), &error);
    config.brokerUrl = QStringLiteral("mqtt://127.0.0.1:%1").arg(port);
    auto hub = std::make_unique<HubService>(config);
    if (!hub->start(&error)) {
        qWarning("%s", qPrintable(error));
        return nullptr;
    }
    return hub;
}

void TestHubIngest::noGapAfterBrokerRestart() {
    HubTest::Mosquitto broker;
    QString error;
    QVERIFY2(broker.start(&error), qPrintable(error));
    auto hub = startHub(broker.port());
    QVERIFY(hub);
    QTRY_VERIFY_WITH_TIMEOUT(hub->mqtt().isConnected(), 5000);
    FakeNode node(QStringLiteral("rig-1"), {QStringLiteral("left"), QStringLiteral("right")},
                  broker.port());
    QVERIFY2(node.start(&error), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(hub->model().node("rig-1") && hub->model().node("rig-1")->online,
                             5000);
    QTest::qWait(800);
    node.note(QStringLiteral("before the loss"));
    QTest::qWait(200);

    broker.stop();
    QTRY_VERIFY_WITH_TIMEOUT(!node.isConnected() && !hub->mqtt().isConnected(), 5000);
    QTest::qWait(500);
    node.note(QStringLiteral("while the broker was gone"));
    QTest::qWait(500);
    QVERIFY2(broker.restart(&error), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(node.isConnected() && hub->mqtt().isConnected(), 10000);
    QTest::qWait(800);
    node.stopSending();
    const qint64 produced = node.ticks();
    QVERIFY(node.backlogMessages() > 0);

    // Every value once, for both boards, backlog and live together.
    for (const char* board : {"left", "right"}) {
        QTRY_COMPARE_WITH_TIMEOUT((hub->ingest().flush(), hub->writer().waitIdle(2000),
                                   hub->reader().sampleCount("rig-1", QString::fromLatin1(board),
                                                             "pressure", 0, FakeNode::kT0 * 2)),
                                  produced, 10000);
    }
    const StoreWriter::Totals totals = hub->writer().totals();
    // The backlog began before the loss: what the hub had heard live came again.
    QVERIFY2(totals.samplesKnown > 0, qPrintable(QString::number(totals.samplesKnown)));
    QCOMPARE(totals.failures, 0);
    const HubStore::History h =
        hub->reader().history("rig-1", "left", "pressure", FakeNode::kT0,
                              FakeNode::kT0 + produced * FakeNode::kTickMs, int(produced));
    QCOMPARE(h.points.size(), produced);  // one point per value: not one missing
    for (int i = 0; i < h.points.size(); ++i) {
        QCOMPARE(h.points[i].tMs, FakeNode::kT0 + i * FakeNode::kTickMs);
        QCOMPARE(h.points[i].mean, double(i));
    }
    // The note from before the loss came live and again in the backlog: kept once.
    const QVector<HubStore::StoredEvent> events =
        hub->reader().events("rig-1", "left", 0, FakeNode::kT0 * 2, 100);
    QStringList texts;
    for (const HubStore::StoredEvent& e : events) {
        texts << e.body.value("text").toString();
    }
    QCOMPARE(texts, (QStringList{"while the broker was gone", "before the loss"}));
}

void TestHubIngest::vanishedNodeIsLost() {
    HubTest::Mosquitto broker;
    QString error;
    QVERIFY2(broker.start(&error), qPrintable(error));
    auto hub = startHub(broker.port());
    QVERIFY(hub);
    FakeNode node(QStringLiteral("rig-2"), {QStringLiteral("a")}, broker.port());
    QVERIFY2(node.start(&error), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(hub->model().node("rig-2") && hub->model().node("rig-2")->online,
                             5000);
    QSignalSpy lost(&hub->ingest(), &LabIngest::nodeStatusChanged);
    QTest::qWait(300);
    node.vanish();
    QTRY_VERIFY_WITH_TIMEOUT(!hub->model().node("rig-2")->online, 5000);
    QCOMPARE(lost.size(), 1);
    QCOMPARE(lost[0][0].toString(), QStringLiteral("rig-2"));
    QCOMPARE(lost[0][1].toBool(), false);
    // Its cards keep their last time and values.
    const QJsonObject card = hub->model().nodeJson("rig-2");
    QVERIFY(card.value("lastSeen").toDouble() >= double(FakeNode::kT0));
    QVERIFY(
        !card.value("boards").toArray().first().toObject().value("values").toObject().isEmpty());
    hub->ingest().flush();
    QVERIFY(hub->writer().waitIdle(5000));
    QCOMPARE(hub->reader().nodes().value(0).online, false);
    // A hub started afterwards knows the node as it was.
    LabModel again;
    again.load(hub->reader());
    QVERIFY(again.node("rig-2"));
    QCOMPARE(again.node("rig-2")->online, false);
    QCOMPARE(again.boardsOf("rig-2"), QStringList{"a"});
}

// A node that publishes more boards or quantities than a lab has is not
// believed beyond the bounds: the hub's memory and tables do not grow with it.
void TestHubIngest::boundsPerNode() {
    QString error;
    const DatabaseUrl url = DatabaseUrl::Parse(dir_.filePath(QStringLiteral("bounds.db")), &error);
    HubStore schema(QStringLiteral("bounds-schema"));
    QVERIFY2(schema.open(url, &error) && schema.migrate(&error), qPrintable(error));
    StoreWriter writer(url);
    QVERIFY2(writer.start(&error), qPrintable(error));
    LabModel model;
    LabIngest ingest(model, writer, [] { return FakeNode::kT0; });
    for (int b = 0; b < LabIngest::kMaxBoardsPerNode + 10; ++b) {
        ingest.handle({QStringLiteral("pulsaverde/v1/greedy/b%1/state").arg(b),
                       "{\"connected\":true}",
                       1,
                       true,
                       {},
                       {}});
    }
    QCOMPARE(model.boardCount("greedy"), LabIngest::kMaxBoardsPerNode);
    QByteArray values = "{\"values\":{";
    for (int q = 0; q < LabIngest::kMaxQuantitiesPerBoard + 10; ++q) {
        values += (q ? "," : "") + QByteArray("\"q") + QByteArray::number(q) + "\":1";
    }
    values += "},\"t\":1767607200000}";
    ingest.handle({QStringLiteral("pulsaverde/v1/greedy/b0/values"), values, 0, false, {}, {}});
    QCOMPARE(model.quantityCount("greedy", "b0"), LabIngest::kMaxQuantitiesPerBoard);
    QCOMPARE(ingest.refused(), quint64(10 + 10));
    // What was kept is written.
    ingest.flush();
    QVERIFY(writer.waitIdle(5000));
    QCOMPARE(schema.boards().size(), LabIngest::kMaxBoardsPerNode);
    QCOMPARE(schema.units().size(), LabIngest::kMaxQuantitiesPerBoard);
}

QTEST_GUILESS_MAIN(TestHubIngest)
#include "tst_hub_ingest.moc"
