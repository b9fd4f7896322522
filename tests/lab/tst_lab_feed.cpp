// One board's feed against the simulated board and the real session record,
// with an outlet of the test's own in place of the broker: batches at most
// ten a second, nothing held while the broker is away, and afterwards exactly
// what the link did not take, read back from the record oldest first, no
// more in flight than allowed; a renamed board's old state taken back.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>
#include <map>

#include "SimBoard.h"
#include "board/Quantities.h"
#include "core/Instrument.h"
#include "core/SessionBinding.h"
#include "lab/ILabOutlet.h"
#include "lab/LabBacklogReader.h"
#include "lab/LabBoardFeed.h"
#include "record/SessionReader.h"
#include "settings/SteadyClock.h"
#include "support/InstrumentRig.h"
#include "support/TestEnvironment.h"

namespace {

struct Sent {
    QByteArray topic;
    QByteArray payload;
    bool retain = false;
    std::function<void()> acked;
};

class FakeOutlet : public ILabOutlet {
public:
    std::vector<Sent> sent;
    bool holdAcks = false;  // else every message is confirmed at once
    std::vector<std::function<void()>> held;
    SteadyClock clock;
    LabBacklogReader reader;

    QByteArray Topic(const QString& board, const QString& leaf) const override {
        return "pulsaverde/v1/n1/" + board.toUtf8() + '/' + leaf.toUtf8();
    }
    bool Send(const QByteArray& topic, const QByteArray& payload, bool retain,
              std::function<void()> acked) override {
        sent.push_back({topic, payload, retain, acked});
        if (acked) {
            if (holdAcks)
                held.push_back(acked);
            else
                acked();
        }
        return true;
    }
    LabBacklogReader& Backlog() override { return reader; }
    const IClock& Clock() const override { return clock; }

    std::vector<const Sent*> On(const char* leaf) const {
        std::vector<const Sent*> out;
        for (const Sent& s : sent)
            if (s.topic.endsWith(QByteArray("/") + leaf))
                out.push_back(&s);
        return out;
    }
};

using Key = std::pair<QString, qint64>;  // quantity, steady ns

void AddValues(const Sent& s, std::map<Key, int>& into) {
    const QJsonArray values =
        QJsonDocument::fromJson(s.payload).object().value(u"values").toArray();
    for (const QJsonValue& v : values) {
        const QJsonObject o = v.toObject();
        ++into[{o.value(u"quantity").toString(), qRound64(o.value(u"monotonic").toDouble() * 1e9)}];
    }
}

SessionBinding::Factory ModuleFactory() {
    return [](QString* error) {
        return SessionRecordLoader::Create({QStringLiteral(PV_MODULE_DIR)}, error);
    };
}

}  // namespace

class TestLabFeed : public QObject {
    Q_OBJECT

    QTemporaryDir m_home, m_runtime;

    struct Rig {
        QTemporaryDir folder;
        CSimBoard sim;
        Instrument board;
        FakeOutlet outlet;
        std::unique_ptr<LabBoardFeed> feed;

        Rig()
            : sim([] {
                  SimOptions o;
                  o.streamAll = true;
                  o.streamPeriodMs = 10;
                  o.unpaced = true;
                  return o;
              }()) {}
        bool Start() {
            if (!sim.Start())
                return false;
            board.SetName(QStringLiteral("rig"));
            board.Session().SetFactory(ModuleFactory());
            RecordSettings settings;
            settings.dataFolder = folder.path();
            board.Session().SetSettings(settings);
            if (!ConnectTo(board))
                return false;
            feed = std::make_unique<LabBoardFeed>(board, outlet);
            return TickUntil(
                board, [this] { return board.Session().IsRecording(); }, 3000);
        }
        // Every value of the record with its count, in [from, to].
        std::map<Key, int> Recorded(qint64 from, qint64 to) {
            std::map<Key, int> out;
            SessionReader reader(board.Session().CurrentPath());
            SessionReader::Filter f;
            f.fromMonoNs = from;
            f.toMonoNs = to;
            reader.ForEachSample(f, [&](const SessionReader::Sample& s) {
                ++out[{s.quantity, s.monoNs}];
                return true;
            });
            return out;
        }
    };

private slots:
    void initTestCase() {
        IsolateEnvironment(m_home, m_runtime);
        QLoggingCategory::setFilterRules(QStringLiteral("pulsaverde.serial.debug=false"));
    }

    void liveValuesComeBatchedAndWhole() {
        Rig rig;
        QVERIFY(rig.Start());
        std::map<Key, int> taken;
        const QMetaObject::Connection counting =
            connect(&rig.board, &Instrument::samplesTaken, this,
                    [&](const std::vector<LinkSample>& samples) {
                        for (const LinkSample& s : samples)
                            ++taken[{QuantityKey(s.kind), s.monotonicNs}];
                    });
        rig.feed->SetLive(true);
        rig.outlet.sent.clear();
        taken.clear();
        QElapsedTimer timer;
        timer.start();
        QTest::qWait(2000);
        const double seconds = timer.elapsed() / 1000.0;
        disconnect(counting);
        QTest::qWait(LabBoardFeed::kBatchMs + 50);  // the last batch goes out
        const auto batches = rig.outlet.On("values");
        QVERIFY(batches.size() >= 5 * seconds);
        QVERIFY2(batches.size() <= 10 * seconds + 2, qPrintable(QString::number(batches.size())));
        std::map<Key, int> sent;
        for (const Sent* s : batches) {
            QVERIFY(!s->retain);
            AddValues(*s, sent);
        }
        QVERIFY(!taken.empty());
        for (const auto& [key, count] : taken)
            QVERIFY2(sent[key] == count, qPrintable(key.first));
    }

    void whatTheLinkDidNotTakeComesFromTheRecordOldestFirst() {
        Rig rig;
        QVERIFY(rig.Start());
        rig.feed->SetLive(true);
        QTest::qWait(500);
        rig.feed->SetLive(false);
        const size_t beforeGap = rig.outlet.sent.size();
        QTest::qWait(1500);
        QCOMPARE(rig.outlet.sent.size(), beforeGap);  // nothing while away
        rig.feed->SetLive(true);
        QTRY_VERIFY_WITH_TIMEOUT(rig.feed->BacklogSpans() == 0, 10000);
        QTest::qWait(LabBoardFeed::kBatchMs + 50);

        std::map<Key, int> live, backlog;
        qint64 first = std::numeric_limits<qint64>::max(), last = 0, previous = 0;
        for (const Sent* s : rig.outlet.On("values"))
            AddValues(*s, live);
        for (const Sent* s : rig.outlet.On("backlog")) {
            const QJsonArray values =
                QJsonDocument::fromJson(s->payload).object().value(u"values").toArray();
            for (const QJsonValue& v : values) {
                const qint64 t = qRound64(v.toObject().value(u"monotonic").toDouble() * 1e9);
                QVERIFY2(t >= previous, "backlog out of order");
                previous = t;
            }
            AddValues(*s, backlog);
        }
        QVERIFY(!backlog.empty());
        for (const auto& [key, count] : live) {
            first = std::min(first, key.second);
            last = std::max(last, key.second);
        }
        // The record from the first value sent to the last: each value once,
        // live or as backlog, never both.
        const std::map<Key, int> recorded = rig.Recorded(first, last);
        QVERIFY(recorded.size() > 7 * 100);  // 1.5 s of seven streams every 10 ms, at least half
        for (const auto& [key, count] : recorded) {
            const int got =
                (live.count(key) ? live.at(key) : 0) + (backlog.count(key) ? backlog.at(key) : 0);
            QVERIFY2(got == count, qPrintable(QStringLiteral("%1 at %2: %3 of %4")
                                                  .arg(key.first)
                                                  .arg(key.second)
                                                  .arg(got)
                                                  .arg(count)));
        }
    }

    void theBacklogWaitsForTheBroker() {
        Rig rig;
        QVERIFY(rig.Start());
        TickUntil(
            rig.board, [] { return false; }, 2000);  // two seconds the node never sent
        rig.outlet.holdAcks = true;
        rig.feed->SetLive(true);
        QTest::qWait(1500);
        QCOMPARE(rig.outlet.On("backlog").size(), size_t(LabBoardFeed::kBacklogInFlight));
        const size_t more = rig.outlet.held.size();
        for (size_t i = 0; i < more; ++i)
            rig.outlet.held[i]();
        QTRY_VERIFY(rig.outlet.On("backlog").size() > size_t(LabBoardFeed::kBacklogInFlight));
        QVERIFY(rig.outlet.On("backlog").size() <= 2 * LabBoardFeed::kBacklogInFlight);
    }

    void aRenamedBoardTakesBackItsOldState() {
        Rig rig;
        QVERIFY(rig.Start());
        QByteArray state = "{\"a\":1}";
        rig.feed->SetStateSource([&state] { return state; });
        rig.feed->SetLive(true);
        QCOMPARE(rig.outlet.On("state").size(), size_t(1));
        QCOMPARE(rig.outlet.On("state").back()->topic, QByteArray("pulsaverde/v1/n1/rig/state"));
        QVERIFY(rig.outlet.On("state").back()->retain);
        // Unchanged: not sent again, however often the board refreshes.
        QTest::qWait(600);
        QCOMPARE(rig.outlet.On("state").size(), size_t(1));
        state = "{\"a\":2}";
        QTRY_COMPARE(rig.outlet.On("state").size(), size_t(2));
        rig.board.SetName(QStringLiteral("left"));
        rig.feed->PublishState(true);
        const auto states = rig.outlet.On("state");
        QCOMPARE(states.size(), size_t(4));
        QCOMPARE(states[2]->topic, QByteArray("pulsaverde/v1/n1/rig/state"));
        QVERIFY(states[2]->payload.isEmpty() && states[2]->retain);
        QCOMPARE(states[3]->topic, QByteArray("pulsaverde/v1/n1/left/state"));
    }
};

QTEST_GUILESS_MAIN(TestLabFeed)
#include "tst_lab_feed.moc"
