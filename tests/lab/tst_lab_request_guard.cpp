// What stands between a message on a node's cmd topic and the automation
// interface's dispatcher, tried as someone on the lab network would: a
// viewer, an old or future request, a replay, a flood, a reply sent to
// another's topic, a request naming another board. All off from an operator
// always passes.
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include "lab/LabRequestGuard.h"

namespace {

// Hands requests to LabRequestGuard::Judge and checks the verdict, its reason and what would be
// passed on. Both clocks are arguments, so a case ages a request or refills the rate limit by
// adding to a number, without waiting. The guard remembers earlier requests, the rate used up and
// the answers still due, so each case, and each row of the table, makes its own. oneRequest covers
// what a single request can be refused for; the cases after it need a sequence.
constexpr qint64 kNow = 1'767'225'600'000;  // ms since the epoch
// Counts in ns where kNow counts in ms: one second is 1'000'000'000 here and 1'000 there. The rate
// limit runs on this clock, the age of a request on the other.
constexpr qint64 kSteady = 5'000'000'000;   // ns
// Fits only the node n1 and the user alice; a row for another user needs a topic of its own, or it
// could be refused for the topic instead.
const QByteArray kReply = "pulsaverde/v1/n1/reply/alice/7";

// Starts from a request that alice may send and lays `extra` over it, so a row states only what
// differs. The default params stay even when the method is another one.
QByteArray Request(const QJsonObject& extra, const QString& method = QStringLiteral("setChannel"),
                   int id = 1) {
    QJsonObject o{{"jsonrpc", "2.0"},
                  {"id", id},
                  {"method", method},
                  {"params", QJsonObject{{"channel", 1}, {"on", true}}},
                  {"sent", double(kNow)}};
    // A null removes the key, as {"sent", Null} does for a request without a time. Any other value
    // replaces the old one whole: nothing is merged, so a row that changes params has to repeat
    // channel and on.
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        if (it.value().isNull())
            o.remove(it.key());
        else
            o.insert(it.key(), it.value());
    }
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

}  // namespace

class TestLabRequestGuard : public QObject {
    Q_OBJECT

private slots:
    void oneRequest_data() {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("refusedHere");
        QTest::addColumn<int>("expiry");      // -1: none given
        QTest::addColumn<QString>("reason");  // empty: allowed

        const QByteArray ok = Request({});
        QTest::newRow("an operator") << "alice" << ok << kReply << false << -1 << "";
        // carol is not on the guard's operator list. Her reply topic is her own, so only her role
        // can be the reason.
        QTest::newRow("a viewer") << "carol" << ok << QByteArray("pulsaverde/v1/n1/reply/carol/1")
                                  << false << -1 << "viewer";
        // All off is let past the age check and the refusal at the window, but not past the
        // operator list.
        QTest::newRow("a viewer's All off")
            << "carol" << Request({}, QStringLiteral("allOff"))
            << QByteArray("pulsaverde/v1/n1/reply/carol/1") << false << -1 << "viewer";
        // Age is now minus `sent`: 11'000 ms is too old, while 9'000 ms in the next row still
        // passes. The limit lies between the two.
        QTest::newRow("sent 11 s ago") << "alice" << Request({{"sent", double(kNow - 11'000)}})
                                       << kReply << false << -1 << "expired";
        QTest::newRow("sent 9 s ago")
            << "alice" << Request({{"sent", double(kNow - 9'000)}}) << kReply << false << -1 << "";
        // A sender's clock may run ahead too, and without this bound a request dated far ahead
        // would stay fresh for as long.
        QTest::newRow("sent 11 s ahead") << "alice" << Request({{"sent", double(kNow + 11'000)}})
                                         << kReply << false << -1 << "future";
        QTest::newRow("no sent") << "alice" << Request({{"sent", QJsonValue::Null}}) << kReply
                                 << false << -1 << "sent";
        QTest::newRow("sent as text")
            << "alice" << Request({{"sent", "now"}}) << kReply << false << -1 << "sent";
        // An expiry of 0 means given and used up, unlike -1, which means none was given. `sent` is
        // fresh here, so the expiry alone must refuse it.
        QTest::newRow("expired at the broker")
            << "alice" << ok << kReply << false << 0 << "expired";
        QTest::newRow("with expiry left") << "alice" << ok << kReply << false << 5 << "";
        QTest::newRow("an old All off still passes")
            << "alice" << Request({{"sent", double(kNow - 3'600'000)}}, QStringLiteral("allOff"))
            << kReply << false << -1 << "";
        QTest::newRow("refused at the window")
            << "alice" << ok << kReply << true << -1 << "refusedHere";
        QTest::newRow("All off refused at the window still passes")
            << "alice" << Request({}, QStringLiteral("allOff")) << kReply << true << -1 << "";
        QTest::newRow("reply on another user's topic")
            << "alice" << ok << QByteArray("pulsaverde/v1/n1/reply/bob/7") << false << -1
            << "replyTopic";
        QTest::newRow("reply on another node's topic")
            << "alice" << ok << QByteArray("pulsaverde/v1/n2/reply/alice/7") << false << -1
            << "replyTopic";
        QTest::newRow("reply on the node's status")
            << "alice" << ok << QByteArray("pulsaverde/v1/n1/status") << false << -1
            << "replyTopic";
        // The prefix is right but the last level is empty, so a check of the prefix alone would
        // let it through.
        QTest::newRow("reply on the bare reply level")
            << "alice" << ok << QByteArray("pulsaverde/v1/n1/reply/alice/") << false << -1
            << "replyTopic";
        // MQTT allows # only in subscriptions; a reply can't be published to such a topic.
        QTest::newRow("reply with a wildcard")
            << "alice" << ok << QByteArray("pulsaverde/v1/n1/reply/alice/#") << false << -1
            << "replyTopic";
        QTest::newRow("no reply topic")
            << "alice" << ok << QByteArray() << false << -1 << "replyTopic";
        QTest::newRow("not JSON") << "alice" << QByteArray("{\"jsonrpc\":") << kReply << false << -1
                                  << "parse";
        // Valid JSON, yet refused like broken text: the guard takes a single request object, not a
        // batch.
        QTest::newRow("an array") << "alice" << QByteArray("[1,2]") << kReply << false << -1
                                  << "parse";
        // The padding alone has kMaxBytes characters, so the whole payload is over the limit
        // whatever the other fields add.
        QTest::newRow("too large")
            << "alice" << Request({{"pad", QString(LabRequestGuard::kMaxBytes, u'x')}}) << kReply
            << false << -1 << "size";
        QTest::newRow("another board named")
            << "alice"
            << Request({{"params", QJsonObject{{"board", "other"}, {"channel", 1}, {"on", true}}}})
            << kReply << false << -1 << "board";
        // Names are compared without regard to case. The request passed on must still carry the
        // topic's spelling, "rig", which oneRequest checks.
        QTest::newRow("its own board named, other case")
            << "alice"
            << Request({{"params", QJsonObject{{"board", "RIG"}, {"channel", 1}, {"on", true}}}})
            << kReply << false << -1 << "";
        QTest::newRow("a method of the program, not a board")
            << "alice" << Request({}, QStringLiteral("removeBoard")) << kReply << false << -1
            << "notRemote";
        QTest::newRow("a WebSocket client's own method")
            << "alice" << Request({}, QStringLiteral("subscribe")) << kReply << false << -1
            << "notRemote";
    }
    void oneRequest() {
        QFETCH(QString, user);
        QFETCH(QByteArray, payload);
        QFETCH(QByteArray, reply);
        QFETCH(bool, refusedHere);
        QFETCH(int, expiry);
        QFETCH(QString, reason);
        // A new guard for each row: the rows share id 1, and a common guard could take later ones
        // for duplicates.
        LabRequestGuard guard(QStringLiteral("n1"), {QStringLiteral("alice")});
        guard.SetRefused(refusedHere);
        // The column's -1 becomes a false flag and a 0. Cast directly to quint32 it would be
        // 4'294'967'295 seconds.
        const LabRequestGuard::Check c =
            guard.Judge(user, QStringLiteral("rig"), payload, reply, expiry >= 0,
                        static_cast<quint32>(std::max(expiry, 0)), kNow, kSteady);
        QCOMPARE(c.reason, reason);
        QCOMPARE(c.allowed, reason.isEmpty());
        if (!c.allowed) {
            QVERIFY(!c.why.isEmpty());
            QVERIFY(c.code < 0);
            return;
        }
        // What the dispatcher gets: the topic's board, no "sent".
        const QJsonObject dispatched = QJsonDocument::fromJson(c.request).object();
        QVERIFY(!dispatched.contains(u"sent"));
        // The default params name no board, so for those rows the guard itself must have added it.
        if (c.method == u"setChannel")
            QCOMPARE(dispatched.value(u"params").toObject().value(u"board").toString(),
                     QStringLiteral("rig"));
        // The id keeps its JSON type: a string "1" would not equal the number 1.
        QCOMPARE(c.id, QJsonValue(1));
    }

    // An empty operator list means remote control is off, and then even All off is refused. The
    // reason is the same as for a viewer; only the text in `why` tells the two apart.
    void remoteControlOffRefusesEveryone() {
        LabRequestGuard guard(QStringLiteral("n1"), {});
        const auto c =
            guard.Judge(QStringLiteral("alice"), QStringLiteral("rig"),
                        Request({}, QStringLiteral("allOff")), kReply, false, 0, kNow, kSteady);
        QCOMPARE(c.reason, QStringLiteral("viewer"));
        QVERIFY(c.why.contains(QStringLiteral("Remote control is off")));
    }

    void aRequestThatComesTwiceRunsOnce() {
        LabRequestGuard guard(QStringLiteral("n1"), {QStringLiteral("alice")});
        // The same bytes are judged four times, with both clocks moved on together: at 0, 1, 9 and
        // 25 s after `sent`.
        const QByteArray once = Request({}, QStringLiteral("setChannel"), 42);
        auto judge = [&](qint64 steady, qint64 utc) {
            return guard.Judge(QStringLiteral("alice"), QStringLiteral("rig"), once, kReply, false,
                               0, utc, steady);
        };
        QVERIFY(judge(kSteady, kNow).allowed);
        QCOMPARE(judge(kSteady + 1'000'000'000, kNow + 1'000).reason, QStringLiteral("duplicate"));
        // At 9 s the age check would still let it pass, so only the guard's memory stops a second
        // run. That memory must last at least as long as a request stays fresh.
        QCOMPARE(judge(kSteady + 9'000'000'000, kNow + 9'000).reason, QStringLiteral("duplicate"));
        // Forgotten only once it is too old to be carried out anyway.
        QCOMPARE(judge(kSteady + 25'000'000'000, kNow + 25'000).reason, QStringLiteral("expired"));
    }

    void aFloodIsBoundedButAllOffPasses() {
        LabRequestGuard guard(QStringLiteral("n1"), {QStringLiteral("alice")});
        int allowed = 0;
        QString last;
        // Each request has its own id, so none counts as a duplicate, and the clocks stand still,
        // so nothing refills: exactly kBurst get through.
        for (int i = 0; i < 100; ++i) {
            const auto c = guard.Judge(QStringLiteral("alice"), QStringLiteral("rig"),
                                       Request({}, QStringLiteral("setChannel"), i), kReply, false,
                                       0, kNow, kSteady);
            allowed += c.allowed ? 1 : 0;
            if (!c.allowed)
                last = c.reason;
        }
        QCOMPARE(allowed, int(LabRequestGuard::kBurst));
        QCOMPARE(last, QStringLiteral("rate"));
        const auto off = guard.Judge(QStringLiteral("alice"), QStringLiteral("rig"),
                                     Request({}, QStringLiteral("allOff"), 1000), kReply, false, 0,
                                     kNow, kSteady);
        QVERIFY(off.allowed);
        // A second later the bucket has refilled by the rate.
        allowed = 0;
        // Only the steady clock moves, by one second, so `sent` stays fresh. The new ids from 2000
        // keep clear of those used before. Exactly kRate passing also shows that the All off
        // before it left no debt in the bucket.
        for (int i = 0; i < 100; ++i)
            allowed += guard
                           .Judge(QStringLiteral("alice"), QStringLiteral("rig"),
                                  Request({}, QStringLiteral("setChannel"), 2000 + i), kReply,
                                  false, 0, kNow, kSteady + 1'000'000'000)
                           .allowed;
        QCOMPARE(allowed, int(LabRequestGuard::kRate));
    }

    void requestsWaitingForAnswersAreBounded() {
        LabRequestGuard guard(QStringLiteral("n1"), {QStringLiteral("alice")});
        qint64 steady = kSteady;
        auto judge = [&](int id) {
            // 200 ms a call is five requests a second, so a refusal below comes from the pending
            // limit and not from the rate.
            steady += 200'000'000;  // slower than the rate
            return guard.Judge(QStringLiteral("alice"), QStringLiteral("rig"),
                               Request({}, QStringLiteral("connect"), id), kReply, false, 0, kNow,
                               steady);
        };
        for (int i = 0; i < LabRequestGuard::kMaxPending; ++i) {
            QVERIFY(judge(i).allowed);
            // Judge doesn't count a request as waiting; its caller reports that with Started, and
            // the answer with Finished, each by user.
            guard.Started(QStringLiteral("alice"));
        }
        QCOMPARE(judge(100).reason, QStringLiteral("pending"));
        guard.Finished(QStringLiteral("alice"));
        QVERIFY(judge(101).allowed);
        // Request 101 was allowed but never reported as started, so the count is still one below
        // the limit.
        QCOMPARE(guard.Pending(QStringLiteral("alice")), LabRequestGuard::kMaxPending - 1);
    }
};

QTEST_GUILESS_MAIN(TestLabRequestGuard)
#include "tst_lab_request_guard.moc"
