// The one clock: the steady clock shares the link's time base and wakes its
// user no earlier than asked; the virtual one moves only when told, firing
// each wake at its own time.
#include <QtTest>
#include <chrono>

#include "settings/SteadyClock.h"
#include "settings/VirtualClock.h"

using namespace std::chrono_literals;

class TestClock : public QObject {
    Q_OBJECT

private slots:
    void virtualWakesAtTheirOwnTime() {
        VirtualClock clock;
        QList<qint64> woken;
        clock.WakeAt(100 * IClock::kNsPerMs, [&] {
            woken << clock.SteadyMs();
            // The user asks for the next wake from inside the wake, as the runner does.
            clock.WakeAt(250 * IClock::kNsPerMs, [&] { woken << clock.SteadyMs(); });
        });
        clock.AdvanceTo(99ms);
        QVERIFY(woken.isEmpty());
        clock.AdvanceTo(1s);
        QCOMPARE(woken, (QList<qint64>{100, 250}));
        QCOMPARE(clock.SteadyMs(), 1000);
        QVERIFY(!clock.WakePending());
    }

    void virtualReplacesCancelsAndIsLate() {
        VirtualClock clock;
        int first = 0, second = 0;
        clock.WakeAt(10 * IClock::kNsPerMs, [&] { ++first; });
        clock.WakeAt(20 * IClock::kNsPerMs, [&] { ++second; });  // replaces the first
        clock.SetLateness(5ms);
        clock.WakeAt(30 * IClock::kNsPerMs, [&] { ++second; });
        QCOMPARE(clock.WakeNs(), 35 * IClock::kNsPerMs);
        clock.AdvanceTo(34ms);
        QCOMPARE(second, 0);
        clock.AdvanceBy(1ms);
        QCOMPARE(second, 1);
        clock.WakeAt(50 * IClock::kNsPerMs, [&] { ++first; });
        clock.CancelWake();
        clock.AdvanceTo(100ms);
        QCOMPARE(first, 0);
        // Time never runs back.
        clock.AdvanceTo(10ms);
        QCOMPARE(clock.SteadyMs(), 100);
    }

    void wallTimeFollowsTheSteadyClock() {
        VirtualClock clock;
        const QDateTime start(QDate(2026, 12, 16), QTime(2, 0), Qt::UTC);
        clock.SetUtcStart(start);
        clock.AdvanceTo(90s);
        QCOMPARE(clock.Utc(), start.addSecs(90));
        // The wall time of an earlier steady reading, as records stamp values.
        QCOMPARE(clock.UtcAt(30 * 1000 * IClock::kNsPerMs), start.addSecs(30));
    }

    void steadySharesTheLinksTimeBase() {
        using namespace std::chrono;
        const qint64 before =
            duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
        SteadyClock clock;
        const qint64 now = clock.SteadyNs();
        const qint64 after =
            duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
        QVERIFY(before <= now && now <= after);
        QVERIFY(qAbs(clock.Utc().msecsTo(QDateTime::currentDateTimeUtc())) < 1000);
    }

    void steadyWakesNoEarlier() {
        SteadyClock clock;
        const qint64 at = clock.SteadyNs() + 20 * IClock::kNsPerMs;
        qint64 wokenAt = 0;
        clock.WakeAt(at, [&] { wokenAt = clock.SteadyNs(); });
        QTRY_VERIFY_WITH_TIMEOUT(wokenAt != 0, 2000);
        QVERIFY2(wokenAt >= at, qPrintable(QString::number(at - wokenAt)));
        bool cancelled = true;
        clock.WakeAt(clock.SteadyNs() + 5 * IClock::kNsPerMs, [&] { cancelled = false; });
        clock.CancelWake();
        QTest::qWait(30);
        QVERIFY(cancelled);
    }
};

QTEST_GUILESS_MAIN(TestClock)
#include "tst_clock.moc"
