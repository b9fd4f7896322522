// The turns of the interface's requests: each client in turn, the event loop
// given back after a short budget, a bound on what one client may have
// waiting, and nothing run for a client that is gone.
#include <QElapsedTimer>
#include <QtTest>
#include <memory>

#include "api/ApiScheduler.h"

namespace {

void Busy(int micros) {
    QElapsedTimer t;
    t.start();
    while (t.nsecsElapsed() < qint64(micros) * 1000) {
    }
}

}  // namespace

class TestApiScheduler : public QObject {
    Q_OBJECT

private slots:
    void clientsTakeTurns() {
        ApiScheduler scheduler;
        QObject a, b, c;
        QString order;
        for (const char* job : {"a1", "a2", "a3", "a4"})
            QVERIFY(scheduler.Post(&a, [&order, job] { order += QLatin1String(job); }));
        for (const char* job : {"b1", "b2"})
            QVERIFY(scheduler.Post(&b, [&order, job] { order += QLatin1String(job); }));
        QVERIFY(scheduler.Post(&c, [&order] { order += QLatin1String("c1"); }));
        QTRY_COMPARE(order, QStringLiteral("a1b1c1a2b2a3a4"));
        QCOMPARE(scheduler.Waiting(&a), 0);
    }

    void eventLoopGetsTurnsBetweenCostlyJobs() {
        ApiScheduler scheduler;
        QObject client;
        const int jobs = 50;
        int done = 0;
        for (int i = 0; i < jobs; ++i)
            QVERIFY(scheduler.Post(&client, [&done] {
                Busy(1000);
                ++done;
            }));
        // Something else the loop must serve meanwhile, as a socket or a timer.
        int othersServed = 0;
        int doneWhenFirstServed = -1;
        QTimer other;
        QObject::connect(&other, &QTimer::timeout, [&] {
            if (othersServed++ == 0)
                doneWhenFirstServed = done;
        });
        other.start(0);
        QTRY_COMPARE(done, jobs);
        QVERIFY(othersServed > 1);
        const int perTurn = int(ApiScheduler::kTurnBudgetNs / 1000000) + 1;
        QVERIFY2(doneWhenFirstServed <= perTurn, qPrintable(QString::number(doneWhenFirstServed)));
    }

    void waitingIsBounded() {
        ApiScheduler scheduler;
        QObject greedy, other;
        int ran = 0;
        for (int i = 0; i < ApiScheduler::kMaxWaiting; ++i)
            QVERIFY(scheduler.Post(&greedy, [&ran] { ++ran; }));
        QVERIFY(!scheduler.Post(&greedy, [&ran] { ++ran; }));
        QCOMPARE(scheduler.Waiting(&greedy), ApiScheduler::kMaxWaiting);
        // Another client still gets its turn.
        QVERIFY(scheduler.Post(&other, [&ran] { ran += 1000; }));
        QTRY_COMPARE(ran, ApiScheduler::kMaxWaiting + 1000);
    }

    void goneClientsJobsAreDropped() {
        ApiScheduler scheduler;
        auto leaving = std::make_unique<QObject>();
        QObject staying;
        int leavingRan = 0, stayingRan = 0;
        for (int i = 0; i < 5; ++i) {
            QVERIFY(scheduler.Post(leaving.get(), [&leavingRan] { ++leavingRan; }));
            QVERIFY(scheduler.Post(&staying, [&stayingRan] { ++stayingRan; }));
        }
        leaving.reset();
        QTRY_COMPARE(stayingRan, 5);
        QTest::qWait(20);
        QCOMPARE(leavingRan, 0);
    }
};

QTEST_GUILESS_MAIN(TestApiScheduler)
#include "tst_apischeduler.moc"
